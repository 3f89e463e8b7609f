/*
 * One exchange of a call, as call() at the end of this file runs it: the
 * request is counted and sent over a connection of its own, the answer is
 * read and decoded, the connection is closed.
 *
 * The steps above call() are where the runtime's defaults differ from what
 * the inventory service and the proxies in front of it expect: the request
 * head, the end of the envelope, the HTTP head and the envelope of the
 * answer, the elements after it, the decoding of a SOAP Fault and the
 * namespaces that one answer teaches the next request.
 */
#include "soapH.h"
#include "contract.h"
#include "transport.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <string.h>

/* A URL goes out whole or not at all: HTTP servers take request targets of
 * 8000 characters at least (RFC 9110, 4.1), and some no more. */
enum { MAX_PROXY_CREDENTIALS = 760, URL_LIMIT = 8000 };

/* Whether the HTTP head announced a body: a length, a type or chunks. */
static int announces_body(struct soap *soap)
{
	return soap->length > 0 || soap->http_content || (soap->imode & SOAP_IO) == SOAP_IO_CHUNK;
}

/* Reads the HTTP head of an answer with the runtime's reader and keeps its
 * status line for the fault report. Statuses other than 200 that may carry a
 * SOAP Fault (201-299, 400, 500) are read on only when a body is announced.
 * Returns 0, or the error code (the status number). */
int parse_http(struct soap *soap)
{
	struct agent_state *state = agent_state_of(soap);
	int error = state->http_parse(soap);

	snprintf(state->status_line, sizeof(state->status_line), "%s", soap->msgbuf);
	/* The runtime's own codes lie below the HTTP statuses: the head could
	 * not be read at all (a line too long, the input ended). */
	if (error && error < 100)
		return state->parse_error = error;
	/* A request line, or a status that HTTP does not have, is no answer. */
	if (soap->status < 100 || soap->status > 599)
		return soap->error = SOAP_HTTP_ERROR;
	if (!error && soap->status > 200 && !announces_body(soap))
		return soap->error = soap->status;
	return error;
}

/* The parameterless answers name their return element, and the generated
 * reader knows it only without a prefix: under a prefix the runtime would
 * skip it. Called for each element skipped while such an answer is read,
 * this takes the text of the first one with the return element's local name
 * (none when it is nil). Returns 0, or the error code. */
static int take_prefixed_return(struct soap *soap, const char *tag)
{
	struct agent_state *state = agent_state_of(soap);
	const char *colon = strchr(tag, ':');

	/* Setting this hook turns off the runtime's own check. */
	if (soap->mustUnderstand && !soap->other)
		return soap->error = SOAP_MUSTUNDERSTAND;
	if (state->bare_taken || !colon || strcmp(colon + 1, state->bare_return))
		return SOAP_OK;
	state->bare_taken = 1;
	if (soap->null)
		state->bare_text = NULL;
	else if (!soap->body)
		state->bare_text = soap_strdup(soap, "");
	else if (!(state->bare_text = soap_string_in(soap, 1, -1, -1, NULL)))
		return soap->error;
	return SOAP_OK;
}

/* Starts (name set) or ends (NULL) the reading of a parameterless answer
 * whose return element is name. */
static void expect_return_element(struct soap *soap, const char *name)
{
	struct agent_state *state = agent_state_of(soap);

	state->bare_return = name;
	if (name) {
		state->bare_taken = 0;
		state->bare_text = NULL;
	}
	soap->fignore = name ? take_prefixed_return : NULL;
}

/* Sends the n bytes at s without their carriage returns and line feeds: a
 * header line never breaks in two, and no bare CR reaches the head (a URL or
 * a proxy setting that holds one would otherwise end a line early for some
 * readers). */
static int send_header_bytes(struct soap *soap, const char *s, size_t n)
{
	const char *end = s + n;

	while (s < end) {
		size_t k = 0;
		while (s + k < end && s[k] != '\r' && s[k] != '\n')
			k++;
		if (soap_send_raw(soap, s, k))
			return soap->error;
		s += k + (s + k < end);
	}
	return SOAP_OK;
}

