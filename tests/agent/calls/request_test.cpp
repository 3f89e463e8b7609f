/*
 * The requests that the call stubs send, byte for byte: the request element
 * of every operation, the escaping of a text parameter, what one call leaves
 * for the next, a call without a place for its result, and the default
 * endpoint.
 */
#include "agent_context.h"

#include "scripted_service.h"
#include "soap_text.h"
#include "wire_form.h"

#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using namespace support;

/* Any answer will do where only the request matters. */
const Reply kAnyAnswer = answer(http_answer("HTTP/1.1 200 OK", ""));

/* The request element of each operation, as the Body holds it. */
struct RequestCase {
	const char *name;
	std::function<void(struct soap *, const char *url)> call;
	std::string element;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
	*os << c.name;
}

char *text(const char *s)
{
	return const_cast<char *>(s);
}

const std::vector<RequestCase> kRequests = {
	{"agent_version",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__getAgentVersion(s, url, "", 0, &r); },
	 "<ns1:getAgentVersion><OperatingSystem>0</OperatingSystem></ns1:getAgentVersion>"},
	{"negative_system",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__getAgentVersion(s, url, "", -5, &r); },
	 "<ns1:getAgentVersion><OperatingSystem>-5</OperatingSystem></ns1:getAgentVersion>"},
	{"largest_system",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__getUpdateLink(s, url, "", INT_MAX, &r); },
	 "<ns1:getUpdateLink><OperatingSystem>2147483647</OperatingSystem></ns1:getUpdateLink>"},
	{"smallest_system",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__getUpdateLink(s, url, "", INT_MIN, &r); },
	 "<ns1:getUpdateLink><OperatingSystem>-2147483648</OperatingSystem></ns1:getUpdateLink>"},
	{"update_link",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__getUpdateLink(s, url, "", 0, &r); },
	 "<ns1:getUpdateLink><OperatingSystem>0</OperatingSystem></ns1:getUpdateLink>"},
	{"bare_agent_version",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__getAgentVersion_(s, url, "", &r); },
	 "<ns1:getAgentVersion></ns1:getAgentVersion>"},
	{"bare_update_link",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__getUpdateLink_(s, url, "", &r); },
	 "<ns1:getUpdateLink></ns1:getUpdateLink>"},
	{"empty_inventory",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__setInventory(s, url, "", text(""), &r); },
	 "<ns1:setInventory><inventory></inventory></ns1:setInventory>"},
	/* A text that is none is left out: no element, no xsi:nil. */
	{"no_inventory",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__setInventory(s, url, "", nullptr, &r); },
	 "<ns1:setInventory></ns1:setInventory>"},
	{"verify_id",
	 [](struct soap *s, const char *url) {
		 enum xsd__boolean r;
		 soap_call_ns1__verifyId(s, url, "", text("23001234"), &r);
	 },
	 "<ns1:verifyId><inep>23001234</inep></ns1:verifyId>"},
	{"no_inep",
	 [](struct soap *s, const char *url) {
		 enum xsd__boolean r;
		 soap_call_ns1__verifyId(s, url, "", nullptr, &r);
	 },
	 "<ns1:verifyId></ns1:verifyId>"},
	{"validate_inep",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__validateINEP(s, url, "", text("a<b"), &r); },
	 "<ns1:validateINEP><inep>a&lt;b</inep></ns1:validateINEP>"},
	/* No action stands for the empty one. */
	{"no_action",
	 [](struct soap *s, const char *url) { char *r; soap_call_ns1__getAgentVersion(s, url, nullptr, 0, &r); },
	 "<ns1:getAgentVersion><OperatingSystem>0</OperatingSystem></ns1:getAgentVersion>"},
};

class Request : public testing::TestWithParam<RequestCase> {};

TEST_P(Request, IsSentByteForByte)
{
	const RequestCase &c = GetParam();
	ScriptedService service({kAnyAnswer});
	Context context;
	ASSERT_NE(context.soap, nullptr);

	c.call(context.soap, service.url().c_str());
	service.stop();
	EXPECT_EQ(service.requests(),
		  std::vector<std::string>{direct(std::to_string(service.port()), request_body_with(c.element))});
}

