/*
 * The HTTP GET side of the service's port. The SOAP endpoint takes POST
 * only; a GET is answered here, outside the contract. There is nothing to
 * get yet: every GET is refused with "405 Method Not Allowed".
 */
#include "soapH.h"
#include "service.h"

/* Answers the GET request on soap, whose path is soap->path. Returns SOAP_OK
 * once it has sent an answer (the runtime then ends the request), or an
 * error code that serve_connection answers: SOAP_GET_METHOD, a SOAP Fault
 * with HTTP status 405, for every path today. */
int serve_get(struct soap *soap)
{
	(void)soap;
	return SOAP_GET_METHOD;
}