/* Sends the text s as send_header_bytes does. */
static int send_header_text(struct soap *soap, const char *s)
{
	return send_header_bytes(soap, s, strlen(s));
}

/* The parts of a URL, as the runtime takes it apart (soap_set_endpoint) but
 * whole: the runtime keeps at most 1023 characters of each. */
struct url_parts {
	const char *host;	/* host_length characters, not terminated */
	size_t host_length;
	int port;
	const char *path;	/* the rest of the URL */
};

/* Takes url apart: the host follows "//" (or starts the text when there is
 * none) and any user name and password up to an "@", and ends at the first
 * "/", ":" or "?"; the port is the number after ":", 80 when none is given,
 * whatever the scheme; the path is the rest from the next "/" on, "/" when
 * there is none. */
static void take_url_apart(const char *url, struct url_parts *u)
{
	const char *s = strchr(url, ':'), *at;
	size_t i;

	s = s && s[1] == '/' && s[2] == '/' ? s + 3 : url;
	at = strchr(s, '@');
	if (at && *s != ':' && *s != '@')
		s = at + 1;
	i = strcspn(s, "/:?");
	u->host = s;
	u->host_length = i;
	u->port = 80;
	if (s[i] == ':') {
		u->port = (int)strtol(s + i + 1, NULL, 10);
		i += 1 + strcspn(s + i + 1, "/");
	}
	u->path = s[i] ? s + i : "/";
}

/* Writes the request line of a POST to url: "POST", the URL's path less its
 * first "/" (through a proxy the whole URL) and the HTTP version. */
static int send_request_line(struct soap *soap, const char *url)
{
	struct url_parts u;
	const char *target = url;

	take_url_apart(url, &u);
	if (!soap->proxy_host)
		target = *u.path == '/' ? u.path + 1 : u.path;
	if (soap_send_raw(soap, "POST ", 5) || (!soap->proxy_host && soap_send_raw(soap, "/", 1)) ||
	    send_header_text(soap, target) || soap_send_raw(soap, " HTTP/", 6) ||
	    send_header_text(soap, soap->http_version))
		return soap->error;
	return soap_send_raw(soap, "\r\n", 2);
}

/* Writes the Host line of a request to url: the URL's host, and ":" and the
 * port when the port is not 80. */
static int send_host_line(struct soap *soap, const char *url)
{
	struct url_parts u;
	char port[16];

	take_url_apart(url, &u);
	snprintf(port, sizeof(port), ":%d", u.port);
	if (soap_send_raw(soap, "Host: ", 6) || send_header_bytes(soap, u.host, u.host_length) ||
	    (u.port != 80 && soap_send_raw(soap, port, strlen(port))))
		return soap->error;
	return soap_send_raw(soap, "\r\n", 2);
}

/* The runtime's hook that writes the request head (fpost). The runtime
 * writes a head for "http:" and "https:" URLs alone (any other goes out as a
 * bare envelope), and it formats the request line and the Host line from its
 * 1023-character copies of the path and the host in a scratch buffer of
 * 2048 bytes, running out of memory beyond. So the runtime writes the head
 * for every URL as for an "http:" one, and post_header puts in the request
 * line and the Host line made from the whole URL. Returns 0, or the error
 * code. */
int post_request(struct soap *soap, const char *endpoint, const char *host, int port, const char *path,
		 const char *action, ULONG64 count)
{
	struct agent_state *state = agent_state_of(soap);
	int error;

	state->request_url = endpoint;
	error = state->runtime_post(soap, "http:", host, port, path, action, count);
	state->request_url = NULL;
	return error;
}

/* Writes one line of the request head: "key: value", the request line (no
 * value) or the empty line that ends the head (no key). The runtime calls it
 * for each header it wants; while post_request runs, the request line and
 * the Host line are made from the whole URL. The agent's user agent is
 * gSOAP/2.7, it never sends "Authorization" (it names no user of the
 * service), and it sends "Proxy-Authorization" only through a proxy with
 * both credentials. */
