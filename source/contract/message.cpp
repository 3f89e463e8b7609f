/*
 * The sending of one message, the same for a request of the agent and an
 * answer of the service: the envelope is written twice, once only to count
 * its bytes for the Content-Length, then for real. The output is neither
 * stored whole nor chunked.
 */
#include "soapH.h"
#include "contract.h"

/* Writes the envelope with the message's element in its Body. Returns 0, or
 * the error code. */
static int write_envelope(struct soap *soap, const struct message *m)
{
	if (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
	    m->put(soap, m->content) || soap_body_end_out(soap) || m->end_envelope(soap))
		return soap->error;
	return SOAP_OK;
}

/* Serializes, counts and sends message m on soap, whose encodingStyle the
 * caller has set. Returns 0, or the error code; the connection is left for
 * the caller to close either way. */
int send_message(struct soap *soap, const struct message *m)
{
	soap_serializeheader(soap);
	m->serialize(soap, m->content);
	if (soap_begin_count(soap))
		return soap->error;
	if ((soap->mode & SOAP_IO_LENGTH) && write_envelope(soap, m))
		return soap->error;
	if (soap_end_count(soap) || m->begin_send(soap, m->content) || write_envelope(soap, m) || soap_end_send(soap))
		return soap->error;
	return SOAP_OK;
}
