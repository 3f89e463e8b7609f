/*
 * The serving of one connection: one request, read whole, then its answer or
 * a Fault, then the connection is closed.
 *
 * getAgentVersion and getUpdateLink share their request element with their
 * parameterless forms, which answer under another element. The generated
 * dispatcher cannot tell the two apart, so those two requests are read here:
 * with an OperatingSystem they get the ordinary answer, without one the
 * parameterless form's. Every other request goes to the generated
 * dispatcher.
 */
#include "soapH.h"
#include "contract.h"
#include "service.h"
#include "TamrelSoapBinding.nsmap"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>

/* Head room over the body limit for the HTTP head of a request. */
enum { HEAD_ALLOWANCE = 65536 };

/* The worker serving this SOAP context. */
struct worker *worker_of(struct soap *soap)
{
	return (struct worker *)soap->user;
}

/* The service's settings. */
const struct settings *settings_of(struct soap *soap)
{
	return &worker_of(soap)->service->settings;
}

/* Whether the agent can still be answered. An agent whose request was cut
 * short may have stopped sending and still be reading; the runtime would
 * take that for a lost connection and send no Fault. Returns SOAP_OK, or
 * SOAP_EOF when the connection is gone. */
static int still_there(struct soap *soap)
{
	struct pollfd p = { soap->socket, POLLOUT, 0 };

	if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP)))
		return SOAP_OK;
	return SOAP_EOF;
}

/* Sets up soap, the context that the workers' contexts are copied from: the
 * limits of every connection (the time-outs and the largest request) and
 * the answer to a GET (http_get.cpp). */
void serve_init(struct soap *soap)
{
	const struct settings *s = settings_of(soap);

	soap->send_timeout = s->timeout;
	soap->recv_timeout = s->timeout;
	/* A body with a Content-Length is judged by it before it is read
	 * (serve_connection); one without (chunked) is cut off by the
	 * runtime's count of the bytes received. */
	soap->recv_maxlength = s->max_request + HEAD_ALLOWANCE;
	soap->fpoll = still_there;
	soap->fget = serve_get;
}

/* One answer element that carries a text: its name, and the generated
 * serializers of its structure. */
struct answer {
	const char *tag;
	void (*serialize)(struct soap *soap, char **text);
	int (*put)(struct soap *soap, char **text, const char *tag);
};

#define ANSWER(type, member, tag)                                           \
	{                                                                   \
		tag,                                                        \
		[](struct soap *soap, char **text) {                        \
			struct type a;                                      \
			a.member = text;                                    \
			soap_serialize_##type(soap, &a);                    \
		},                                                          \
		[](struct soap *soap, char **text, const char *t) {         \
			struct type a;                                      \
			a.member = text;                                    \
			return soap_put_##type(soap, &a, t, "");            \
		},                                                          \
	}

/* A request element that two operations share: the one with an
 * OperatingSystem and its parameterless form. */
struct shared_request {
	const char *tag;
	int (*with)(struct soap *soap, int os, char **text);
	int (*without)(struct soap *soap, char **text);
	struct answer answer_with, answer_without;
};

static const struct shared_request shared_requests[] = {
	{ "ns1:getAgentVersion", ns1__getAgentVersion, ns1__getAgentVersion_,
	  ANSWER(ns1__getAgentVersionResponse, _getAgentVersionReturn, "ns1:getAgentVersionResponse"),
	  ANSWER(ns1__getAgentVersion_Response, getAgentVersionReturn, "ns1:getAgentVersion-Response") },
	{ "ns1:getUpdateLink", ns1__getUpdateLink, ns1__getUpdateLink_,
	  ANSWER(ns1__getUpdateLinkResponse, _getUpdateLinkReturn, "ns1:getUpdateLinkResponse"),
	  ANSWER(ns1__getUpdateLink_Response, getUpdateLinkReturn, "ns1:getUpdateLink-Response") },
};

/* Reads the request element tag and the rest of the message. Returns SOAP_OK
 * with *given set when the element held an OperatingSystem (in *os), or the
 * error code. */
static int read_shared_request(struct soap *soap, const char *tag, int *given, int *os)
{
	*given = 0;
	*os = 0;
	if (soap_element_begin_in(soap, tag, 0, NULL))
		return soap->error;
	if (soap->body) {
		for (;;) {
			soap->error = SOAP_TAG_MISMATCH;
			if (!*given && soap_in_int(soap, NULL, os, "xsd:int")) {
				*given = 1;
				continue;
			}
			if (soap->error == SOAP_TAG_MISMATCH)
				soap->error = soap_ignore_element(soap);
			if (soap->error == SOAP_NO_TAG)
				break;
			if (soap->error)
				return soap->error;
		}
		if (soap_element_end_in(soap, tag))
			return soap->error;
	}
	if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
		return soap->error;
	return SOAP_OK;
}