int post_header(struct soap *soap, const char *key, const char *value)
{
	char credentials[MAX_PROXY_CREDENTIALS + 2], basic[sizeof(credentials) * 4 / 3 + 16];
	const char *url = agent_state_of(soap)->request_url;

	if (key && !value && url)
		return send_request_line(soap, url);
	if (key && !strcmp(key, "Host") && url)
		return send_host_line(soap, url);
	if (key && value && !strcmp(key, "Content-Length"))
		note_request_length(agent_state_of(soap), value);
	if (key && !strcmp(key, "User-Agent"))
		value = "gSOAP/2.7";
	else if (key && !strcmp(key, "Authorization"))
		return SOAP_OK;
	else if (key && !strcmp(key, "Proxy-Authorization")) {
		size_t u, p;
		if (!soap->proxy_host || !soap->proxy_userid || !soap->proxy_passwd)
			return SOAP_OK;
		u = strlen(soap->proxy_userid);
		p = strlen(soap->proxy_passwd);
		if (u + p > MAX_PROXY_CREDENTIALS)
			return SOAP_OK;
		memcpy(credentials, soap->proxy_userid, u);
		credentials[u] = ':';
		memcpy(credentials + u + 1, soap->proxy_passwd, p + 1);
		strcpy(basic, "Basic ");
		soap_s2base64(soap, (const unsigned char *)credentials, basic + 6, (int)(u + 1 + p));
		value = basic;
	}
	if (key && (send_header_text(soap, key) || (value && (soap_send_raw(soap, ": ", 2) ||
							       send_header_text(soap, value)))))
		return soap->error;
	return soap_send_raw(soap, "\r\n", 2);
}

/* Ends the envelope at its end tag: the body is nothing more. */
static int envelope_end_out(struct soap *soap)
{
	if (soap->version == 0)
		return SOAP_OK;
	if (soap_element_end_out(soap, "SOAP-ENV:Envelope"))
		return soap->error;
	soap->part = SOAP_END_ENVELOPE;
	return SOAP_OK;
}

/* The next URL of an endpoint text, which may list several apart by blanks,
 * as a new string; *rest moves past it and the blanks after it. Returns
 * NULL, with the error code set, when memory ran out. */
static char *next_url(struct soap *soap, const char **rest)
{
	const char *s = *rest, *end = strchr(s, ' ');
	char *url = end ? strndup(s, (size_t)(end - s)) : strdup(s);

	if (!url)
		soap->error = SOAP_EOM;
	s = end ? end : s + strlen(s);
	while (*s == ' ')
		s++;
	*rest = s;
	return url;
}

/* Fails a call to a URL that cannot go out whole, before anything is sent:
 * one longer than URL_LIMIT characters (code 45), which HTTP servers need
 * not take; one without a host, which the runtime would write to standard
 * output and wait for the answer on standard input; and, straight to the
 * service, one whose host is longer than the runtime keeps for the connect
 * step, which no name can be (DNS names have at most 253 characters). The
 * last two fail as a host that is not found does (code 28). Returns 0, or
 * the error code. */
static int check_url(struct soap *soap, const char *url)
{
	struct url_parts u;

	if (strlen(url) > URL_LIMIT) {
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "URL too long: more than %d characters", URL_LIMIT);
		return soap_set_sender_error(soap, soap->msgbuf, NULL, SOAP_LENGTH);
	}
	take_url_apart(url, &u);
	if (u.host_length && (soap->proxy_host || u.host_length < sizeof(soap->host)))
		return SOAP_OK;
	return soap_set_sender_error(soap, "Host not found", "get host by name failed in tcp_connect()", SOAP_TCP_ERROR);
}

/* Begins a new message (soap_begin), with the namespace URIs and the SOAP
 * version that earlier answers of the run taught: the runtime would forget
 * them, and the requests that follow declare them. */
static void begin_message(struct soap *soap)
{
	struct agent_state *state = agent_state_of(soap);
	struct Namespace *ns;

	soap_begin(soap);
	soap_set_local_namespaces(soap);
	if (!state || !state->learned)
		return;
	ns = soap->local_namespaces;
	for (size_t i = 0; ns && ns[i].id && i < state->rows; i++) {
		if (state->learned[i]) {
			free(ns[i].out);
			ns[i].out = strdup(state->learned[i]);
		}
	}
	if (ns && ns[0].out)
		soap->version = strcmp(ns[0].out, "http://www.w3.org/2003/05/soap-envelope") ? 1 : 2;
}

