/*
 * The inventory upload (-i): the document read whole and sent as one text,
 * and the service's verdict.
 */
#include "agent_case.h"

namespace {

using namespace std::string_literals;
using support::answer;
using support::soap_answer_nil;
using support::soap_fault;

const std::vector<std::string> kArgs = {"-i", "-l", "{url}"};
const std::vector<std::string> kOneCall = {"setInventory"};
const char kSent[] = "XML data sent successfully\n";

/* Bytes 0..n-1 of a text that never repeats a short run, so that a lost or
 * doubled block shows. */
std::string numbered(size_t n)
{
	std::string s;
	for (size_t i = 0; s.size() < n; i++)
		s += std::to_string(i) + ",";
	s.resize(n);
	return s;
}

AgentCase sized(const char *name, size_t n)
{
	return {.name = name,
		.args = kArgs,
		.inventory = numbered(n),
		.replies = {upload_says("Success")},
		.out = kSent,
		.calls = kOneCall,
		.sent_inventory = numbered(n)};
}

const std::vector<AgentCase> kVerdicts = {
	{.name = "success",
	 .args = kArgs,
	 .inventory = "<?xml version=\"1.0\"?>\n<machine id=\"a&b\">\r\n\t<cpu>x86</cpu>\n</machine>\n",
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = kOneCall,
	 .sent_inventory = "&lt;?xml version=\"1.0\"?&gt;&#xA;&lt;machine id=\"a&amp;b\"&gt;&#xD;&#xA;\t&lt;cpu&gt;x86"
			   "&lt;/cpu&gt;&#xA;&lt;/machine&gt;&#xA;"},
	{.name = "refusal_quoted",
	 .args = kArgs,
	 .inventory = "<a/>",
	 .replies = {upload_says("School 123 is not registered")},
	 .status = 5,
	 .err = "ERROR (5): School 123 is not registered.\n",
	 .calls = kOneCall},
	{.name = "success_in_other_case",
	 .args = kArgs,
	 .inventory = "<a/>",
	 .replies = {upload_says("success")},
	 .status = 5,
	 .err = "ERROR (5): success.\n",
	 .calls = kOneCall},
	{.name = "success_with_trailing_blank",
	 .args = kArgs,
	 .inventory = "<a/>",
	 .replies = {upload_says("Success ")},
	 .status = 5,
	 .err = "ERROR (5): Success .\n",
	 .calls = kOneCall},
	{.name = "empty_verdict",
	 .args = kArgs,
	 .inventory = "<a/>",
	 .replies = {upload_says("")},
	 .status = 5,
	 .err = "ERROR (5): .\n",
	 .calls = kOneCall},
	{.name = "no_verdict",
	 .args = kArgs,
	 .inventory = "<a/>",
	 .replies = {answer(soap_answer_nil("setInventoryResponse"))},
	 .status = 5,
	 .err = "ERROR (5): Server returned no answer to the upload.\n",
	 .calls = kOneCall},
	{.name = "fault",
	 .args = kArgs,
	 .inventory = "<a/>",
	 .replies = {answer(soap_fault("SOAP-ENV:Server", "Inventory store unavailable", "disk full"))},
	 .status = 2,
	 .err = fault_report("SOAP 1.1", "SOAP-ENV:Server", "Inventory store unavailable", "disk full"),
	 .calls = kOneCall},
	{.name = "wrong_answer_element",
	 .args = kArgs,
	 .inventory = "<a/>",
	 .replies = {version_is("Success")},
	 .status = 2,
	 .err = fault_report("SOAP 1.1", "SOAP-ENV:Client",
			     "Validation constraint violation: tag name or namespace mismatch in element "
			     "'ns1:getAgentVersionResponse'",
			     "[no detail]"),
	 .calls = kOneCall},
	{.name = "connection_refused",
	 .args = {"-i", "-l", "{refused}"},
	 .inventory = "<a/>",
	 .status = 2,
	 .err = kRefusedReport},
};
INSTANTIATE_TEST_SUITE_P(Verdicts, AgentRun, testing::ValuesIn(kVerdicts), CaseName());

const std::vector<AgentCase> kDocument = {
	/* No call is made without the document. */
	{.name = "missing_file",
	 .args = kArgs,
	 .inventory = std::nullopt,
	 .status = 12,
	 .err = "ERROR (12): Problem while trying to open the collect_data.xml file.\n"},
	{.name = "empty_file",
	 .args = kArgs,
	 .inventory = "",
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = kOneCall,
	 .sent_inventory = ""},
	/* The document is a text: a zero byte ends it. */
	{.name = "zero_byte_ends_the_document",
	 .args = kArgs,
	 .inventory = "<a>\0</a>"s,
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = kOneCall,
	 .sent_inventory = "&lt;a&gt;"},
	{.name = "zero_byte_first",
	 .args = kArgs,
	 .inventory = "\0<a/>"s,
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = kOneCall,
	 .sent_inventory = ""},
	/* A read error ends the document like the end of the file: a
	 * directory opens but cannot be read. */
	{.name = "unreadable_file_sends_what_was_read",
	 .args = kArgs,
	 .inventory = std::nullopt,
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = kOneCall,
	 .sent_inventory = "",
	 .files = {{"data/collect-data.xml/entry", ""}}},
	/* Bytes from 128 on are ISO-8859-1 characters, sent in UTF-8. */
	{.name = "high_bytes_sent_as_latin1_in_utf8",
	 .args = kArgs,
	 .inventory = "caf\xE9 \xC3\xA9",
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = kOneCall,
	 .sent_inventory = "caf\xC3\xA9 \xC3\x83\xC2\xA9"},
	/* The upload needs no version file. */
	{.name = "version_file_not_needed",
	 .args = kArgs,
	 .version = std::nullopt,
	 .inventory = "<a/>",
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = kOneCall,
	 .sent_inventory = "&lt;a/&gt;"},
	/* Sizes around the doubling of the buffer. */
	sized("one_byte", 1),
	sized("two_bytes", 2),
	sized("four_bytes", 4),
	sized("eight_bytes", 8),
	sized("nine_bytes", 9),
	/* Larger than the runtime's 64 KiB buffer: sent in several pieces. */
	sized("two_hundred_thousand_bytes", 200000),
};
INSTANTIATE_TEST_SUITE_P(Document, AgentRun, testing::ValuesIn(kDocument), CaseName());

} // namespace
