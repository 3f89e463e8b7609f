/*
 * The serving of one connection: one request, which has arrived whole
 * (receive.cpp) or was refused while it arrived, then its answer or a
 * Fault, then the connection is closed. The runtime reads the request from
 * memory; before it does, the markup is counted, so that a flood of
 * elements or attributes is refused before the runtime's reader spends its
 * time on it.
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
#include "request_text.h"
#include "service.h"
#include "TamrelSoapBinding.nsmap"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

enum { ATTRIBUTES_MAX = 64 };	/* attributes of one element of a request */
enum { ELEMENTS_MAX = 10000 };	/* elements of a request */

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

/* Gives the runtime up to n bytes of the request being served, into buf.
 * Returns how many, 0 at its end. */
static size_t from_request(struct soap *soap, char *buf, size_t n)
{
	struct worker *w = worker_of(soap);
	size_t left = w->request->size - w->at;

	if (n > left)
		n = left;
	memcpy(buf, w->request->bytes + w->at, n);
	w->at += n;
	return n;
}

/* Reads a request text (the contract's xsd:string): straight from the
 * request in memory where its body came whole (request_text.cpp); a chunked
 * body is the runtime's to read, as it takes the chunks apart. */
char **soap_in_xsd__string(struct soap *soap, const char *tag, char **a, const char *type)
{
	struct worker *w = worker_of(soap);
	struct request_bytes request;

	if (!w || !w->request || w->request->chunked)
		return soap_in_string(soap, tag, a, type);
	request = { w->request->bytes, w->request->size, &w->at };
	return read_request_text(soap, tag, a, type, &request);
}

/* Sets up soap, the context that the workers' contexts are copied from: the
 * reading of a request from memory, the send time-out, and the answer to a
 * GET (http_get.cpp). The limits of a request's arrival are receive.cpp's. */
