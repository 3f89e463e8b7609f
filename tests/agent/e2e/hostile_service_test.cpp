/*
 * Services that try to hold the agent or to flood it, and texts from the
 * service that would act on a terminal. Every run ends by itself within
 * seconds (the bounds of an exchange are in source/client/src/bounds.cpp):
 * the report on standard error, status 2, nothing on standard output; texts
 * reach the terminal with their control characters escaped.
 *
 * Rows that wait for a time-out run the agent built with 2-second time-outs
 * (client_quick_timeouts) in place of the installed one.
 */
#include "agent_case.h"

namespace {

using support::endless;
using support::http_answer;
using support::read_slowly;
using support::soap_envelope;
using support::soap_fault;
using support::stall_after_reading;
using support::trickle;

const std::vector<std::string> kUpdate = {"-u", "-l", "{url}"};
const std::vector<std::string> kUpload = {"-i", "-l", "{url}"};
const std::vector<std::string> kVersionCall = {"getAgentVersion"};
const std::vector<std::string> kTwoCalls = {"getAgentVersion", "getUpdateLink"};
const std::string kVersionAnswer = support::soap_answer("getAgentVersionResponse", "1.0.0");

/* An answer of element whose return element holds raw, unescaped XML. */
std::string answer_holding(const std::string &element, const std::string &raw_xml)
{
	std::string ret = element.substr(0, element.size() - 8) + "Return";
	return http_answer("HTTP/1.1 200 OK", soap_envelope("<ns1:" + element + "><" + ret + ">" + raw_xml + "</" +
							    ret + "></ns1:" + element + ">"));
}

/* The version answer whose return element carries n attributes. */
std::string version_with_attributes(int n)
{
	std::string attributes;
	for (int i = 0; i < n; i++)
		attributes += " a" + std::to_string(i) + "=\"x\"";
	return http_answer("HTTP/1.1 200 OK",
			   soap_envelope("<ns1:getAgentVersionResponse><getAgentVersionReturn" + attributes +
					 ">1.0.0</getAgentVersionReturn></ns1:getAgentVersionResponse>"));
}

/* The version answer with n header lines in its head, its own three
 * (Content-Type, Content-Length, Connection) among them. */
std::string version_with_header_lines(int n)
{
	std::string answer = kVersionAnswer;
	size_t after_status = answer.find("\r\n") + 2;
	for (int i = 3; i < n; i++)
		answer.insert(after_status, "X-More: a\r\n");
	return answer;
}

std::string report(const std::string &first, const std::string &string)
{
	return support::fault_report(first, "SOAP-ENV:Client", string);
}

const std::vector<AgentCase> kFlooding = {
	{.name = "endless_interim_heads",
	 .args = kUpdate,
	 .replies = {endless("", "HTTP/1.1 100 Continue\r\n\r\n", 0)},
	 .status = 2,
	 .err = report("Error 22", "Answer head too long: more than 32 interim heads"),
	 .calls = kVersionCall},
	{.name = "a_few_interim_heads_skipped",
	 .args = kUpdate,
	 .replies = {raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX-Note: wait\r\n\r\n" + kVersionAnswer)},
	 .err = kUpToDate,
	 .calls = kVersionCall},
	{.name = "endless_header_lines",
	 .args = kUpdate,
	 .replies = {endless("HTTP/1.1 200 OK\r\n", "X-More: a\r\n", 0)},
	 .status = 2,
	 .err = report("Error 22", "Answer head too long: more than 512 header lines"),
	 .calls = kVersionCall},
	{.name = "endless_long_header_lines",
	 .args = kUpdate,
	 .replies = {endless("HTTP/1.1 200 OK\r\n", "X-More: " + std::string(4000, 'a') + "\r\n", 0)},
	 .status = 2,
	 .err = report("Error 22", "Answer head too long: more than 1048576 bytes"),
	 .calls = kVersionCall},
	{.name = "endless_answer",
	 .args = kUpdate,
	 .replies = {endless("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n"
			     "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
			     "xmlns:ns1=\"http://DefaultNamespace\"><SOAP-ENV:Body><ns1:getAgentVersionResponse>"
			     "<getAgentVersionReturn>1.",
			     std::string(65536, '0'), 0)},
	 .status = 2,
	 .err = report("SOAP 1.1", "Answer too large: more than 33554432 bytes"),
	 .calls = kVersionCall},
	{.name = "element_with_too_many_attributes",
	 .args = kUpdate,
	 .replies = {raw(version_with_attributes(50000))},
	 .status = 2,
	 .err = report("Error 45", "Answer too large: an element with more than 100 attributes"),
	 .calls = kVersionCall},
	{.name = "element_with_a_hundred_attributes_read",
	 .args = kUpdate,
	 .replies = {raw(version_with_attributes(100))},
	 .err = kUpToDate,
	 .calls = kVersionCall},
	/* XML forbids the zero character even as a reference. */
	{.name = "zero_reference_in_the_version",
	 .args = kUpdate,
	 .replies = {raw(answer_holding("getAgentVersionResponse", "1.0.0&#0;.1"))},
	 .status = 2,
	 .err = report("Error 3", "Malformed answer: a reference to the zero character (&#0;), which XML forbids"),
	 .calls = kVersionCall},
	{.name = "zero_reference_in_the_link",
	 .args = kUpdate,
	 .replies = {version_is("2.0.0"), raw(answer_holding("getUpdateLinkResponse", "http://a/&#x00;evil"))},
	 .status = 2,
	 .err = kOutOfDate + report("Error 3",
				    "Malformed answer: a reference to the zero character (&#0;), which XML forbids"),
	 .calls = kTwoCalls},
	{.name = "exactly_512_header_lines_read",
	 .args = kUpdate,
	 .replies = {raw(version_with_header_lines(512))},
	 .err = kUpToDate,
	 .calls = kVersionCall},
	{.name = "header_line_513_refused",
	 .args = kUpdate,
	 .replies = {raw(version_with_header_lines(513))},
	 .status = 2,
	 .err = report("Error 22", "Answer head too long: more than 512 header lines"),
	 .calls = kVersionCall},
};
INSTANTIATE_TEST_SUITE_P(Flooding, AgentRun, testing::ValuesIn(kFlooding), CaseName());

/* A text keeps the low eight bits of each character's code: every character
 * whose code is a multiple of 256 would become a zero byte and end the text
 * where it stands ("1.0.0" would pass for the version), so the answer is a
 * malformed one, as with "&#0;". Every other character keeps the rule. */
AgentCase version_holding(const char *name, const std::string &raw_xml, const std::string &string)
{
	return {.name = name,
		.args = kUpdate,
		.replies = {raw(answer_holding("getAgentVersionResponse", raw_xml))},
		.status = 2,
		.err = report("Error 3", string),
		.calls = kVersionCall};
}

std::string ends_early(const char *character)
{
	return std::string("Malformed answer: the character ") + character +
	       " would become a zero byte and end its text early";
}

const std::vector<AgentCase> kOneByteRule = {
	version_holding("reference_to_u0100_in_the_version", "1.0.0&#256;beta", ends_early("U+0100")),
	version_holding("hexadecimal_reference_to_u0100", "1.0.0&#x100;beta", ends_early("U+0100")),
	version_holding("utf8_u0100_in_the_version", "1.0.0\xc4\x80" "beta", ends_early("U+0100")),
	version_holding("utf8_u10000_in_the_version", "1.0.0\xf0\x90\x80\x80" "beta", ends_early("U+10000")),
	version_holding("overlong_utf8_zero_in_the_version", "1.0.0\xc0\x80" "beta", ends_early("U+0000")),
	version_holding("utf8_u0100_in_cdata", "<![CDATA[1.0.0\xc4\x80" "beta]]>", ends_early("U+0100")),
	/* The runtime reads at most seven bytes of a reference and takes what
	 * strtol makes of them. */
	version_holding("reference_without_digits", "1.0.0&#;beta",
			"Malformed answer: a reference to the zero character (&#0;), which XML forbids"),
	version_holding("negative_reference", "1.0.0&#-256;beta", ends_early("U+FFFFFF00")),
	{.name = "reference_to_u0100_in_an_attribute",
	 .args = kUpdate,
	 .replies = {raw(http_answer("HTTP/1.1 200 OK",
				     soap_envelope("<ns1:getAgentVersionResponse><getAgentVersionReturn note=\"a&#256;b\">"
						   "1.0.0</getAgentVersionReturn></ns1:getAgentVersionResponse>")))},
	 .status = 2,
	 .err = report("Error 3", ends_early("U+0100")),
	 .calls = kVersionCall},
	{.name = "reference_to_u0200_in_the_link",
	 .args = kUpdate,
	 .replies = {version_is("2.0.0"), raw(answer_holding("getUpdateLinkResponse", "http://ok/&#512;rest"))},
	 .status = 2,
	 .err = kOutOfDate + report("Error 3", ends_early("U+0200")),
	 .calls = kTwoCalls},
	{.name = "other_characters_keep_their_low_byte",
	 .args = kUpdate,
	 .replies = {version_is("2.0.0"),
		     raw(answer_holding("getUpdateLinkResponse", "http://ok/&#257;&#x1E9;\xc4\x81" "end"))},
	 .status = 4,
	 .out = "http://ok/\\x01\xe9\\x01end\n",
	 .err = kOutOfDate,
	 .calls = kTwoCalls},
	{.name = "u0100_in_a_comment_is_no_text",
	 .args = kUpdate,
	 .replies = {raw(answer_holding("getAgentVersionResponse", "1.0.0<!-- &#256; \xc4\x80 -->"))},
	 .err = kUpToDate,
	 .calls = kVersionCall},
};
INSTANTIATE_TEST_SUITE_P(OneByteRule, AgentRun, testing::ValuesIn(kOneByteRule), CaseName());

/* The agent with 2-second time-outs: the whole answer must be in within the
 * receive time-out after the request went, and the request out within the
 * send time-out (per started 16 MiB of body). */
const std::vector<AgentCase> kHolding = {
	{.name = "one_byte_at_a_time",
	 .args = kUpdate,
	 .replies = {trickle(kVersionAnswer, 1, 200)},
	 .status = 2,
	 .err = report("Error -1", "Answer not whole within 2s after the request was sent"),
	 .calls = kVersionCall,
	 .program = QUICK_AGENT},
	{.name = "header_lines_one_by_one",
	 .args = kUpdate,
	 .replies = {endless("HTTP/1.1 200 OK\r\n", "X-More: a\r\n", 300)},
	 .status = 2,
	 .err = report("Error -1", "Answer not whole within 2s after the request was sent"),
	 .calls = kVersionCall,
	 .program = QUICK_AGENT},
	{.name = "interim_heads_one_by_one",
	 .args = kUpdate,
	 .replies = {endless("", "HTTP/1.1 100 Continue\r\n\r\n", 300)},
	 .status = 2,
	 .err = report("Error -1", "Answer not whole within 2s after the request was sent"),
	 .calls = kVersionCall,
	 .program = QUICK_AGENT},
	/* Silence ends a call by the ordinary time-out, as it always has. */
	{.name = "request_never_read",
	 .args = kUpload,
	 .inventory = std::string(8 << 20, 'x'),
	 .replies = {stall_after_reading(0, 60000)},
	 .status = 2,
	 .err = report("SOAP 1.1", "End of file or no input: Operation interrupted or timed out after 2s send or 2s "
				   "receive delay"),
	 .calls = {""},
	 .program = QUICK_AGENT},
	{.name = "request_read_slowly",
	 .args = kUpload,
	 .inventory = std::string(8 << 20, 'x'),
	 .replies = {read_slowly(16 << 10, 100, 60000)},
	 .status = 2,
	 .err = report("SOAP 1.1", "Request not sent whole within 2s"),
	 .calls = {""},
	 .program = QUICK_AGENT},
	{.name = "quick_answer_read",
	 .args = kUpdate,
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kVersionCall,
	 .program = QUICK_AGENT},
};
INSTANTIATE_TEST_SUITE_P(Holding, AgentRun, testing::ValuesIn(kHolding), CaseName());

/* Texts of the service on the terminal: C0 controls but tab, DEL and the C1
 * controls escaped, a backslash doubled only in a text that needed an
 * escape; anything else byte for byte. */
const std::vector<AgentCase> kTerminal = {
	{.name = "link_with_line_breaks_and_escape_codes",
	 .args = kUpdate,
	 .replies = {version_is("2.0.0"),
		     raw(answer_holding("getUpdateLinkResponse", "http://a/&#xA;second line&#xD;&#xA;\x1b[31mred\\x"))},
	 .status = 4,
	 .out = "http://a/\\nsecond line\\r\\n\\x1b[31mred\\\\x\n",
	 .err = kOutOfDate,
	 .calls = kTwoCalls},
	{.name = "link_with_backslash_and_tab_as_is",
	 .args = kUpdate,
	 .replies = {version_is("2.0.0"), raw(answer_holding("getUpdateLinkResponse", "C:\\agent\\new&#x9;caf\xc3\xa9"))},
	 .status = 4,
	 .out = "C:\\agent\\new\tcaf\xe9\n",
	 .err = kOutOfDate,
	 .calls = kTwoCalls},
	{.name = "link_with_c1_controls_and_del",
	 .args = kUpdate,
	 .replies = {version_is("2.0.0"), raw(answer_holding("getUpdateLinkResponse", "a\xc2\x9b" "2Jb\x7f" "c\x9b" "d"))},
	 .status = 4,
	 .out = "a\\x9b2Jb\\x7fc\\x9bd\n",
	 .err = kOutOfDate,
	 .calls = kTwoCalls},
	{.name = "fault_texts_escaped",
	 .args = kUpdate,
	 .replies = {raw(soap_fault("SOAP-ENV:Server", "Busy&#xA;\x1b[2J", "try\x07 later"))},
	 .status = 2,
	 .err = support::fault_report("SOAP 1.1", "SOAP-ENV:Server", "Busy\\n\\x1b[2J", "try\\x07 later"),
	 .calls = kVersionCall},
	{.name = "verdict_escaped",
	 .args = kUpload,
	 .inventory = "<a/>",
	 .replies = {raw(answer_holding("setInventoryResponse", "Refused&#xD;\x1b[1A"))},
	 .status = 5,
	 .err = "ERROR (5): Refused\\r\\x1b[1A.\n",
	 .calls = {"setInventory"}},
};
INSTANTIATE_TEST_SUITE_P(Terminal, AgentRun, testing::ValuesIn(kTerminal), CaseName());

/* The version file is read no further than its bound. */
const std::vector<AgentCase> kVersionFile = {
	{.name = "version_word_at_the_bound_read",
	 .args = kUpdate,
	 .version = std::string(4096, 'v') + "\n",
	 .replies = {version_is(std::string(4096, 'v'))},
	 .err = kUpToDate,
	 .calls = kVersionCall},
	{.name = "version_word_past_the_bound",
	 .args = kUpdate,
	 .version = std::string(4097, 'v') + "\n",
	 .status = 3,
	 .err = "ERROR (3): Version file holds no version within its first 4096 bytes.\nFile: {inst}conf/version.\n"},
	{.name = "version_file_of_zero_bytes",
	 .args = kUpdate,
	 .version = std::string(100, '\0'),
	 .status = 3,
	 .err = "ERROR (3): Version file holds no version.\nFile: {inst}conf/version.\n"},
	{.name = "version_file_endless_zero_bytes",
	 .args = kUpdate,
	 .version = std::nullopt,
	 .status = 3,
	 .err = "ERROR (3): Version file holds no version.\nFile: {inst}conf/version.\n",
	 .links = {{"inst/conf/version", "/dev/zero"}}},
	{.name = "version_ends_at_a_zero_byte",
	 .args = kUpdate,
	 .version = std::string("1.0.0\0garbage", 13),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kVersionCall},
};
INSTANTIATE_TEST_SUITE_P(VersionFileBound, AgentRun, testing::ValuesIn(kVersionFile), CaseName());

} // namespace
