/*
 * The call stubs of the inventory service: one HTTP POST exchange each, made
 * by the shared routine call() over the generated serializers.
 *
 * A stub returns the SOAP context's error code: 0 when the whole answer was
 * read (its value, or none, is then in the caller's variable), else the code
 * of the failure, with the caller's variable none. It prints nothing.
 */
#include "soapH.h"
#include "transport.h"
#include "TamrelSoapBinding.nsmap"

/* What tells one operation from another: its element names and the
 * generated serializers of its request and answer structures. */
struct operation {
	const char *request_tag;
	const char *answer_tag;
	const char *return_tag;	/* the return element's name; NULL: the first child */
	void (*serialize)(struct soap *soap, const void *request);
	int (*put)(struct soap *soap, const void *request, const char *tag);
	void *(*get)(struct soap *soap, const char *tag);
};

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

/* Writes the envelope with the request element; run twice per call, once to
 * count the bytes and once to send them. */
static int write_request(struct soap *soap, const struct operation *op, const void *request)
{
	if (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
	    op->put(soap, request, op->request_tag) || soap_body_end_out(soap) || envelope_end_out(soap))
		return soap->error;
	return SOAP_OK;
}

/* Closes the connection and returns the error code. */
static int end_call(struct soap *soap)
{
	int error = soap->error;
	soap_closesock(soap);
	return soap->error = error;
}

/* Sends request as operation op to endpoint and, when answer is not NULL,
 * reads the answer structure into *answer. Returns the error code. */
static int call(struct soap *soap, const char *endpoint, const char *action, const struct operation *op,
		const void *request, void **answer)
{
	void *result;

	if (transport_install(soap))
		return soap->error;
	if (!endpoint)
		endpoint = DEFAULT_ENDPOINT;
	if (!action)
		action = "";
	begin_message(soap);
	if (check_endpoints(soap, endpoint))
		return soap->error;
	soap->encodingStyle = "http://schemas.xmlsoap.org/soap/encoding/";
	soap_serializeheader(soap);
	op->serialize(soap, request);

	/* The output is neither stored nor chunked: the body is written once
	 * only to count its bytes for the Content-Length. */
	if (soap_begin_count(soap))
		return soap->error;
	if ((soap->mode & SOAP_IO_LENGTH) && write_request(soap, op, request))
		return soap->error;
	if (soap_end_count(soap))
		return soap->error;
	if (soap_connect(soap, endpoint, action) || write_request(soap, op, request) || soap_end_send(soap))
		return end_call(soap);
	if (!answer)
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
	keep_learned_namespaces(soap);
	return end_call(soap);
}

/* Runs call() for an operation that returns a text, and copies the text
 * (the pointer; the text stays in the SOAP context) into *result. */
template <class Request, class Answer>
static int call_for_text(struct soap *soap, const char *endpoint, const char *action, const struct operation *op,
			 const Request *request, char **result, char **Answer::*member)
{
	Answer *answer = NULL;
	char *text;

	if (result)
		*result = NULL;
	if (call(soap, endpoint, action, op, request, result ? (void **)&answer : NULL) || !answer)
		return soap->error;
	if (answer->*member)
		*result = *(answer->*member);
	else if (op->return_tag && prefixed_return(soap, &text))
		*result = text;
	return SOAP_OK;
}

int soap_call_ns1__getAgentVersion(struct soap *soap, const char *soap_endpoint, const char *soap_action,
				   int _OperatingSystem, char **_getAgentVersionReturn)
{
	struct ns1__getAgentVersion request;
	request._OperatingSystem = _OperatingSystem;
	return call_for_text(soap, soap_endpoint, soap_action, &getAgentVersion, &request, _getAgentVersionReturn,
			     &ns1__getAgentVersionResponse::_getAgentVersionReturn);
}

int soap_call_ns1__getAgentVersion_(struct soap *soap, const char *soap_endpoint, const char *soap_action,
				    char **getAgentVersionReturn)
{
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

int soap_call_ns1__verifyId(struct soap *soap, const char *soap_endpoint, const char *soap_action, char *_inep,
			    enum xsd__boolean *_verifyIdReturn)
{
	struct ns1__verifyId request;
	struct ns1__verifyIdResponse *answer = NULL;

	request._inep = _inep;
	if (_verifyIdReturn)
		*_verifyIdReturn = xsd__boolean__false_;
	if (call(soap, soap_endpoint, soap_action, &verifyId, &request, _verifyIdReturn ? (void **)&answer : NULL) ||
	    !answer)
		return soap->error;
	if (answer->_verifyIdReturn)
		*_verifyIdReturn = *answer->_verifyIdReturn;
	return SOAP_OK;
}