/* Keeps what the answer just read taught: the URIs bound to prefixes that
 * only a row's pattern matched. */
static void keep_learned_namespaces(struct soap *soap)
{
	struct agent_state *state = agent_state_of(soap);
	const struct Namespace *ns = soap->local_namespaces;
	size_t rows = 0;

	if (!state || !ns)
		return;
	forget_learned(state);
	while (ns[rows].id)
		rows++;
	state->learned = (char **)calloc(rows, sizeof(char *));
	if (!state->learned)
		return;
	state->rows = rows;
	for (size_t i = 0; i < rows; i++)
		if (ns[i].out && (!ns[i].ns || strcmp(ns[i].out, ns[i].ns)))
			state->learned[i] = strdup(ns[i].out);
}

/* The reason phrase of an HTTP status, or "" for one without. */
static const char *reason_phrase(int status)
{
	static const struct {
		int status;
		const char *phrase;
	} phrases[] = {
		{ 200, "OK" }, { 201, "Created" }, { 202, "Accepted" },
		{ 203, "Non-Authoritative Information" }, { 204, "No Content" }, { 205, "Reset Content" },
		{ 206, "Partial Content" }, { 300, "Multiple Choices" }, { 301, "Moved Permanently" },
		{ 302, "Found" }, { 303, "See Other" }, { 304, "Not Modified" }, { 305, "Use Proxy" },
		{ 307, "Temporary Redirect" }, { 400, "Bad Request" }, { 401, "Unauthorized" },
		{ 402, "Payment Required" }, { 403, "Forbidden" }, { 404, "Not Found" },
		{ 405, "Method Not Allowed" }, { 406, "Not Acceptable" }, { 407, "Proxy Authentication Required" },
		{ 408, "Request Time-out" }, { 409, "Conflict" }, { 410, "Gone" }, { 411, "Length Required" },
		{ 412, "Precondition Failed" }, { 413, "Request Entity Too Large" }, { 414, "Request-URI Too Large" },
		{ 415, "Unsupported Media Type" }, { 416, "Requested range not satisfiable" },
		{ 417, "Expectation Failed" }, { 500, "Internal Server Error" }, { 501, "Not Implemented" },
		{ 502, "Bad Gateway" }, { 503, "Service Unavailable" }, { 504, "Gateway Time-out" },
		{ 505, "HTTP Version not supported" },
	};

	for (const auto &p : phrases)
		if (p.status == status)
			return p.phrase;
	return "";
}

/* Reads the HTTP head of the answer (soap_begin_recv). An HTTP status that is
 * not read on is reported with the fault code "SOAP-ENV:Server", the status
 * line and the body; a head without a valid status is an HTTP error (29)
 * reported the same way; a 200 answer without a body is "no data" (14).
 * Returns 0, or the error code. */
static int read_answer_head(struct soap *soap)
{
	struct agent_state *state = agent_state_of(soap);
	const char **detail;

	state->parse_error = 0;
	if (!soap_begin_recv(soap))
		return SOAP_OK;
	if (state->parse_error) {
		/* The head itself could not be read (a line too long, say): the
		 * runtime's text for that failure, not the status's. */
		*soap_faultcode(soap) = NULL;
		*soap_faultstring(soap) = NULL;
		*soap_faultdetail(soap) = NULL;
		return soap->error = state->parse_error;
	}
	if (soap->error == soap->status && soap->status == 200)
		return soap->error = SOAP_NO_DATA;
	/* Left: a status that is not read on, or a head without a valid one
	 * (the runtime then read no body). */
	if (soap->error != SOAP_HTTP_ERROR &&
	    (soap->error != soap->status || soap->status < 100 || soap->status >= 600))
		return soap->error;
	*soap_faultcode(soap) = "SOAP-ENV:Server";
	detail = soap_faultdetail(soap);
	if (*detail && **detail) {
		*soap_faultstring(soap) = soap_strdup(soap, state->status_line);
	} else {
		*soap_faultstring(soap) = "HTTP Error";
		*detail = soap_strdup(soap, state->status_line);
	}
	return soap->error;
}