INSTANTIATE_TEST_SUITE_P(Operations, Request, testing::ValuesIn(kRequests),
			 [](const testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

/* The inventory document as character data. */
struct EscapeCase {
	const char *name;
	std::string document;
	std::string sent;
};

void PrintTo(const EscapeCase &c, std::ostream *os)
{
	*os << c.name;
}

/* The bytes from..to in order. */
std::string bytes(int from, int to)
{
	std::string s;
	for (int b = from; b <= to; b++)
		s += static_cast<char>(b);
	return s;
}

/* Bytes 1 to 31 as sent: unchanged but for the line ends. */
std::string control_bytes_sent()
{
	return replaced(replaced(bytes(1, 31), "\n", "&#xA;"), "\r", "&#xD;");
}

/* Bytes 128 to 255 as sent: each the UTF-8 form of its ISO-8859-1 character. */
std::string high_bytes_sent()
{
	std::string s;
	for (int b = 128; b <= 255; b++) {
		s += static_cast<char>(0xC0 | (b >> 6));
		s += static_cast<char>(0x80 | (b & 0x3F));
	}
	return s;
}

const std::vector<EscapeCase> kEscapes = {
	{"empty", "", ""},
	{"ampersand", "&", "&amp;"},
	{"less_than", "<", "&lt;"},
	{"greater_than", ">", "&gt;"},
	{"carriage_return", "\r", "&#xD;"},
	{"line_feed", "\n", "&#xA;"},
	{"tab", "\t", "\t"},
	{"double_quote", "\"", "\""},
	{"apostrophe", "'", "'"},
	{"bytes_1_to_31", bytes(1, 31), control_bytes_sent()},
	{"delete", "\x7F", "\x7F"},
	{"plain_ascii", bytes(32, 126), replaced(replaced(replaced(bytes(32, 126), "&", "&amp;"), "<", "&lt;"), ">", "&gt;")},
	{"latin1_e_acute", "\xE9", "\xC3\xA9"},
	{"utf8_encoded_once_more", "\xC3\xA9", "\xC3\x83\xC2\xA9"},
	{"bytes_128_to_255", bytes(128, 255), high_bytes_sent()},
	{"references_escaped_again", "&amp;&#xA;", "&amp;amp;&amp;#xA;"},
	{"runs_between_escapes", "<a b=\"1\">x&y</a>\r\n\tcaf\xE9!",
	 "&lt;a b=\"1\"&gt;x&amp;y&lt;/a&gt;&#xD;&#xA;\tcaf\xC3\xA9!"},
};

class Escaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, InventoryText)
{
	const EscapeCase &c = GetParam();
	ScriptedService service({kAnyAnswer});
	Context context;
	ASSERT_NE(context.soap, nullptr);
	std::string document = c.document;
	char *verdict;

	soap_call_ns1__setInventory(context.soap, service.url().c_str(), "", document.data(), &verdict);
	service.stop();
	EXPECT_EQ(service.requests(),
		  std::vector<std::string>{direct(std::to_string(service.port()), inventory_body(c.sent))});
}

INSTANTIATE_TEST_SUITE_P(Document, Escaping, testing::ValuesIn(kEscapes),
			 [](const testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

/* The endpoint taken apart: the path (or "/") on the request line, and a
 * text with blanks as a list of URLs, the next tried only after a refused
 * connection. */
struct EndpointCase {
	const char *name;
	std::string endpoint;	/* {port}: the scripted service's, {refused}: a port that refuses */
	std::string reply;	/* the service's answer to the one connection it expects */
	int code;
	std::string request_line;
};

void PrintTo(const EndpointCase &c, std::ostream *os)
{
	*os << c.name;
}

const std::string kVersionAnswer = soap_answer("getAgentVersionResponse", "2.0.0");
const std::string kNotFound = http_answer("HTTP/1.1 404 Not Found", "no", "text/plain");

const std::vector<EndpointCase> kEndpoints = {
	{"no_path", "http://127.0.0.1:{port}", kVersionAnswer, 0, "POST / HTTP/1.1"},
	{"query_kept", "http://127.0.0.1:{port}/a/b?x=1&y=2", kVersionAnswer, 0, "POST /a/b?x=1&y=2 HTTP/1.1"},
	{"next_url_after_refusal", "http://127.0.0.1:{refused}/first http://127.0.0.1:{port}/second", kVersionAnswer,
	 0, "POST /second HTTP/1.1"},
	{"blanks_between_urls", "http://127.0.0.1:{refused}/first   http://127.0.0.1:{port}/second",
	 kVersionAnswer, 0, "POST /second HTTP/1.1"},
	{"answered_url_ends_list", "http://127.0.0.1:{port}/first http://127.0.0.1:{port}/second", kVersionAnswer, 0,
	 "POST /first HTTP/1.1"},
	{"failed_answer_ends_list", "http://127.0.0.1:{port}/first http://127.0.0.1:{port}/second", kNotFound, 404,
	 "POST /first HTTP/1.1"},
};

class Endpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoint, IsTakenApart)
{
	const EndpointCase &c = GetParam();
	ScriptedService service({answer(c.reply)});
	RefusingPort refusing;
	Context context;
	ASSERT_NE(context.soap, nullptr);
	std::string endpoint = replaced(replaced(c.endpoint, "{port}", std::to_string(service.port())), "{refused}",
					std::to_string(refusing.port()));
	char *version = nullptr;

	EXPECT_EQ(soap_call_ns1__getAgentVersion(context.soap, endpoint.c_str(), "", 0, &version), c.code);
	service.stop();
	std::vector<std::string> requests = service.requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(request_line(requests[0]), c.request_line);
	EXPECT_EQ(header_value(requests[0], "Host"), "127.0.0.1:" + std::to_string(service.port()));
}

INSTANTIATE_TEST_SUITE_P(Urls, Endpoint, testing::ValuesIn(kEndpoints),
			 [](const testing::TestParamInfo<EndpointCase> &info) { return std::string(info.param.name); });

/* An answer with a SOAP header makes the next request carry an empty one; a
 * namespace URI that only a row's pattern matched is declared in the next
 * request, until an answer uses the row's own URI again. What the first call
 * returned stays readable meanwhile. */
TEST(CallsOfOneRun, CarryHeaderAndLearnedNamespaces)
{
	const std::string old_xsi = "http://www.w3.org/1999/XMLSchema-instance";
	const std::string new_xsi = "http://www.w3.org/2001/XMLSchema-instance";
	const std::string first = http_answer(
		"HTTP/1.1 200 OK",
		replaced(envelope_with_header("<ns1:Session>42</ns1:Session>",
					      "<ns1:getAgentVersionResponse><v xsi:type=\"xsd:string\">2.0.0</v>"
					      "</ns1:getAgentVersionResponse>"),
			 new_xsi, old_xsi));
	ScriptedService service({answer(first), answer(soap_answer("getUpdateLinkResponse", "http://u/")),
				 answer(soap_answer("getAgentVersionResponse", "2.0.0"))});
	Context context;
	ASSERT_NE(context.soap, nullptr);
	char *version = nullptr, *link = nullptr, *again = nullptr;

	EXPECT_EQ(soap_call_ns1__getAgentVersion(context.soap, service.url().c_str(), "", 0, &version), 0);
	EXPECT_EQ(soap_call_ns1__getUpdateLink(context.soap, service.url().c_str(), "", 0, &link), 0);
	ASSERT_NE(version, nullptr);
	EXPECT_STREQ(version, "2.0.0");
	EXPECT_STREQ(link, "http://u/");
	EXPECT_EQ(soap_call_ns1__getAgentVersion(context.soap, service.url().c_str(), "", 0, &again), 0);
	service.stop();
	const std::string port = std::to_string(service.port());
	EXPECT_EQ(service.requests(),
		  (std::vector<std::string>{direct(port, kVersionBody),
					    direct(port, with_empty_header(replaced(kLinkBody, new_xsi, old_xsi))),
					    direct(port, kVersionBody)}));
}

/* A copied context (soap_copy) has a state of its own: what the original
 * learned goes on in the copy once the original is gone. A state that the
 * two shared would be released with the original, which the sanitizer build
 * shows as a use after free. */
TEST(CopiedContext, KeepsWhatTheOriginalLearned)
{
	const std::string old_xsi = "http://www.w3.org/1999/XMLSchema-instance";
	const std::string new_xsi = "http://www.w3.org/2001/XMLSchema-instance";
	ScriptedService service(
		{answer(http_answer("HTTP/1.1 200 OK",
				    replaced(soap_envelope("<ns1:getAgentVersionResponse><v xsi:type=\"xsd:string\">2.0.0"
							   "</v></ns1:getAgentVersionResponse>"),
					     new_xsi, old_xsi))),
		 answer(soap_answer("getUpdateLinkResponse", "http://u/"))});
	struct soap *original = transport_new();
	ASSERT_NE(original, nullptr);
	char *version = nullptr, *link = nullptr;

	ASSERT_EQ(soap_call_ns1__getAgentVersion(original, service.url().c_str(), "", 0, &version), 0);
	struct soap *copy = soap_copy(original);
	ASSERT_NE(copy, nullptr);
	release_context(original);
	EXPECT_EQ(soap_call_ns1__getUpdateLink(copy, service.url().c_str(), "", 0, &link), 0);
	EXPECT_STREQ(link, "http://u/");
	release_context(copy);
	service.stop();
	const std::string port = std::to_string(service.port());
	EXPECT_EQ(service.requests(), (std::vector<std::string>{direct(port, kVersionBody),
								  direct(port, replaced(kLinkBody, new_xsi, old_xsi))}));
}

/* Without a place for the result the request goes out and no answer is
 * read: the Fault that the service sends changes nothing. */
TEST(NoPlaceForResult, SendsAndReadsNothing)
{
	ScriptedService service({answer(soap_fault("SOAP-ENV:Server", "Refused", "Nothing here"))});
	Context context;
	ASSERT_NE(context.soap, nullptr);

	EXPECT_EQ(soap_call_ns1__getAgentVersion(context.soap, service.url().c_str(), "", 0, nullptr), 0);
	service.stop();
	EXPECT_EQ(service.requests(),
		  std::vector<std::string>{direct(std::to_string(service.port()), kVersionBody)});
}

/* Proxy credentials without a proxy host go nowhere: the request is the
 * direct one, without Proxy-Authorization. */
TEST(ProxyCredentialsWithoutProxy, AreNotSent)
{
	ScriptedService service({kAnyAnswer});
	Context context;
	ASSERT_NE(context.soap, nullptr);

	context.soap->proxy_userid = "teacher";
	context.soap->proxy_passwd = "secret";
	char *r;
	soap_call_ns1__getAgentVersion(context.soap, service.url().c_str(), "", 0, &r);
	service.stop();
	ASSERT_EQ(service.requests().size(), 1u);
	EXPECT_EQ(service.requests()[0], direct(std::to_string(service.port()), kVersionBody));
	EXPECT_EQ(service.requests()[0].find("Proxy-Authorization"), std::string::npos);
}

/* A stub called without an endpoint asks the build's default host on port
 * 8888 for /axis/Tamrel. The service can only stand in on this machine. */
TEST(DefaultEndpoint, IsPort8888OfTheDefaultHost)
{
	const std::string host = DEFAULT_SERVICE_HOST;
	if (host != "localhost" && host != "127.0.0.1")
		GTEST_SKIP() << "the default host " << host << " is not this machine";
	std::unique_ptr<ScriptedService> service;
	try {
		service = std::make_unique<ScriptedService>(
			std::vector<Reply>{answer(soap_answer("getAgentVersionResponse", "2.0.0"))}, 5000, 8888);
	} catch (const std::runtime_error &e) {
		GTEST_SKIP() << "port 8888 of 127.0.0.1 is not free: " << e.what();
	}
	Context context;
	ASSERT_NE(context.soap, nullptr);
	char *version = nullptr;

	EXPECT_EQ(soap_call_ns1__getAgentVersion(context.soap, nullptr, "", 0, &version), 0);
	EXPECT_STREQ(version, "2.0.0");
	service->stop();
	EXPECT_EQ(service->requests(), std::vector<std::string>{post("/axis/Tamrel", host + ":8888", kVersionBody)});
}

TEST(ReferenceBodies, HaveTheirLengths)
{
	EXPECT_EQ(kVersionBody.size(), 508u);
	EXPECT_EQ(kLinkBody.size(), 504u);
	EXPECT_EQ(inventory_body("").size(), 489u);
}

} // namespace
