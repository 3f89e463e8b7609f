/*
 * Faults of the network and of the service: connections closed at every
 * stage of an exchange, answers cut short, trickled, oversized or malformed,
 * and a proxy that wants credentials. Every run ends by itself with the fault
 * report on standard error, the documented status and nothing on standard
 * output.
 */
#include "agent_case.h"

namespace {

using support::close_after_reading;
using support::close_without_answer;
using support::http_answer;
using support::soap_answer;
using support::soap_envelope;
using support::trickle;

const std::vector<std::string> kUpdate = {"-u", "-l", "{url}"};
const std::vector<std::string> kUpload = {"-i", "-l", "{url}"};
const std::vector<std::string> kVersionCall = {"getAgentVersion"};
const std::vector<std::string> kUploadCall = {"setInventory"};

const std::string kVersionAnswer = soap_answer("getAgentVersionResponse", "1.0.0");

/* The first n bytes of the version answer. */
std::string version_answer_cut(size_t n)
{
	return kVersionAnswer.substr(0, n);
}

/* The version answer in two chunks; when cut, the connection ends halfway
 * through the second chunk. */
std::string chunked_version_answer(bool cut)
{
	std::string body = soap_envelope("<ns1:getAgentVersionResponse><getAgentVersionReturn>1.0.0"
					 "</getAgentVersionReturn></ns1:getAgentVersionResponse>");
	std::string first = body.substr(0, 100), second = body.substr(100);
	char size[16];
	snprintf(size, sizeof(size), "%zx", second.size());
	return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
	       "Connection: close\r\n\r\n64\r\n" +
	       first + "\r\n" + size + "\r\n" +
	       (cut ? second.substr(0, second.size() / 2) : second + "\r\n0\r\n\r\n");
}

/* A Fault whose code nests depth subcodes: the deepest structure of the
 * contract, read one level per element. */
std::string deeply_nested_fault(int depth)
{
	std::string open, close;
	for (int i = 0; i < depth; i++) {
		open += "<Subcode>";
		close += "</Subcode>";
	}
	return http_answer("HTTP/1.1 500 Internal Server Error",
			   soap_envelope("<SOAP-ENV:Fault><SOAP-ENV:Code xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">"
					 "<Value>SOAP-ENV:Server</Value>" + open + close +
					 "</SOAP-ENV:Code><faultstring>busy</faultstring></SOAP-ENV:Fault>"));
}

/* The version answer with one header line of n bytes before the others. */
std::string long_header_line(size_t n)
{
	size_t headers = kVersionAnswer.find("\r\n") + 2;
	return kVersionAnswer.substr(0, headers) + "X-Padding: " + std::string(n, 'a') + "\r\n" + kVersionAnswer.substr(headers);
}

/* The version answer behind a Content-Length of 200, followed by n bytes of
 * white space: the envelope ends the reading, not the announced length. */
std::string body_beyond_length(size_t n)
{
	std::string body = soap_envelope("<ns1:getAgentVersionResponse><getAgentVersionReturn>1.0.0"
					 "</getAgentVersionReturn></ns1:getAgentVersionResponse>") +
			   std::string(n, ' ');
	return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 200\r\n"
	       "Connection: close\r\n\r\n" +
	       body;
}

const char kProxyPage[] = "<html><body>Proxy authentication required</body></html>";
const std::vector<std::string> kThroughProxy = {"-u", "-l", "http://service.example/axis/Tamrel", "-H", "127.0.0.1",
						"-p", "{port}"};

/* The report of an input that ended while the answer was awaited or read;
 * the system's reason, when there is one, follows. */
const char kEndedBeforeEnvelope[] = "Error -1 fault: SOAP-ENV:Client [no subcode]\n\"End of file or no input: ";
const char kEndedWhileSending[] = "SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n\"End of file or no input: ";
const std::string kEndedInEnvelope =
	fault_report("SOAP 1.1", "SOAP-ENV:Client",
		     "End of file or no input: Operation interrupted or timed out after 300s send or 300s receive delay",
		     "[no detail]");

/* A document far larger than the runtime's buffer, sent in many pieces. */
const std::string kLargeDocument(8 << 20, 'x');

/* Where the connection ends decides the report: the service reads nothing,
 * part of the request, or all of it. Whether the system tells a reset or a
 * plain end depends on timing, so only the start of the report is fixed. */
const std::vector<AgentCase> kConnection = {
	/* The service reads nothing: the operation is unknown to it. */
	{.name = "closed_before_the_request",
	 .args = kUpdate,
	 .replies = {close_after_reading(0)},
	 .status = 2,
	 .err = kEndedBeforeEnvelope,
	 .err_starts_only = true,
	 .calls = {""}},
	{.name = "closed_before_a_large_upload",
	 .args = kUpload,
	 .inventory = kLargeDocument,
	 .replies = {close_after_reading(0)},
	 .status = 2,
	 .err = kEndedWhileSending,
	 .err_starts_only = true,
	 .calls = {""},},
	{.name = "closed_during_a_large_upload",
	 .args = kUpload,
	 .inventory = kLargeDocument,
	 .replies = {close_after_reading(256 << 10)},
	 .status = 2,
	 .err = kEndedWhileSending,
	 .err_starts_only = true,
	 .calls = kUploadCall,},
	{.name = "closed_after_the_request",
	 .args = kUpload,
	 .inventory = "<a/>",
	 .replies = {close_without_answer()},
	 .status = 2,
	 .err = kEndedBeforeEnvelope,
	 .err_starts_only = true,
	 .calls = kUploadCall},
};
INSTANTIATE_TEST_SUITE_P(Connection, AgentRun, testing::ValuesIn(kConnection), CaseName());

const std::vector<AgentCase> kCutAnswers = {
	/* The end of the input ends the head too: a 200 answer without body. */
	{.name = "in_the_head",
	 .args = kUpdate,
	 .replies = {raw(version_answer_cut(40))},
	 .status = 2,
	 .err = "Error 14 fault: SOAP-ENV:Client [no subcode]\n\"Data required for operation\"\nDetail: [no detail]\n",
	 .calls = kVersionCall},
	{.name = "in_the_body",
	 .args = kUpdate,
	 .replies = {raw(version_answer_cut(kVersionAnswer.size() - 60))},
	 .status = 2,
	 .err = kEndedInEnvelope,
	 .calls = kVersionCall},
	{.name = "in_a_chunk",
	 .args = kUpdate,
	 .replies = {raw(chunked_version_answer(true))},
	 .status = 2,
	 .err = kEndedInEnvelope,
	 .calls = kVersionCall},
};
INSTANTIATE_TEST_SUITE_P(CutAnswer, AgentRun, testing::ValuesIn(kCutAnswers), CaseName());

const std::vector<AgentCase> kOddAnswers = {
	/* About a second in pieces of 16 bytes: far within the time-outs. */
	{.name = "trickled",
	 .args = kUpdate,
	 .replies = {trickle(kVersionAnswer, 16, 20)},
	 .err = kUpToDate,
	 .calls = kVersionCall},
	{.name = "chunked_whole",
	 .args = kUpdate,
	 .replies = {raw(chunked_version_answer(false))},
	 .err = kUpToDate,
	 .calls = kVersionCall},
	/* Longer than the runtime's 8 KiB for one header line. */
	{.name = "very_long_header_line",
	 .args = kUpdate,
	 .replies = {raw(long_header_line(100000))},
	 .status = 2,
	 .err = "Error 22 fault: SOAP-ENV:Client [no subcode]\n\"Header line too long\"\nDetail: [no detail]\n",
	 .calls = kVersionCall,},
	{.name = "body_far_larger_than_announced",
	 .args = kUpdate,
	 .replies = {raw(body_beyond_length(1 << 20))},
	 .err = kUpToDate,
	 .calls = kVersionCall},
	/* Past the runtime's 10000 levels the Fault cannot be read: code 3,
	 * and status 2 although the runtime's code for the depth is 50. */
	{.name = "deeply_nested",
	 .args = kUpdate,
	 .replies = {raw(deeply_nested_fault(20000))},
	 .status = 2,
	 .err = fault_report("SOAP 1.1", "SOAP-ENV:Client",
			     "Validation constraint violation: tag name or namespace mismatch in element 'Subcode'",
			     "[no detail]"),
	 .calls = kVersionCall},
	/* Bytes that are no UTF-8 pass as they came. */
	{.name = "invalid_utf8_in_the_verdict",
	 .args = kUpload,
	 .inventory = "<a/>",
	 .replies = {upload_says("Succ\xff\xfe\xc3(ess")},
	 .status = 5,
	 .err = "ERROR (5): Succ\xff\xfe\xc3(ess.\n",
	 .calls = kUploadCall},
	{.name = "proxy_wants_credentials",
	 .args = kThroughProxy,
	 .replies = {raw(http_answer("HTTP/1.1 407 Proxy Authentication Required", kProxyPage, "text/html"))},
	 .status = 2,
	 .err = "Error 407 fault: SOAP-ENV:Server [no subcode]\n\"HTTP/1.1 407 Proxy Authentication Required\"\n"
		"Detail: " + std::string(kProxyPage) + "\n",
	 .calls = kVersionCall},
	{.name = "proxy_wants_credentials_without_a_page",
	 .args = kThroughProxy,
	 .replies = {raw("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
			 "Content-Length: 0\r\nConnection: close\r\n\r\n")},
	 .status = 2,
	 .err = "Error 407 fault: SOAP-ENV:Server [no subcode]\n\"HTTP Error\"\n"
		"Detail: HTTP/1.1 407 Proxy Authentication Required\n",
	 .calls = kVersionCall},
};
INSTANTIATE_TEST_SUITE_P(OddAnswer, AgentRun, testing::ValuesIn(kOddAnswers), CaseName());

} // namespace
