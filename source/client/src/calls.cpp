/*
 * The call stubs of the inventory service: one HTTP POST exchange each, made
 * by call() (exchange.cpp) over the generated serializers that the table of
 * operations names.
 *
 * A stub returns the SOAP context's error code: 0 when the whole answer was
 * read (its value, or none, is then in the caller's variable), else the code
 * of the failure, with the caller's variable none. It prints nothing.
 */
#include "soapH.h"
#include "transport.h"
#include "TamrelSoapBinding.nsmap"

// Each row holds three element names and three captureless lambdas, which convert to plain
// function pointers. Token pasting picks the generated functions: for getAgentVersion_ the reader
// becomes soap_in_ns1__getAgentVersion_Response. The casts through void * drop the types, so
// whoever uses a row must pass a struct ns1__name as the request and read the answer as the
// matching Response struct.
#define OPERATION(name, request_tag, answer_tag, return_tag)                                         \
	{                                                                                            \
		request_tag, answer_tag, return_tag,                                                 \
		[](struct soap *soap, const void *r) {                                               \
			soap_serialize_ns1__##name(soap, (const struct ns1__##name *)r);             \
		},                                                                                   \
		[](struct soap *soap, const void *r, const char *tag) {                              \
			return soap_put_ns1__##name(soap, (const struct ns1__##name *)r, tag, "");   \
		},                                                                                   \
		[](struct soap *soap, const char *tag) -> void * {                                   \
			return soap_in_ns1__##name##Response(soap, tag, NULL, "");                   \
		},                                                                                   \
	}

static const struct operation getAgentVersion =
	OPERATION(getAgentVersion, "ns1:getAgentVersion", "ns1:getAgentVersionResponse", NULL);
// This row sends the same request element as getAgentVersion but expects another answer element,
// spelled with a hyphen, which no C++ identifier can hold. The tags are therefore given as strings
// and not made from name.
static const struct operation getAgentVersion_ =
	OPERATION(getAgentVersion_, "ns1:getAgentVersion", "ns1:getAgentVersion-Response", "getAgentVersionReturn");
static const struct operation getUpdateLink =
	OPERATION(getUpdateLink, "ns1:getUpdateLink", "ns1:getUpdateLinkResponse", NULL);
static const struct operation getUpdateLink_ =
	OPERATION(getUpdateLink_, "ns1:getUpdateLink", "ns1:getUpdateLink-Response", "getUpdateLinkReturn");
static const struct operation setInventory =
	OPERATION(setInventory, "ns1:setInventory", "ns1:setInventoryResponse", NULL);
static const struct operation verifyId = OPERATION(verifyId, "ns1:verifyId", "ns1:verifyIdResponse", NULL);
static const struct operation validateINEP =
	OPERATION(validateINEP, "ns1:validateINEP", "ns1:validateINEPResponse", NULL);

/* Runs call() for an operation that returns a text, and copies the text
 * (the pointer; the text stays in the SOAP context) into *result. */
template <class Request, class Answer>
static int call_for_text(struct soap *soap, const char *endpoint, const char *action, const struct operation *op,
			 const Request *request, char **result, char **Answer::*member)
{
	Answer *answer = NULL;
	// The text used when the answer was read but its own member is null.
	char *prefixed = NULL;

	// Cleared before the exchange, so that each failure return below leaves the caller with NULL
	// and not an older pointer.
	if (result)
		*result = NULL;
	// With a null result, call() gets no place for the answer, so answer stays NULL and the
	// function returns here; the assignment below is thus reached only with a result to write to.
	// The member is a char **, so it is tested for null before the text behind it is taken.
	if (call(soap, endpoint, action, op, request, result ? (void **)&answer : NULL, &prefixed) || !answer)
		return soap->error;
	*result = answer->*member ? *(answer->*member) : prefixed;
	return SOAP_OK;
}

