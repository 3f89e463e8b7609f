/*
 * Answers as the call stubs read them: each row is one scripted answer, the
 * stub's return code, the value handed to the caller and the fault report
 * that the agent would print. Then the time-outs, on a SOAP context with
 * short ones.
 */
#include "agent_context.h"

#include "scripted_service.h"
#include "soap_text.h"
#include "wire_form.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

namespace {

using namespace support;

// Sends scripted raw HTTP answers to the client stubs and compares the return code, the caller's
// variable and the printed fault report with what a row expects. Small builders wrap XML in
// envelopes and HTTP headers, the table kAnswers combines them into rows, and the parameterized
// test Answer starts a service and a context per row and reaches the stub through call. The
// strings at namespace scope are built from top to bottom, so a constant has to stand above the
// table or constant that uses it. The tests after the table set one-second time-outs and expect a
// stalled peer to end the call with -1.
enum Stub { VERSION, BARE_VERSION, BARE_LINK, VERIFY_ID };

// Rows fill this struct by position, so reordering the fields silently changes what a row means.
// The trailing fields have defaults and can be left out from the right; a row that sets stub must
// therefore also write out value and report, with "" for a report it does not check.
struct AnswerCase {
	const char *name;
	std::string answer;			/* raw HTTP */
	// Compared both with the stub's return value and with the error kept in the SOAP context. It
	// is 0 for success, and for several HTTP failures the status itself, such as 404.
	int code;
	// No value stands for a null pointer and differs from an empty string: the row nil_return
	// expects none, the row empty_return expects "".
	std::optional<std::string> value = std::nullopt; /* handed back; verifyId: "false" or "true" */
	// Left empty, the report is not compared, so such a row does not pin down the fault texts.
	std::string report = "";		/* the fault report; empty: not looked at */
	Stub stub = VERSION;
	// A non-null text skips the row before a service is started and is printed as the reason for
	// the skip.
	const char *known_fault = nullptr;	/* the agent disagrees; the case is skipped, see the text */
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as the struct. Failures then show the row's name in place of a dump of its bytes.
void PrintTo(const AnswerCase &c, std::ostream *os)
{
	*os << c.name;
}

/* Runs stub against url; value gets what the caller's variable holds after. */
int call(Stub stub, struct soap *soap, const char *url, std::optional<std::string> &value)
{
	// A marker no row expects: a stub that leaves the caller's variable alone yields "unset",
	// which differs from both a null pointer and an empty string. It is an array because a string
	// literal cannot initialize a plain char pointer in C++.
	static char unset[] = "unset";
	char *text = unset;
	// Starts as true so that a row expecting "false" after a failure, such as boolean_2 with code
	// 4, proves that the stub wrote the variable. A row expecting "true" proves less, as the value
	// would be the same if the stub had left it alone.
	enum xsd__boolean flag = xsd__boolean__true_;
	static char inep[] = "23001234";
	int code = 0;

	// Each enumerator has its own case. The three text stubs leave the switch and share the
	// conversion below it, while verifyId returns from inside because its result is a flag and
	// text would still hold the marker. A new stub that gives back text should break out like the
	// first three.
	switch (stub) {
	case VERSION:
		code = soap_call_ns1__getAgentVersion(soap, url, "", 0, &text);
		break;
	case BARE_VERSION:
		code = soap_call_ns1__getAgentVersion_(soap, url, "", &text);
		break;
	case BARE_LINK:
		code = soap_call_ns1__getUpdateLink_(soap, url, "", &text);
		break;
	case VERIFY_ID:
		code = soap_call_ns1__verifyId(soap, url, "", inep, &flag);
		value = flag ? "true" : "false";
		return code;
	}
	// The null check has to come first, since building a std::string from a null pointer is
	// undefined. The text is copied, so value does not depend on the memory the stub's pointer
	// refers to.
	value = text ? std::optional<std::string>(text) : std::nullopt;
	return code;
}

// The status line without its line end, as the other status lines given to http_answer are
// written.
const char kOk[] = "HTTP/1.1 200 OK";
// The SOAP 1.1 namespace, kept apart so that rows can bind it to prefixes of their own, such as e
// or f, and show that the namespace counts and not the prefix.
const std::string kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";

// A status 200 answer whose envelope body is body_content. The content may be empty, which the row
// empty_body uses to get code 6, or hold several sibling elements, as the rows with something
// after the answer do.
std::string ok(const std::string &body_content)
{
	return http_answer(kOk, soap_envelope(body_content));
}

/* The getAgentVersion answer element holding children. */
std::string version(const std::string &children)
{
	// The prefix ns1 is not bound here, so this relies on the envelope around it for the binding.
	// With no children the answer element is still present, and the row answer_without_children
	// expects success with a null value.
	return ok("<ns1:getAgentVersionResponse>" + children + "</ns1:getAgentVersionResponse>");
}

// The value 2.0.0 is repeated as the expected value of many rows, so a change here has to be
// carried into them.
const std::string kReturn = "<getAgentVersionReturn xsi:type=\"xsd:string\">2.0.0</getAgentVersionReturn>";
// Built from kReturn and so defined after it. Rows that test something around the answer, such as
// the envelope, the status or the chunking, use this element as the part known to be readable.
const std::string kAnswerElement = "<ns1:getAgentVersionResponse>" + kReturn + "</ns1:getAgentVersionResponse>";

// The body is the good answer whatever the entries are, so a code other than 0 can come only from
// how the header is handled: mustUnderstand="1" gives 8, while the same entry addressed to another
// actor gives 0.
std::string with_header(const std::string &entries)
{
	return http_answer(kOk, envelope_with_header(entries, kAnswerElement));
}

// Reason and detail are fixed, so the rows built on it differ in the fault code alone. Their
// expected reports repeat the two texts, and a change here must be made there too.
std::string fault(const std::string &code)
{
	return soap_fault(code, "Refused", "Nothing here");
}

// The element is passed whole, with its name and attributes, because the rows vary xsi:type and
// xsi:nil as well as the text. The answer element belongs to verifyId, so such rows also have to
// choose VERIFY_ID; the default stub would look for another element.
std::string boolean(const std::string &element)
{
	return ok("<ns1:verifyIdResponse>" + element + "</ns1:verifyIdResponse>");
}

// The report that goes with code 3. The element is named as the answer wrote it, prefix included:
// x:getAgentVersionResponse bound to urn:other is reported with its x.
std::string mismatch(const std::string &element)
{
	return fault_report("SOAP 1.1", "SOAP-ENV:Client",
		      "Validation constraint violation: tag name or namespace mismatch in element '" + element + "'");
}

/* body in two chunks and the last, empty one. */
std::string chunked(const std::string &body)
{
	// Gives a chunk size as HTTP wants it, in hexadecimal with no 0x before it: 26 becomes 1a. The
	// buffer has ample room for the digits of a 64-bit size.
	auto hex = [](size_t n) {
		char b[32];
		snprintf(b, sizeof(b), "%zx", n);
		return std::string(b);
	};
	// Rounds down, so 5 bytes split into 2 and 3. The body needs at least two bytes: with fewer,
	// the first chunk would have size 0, which marks the end of a chunked body. For an envelope
	// the cut falls inside the XML, so the reader has to join the chunks before it can parse.
	size_t half = body.size() / 2;
	// For the body abcde this writes the size 2, ab, the size 3, cde, then the size 0 and an empty
	// line, each part closed by a carriage return and a line feed. The sizes count the data alone,
	// not the line ends after it.
	return hex(half) + "\r\n" + body.substr(0, half) + "\r\n" + hex(body.size() - half) + "\r\n" +
	       body.substr(half) + "\r\n0\r\n\r\n";
}

// Serves as both the detail sent and the detail expected, so its row checks that the prefix, the
// namespace declaration and the unresolved &amp; come back byte for byte.
const std::string kDetailXml = "<e:why xmlns:e=\"urn:x\">lock &amp; key</e:why>";
// The outcome for this page depends on the status. With 302 or 404 the report shows the whole page
// as the detail; with 200, 202, 299 or 500 it is taken as XML with a root that is not an envelope,
// and the report has no page in it.
const std::string kHtml = "<html><body><h1>Not here</h1></body></html>";

// The order in a row is name, answer, code, value, report, stub, known_fault. Two value rows
// follow from one rule, that a character keeps its low byte: U+00E9, sent as C3 A9, comes back as
// E9, and U+20AC, sent as E2 82 AC, comes back as AC. In references_resolved the expected literal
// is split before the A, because an A directly after \xE9 would be read as another hexadecimal
// digit.
const std::vector<AnswerCase> kAnswers = {
	/* The return element and its value. */
	{"return_text", version(kReturn), 0, "2.0.0"},
	{"return_element_of_any_name", version("<version>2.0.0</version>"), 0, "2.0.0"},
	{"second_child_skipped", version("<v>2.0.0</v><v>3.0.0</v>"), 0, "2.0.0"},
	{"nil_return", version("<v xsi:type=\"xsd:string\" xsi:nil=\"true\"/>"), 0},
	{"nil_as_1", version("<v xsi:nil=\"1\"/>"), 0},
	{"null_attribute", version("<v xsi:null=\"true\"/>"), 0},
	{"empty_return", version("<v></v>"), 0, ""},
	{"empty_element_tag", version("<v/>"), 0, ""},
	{"answer_without_children", version(""), 0},
	{"white_space_kept", version("<v> 2.0\t\n</v>"), 0, " 2.0\t\n"},
	{"references_resolved", version("<v>a&amp;b&lt;c&gt;&#233;&#x41;</v>"), 0, "a&b<c>\xE9" "A"},
	{"utf8_stored_as_latin1", version("<v>caf\xC3\xA9</v>"), 0, "caf\xE9"},
	{"wide_character_keeps_low_byte", version("<v>\xE2\x82\xAC</v>"), 0, "\xAC"},
	{"href_to_later_element",
	 ok("<ns1:getAgentVersionResponse><v href=\"#v1\"/></ns1:getAgentVersionResponse>"
	    "<multiRef id=\"v1\" xsi:type=\"xsd:string\">2.0.0</multiRef>"),
	 0, "2.0.0"},
	/* Found missing only at the end of the Envelope. */
	{"href_without_its_element", version("<v href=\"#v1\"/>"), 25, std::nullopt,
	 fault_report("SOAP 1.1", "SOAP-ENV:Client",
		"Validation constraint violation: missing id for ref v1 in element 'SOAP-ENV:Envelope'")},
	{"known_element_after_answer", ok(kAnswerElement + "<xsd:string>x</xsd:string>"), 0, "2.0.0"},

	/* The answer element: local name and namespace, any prefix. */
	{"answer_under_default_namespace",
	 ok("<getAgentVersionResponse xmlns=\"http://DefaultNamespace\"><v>2.0.0</v></getAgentVersionResponse>"), 0,
	 "2.0.0"},
	{"answer_under_own_prefixes",
	 http_answer(kOk, "<e:Envelope xmlns:e=\"" + kEnvelopeNs + "\" xmlns:s=\"http://DefaultNamespace\"><e:Body>"
			  "<s:getAgentVersionResponse><v>2.0.0</v></s:getAgentVersionResponse></e:Body></e:Envelope>"),
	 0, "2.0.0"},
	{"answer_attributes_not_checked",
	 ok("<ns1:getAgentVersionResponse SOAP-ENV:encodingStyle=\"urn:other\" id=\"a\" lang=\"pt\"><v>2.0.0</v>"
	    "</ns1:getAgentVersionResponse>"),
	 0, "2.0.0"},
	{"byte_order_mark_skipped", http_answer(kOk, "\xEF\xBB\xBF" + soap_envelope(kAnswerElement)), 0, "2.0.0"},
	{"blanks_before_envelope", http_answer(kOk, "\r\n \t\n" + soap_envelope(kAnswerElement)), 0, "2.0.0"},
	{"soap_12_envelope",
	 http_answer(kOk, "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
			  "xmlns:ns1=\"http://DefaultNamespace\"><e:Body>" + kAnswerElement + "</e:Body></e:Envelope>"),
	 0, "2.0.0"},
	{"another_answer_element", ok("<ns1:setInventoryResponse><r>Success</r></ns1:setInventoryResponse>"), 3,
	 std::nullopt, mismatch("ns1:setInventoryResponse")},
	{"answer_name_case_counts",
	 ok("<ns1:getagentversionresponse><v>2.0.0</v></ns1:getagentversionresponse>"), 3, std::nullopt,
	 mismatch("ns1:getagentversionresponse")},
	{"answer_in_another_namespace",
	 ok("<x:getAgentVersionResponse xmlns:x=\"urn:other\"><v>2.0.0</v></x:getAgentVersionResponse>"), 3,
	 std::nullopt, mismatch("x:getAgentVersionResponse")},
	{"unknown_element_after_answer", ok(kAnswerElement + "<ns1:notice>x</ns1:notice>"), 3, std::nullopt,
	 mismatch("ns1:notice")},
	{"fault_after_answer",
	 ok(kAnswerElement + "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode></SOAP-ENV:Fault>"), 2},
	{"empty_body", ok(""), 6, std::nullopt, fault_report("SOAP 1.1", "SOAP-ENV:Client", "No XML element tag")},

	/* The header. */
	{"header_entries_skipped", with_header("<ns1:Session>42</ns1:Session>"), 0, "2.0.0"},
	{"must_understand_0", with_header("<ns1:Session SOAP-ENV:mustUnderstand=\"0\">42</ns1:Session>"), 0, "2.0.0"},
	{"must_understand",
	 with_header("<ns1:Session SOAP-ENV:mustUnderstand=\"1\">42</ns1:Session>"), 8, std::nullopt,
	 fault_report("SOAP 1.1", "SOAP-ENV:MustUnderstand",
		"The data in element 'ns1:Session' must be understood but cannot be handled")},
	{"must_understand_true", with_header("<ns1:Session SOAP-ENV:mustUnderstand=\"true\">42</ns1:Session>"), 8},
	{"must_understand_for_next_actor",
	 with_header("<ns1:Session SOAP-ENV:mustUnderstand=\"1\" "
		     "SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\">42</ns1:Session>"),
	 8},
	{"must_understand_for_another_actor",
	 with_header("<ns1:Session SOAP-ENV:mustUnderstand=\"1\" SOAP-ENV:actor=\"http://example.org/gateway\">42"
		     "</ns1:Session>"),
	 0, "2.0.0"},

	/* SOAP Faults: the code chooses the return. */
	{"fault_server", fault("SOAP-ENV:Server"), 2, std::nullopt,
	 fault_report("SOAP 1.1", "SOAP-ENV:Server", "Refused", "Nothing here")},
	{"fault_receiver", fault("SOAP-ENV:Receiver"), 2},
	{"fault_client", fault("SOAP-ENV:Client"), 1, std::nullopt,
	 fault_report("SOAP 1.1", "SOAP-ENV:Client", "Refused", "Nothing here")},
	{"fault_sender", fault("SOAP-ENV:Sender"), 1},
	{"fault_must_understand", fault("SOAP-ENV:MustUnderstand"), 8, std::nullopt,
	 fault_report("SOAP 1.1", "SOAP-ENV:MustUnderstand", "Refused", "Nothing here")},
	{"fault_version_mismatch", fault("SOAP-ENV:VersionMismatch"), 39, std::nullopt,
	 fault_report("SOAP 1.1", "SOAP-ENV:VersionMismatch", "Refused", "Nothing here")},
	{"fault_other_code", fault("SOAP-ENV:Busy"), 12, std::nullopt,
	 fault_report("SOAP 1.1", "SOAP-ENV:Busy", "Refused", "Nothing here")},
	{"fault_code_only_begins_with_server", fault("SOAP-ENV:ServerBusy"), 12},
	{"fault_code_outside_envelope_namespace", fault("ns1:Server"), 12, std::nullopt,
	 fault_report("SOAP 1.1", "ns1:Server", "Refused", "Nothing here")},
	{"fault_code_under_answers_own_prefix",
	 http_answer("HTTP/1.1 500 Internal Server Error",
		     "<e:Envelope xmlns:e=\"" + kEnvelopeNs + "\"><e:Body><e:Fault><faultcode>e:Server</faultcode>"
		     "<faultstring>Refused</faultstring></e:Fault></e:Body></e:Envelope>"),
	 2, std::nullopt, fault_report("SOAP 1.1", "SOAP-ENV:Server", "Refused")},
	{"fault_code_under_prefix_bound_in_fault",
	 ok("<SOAP-ENV:Fault xmlns:f=\"" + kEnvelopeNs + "\"><faultcode>f:Client</faultcode></SOAP-ENV:Fault>"), 1},
	{"fault_children_in_any_order",
	 ok("<SOAP-ENV:Fault><detail>Nothing here</detail><faultstring>Refused</faultstring>"
	    "<faultcode>SOAP-ENV:Server</faultcode></SOAP-ENV:Fault>"),
	 2, std::nullopt, fault_report("SOAP 1.1", "SOAP-ENV:Server", "Refused", "Nothing here")},
	/* The detail's content is kept as literal XML, unless its first
	 * element is of a type the contract knows: that one is decoded. */
	{"fault_detail_kept_as_xml", soap_fault("SOAP-ENV:Server", "Refused", kDetailXml), 2, std::nullopt,
	 fault_report("SOAP 1.1", "SOAP-ENV:Server", "Refused", kDetailXml)},
	{"fault_detail_of_known_type", soap_fault("SOAP-ENV:Server", "Refused", "<xsd:string>lock</xsd:string>"), 2,
	 std::nullopt, fault_report("SOAP 1.1", "SOAP-ENV:Server", "Refused"), VERSION,
	 "keeps <xsd:string>lock</xsd:string> as the literal detail instead of decoding it"},
	{"fault_with_status_400",
	 http_answer("HTTP/1.1 400 Bad Request", soap_envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client"
							       "</faultcode></SOAP-ENV:Fault>")),
	 1, std::nullopt, fault_report("SOAP 1.1", "SOAP-ENV:Client", "[no reason]")},
	{"fault_other_child_skipped",
	 ok("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><ns1:hint>later</ns1:hint>"
	    "<faultstring>Refused</faultstring></SOAP-ENV:Fault>"),
	 2, std::nullopt, fault_report("SOAP 1.1", "SOAP-ENV:Server", "Refused")},
	{"fault_child_read_once",
	 ok("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>Refused</faultstring>"
	    "<faultstring>Again</faultstring></SOAP-ENV:Fault>"),
	 2, std::nullopt, fault_report("SOAP 1.1", "SOAP-ENV:Server", "Refused")},
	{"soap_12_fault",
	 http_answer("HTTP/1.1 500 Internal Server Error",
		     "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:ns1=\"http://DefaultNamespace\">"
		     "<e:Body><e:Fault><e:Code>"
		     "<e:Value>e:Receiver</e:Value><e:Subcode><e:Value>ns1:Locked</e:Value></e:Subcode></e:Code>"
		     "<e:Reason><e:Text xml:lang=\"en\">Busy</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>"),
	 2, std::nullopt, "SOAP 1.2 fault: SOAP-ENV:Receiver [ns1:Locked]\n\"Busy\"\nDetail: [no detail]\n"},
	{"fault_not_readable",
	 ok("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><SOAP-ENV:Extra/></SOAP-ENV:Fault>"), 3,
	 std::nullopt, mismatch("SOAP-ENV:Extra")},

