/*
 * No access from pages of other origins. The SOAP runtime would answer a
 * request that carries an Origin header with Access-Control-Allow-Origin: *
 * and Allow-Credentials, and an OPTIONS on any path with 200 and every
 * method and header asked for; a page elsewhere could then read the
 * inventory through a browser that reaches the service. So:
 *
 *   - every answer goes out without a CORS header, whatever was asked;
 *   - OPTIONS, PUT, PATCH and DELETE are refused with 405;
 *   - HEAD gets what the same GET would get, status, headers (login and
 *     security headers included) and length, without the body;
 *   - a POST is served only when its Content-Type is XML (text/xml or
 *     application/soap+xml): a browser cannot send those to another origin
 *     without a preflight, which is refused.
 */
#include "soapH.h"
#include "worker.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

/* The runtime's own writer of an answer's status line and headers, which
 * response_without_cors calls once the origin is forgotten. */
static int (*runtime_response)(struct soap *soap, int status, ULONG64 count);

/* Writes an answer's status line and headers with the runtime's writer,
 * with no CORS header: what the request said of its origin is forgotten
 * first. Returns the runtime's error code. */
static int response_without_cors(struct soap *soap, int status, ULONG64 count)
{
	soap->origin = NULL;
	soap->cors_origin = NULL;
	soap->cors_method = NULL;
	soap->cors_header = NULL;
	return runtime_response(soap, status, count);
}

/* Refuses the request's method with 405 and the methods allowed. Returns
 * SOAP_OK once sent, else the runtime's error. */
static int refuse_method(struct soap *soap)
{
	static const char body[] = "Method Not Allowed\n";

	soap->http_content = "text/plain; charset=utf-8";
	soap->http_extra_header = "Allow: GET, HEAD, POST";
	if (soap_response(soap, SOAP_FILE + 405) || soap_send_raw(soap, body, sizeof(body) - 1) || soap_end_send(soap))
		return soap_closesock(soap);
	return SOAP_OK;
}

/* The bytes of an answer being made for a HEAD request. */
static thread_local std::string *head_answer;

/* Keeps n bytes of the answer at s instead of sending them, up to the end
 * of its head: the body of a streamed export is not held for a HEAD.
 * Returns SOAP_OK. */
static int keep_sent(struct soap *, const char *s, size_t n)
{
	if (head_answer->find("\r\n\r\n") == std::string::npos)
		head_answer->append(s, n);
	return SOAP_OK;
}

/* Answers a HEAD with the status and headers of the GET of the same path:
 * the GET's answer is made in memory and only its head is sent. Returns
 * SOAP_OK once sent, else the runtime's error. */
static int answer_head(struct soap *soap)
{
	int (*send)(struct soap *, const char *, size_t) = soap->fsend;
	std::string answer;
	size_t end;
	int rc;

	head_answer = &answer;
	soap->fsend = keep_sent;
	rc = serve_get(soap);
	if (rc && rc < SOAP_STOP) {
		/* the Fault the runtime would have sent for the GET */
		soap->error = rc;
		soap_send_fault(soap);
	}
	soap->fsend = send;
	head_answer = NULL;
	end = answer.find("\r\n\r\n");
	if (end != std::string::npos && send(soap, answer.data(), end + 4))
		return soap_closesock(soap);
	return soap->error = SOAP_STOP;
}

/* Sets up soap so that no answer carries a CORS header and the methods
 * besides GET and POST are answered here. */
void cors_init(struct soap *soap)
{
	if (soap->fresponse != response_without_cors) {
		runtime_response = soap->fresponse;
		soap->fresponse = response_without_cors;
	}
	soap->fopt = refuse_method;
	soap->fput = refuse_method;
	soap->fpatch = refuse_method;
	soap->fdel = refuse_method;
	soap->fhead = answer_head;
}

/* Whether the media type of a Content-Type value (n bytes at v) is one
 * that a SOAP message is sent as. */
static int xml_media_type(const char *v, size_t n)
{
	static const char *const types[] = { "text/xml", "application/soap+xml" };
	size_t length;

	while (n && (*v == ' ' || *v == '\t'))
		v++, n--;
	for (length = 0; length < n && v[length] != ';' && v[length] != ' ' && v[length] != '\t' && v[length] != '\r';
	     length++)
		;
	for (const char *t : types)
		if (strlen(t) == length && !strncasecmp(v, t, length))
			return 1;
	return 0;
}

/* Whether the request r (head and body as received) is a POST whose
 * Content-Type is missing or not XML, or given more than once. */
int post_not_xml(const struct arrival *r)
{
	static const char name[] = "\r\ncontent-type:";
	const size_t name_length = sizeof(name) - 1;
	int found = 0, xml = 0;

	if (r->head < 5 || strncmp(r->bytes, "POST ", 5))
		return 0;
	for (size_t at = 0; at + name_length < r->head; at++) {
		if (r->bytes[at] != '\r' || strncasecmp(r->bytes + at, name, name_length))
			continue;
		const char *v = r->bytes + at + name_length;
		const char *end = (const char *)memchr(v, '\r', r->head - (size_t)(v - r->bytes));
		found++;
		xml = end && xml_media_type(v, (size_t)(end - v));
	}
	return found != 1 || !xml;
}