void serve_init(struct soap *soap)
{
	const struct settings *s = settings_of(soap);

	soap->send_timeout = s->timeout;
	soap->recv_timeout = s->timeout;
	soap->frecv = from_request;
	/* the request has been measured already; this only keeps the
	 * runtime's own count out of the way */
	soap->recv_maxlength = 0x7fffffff;
	soap->fpoll = still_there;
	soap->fget = serve_get;
	/* strings are read as UTF-8, so that a character above U+00FF in a
	 * document can be seen and refused rather than cut to a byte */
	soap_set_imode(soap, SOAP_C_UTFSTRING);
	cors_init(soap);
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
 * error code. The OperatingSystem may be given in any form of the SOAP
 * encoding: typed, or as a reference to an independent element. */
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
	/* the elements after it that a reference (href) may point to; the
	 * end of the message resolves the references */
	if (soap_getindependent(soap))
		return soap->error;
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

/* Whether the markup of the body (n bytes at p) stays within the caps of
 * elements and of attributes per element. Comments, processing
 * instructions, CDATA sections and declarations are passed over; an
 * attribute is counted by its '=' outside quotes. One pass, no memory. */
static int markup_within_caps(const char *p, size_t n)
{
	static const struct {
		const char *open, *close;
	} skipped[] = { { "<!--", "-->" }, { "<![CDATA[", "]]>" }, { "<?", "?>" }, { "<!", ">" }, { "</", ">" } };
	size_t elements = 0, i = 0;

	while (i < n) {
		const char *lt = (const char *)memchr(p + i, '<', n - i);
		size_t attributes = 0;
		char quote = 0;
		int passed = 0;

		if (!lt)
			break;
		i = (size_t)(lt - p);
		for (const auto &k : skipped) {
			size_t lo = strlen(k.open), lc = strlen(k.close);
			if (n - i >= lo && !memcmp(p + i, k.open, lo)) {
				const char *end = (const char *)memmem(p + i + lo, n - i - lo, k.close, lc);
				i = end ? (size_t)(end - p) + lc : n;
				passed = 1;
				break;
			}
		}
		if (passed)
			continue;
		if (++elements > ELEMENTS_MAX)
			return 0;
		for (i++; i < n && (quote || p[i] != '>'); i++) {
			if (quote) {
				if (p[i] == quote)
					quote = 0;
			} else if (p[i] == '"' || p[i] == '\'')
				quote = p[i];
			else if (p[i] == '=' && ++attributes > ATTRIBUTES_MAX)
				return 0;
		}
	}
	return 1;
}

/* Sends the Client Fault for a request refused while it arrived, or for
 * its markup (why is then ACCEPTED). Returns the error code. */
static int refuse_arrival(struct soap *soap, enum refusal why)
{
	const struct settings *s = settings_of(soap);
	char detail[160];

	soap->version = 1;	/* the only version the contract speaks */
	soap->error = SOAP_FAULT;
	switch (why) {
	case ACCEPTED:
		snprintf(detail, sizeof(detail), "at most %d attributes on an element and %d elements",
			 ATTRIBUTES_MAX, ELEMENTS_MAX);
		soap_sender_fault(soap, "Request has too many elements or attributes", detail);
		break;
	case TOO_LARGE:
		snprintf(detail, sizeof(detail), "at most %llu bytes", s->max_request);
		soap_sender_fault(soap, "Request too large", detail);
		break;
	case HEAD_TOO_LARGE:
		soap_sender_fault(soap, "Request too large", "an HTTP head of at most 65536 bytes");
		break;
	case INCOMPLETE:
		soap_sender_fault(soap, "Request incomplete",
				  "the connection ended or went quiet before the whole request arrived");
		break;
	case TOO_SLOW:
		snprintf(detail, sizeof(detail),
			 "a request must arrive within %d seconds, at %d bytes a second or more after the first %d",
			 s->request_time, s->min_rate, s->timeout);
		soap_sender_fault(soap, "Request too slow", detail);
		break;
	case PAST_END:
		soap_sender_fault(soap, "Request longer than framed",
				  "bytes came after the end that its Content-Length or last chunk set");
		break;
	case BAD_HEAD:
		soap_sender_fault(soap, "Request framing not understood",
				  "Content-Length and Transfer-Encoding must be one, given once, and well-formed");
		break;
	case NO_MEMORY:
		soap_receiver_fault(soap, "No memory for the request", NULL);
		break;
	}
	return soap_send_fault(soap);
}

/* Ends a request that failed with the Fault the agent is sent, where the
 * runtime's own would be none or vague: one that ended early, one that is
 * no SOAP message at all. Returns the error code. */
static int refuse(struct soap *soap)
{
	if (!soap->error)
		return SOAP_OK;
	/* A request refused before its envelope was read gets a SOAP 1.1
	 * Fault all the same: it is the only version the contract speaks. */
	if (!soap->version)
		soap->version = 1;
	switch (soap->error) {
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

/* Sends the Client Fault for a POST that is not sent as XML, as a page of
 * another origin could send it without asking first. Returns the error
 * code. */
static int refuse_not_xml(struct soap *soap)
{
	soap->version = 1;
	soap->error = SOAP_FAULT;
	soap_sender_fault(soap, "Request is not a SOAP message",
			  "a SOAP request is sent with Content-Type text/xml or application/soap+xml");
	return soap_send_fault(soap);
}

/* Sends the Client Fault for a request that refers to the zero character,
 * as the agent refuses it in an answer: its text would be cut there and
 * the rest lost. Returns the error code. */
static int refuse_zero_reference(struct soap *soap)
{
	soap->version = 1;
	soap->error = SOAP_FAULT;
	soap_sender_fault(soap, "Malformed request: a reference to the zero character (&#0;), which XML forbids",
			  NULL);
	return soap_send_fault(soap);
}

/* Serves the one request of the connection on soap, which has arrived or
 * was refused while arriving: answers it or sends a Fault, and closes the
 * connection. Returns the error code. */
int serve_connection(struct soap *soap)
{
	const struct arrival *r = worker_of(soap)->request;

	soap_begin(soap);
	if (r->refusal != ACCEPTED)
		return refuse_arrival(soap, r->refusal);
	if (!markup_within_caps(r->bytes + r->head, r->size - r->head))
		return refuse_arrival(soap, ACCEPTED);
	if (post_not_xml(r))
		return refuse_not_xml(soap);
	if (has_zero_reference(r->bytes + r->head, r->size - r->head))
		return refuse_zero_reference(soap);
	if (soap_begin_recv(soap))
		return refuse(soap);
	if (soap_envelope_begin_in(soap) || soap_recv_header(soap) || soap_body_begin_in(soap) || dispatch(soap))
		return refuse(soap);
	return SOAP_OK;
}
