/*
 * The HTTP and SOAP form of a call where the runtime's defaults differ from
 * what the inventory service and the proxies in front of it expect: the
 * request head, the end of the envelope, the decoding of a SOAP Fault and the
 * fault report.
 */
#include "soapH.h"
#include "transport.h"

#include <string.h>

enum { MAX_PROXY_CREDENTIALS = 760 };

/* Sends s without its line feeds: a header line never breaks in two. */
static int send_header_text(struct soap *soap, const char *s)
{
	const char *nl;

	while ((nl = strchr(s, '\n'))) {
		if (soap_send_raw(soap, s, (size_t)(nl - s)))
			return soap->error;
		s = nl + 1;
	}
	return soap_send(soap, s);
}

/* Writes one line of the request head: "key: value", the request line (no
 * value) or the empty line that ends the head (no key). The runtime calls it
 * for each header it wants; the agent's user agent is gSOAP/2.7, it never
 * sends "Authorization" (it names no user of the service), and it sends
 * "Proxy-Authorization" only through a proxy with both credentials. */
int post_header(struct soap *soap, const char *key, const char *value)
{
	char credentials[2 * MAX_PROXY_CREDENTIALS], basic[sizeof(credentials) * 4 / 3 + 16];

	if (key && !strcmp(key, "User-Agent"))
		value = "gSOAP/2.7";
	else if (key && !strcmp(key, "Authorization"))
		return SOAP_OK;
	else if (key && !strcmp(key, "Proxy-Authorization")) {
		if (!soap->proxy_host || !soap->proxy_userid || !soap->proxy_passwd ||
		    strlen(soap->proxy_userid) + strlen(soap->proxy_passwd) > MAX_PROXY_CREDENTIALS)
			return SOAP_OK;
		snprintf(credentials, sizeof(credentials), "%s:%s", soap->proxy_userid, soap->proxy_passwd);
		strcpy(basic, "Basic ");
		soap_s2base64(soap, (const unsigned char *)credentials, basic + 6, (int)strlen(credentials));
		value = basic;
	}
	if (key && (send_header_text(soap, key) || (value && (soap_send_raw(soap, ": ", 2) ||
							       send_header_text(soap, value)))))
		return soap->error;
	return soap_send_raw(soap, "\r\n", 2);
}

/* Ends the envelope at its end tag: the body is nothing more. */
int envelope_end_out(struct soap *soap)
{
	if (soap->version == 0)
		return SOAP_OK;
	if (soap_element_end_out(soap, "SOAP-ENV:Envelope"))
		return soap->error;
	soap->part = SOAP_END_ENVELOPE;
	return SOAP_OK;
}

/* The error code that a Fault's code chooses: its qualified name is resolved
 * through the answer's namespace bindings and must lie in the envelope
 * namespace. */
static int fault_code_error(struct soap *soap, const char *code)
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
int recv_fault(struct soap *soap, int code)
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
	error = fault_code_error(soap, *soap_faultcode(soap));
	if (!soap_body_end_in(soap) && !soap_envelope_end_in(soap) && !soap_end_recv(soap))
		soap->error = error;
	error = soap->error;
	soap_closesock(soap);
	return soap->error = error;
}

/* Writes the fault report of the failed call: three lines, the version or the
 * error code, the fault code and subcode; the fault string; the detail. Texts
 * that nothing has set are the runtime's own for the error code. */
void print_fault(struct soap *soap, FILE *fd)
{
	const short version = soap->version; /* before filling in settles one */
	const char **code, *subcode = NULL, *string, *detail;

	if (!soap->error)
		return;
	code = soap_faultcode(soap);
	if (!*code)
		soap_set_fault(soap);
	code = soap_faultcode(soap);
	if (version == 2)
		subcode = soap_fault_subcode(soap);
	string = *soap_faultstring(soap);
	detail = soap_fault_detail(soap);
	fprintf(fd, "%s%d fault: %s [%s]\n\"%s\"\nDetail: %s\n", version ? "SOAP 1." : "Error ",
		version ? (int)version : soap->error, *code, subcode ? subcode : "no subcode",
		string ? string : "[no reason]", detail ? detail : "[no detail]");
	fflush(fd);
}
