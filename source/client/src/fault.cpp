/*
 * The fault report of a failed call, and the texts that the runtime fills
 * into it where nothing else has set them.
 */
#include "soapH.h"
#include "transport.h"

#include <stdio.h>
#include <string.h>

/* The text of "End of file or no input" failures: the system's message, or
 * the send and receive time-outs that the waits ran out of. */
static const char *end_of_input_text(struct soap *soap)
{
	static const char prefix[] = "End of file or no input: ";

	if (soap->errnum)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%s%s", prefix, strerror(soap->errnum));
	else if (soap->recv_timeout > 0 && soap->send_timeout > 0)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf),
			 "%sOperation interrupted or timed out after %ds send or %ds receive delay", prefix,
			 soap->send_timeout, soap->recv_timeout);
	else if (soap->recv_timeout > 0)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%sOperation interrupted or timed out after %ds receive delay",
			 prefix, soap->recv_timeout);
	else if (soap->send_timeout > 0)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%sOperation interrupted or timed out after %ds send delay",
			 prefix, soap->send_timeout);
	else
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%sOperation interrupted or timed out", prefix);
	return soap->msgbuf;
}

/* Fills in the fault texts that differ from the runtime's own; the runtime
 * calls it when a report needs texts that nothing has set. */
void fault_texts(struct soap *soap, const char **code, const char **string)
{
	switch (soap->error) {
	case SOAP_EOF:
		*string = end_of_input_text(soap);
		break;
	case SOAP_NO_TAG:
		*string = "No XML element tag";
		break;
	case SOAP_MUSTUNDERSTAND:
		*code = "SOAP-ENV:MustUnderstand";
		snprintf(soap->msgbuf, sizeof(soap->msgbuf),
			 "The data in element '%s' must be understood but cannot be handled", soap->tag);
		*string = soap->msgbuf;
		break;
	case SOAP_TYPE:
		snprintf(soap->msgbuf, sizeof(soap->msgbuf),
			 "Validation constraint violation: data type mismatch %.900s in element '%.900s'", soap->type, soap->tag);
		*string = soap->msgbuf;
		break;
	}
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