/* Ends a call whose answer holds no SOAP envelope: the error code is the HTTP
 * status number. Returns that code. */
static int not_an_envelope(struct soap *soap, int status)
{
	*soap_faultcode(soap) = "SOAP-ENV:Client";
	if (status < 201 || status > 599)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "Error %d", status);
	else
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "HTTP Error: %d %s", status, reason_phrase(status));
	*soap_faultstring(soap) = soap_strdup(soap, soap->msgbuf);
	return soap->error = status;
}

/* Whether the element just read, if any, is named Envelope, whatever its
 * prefix or namespace. */
static int read_an_envelope(struct soap *soap)
{
	const char *local = strchr(soap->tag, ':');

	local = local ? local + 1 : soap->tag;
	return !strcmp(local, "Envelope");
}

/* Reads the start of the SOAP envelope. An "Envelope" of another namespace,
 * or of none, prefixed or not, is a version mismatch (39); any other root
 * element ends the call with the HTTP status number. Returns 0, or the error
 * code. */
static int read_envelope(struct soap *soap)
{
	int status = soap->status;

	/* no element read yet: an empty tag afterwards means the input ended */
	soap->tag[0] = '\0';
	if (soap_envelope_begin_in(soap)) {
		if (soap->error != status)
			return soap->error;
		if (read_an_envelope(soap))
			return soap->error = SOAP_VERSIONMISMATCH;
		/* The input ended where the envelope was due: a 200 answer
		 * without a body is "no data"; any other carries no envelope. */
		if (status == 200)
			return soap->error = SOAP_NO_DATA;
		return not_an_envelope(soap, status);
	}
	if (soap->version)
		return SOAP_OK;
	if (read_an_envelope(soap))
		return soap->error = SOAP_VERSIONMISMATCH;
	return not_an_envelope(soap, status);
}

/* Reads the elements that follow the answer element in the Body: each must be
 * one that a reference of the answer waits for (by its id) or of a type that
 * the contract knows. Anything else stops the reading with a tag mismatch at
 * the Body's level, where the caller decodes it as a Fault. The end of the
 * Body counts as success. Returns 0, or the error code. */
static int get_independent(struct soap *soap)
{
	int type;

	if (soap->version == 1)
		do
			soap_getelement(soap, NULL, &type);
		while (!soap->error);
	if (soap->error == SOAP_NO_TAG || soap->error == SOAP_EOF)
		soap->error = SOAP_OK;
	return soap->error;
}

/* The error code that a Fault's code chooses: its qualified name is resolved
 * through the answer's namespace bindings and must lie in the envelope
 * namespace. */
static int fault_code_error(const char *code)
{
	static const struct {
		const char *name;
		int error;
	} codes[] = {
		{ "SOAP-ENV:Server", SOAP_SVR_FAULT },
		{ "SOAP-ENV:Receiver", SOAP_SVR_FAULT },
		{ "SOAP-ENV:Client", SOAP_CLI_FAULT },
		{ "SOAP-ENV:Sender", SOAP_CLI_FAULT },
		{ "SOAP-ENV:MustUnderstand", SOAP_MUSTUNDERSTAND },
		{ "SOAP-ENV:VersionMismatch", SOAP_VERSIONMISMATCH },
	};

	if (code)
		for (const auto &c : codes)
			if (!strcmp(code, c.name))
				return c.error;
	return SOAP_FAULT;
}

/* Decodes the Body's element at which the answer was expected as a SOAP
 * Fault. code is the error that led here (tag mismatch). Returns the error
 * code of the call: the Fault's (1, 2, 8, 39 or 12), or code itself when the
 * element is no readable Fault. Closes the connection. */