int soap_call_ns1__getAgentVersion(struct soap *soap, const char *soap_endpoint, const char *soap_action,
				   int _OperatingSystem, char **_getAgentVersionReturn)
{
	struct ns1__getAgentVersion request;
	request._OperatingSystem = _OperatingSystem;
	// The member pointer fixes the template's Answer type, while the row decides which struct is
	// really read. The compiler cannot compare the two, so row, request and member must be changed
	// together.
	return call_for_text(soap, soap_endpoint, soap_action, &getAgentVersion, &request, _getAgentVersionReturn,
			     &ns1__getAgentVersionResponse::_getAgentVersionReturn);
}

int soap_call_ns1__getAgentVersion_(struct soap *soap, const char *soap_endpoint, const char *soap_action,
				    char **getAgentVersionReturn)
{
	// This form takes no operating system from its caller, so nothing is set before the request is
	// passed on.
	struct ns1__getAgentVersion_ request;
	return call_for_text(soap, soap_endpoint, soap_action, &getAgentVersion_, &request, getAgentVersionReturn,
			     &ns1__getAgentVersion_Response::getAgentVersionReturn);
}

int soap_call_ns1__getUpdateLink(struct soap *soap, const char *soap_endpoint, const char *soap_action,
				 int _OperatingSystem, char **_getUpdateLinkReturn)
{
	struct ns1__getUpdateLink request;
	request._OperatingSystem = _OperatingSystem;
	return call_for_text(soap, soap_endpoint, soap_action, &getUpdateLink, &request, _getUpdateLinkReturn,
			     &ns1__getUpdateLinkResponse::_getUpdateLinkReturn);
}

int soap_call_ns1__getUpdateLink_(struct soap *soap, const char *soap_endpoint, const char *soap_action,
				  char **getUpdateLinkReturn)
{
	struct ns1__getUpdateLink_ request;
	return call_for_text(soap, soap_endpoint, soap_action, &getUpdateLink_, &request, getUpdateLinkReturn,
			     &ns1__getUpdateLink_Response::getUpdateLinkReturn);
}

int soap_call_ns1__setInventory(struct soap *soap, const char *soap_endpoint, const char *soap_action,
				char *_inventory, char **_setInventoryReturn)
{
	struct ns1__setInventory request;
	// Only the pointer is stored, so the text must stay valid until the call returns. The agent
	// also hands this same pointer to transport_know_text beforehand, which a copy made here would
	// no longer match.
	request._inventory = _inventory;
	return call_for_text(soap, soap_endpoint, soap_action, &setInventory, &request, _setInventoryReturn,
			     &ns1__setInventoryResponse::_setInventoryReturn);
}

int soap_call_ns1__validateINEP(struct soap *soap, const char *soap_endpoint, const char *soap_action, char *_inep,
				char **_validateINEPReturn)
{
	struct ns1__validateINEP request;
	request._inep = _inep;
	return call_for_text(soap, soap_endpoint, soap_action, &validateINEP, &request, _validateINEPReturn,
			     &ns1__validateINEPResponse::_validateINEPReturn);
}

// The value is an enum and not a text, so call_for_text does not fit; the same steps are written
// out, without a fallback text.
int soap_call_ns1__verifyId(struct soap *soap, const char *soap_endpoint, const char *soap_action, char *_inep,
			    enum xsd__boolean *_verifyIdReturn)
{
	struct ns1__verifyId request;
	struct ns1__verifyIdResponse *answer = NULL;

	request._inep = _inep;
	// False stands until an answer says otherwise, so after a failure only the return code tells
	// it from a real "false".
	if (_verifyIdReturn)
		*_verifyIdReturn = xsd__boolean__false_;
	// As in call_for_text, a null result variable leaves answer NULL and ends the stub here,
	// before anything is written through it.
	if (call(soap, soap_endpoint, soap_action, &verifyId, &request, _verifyIdReturn ? (void **)&answer : NULL,
		 NULL) ||
	    !answer)
		return soap->error;
	// An answer without the value leaves the false set above, and the stub still returns SOAP_OK.
	if (answer->_verifyIdReturn)
		*_verifyIdReturn = *answer->_verifyIdReturn;
	return SOAP_OK;
}

/* A request text in an answer (a typed independent element) is read by the
 * runtime's ordinary string reader. */
char **soap_in_xsd__string(struct soap *soap, const char *tag, char **a, const char *type)
{
	return soap_in_string(soap, tag, a, type);
}
