/*
 * The promises of a call, whatever the service sends back:
 *   - the stub returns, with the SOAP context's error code;
 *   - after a failure the caller's variable is none; after a success it is
 *     none or a readable text;
 *   - the fault report of a failure is its three lines (a line feed in a
 *     fault text is written escaped), and a success writes none;
 *   - soap_destroy, soap_end and soap_free release everything (the leak
 *     check sees it). soap_destroy comes first because the fault record of
 *     a failed call is a managed C++ object, which soap_end leaves behind.
 */
#include "answer_fuzz.h"

#include "agent_context.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

namespace {

/* Any host will do: the connect hook never looks it up. */
const char kEndpoint[] = "http://service.invalid/axis/Tamrel";

struct feed {
	const uint8_t *data;
	size_t size;
	size_t at;
};

void require(bool ok, const char *promise)
{
	if (!ok) {
		fprintf(stderr, "broken promise: %s\n", promise);
		abort();
	}
}

/* Takes the place of the whole connect step: no socket, no name lookup. */
int pretend_connect(struct soap *, const char *, const char *, int)
{
	return SOAP_OK;
}

int sink_send(struct soap *, const char *, size_t)
{
	return SOAP_OK;
}

/* Hands out the answer as the socket would, then the end of the input. */
size_t feed_recv(struct soap *soap, char *buf, size_t len)
{
	struct feed *f = (struct feed *)soap->user;
	size_t n = f->size - f->at < len ? f->size - f->at : len;

	memcpy(buf, f->data + f->at, n);
	f->at += n;
	return n;
}

size_t line_feeds(const char *s)
{
	size_t n = 0;
	for (; s && *s; s++)
		n += *s == '\n';
	return n;
}

/* The report of the call, written as the agent writes it, but into memory. */
void check_report(struct soap *soap, int code)
{
	const short version = soap->version;
	const std::string report = support::report_of(soap);
	const char *text = report.c_str();
	const size_t size = report.size();

	if (!code) {
		require(size == 0, "no report after a success");
		return;
	}

	const char *fault_code = *soap_faultcode(soap);
	char first[64];

	if (version)
		snprintf(first, sizeof(first), "SOAP 1.%d fault: ", version);
	else
		snprintf(first, sizeof(first), "Error %d fault: ", code);
	require(fault_code != NULL, "a fault code");
	require(strncmp(text, first, strlen(first)) == 0, "first line names the version or the code");
	require(strstr(text, "\"\nDetail: ") != NULL, "fault string line, then the detail line");
	require(size > 0 && text[size - 1] == '\n', "report ends its last line");
	require(line_feeds(text) == 3, "three lines");
}

typedef int (*stub)(struct soap *soap, char **result);

int get_agent_version(struct soap *soap, char **result)
{
	return soap_call_ns1__getAgentVersion(soap, kEndpoint, "", 0, result);
}

int get_update_link(struct soap *soap, char **result)
{
	return soap_call_ns1__getUpdateLink(soap, kEndpoint, "", 0, result);
}

int set_inventory(struct soap *soap, char **result)
{
	char inventory[] = "<machine><cpu>x86</cpu></machine>";
	return soap_call_ns1__setInventory(soap, kEndpoint, "", inventory, result);
}

/* One call fed the whole answer afresh, and its promises checked. */
void call_once(struct soap *soap, stub call, struct feed *f)
{
	char unset = 0, *result = &unset;

	f->at = 0;
	int code = call(soap, &result);
	require(code == soap->error, "the stub returns the context's error code");
	if (code)
		require(result == NULL, "no value after a failure");
	else
		require(result != &unset, "the variable is set after a success");
	if (result)
		require(strlen(result) <= f->size, "the value is a text of the answer");
	check_report(soap, code);
}

/* The calls on one context set up as the agent sets it up, with the hooks of
 * this file in place of the network. */
int answer(const std::initializer_list<stub> &calls, const uint8_t *data, size_t size)
{
	struct feed f = {data, size, 0};
	struct soap *soap = transport_new();

	require(soap != NULL, "a SOAP context");
	soap->send_timeout = 300;
	soap->recv_timeout = 300;
	soap->fconnect = pretend_connect;
	soap->fsend = sink_send;
	soap->frecv = feed_recv;
	soap->user = &f;

	for (stub call : calls)
		call_once(soap, call, &f);

	support::release_context(soap);
	return 0;
}

int agent_version_entry(const uint8_t *data, size_t size)
{
	return answer({get_agent_version}, data, size);
}

/* As in the update check, the call for the link follows the call for the
 * version on the same context, which keeps what the first answer taught (a
 * header, namespaces, the SOAP version). The context stays usable after a
 * failure, so the second call is made whatever the first gave. */
int update_link_entry(const uint8_t *data, size_t size)
{
	return answer({get_agent_version, get_update_link}, data, size);
}

int inventory_entry(const uint8_t *data, size_t size)
{
	return answer({set_inventory}, data, size);
}

const struct {
	const char *operation;
	answer_entry entry;
} entries[] = {
	{"getAgentVersion", agent_version_entry},
	{"getUpdateLink", update_link_entry},
	{"setInventory", inventory_entry},
};

} // namespace

answer_entry answer_entry_of(const char *operation)
{
	for (const auto &e : entries)
		if (!strcmp(e.operation, operation))
			return e.entry;
	return NULL;
}