static int recv_fault(struct soap *soap, int code)
{
	int error;

	soap->error = SOAP_OK;
	if (soap_getfault(soap)) {
		*soap_faultcode(soap) = soap->version == 2 ? "SOAP-ENV:Sender" : "SOAP-ENV:Client";
		soap->error = code;
		soap_set_fault(soap);
		soap_closesock(soap);
		return soap->error = code;
	}
	error = fault_code_error(*soap_faultcode(soap));
	if (!soap_body_end_in(soap) && !soap_envelope_end_in(soap) && !soap_end_recv(soap))
		soap->error = error;
	error = soap->error;
	soap_closesock(soap);
	return soap->error = error;
}

/* Closes the connection and returns the error code. */
static int end_call(struct soap *soap)
{
	int error = soap->error;
	soap_closesock(soap);
	return soap->error = error;
}

/* Sends message m to the first URL of the endpoint text that takes it: the
 * next URL is tried only after a failure with code 28 (no host, host not
 * found, connection refused), and the first that connects ends the list.
 * *url is the URL being tried, for m's begin_send. Returns 0, or the error
 * code of the last URL tried; the connection is left for the caller to
 * close. */
static int send_request(struct soap *soap, const char *endpoints, const char **url, const struct message *m)
{
	const char *rest = endpoints;

	for (;;) {
		char *one = next_url(soap, &rest);

		if (!one)
			return soap->error;
		*url = one;
		begin_message(soap);
		soap->encodingStyle = "http://schemas.xmlsoap.org/soap/encoding/";
		if (!check_url(soap, one))
			send_message(soap, m);
		*url = NULL;
		free(one);
		if (soap->error != SOAP_TCP_ERROR || !*rest)
			return soap->error;
		/* a report of this URL must not stand for the next one's */
		soap_closesock(soap);
		soap->fault = NULL;
	}
}

/* Sends request as operation op to endpoint and, when answer is not NULL,
 * reads the answer structure into *answer. A named return element that came
 * under a prefix is no member of the structure: its text, or NULL, goes to
 * *prefixed_text. Returns the error code. */
static int exchange(struct soap *soap, const char *endpoint, const char *action, const struct operation *op,
		    const void *request, void **answer, char **prefixed_text)
{
	struct agent_state *state;
	struct request_message {
		const struct operation *op;
		const void *request;
		const char *endpoint, *action;
	} content = { op, request, NULL, action ? action : "" };
	const struct message m = {
		&content,
		[](struct soap *soap, const void *c) {
			const auto *r = (const struct request_message *)c;
			r->op->serialize(soap, r->request);
		},
		[](struct soap *soap, const void *c) {
			const auto *r = (const struct request_message *)c;
			return r->op->put(soap, r->request, r->op->request_tag);
		},
		envelope_end_out,
		[](struct soap *soap, const void *c) {
			const auto *r = (const struct request_message *)c;
			return soap_connect(soap, r->endpoint, r->action);
		},
	};
	void *result;

	if (transport_install(soap))
		return soap->error;
	state = agent_state_of(soap);
	if (send_request(soap, endpoint ? endpoint : DEFAULT_ENDPOINT, &content.endpoint, &m) || !answer)
		return end_call(soap);

	if (read_answer_head(soap) || read_envelope(soap) || soap_recv_header(soap) || soap_body_begin_in(soap))
		return end_call(soap);
	expect_return_element(soap, op->return_tag);
	result = op->get(soap, op->answer_tag);
	expect_return_element(soap, NULL);
	if (result && get_independent(soap))
		result = NULL;
	if (!result) {
		if (soap->error == SOAP_TAG_MISMATCH && soap->level == 2)
			return recv_fault(soap, SOAP_TAG_MISMATCH);
		return end_call(soap);
	}
	if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
		return end_call(soap);
	*answer = result;
	if (prefixed_text)
		*prefixed_text = op->return_tag && state->bare_taken ? state->bare_text : NULL;
	keep_learned_namespaces(soap);
	return end_call(soap);
}

/* Runs one exchange (above) within its bounds (bounds.cpp): a call that a
 * bound ended reports that bound. Returns the error code. */
int call(struct soap *soap, const char *endpoint, const char *action, const struct operation *op,
	 const void *request, void **answer, char **prefixed_text)
{
	exchange(soap, endpoint, action, op, request, answer, prefixed_text);
	return report_bound(soap);
}