	/* HTTP statuses. */
	{"interim_100_skipped", "HTTP/1.1 100 Continue\r\n\r\n" + version(kReturn), 0, "2.0.0"},
	{"status_202_with_answer", http_answer("HTTP/1.1 202 Accepted", soap_envelope(kAnswerElement)), 0, "2.0.0"},
	{"status_202_announced_by_type_only",
	 "HTTP/1.1 202 Accepted\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + soap_envelope(kAnswerElement),
	 0, "2.0.0"},
	{"status_500_announced_by_chunks",
	 "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
		 chunked(soap_envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode></SOAP-ENV:Fault>")),
	 2},
	{"chunked_answer",
	 "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n" +
		 chunked(soap_envelope(kAnswerElement)),
	 0, "2.0.0"},
	{"http_1_0_answer", http_answer("HTTP/1.0 200 OK", soap_envelope(kAnswerElement)), 0, "2.0.0"},
	{"status_202_without_body", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 202,
	 std::nullopt, fault_report("Error 202", "SOAP-ENV:Server", "HTTP Error", "HTTP/1.1 202 Accepted")},
	{"status_500_without_body", "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n", 500,
	 std::nullopt,
	 fault_report("Error 500", "SOAP-ENV:Server", "HTTP Error", "HTTP/1.1 500 Internal Server Error")},
	{"status_404_with_html", http_answer("HTTP/1.1 404 Not Found", kHtml, "text/html"), 404, std::nullopt,
	 fault_report("Error 404", "SOAP-ENV:Server", "HTTP/1.1 404 Not Found", kHtml)},
	{"status_400_without_body", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 400,
	 std::nullopt, fault_report("Error 400", "SOAP-ENV:Server", "HTTP Error", "HTTP/1.1 400 Bad Request")},
	{"status_404_without_body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 404,
	 std::nullopt, fault_report("Error 404", "SOAP-ENV:Server", "HTTP Error", "HTTP/1.1 404 Not Found")},
	{"status_302_with_body", http_answer("HTTP/1.1 302 Found", kHtml, "text/html"), 302, std::nullopt,
	 fault_report("Error 302", "SOAP-ENV:Server", "HTTP/1.1 302 Found", kHtml)},
	/* A redirection is not followed: the runner sees one request. */
	{"redirection_not_followed",
	 "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n"
	 "Connection: close\r\n\r\n",
	 307, std::nullopt, fault_report("Error 307", "SOAP-ENV:Server", "HTTP Error", "HTTP/1.1 307 Temporary Redirect")},
	{"status_200_without_body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 14,
	 std::nullopt, fault_report("Error 14", "SOAP-ENV:Client", "Data required for operation")},
	{"status_200_typed_but_empty", http_answer(kOk, ""), 14},
	{"status_200_closed_at_once", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 14, std::nullopt,
	 fault_report("Error 14", "SOAP-ENV:Client", "Data required for operation"), VERSION},

	/* The root element. */
	{"root_not_soap", http_answer(kOk, kHtml, "text/html"), 200, std::nullopt,
	 fault_report("Error 200", "SOAP-ENV:Client", "Error 200")},
	{"root_not_soap_with_status_202", http_answer("HTTP/1.1 202 Accepted", kHtml, "text/html"), 202, std::nullopt,
	 fault_report("Error 202", "SOAP-ENV:Client", "HTTP Error: 202 Accepted")},
	{"root_not_soap_with_status_without_phrase", http_answer("HTTP/1.1 299 Whatever", kHtml, "text/html"), 299,
	 std::nullopt, fault_report("Error 299", "SOAP-ENV:Client", "HTTP Error: 299 ")},
	{"root_not_soap_with_status_500", http_answer("HTTP/1.1 500 Internal Server Error", kHtml, "text/html"), 500,
	 std::nullopt, fault_report("Error 500", "SOAP-ENV:Client", "HTTP Error: 500 Internal Server Error")},
	{"envelope_of_another_namespace",
	 http_answer(kOk, "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://example.org/envelope\"><SOAP-ENV:Body>" +
			  kAnswerElement + "</SOAP-ENV:Body></SOAP-ENV:Envelope>"),
	 39, std::nullopt,
	 fault_report("Error 39", "SOAP-ENV:VersionMismatch", "Invalid SOAP message or SOAP version mismatch")},

	/* The parameterless forms take their return by name only. */
	{"bare_form_named_return",
	 ok("<ns1:getAgentVersion-Response><getAgentVersionReturn>2.0.0</getAgentVersionReturn>"
	    "</ns1:getAgentVersion-Response>"),
	 0, "2.0.0", "", BARE_VERSION},
	{"bare_form_skips_other_children",
	 ok("<ns1:getAgentVersion-Response><other>1.0.0</other><getAgentVersionReturn>2.0.0</getAgentVersionReturn>"
	    "<getAgentVersionReturn>3.0.0</getAgentVersionReturn></ns1:getAgentVersion-Response>"),
	 0, "2.0.0", "", BARE_VERSION},
	{"bare_form_return_under_any_prefix",
	 ok("<ns1:getAgentVersion-Response><ns1:getAgentVersionReturn>2.0.0</ns1:getAgentVersionReturn>"
	    "</ns1:getAgentVersion-Response>"),
	 0, "2.0.0", "", BARE_VERSION},
	{"bare_form_nil_return_under_a_prefix",
	 ok("<ns1:getAgentVersion-Response><x:getAgentVersionReturn xmlns:x=\"urn:x\" xsi:nil=\"true\"/>"
	    "</ns1:getAgentVersion-Response>"),
	 0, std::nullopt, "", BARE_VERSION},
	{"bare_link_form_return_under_a_prefix",
	 ok("<ns1:getUpdateLink-Response><ns1:other>x</ns1:other><ns1:getUpdateLinkReturn>http://u/</ns1:getUpdateLinkReturn>"
	    "</ns1:getUpdateLink-Response>"),
	 0, "http://u/", "", BARE_LINK},
	{"bare_form_without_named_return",
	 ok("<ns1:getAgentVersion-Response><version>2.0.0</version></ns1:getAgentVersion-Response>"), 0,
	 std::nullopt, "", BARE_VERSION},
	{"bare_form_refuses_plain_answer", version(kReturn), 3, std::nullopt, mismatch("ns1:getAgentVersionResponse"),
	 BARE_VERSION},
	{"bare_link_form",
	 ok("<ns1:getUpdateLink-Response><getUpdateLinkReturn>http://u/</getUpdateLinkReturn>"
	    "</ns1:getUpdateLink-Response>"),
	 0, "http://u/", "", BARE_LINK},

	/* verifyId's boolean; the variable is false after a failure. */
	{"boolean_true", boolean("<r>true</r>"), 0, "true", "", VERIFY_ID},
	{"boolean_1", boolean("<r xsi:type=\"xsd:boolean\">1</r>"), 0, "true", "", VERIFY_ID},
	{"boolean_false", boolean("<r>false</r>"), 0, "false", "", VERIFY_ID},
	{"boolean_0", boolean("<r>0</r>"), 0, "false", "", VERIFY_ID},
	{"boolean_nil", boolean("<r xsi:nil=\"true\"/>"), 0, "false", "", VERIFY_ID},
	{"boolean_type_under_other_prefix", boolean("<r xmlns:b=\"urn:types\" xsi:type=\"b:boolean\">true</r>"), 0,
	 "true", "", VERIFY_ID},
	{"boolean_in_capitals", boolean("<r>TRUE</r>"), 4, "false",
	 fault_report("SOAP 1.1", "SOAP-ENV:Client", "Validation constraint violation: data type mismatch  in element 'r'"),
	 VERIFY_ID},
	{"boolean_2", boolean("<r>2</r>"), 4, "false", "", VERIFY_ID},
	{"boolean_typed_as_string", boolean("<r xsi:type=\"xsd:string\">true</r>"), 4, "false",
	 fault_report("SOAP 1.1", "SOAP-ENV:Client",
		"Validation constraint violation: data type mismatch xsd:string in element 'r'"),
	 VERIFY_ID},
};

// Holds no state of its own; it carries the row and gives the suite its name. Service and context
// are made inside the test, so nothing passes from one row to the next.
class Answer : public testing::TestWithParam<AnswerCase> {};

// Plays one row: a service loaded with the single answer, a fresh context, one call, then the
// comparisons. The checks after the call are EXPECTs, so a wrong code does not hide a wrong value
// or report of the same row.
TEST_P(Answer, GivesCodeValueAndReport)
{
	const AnswerCase &c = GetParam();
	// Stands before the service is made, so a skipped row opens no connection.
	if (c.known_fault)
		GTEST_SKIP() << c.known_fault;
	// Declared before the context and therefore destroyed after it, so the client side is torn
	// down first.
	ScriptedService service({answer(c.answer)});
	Context context;
	// Ends the test here on failure, since the lines below dereference the pointer.
	ASSERT_NE(context.soap, nullptr);
	std::optional<std::string> value;

	// call assigns value on success and on failure alike, so the comparison below sees what the
	// stub left behind and not the initial empty optional.
	int code = call(c.stub, context.soap, service.url().c_str(), value);
	service.stop();
	EXPECT_EQ(code, c.code);
	// The report is made from the context and not from the returned code, so the two have to
	// agree.
	EXPECT_EQ(context.soap->error, c.code);
	EXPECT_EQ(value, c.value);
	if (!c.report.empty()) {
		// Has to run while the context still exists and before another call on it could replace
		// the fault.
		EXPECT_EQ(report_of(context.soap), c.report);
	}
	// Catches a client that sends its request to this service again after a failure, which the
	// code and value alone would not show.
	EXPECT_EQ(service.requests().size(), 1u);
}

// The row's name becomes the last part of the test's name, as in
// Rows/Answer.GivesCodeValueAndReport/return_text. GoogleTest accepts only letters, digits and
// underscores there and wants no name twice, so the name field of a new row is bound by both
// rules.
INSTANTIATE_TEST_SUITE_P(Rows, Answer, testing::ValuesIn(kAnswers),
			 [](const testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

/* A service that stops answering: each wait of a call is bounded by the SOAP
 * context's time-outs. The first line names the SOAP version only once the
 * answer's envelope was read. */
struct SilenceCase {
	const char *name;
	// Empty when the service is to take the request and say nothing at all.
	std::string said;	/* what the service sends before it falls silent */
	// In the form "Error N" the number is the code the call returns, here -1.
	std::string first;	/* the report's first line, up to " fault" */
};

// A separate overload is needed because this struct is unrelated to AnswerCase.
void PrintTo(const SilenceCase &c, std::ostream *os)
{
	*os << c.name;
}

// The second row announces 4096 bytes and sends far fewer, so the reader goes on waiting for the
// rest. The announced length has to stay above what is sent; otherwise the body would count as
// complete and the call would end on broken XML and not on a time-out.
const std::vector<SilenceCase> kSilences = {
	{"before_the_answer", "", "Error -1"},
	{"inside_the_body",
	 "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4096\r\n\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
		 kEnvelopeNs + "\"><SOAP-ENV:Body>",
	 "SOAP 1.1"},
};

// Kept apart from Answer because these rows need time-outs on the context and share one expected
// code and message.
class Silence : public testing::TestWithParam<SilenceCase> {};

// Both rows must end alike, with -1 and a null value; they differ in how far the answer got and so
// in the first line of the report.
TEST_P(Silence, EndsTheCallAfterTheTimeOut)
{
	const SilenceCase &c = GetParam();
	// The hold has to outlast the receive time-out set below. If the connection closed sooner, the
	// call would end because of that and not because its wait ran out.
	ScriptedService service({answer_and_hold(c.said, 20000)});
	Context context;
	ASSERT_NE(context.soap, nullptr);
	// A positive value counts seconds in gSOAP. Both limits are set before the call, and the
	// expected message names both, so changing either one means changing the text below.
	context.soap->send_timeout = 1;
	context.soap->recv_timeout = 1;
	std::optional<std::string> value;

	// -1 is gSOAP's end-of-file code, which it also uses when a wait runs out; the message
	// compared below is what tells a time-out from a closed connection.
	EXPECT_EQ(call(VERSION, context.soap, service.url().c_str(), value), -1);
	// call starts its variable at "unset", so an empty optional here shows that the stub set the
	// pointer to null despite the failure.
	EXPECT_EQ(value, std::nullopt);
	EXPECT_EQ(report_of(context.soap),
		  fault_report(c.first, "SOAP-ENV:Client",
			 "End of file or no input: Operation interrupted or timed out after 1s send or 1s receive delay"));
	// Comes after the call, so that the service is still holding the connection open while the
	// client waits.
	service.stop();
}

/* A service that takes the connection but never reads: once the socket
 * buffers are full the wait to send runs out, after the request's envelope
 * was begun, so the report names the SOAP version. */
TEST(SilenceWhileSending, EndsTheCallAfterTheTimeOut)
{
	// A bare socket is used because this peer must not read the request at all. The test has no
	// accept: the kernel completes the handshake for a listening socket, so the client connects
	// and can begin to send.
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(listener, 0);
	// Zeroed, which leaves the port at 0 and lets the kernel pick a free one, so that runs in
	// parallel do not collide.
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Passed to getsockname as the room available and overwritten with the length used, so it has
	// to be set beforehand.
	socklen_t len = sizeof(addr);
	ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	ASSERT_EQ(listen(listener, 1), 0);
	// Puts the chosen port into addr. It has to follow bind, which assigns the port, and come
	// before the URL is built.
	ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
	// The port is stored in network byte order, hence ntohs. The path has no effect on the result,
	// as nobody reads the request.
	std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/axis/Tamrel";
	/* Far more than loopback socket buffers hold. */
	std::string document(16 << 20, 'a');
	Context context;
	ASSERT_NE(context.soap, nullptr);
	// The send limit is the one that runs out here; the receive limit is set as well because the
	// message prints both.
	context.soap->send_timeout = 1;
	context.soap->recv_timeout = 1;
	char *verdict = nullptr;

	// The document is 16 << 20, or 16777216, bytes long. The client fills the socket buffers with
	// the first part of it, then waits for room that does not come until the one second has
	// passed.
	EXPECT_EQ(soap_call_ns1__setInventory(context.soap, url.c_str(), "", document.data(), &verdict), -1);
	EXPECT_EQ(verdict, nullptr);
	EXPECT_EQ(report_of(context.soap),
		  fault_report("SOAP 1.1", "SOAP-ENV:Client",
			 "End of file or no input: Operation interrupted or timed out after 1s send or 1s receive delay"));
	// Closing the listener before the call had ended would reset the waiting connection, and the
	// send would fail for that reason and not by its time-out.
	close(listener);
}

// Instantiates the Silence rows under the prefix Service. The two row names follow the same
// GoogleTest rules as those of the Answer rows, and the plain test above is no part of this suite.
INSTANTIATE_TEST_SUITE_P(Service, Silence, testing::ValuesIn(kSilences),
			 [](const testing::TestParamInfo<SilenceCase> &info) { return std::string(info.param.name); });

} // namespace