/* The answer a holding a text, as a message of the contract. */
struct answer_message {
	const struct answer *a;
	char **text;
};

/* Sends the answer a holding text. Returns the error code. */
static int send_answer(struct soap *soap, const struct answer *a, char **text)
{
	const struct answer_message content = { a, text };
	const struct message m = {
		&content,
		[](struct soap *soap, const void *c) {
			const auto *am = (const struct answer_message *)c;
			am->a->serialize(soap, am->text);
		},
		[](struct soap *soap, const void *c) {
			const auto *am = (const struct answer_message *)c;
			return am->a->put(soap, am->text, am->a->tag);
		},
		soap_envelope_end_out,
		[](struct soap *soap, const void *) { return soap_response(soap, SOAP_OK); },
	};

	soap->encodingStyle = "";	/* the SOAP encoding */
	if (send_message(soap, &m))
		return soap->error;
	return soap_closesock(soap);
}

/* Serves a request whose element r names. Returns the error code. */
static int serve_shared_request(struct soap *soap, const struct shared_request *r)
{
	char *text = NULL;
	int given, os;

	if (read_shared_request(soap, r->tag, &given, &os))
		return soap->error;
	if (given) {
		if ((soap->error = r->with(soap, os, &text)))
			return soap->error;
		return send_answer(soap, &r->answer_with, &text);
	}
	if ((soap->error = r->without(soap, &text)))
		return soap->error;
	return send_answer(soap, &r->answer_without, &text);
}

/* Serves the request that the Body holds. Returns the error code. */
static int dispatch(struct soap *soap)
{
	(void)soap_peek_element(soap);
	for (const auto &r : shared_requests)
		if (!soap_match_tag(soap, soap->tag, r.tag))
			return serve_shared_request(soap, &r);
	return soap_serve_request(soap);
}

/* Reads and drops the rest of a refused request's body, of which the
 * Content-Length announced length bytes, so that an agent that sends its
 * request whole before reading the answer gets the Fault rather than a reset
 * connection. Stops early at the end of the input or a time-out. */
static void drop_body(struct soap *soap, unsigned long long length)
{
	unsigned long long left = length - (soap->buflen - soap->bufidx);
	char scrap[65536];

	while (left > 0) {
		struct pollfd p = { soap->socket, POLLIN, 0 };
		ssize_t n;

		if (poll(&p, 1, soap->recv_timeout * 1000) != 1)
			return;
		n = recv(soap->socket, scrap, left < sizeof(scrap) ? (size_t)left : sizeof(scrap), 0);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (n <= 0)
			return;
		left -= (unsigned long long)n;
	}
}

/* Ends a request that failed with the Fault the agent is sent, where the
 * runtime's own would be none or vague: a request too large, one that ended
 * early, one that is no SOAP message at all. Returns the error code. */
static int refuse(struct soap *soap)
{
	unsigned long long limit = settings_of(soap)->max_request;
	char detail[64];

	if (!soap->error)
		return SOAP_OK;
	/* A request refused before its envelope was read gets a SOAP 1.1
	 * Fault all the same: it is the only version the contract speaks. */
	if (!soap->version)
		soap->version = 1;
	/* A chunked body that ran past the runtime's count is too large, not
	 * cut short. */
	if (soap->error == SOAP_EOF && soap->recv_maxlength && soap->count > soap->recv_maxlength)
		soap->error = SOAP_LENGTH;
	switch (soap->error) {
	case SOAP_LENGTH:
		snprintf(detail, sizeof(detail), "at most %llu bytes", limit);
		soap_sender_fault(soap, "Request too large", detail);
		break;
	case SOAP_EOF:
		soap_sender_fault(soap, "Request incomplete",
				  "the connection ended or went quiet before the whole request arrived");
		break;
	case SOAP_POST:
		soap_sender_fault(soap, "Request is not a SOAP message", NULL);
		break;
	}
	if (soap->error >= SOAP_STOP)
		return soap_closesock(soap);
	return soap_send_fault(soap);
}

/* Serves the one request of the connection on soap: reads it, answers it or
 * sends a Fault, and closes the connection. A body announced larger than the
 * limit is refused before any of it is parsed. Returns the error code. */
int serve_connection(struct soap *soap)
{
	unsigned long long limit = settings_of(soap)->max_request;

	soap_begin(soap);
	if (soap_begin_recv(soap))
		return refuse(soap);
	if (soap->length > limit) {
		drop_body(soap, soap->length);
		soap->error = SOAP_LENGTH;
		return refuse(soap);
	}
	if (soap_envelope_begin_in(soap) || soap_recv_header(soap) || soap_body_begin_in(soap) || dispatch(soap))
		return refuse(soap);
	return SOAP_OK;
}
