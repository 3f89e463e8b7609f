/*
 * The calls of the agent's runs on the wire: every request byte for byte,
 * directly and through a proxy, what one answer carries into the next request
 * of the run, and the report and exit status of each way an answer fails.
 */
#include "agent_case.h"
#include "wire_form.h"

namespace {

using support::direct;
using support::envelope_with_header;
using support::http_answer;
using support::inventory_body;
using support::kLinkBody;
using support::kVersionBody;
using support::post;
using support::replaced;
using support::soap_envelope;
using support::soap_fault;

const std::vector<std::string> kUpdate = {"-u", "-l", "{url}"};
const std::vector<std::string> kOneCall = {"getAgentVersion"};
const std::vector<std::string> kTwoCalls = {"getAgentVersion", "getUpdateLink"};
const std::string kLink = "http://updates.example/agent-2.0.0.tar.gz";
const char kSent[] = "XML data sent successfully\n";

const std::vector<AgentCase> kRequests = {
	{.name = "version_request",
	 .args = kUpdate,
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {direct("{port}", kVersionBody)}},
	{.name = "version_and_link_requests",
	 .args = kUpdate,
	 .replies = {version_is("2.0.0"), link_is(kLink)},
	 .status = 4,
	 .out = kLink + "\n",
	 .err = kOutOfDate,
	 .calls = kTwoCalls,
	 .requests = {direct("{port}", kVersionBody), direct("{port}", kLinkBody)}},
	{.name = "inventory_request",
	 .args = {"-i", "-l", "{url}"},
	 .inventory = "<pc id=\"7\">caf\xE9 & bar</pc>\r\n",
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = {"setInventory"},
	 .requests = {direct("{port}", inventory_body("&lt;pc id=\"7\"&gt;caf\xC3\xA9 &amp; bar&lt;/pc&gt;&#xD;&#xA;"))}},
	{.name = "empty_inventory_request",
	 .args = {"-i", "-l", "{url}"},
	 .inventory = "",
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = {"setInventory"},
	 .requests = {direct("{port}", inventory_body(""))}},
	/* Every call is an HTTP POST, whatever the URL's scheme; without "//"
	 * the host starts the text. */
	{.name = "url_without_scheme_gets_the_head",
	 .args = {"-u", "-l", "127.0.0.1:{port}/axis/Tamrel"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {direct("{port}", kVersionBody)}},
	{.name = "ftp_url_gets_the_head",
	 .args = {"-u", "-l", "ftp://127.0.0.1:{port}/axis/Tamrel"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {direct("{port}", kVersionBody)}},
	{.name = "upload_to_url_without_scheme_gets_the_head",
	 .args = {"-i", "-l", "127.0.0.1:{port}/axis/Tamrel"},
	 .inventory = "<a/>",
	 .replies = {upload_says("Success")},
	 .out = kSent,
	 .calls = {"setInventory"},
	 .requests = {direct("{port}", inventory_body("&lt;a/&gt;"))}},
};
INSTANTIATE_TEST_SUITE_P(WireRequests, AgentRun, testing::ValuesIn(kRequests), CaseName());

/* The scripted service stands in for the proxy. */
const std::string kRemote = "http://inventory.example/axis/Tamrel";

std::vector<std::string> via_proxy(const std::string &url, const std::vector<std::string> &more = {})
{
	std::vector<std::string> args = {"-u", "-l", url, "-H", "127.0.0.1", "-p", "{port}"};
	args.insert(args.end(), more.begin(), more.end());
	return args;
}

std::string proxied(const std::string &url, const std::string &host, const std::string &extra = "")
{
	return post(url, host, kVersionBody, extra);
}

std::string repeat(const std::string &s, size_t n)
{
	std::string r;
	while (n--)
		r += s;
	return r;
}

/* 378 + 382 = 760 characters of user id and password, in Base64 from the
 * pattern of their bytes: "aaa" is YWFh, ":bb" OmJi, "bbb" YmJi, "bb" YmI=. */
const std::string kLongUser = repeat("a", 378);
const std::string kLongPassword = repeat("b", 382);
const std::string kLongBasic = repeat("YWFh", 126) + "OmJi" + repeat("YmJi", 126) + "YmI=";

const std::vector<AgentCase> kProxy = {
	{.name = "proxy_gets_whole_url_and_endpoint_host",
	 .args = via_proxy(kRemote),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied(kRemote, "inventory.example")}},
	{.name = "proxy_host_header_leaves_out_port_80",
	 .args = via_proxy("http://inventory.example:80/axis/Tamrel"),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied("http://inventory.example:80/axis/Tamrel", "inventory.example")}},
	{.name = "proxy_host_header_names_other_port",
	 .args = via_proxy("http://inventory.example:8080/axis/Tamrel"),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied("http://inventory.example:8080/axis/Tamrel", "inventory.example:8080")}},
	{.name = "proxy_authorization_before_soap_action",
	 .args = via_proxy(kRemote, {"-U", "alice", "-w", "secret"}),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied(kRemote, "inventory.example", "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n")}},
	{.name = "proxy_password_without_user_sends_no_credentials",
	 .args = via_proxy(kRemote, {"-w", "secret"}),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied(kRemote, "inventory.example")}},
	{.name = "proxy_user_without_password_sends_no_credentials",
	 .args = via_proxy(kRemote, {"-U", "alice"}),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied(kRemote, "inventory.example")}},
	{.name = "proxy_credentials_of_760_characters",
	 .args = via_proxy(kRemote, {"-U", kLongUser, "-w", kLongPassword}),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied(kRemote, "inventory.example", "Proxy-Authorization: Basic " + kLongBasic + "\r\n")}},
	{.name = "proxy_credentials_over_760_characters_not_sent",
	 .args = via_proxy(kRemote, {"-U", kLongUser, "-w", kLongPassword + "b"}),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied(kRemote, "inventory.example")}},
	/* Credentials in the URL are the service's, and the agent names no
	 * user of the service: they travel only inside the request line. */
	{.name = "url_credentials_never_sent_as_authorization",
	 .args = via_proxy("http://alice:secret@inventory.example/axis/Tamrel"),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .every_request_has = {"POST http://alice:secret@inventory.example/axis/Tamrel HTTP/1.1\r\n"},
	 .no_request_has = {"Authorization", "YWxpY2U6c2VjcmV0"}},
	{.name = "proxy_gets_url_without_scheme_as_given",
	 .args = via_proxy("inventory.example/axis/Tamrel"),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied("inventory.example/axis/Tamrel", "inventory.example")}},
	{.name = "url_credentials_never_sent_beside_proxy_credentials",
	 .args = via_proxy("http://alice:secret@inventory.example/axis/Tamrel", {"-U", "bob", "-w", "pw"}),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .every_request_has = {"\r\nConnection: close\r\nProxy-Authorization: Basic Ym9iOnB3\r\nSOAPAction: \"\"\r\n"},
	 .no_request_has = {"\r\nAuthorization", "YWxpY2U6c2VjcmV0"}},
};
INSTANTIATE_TEST_SUITE_P(WireProxy, AgentRun, testing::ValuesIn(kProxy), CaseName());

/* A URL goes out whole, up to 8000 characters, or not at all. */
const std::string kTooLong =
	support::fault_report("SOAP 1.1", "SOAP-ENV:Client", "URL too long: more than 8000 characters");
const std::string kHostNotFound =
	support::fault_report("SOAP 1.1", "SOAP-ENV:Client", "Host not found", "get host by name failed in tcp_connect()");

/* A path of n characters, its leading "/" included. */
std::string long_path(size_t n)
{
	return "/axis/Tamrel/" + std::string(n - 13, 'p');
}

/* A version check straight to the service at path, sent whole. */
AgentCase whole_path(const char *name, const std::string &path)
{
	return {.name = name,
		.args = {"-u", "-l", "http://127.0.0.1:{port}" + path},
		.replies = {version_is("1.0.0")},
		.err = kUpToDate,
		.calls = kOneCall,
		.requests = {post(path, "127.0.0.1:{port}", kVersionBody)}};
}

const std::string kLongHost = std::string(1100, 'h') + ".example";

const std::vector<AgentCase> kLongUrls = {
	whole_path("path_of_1023_characters_whole", long_path(1023)),
	whole_path("path_of_1024_characters_whole", long_path(1024)),
	whole_path("path_of_1500_characters_whole", long_path(1500)),
	whole_path("path_of_5000_characters_whole", long_path(5000)),
	{.name = "proxy_gets_url_of_5000_characters_whole",
	 .args = via_proxy("http://inventory.example" + long_path(5000)),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied("http://inventory.example" + long_path(5000), "inventory.example")}},
	{.name = "proxy_gets_host_of_1108_characters_whole",
	 .args = via_proxy("http://" + kLongHost + ":8080/axis/Tamrel"),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied("http://" + kLongHost + ":8080/axis/Tamrel", kLongHost + ":8080")}},
	/* No name is that long: the runtime would look up its first 1023
	 * characters. */
	{.name = "host_of_1108_characters_not_found",
	 .args = {"-u", "-l", "http://" + kLongHost + "/axis/Tamrel"},
	 .status = 2,
	 .err = kHostNotFound},
	/* "http://inventory.example" is 24 characters. */
	{.name = "proxy_gets_url_of_8000_characters_whole",
	 .args = via_proxy("http://inventory.example" + long_path(8000 - 24)),
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .requests = {proxied("http://inventory.example" + long_path(8000 - 24), "inventory.example")}},
	{.name = "url_over_8000_characters_refused_before_connecting",
	 .args = via_proxy("http://inventory.example" + long_path(8001 - 24)),
	 .status = 2,
	 .err = kTooLong},
	{.name = "upload_to_url_over_8000_characters_refused",
	 .args = {"-i", "-l", "http://inventory.example" + long_path(9000)},
	 .inventory = "<a/>",
	 .status = 2,
	 .err = kTooLong},
};
INSTANTIATE_TEST_SUITE_P(WireLongUrls, AgentRun, testing::ValuesIn(kLongUrls), CaseName());

const std::string kOutdatedAnswer =
	"<ns1:getAgentVersionResponse><getAgentVersionReturn xsi:type=\"xsd:string\">2.0.0</getAgentVersionReturn>"
	"</ns1:getAgentVersionResponse>";
const std::string kNewXsi = "http://www.w3.org/2001/XMLSchema-instance";
const std::string kOldXsi = "http://www.w3.org/1999/XMLSchema-instance";

/* What the version answer leaves for the link request. */
const std::vector<AgentCase> kCarried = {
	{.name = "answer_header_echoed_empty",
	 .args = kUpdate,
	 .replies = {raw(http_answer("HTTP/1.1 200 OK",
				     envelope_with_header("<ns1:Session>42</ns1:Session>", kOutdatedAnswer))),
		     link_is(kLink)},
	 .status = 4,
	 .out = kLink + "\n",
	 .err = kOutOfDate,
	 .calls = kTwoCalls,
	 .requests = {direct("{port}", kVersionBody), direct("{port}", support::with_empty_header(kLinkBody))}},
	{.name = "empty_answer_header_echoed",
	 .args = kUpdate,
	 .replies = {raw(http_answer("HTTP/1.1 200 OK", envelope_with_header("", kOutdatedAnswer))), link_is(kLink)},
	 .status = 4,
	 .out = kLink + "\n",
	 .err = kOutOfDate,
	 .calls = kTwoCalls,
	 .requests = {direct("{port}", kVersionBody), direct("{port}", support::with_empty_header(kLinkBody))}},
	{.name = "learned_namespace_declared",
	 .args = kUpdate,
	 .replies = {raw(http_answer("HTTP/1.1 200 OK", replaced(soap_envelope(kOutdatedAnswer), kNewXsi, kOldXsi))),
		     link_is(kLink)},
	 .status = 4,
	 .out = kLink + "\n",
	 .err = kOutOfDate,
	 .calls = kTwoCalls,
	 .requests = {direct("{port}", kVersionBody), direct("{port}", replaced(kLinkBody, kNewXsi, kOldXsi))}},
};
INSTANTIATE_TEST_SUITE_P(WireCarried, AgentRun, testing::ValuesIn(kCarried), CaseName());

/* A version check whose one answer fails the call: exit status 2 and the
 * report. first is the report's first line up to " fault". */
AgentCase failing(const char *name, const std::string &answer, const std::string &first, const std::string &code,
		  const std::string &string, const std::string &detail = "[no detail]")
{
	return {.name = name,
		.args = kUpdate,
		.replies = {raw(answer)},
		.status = 2,
		.err = support::fault_report(first, code, string, detail),
		.calls = kOneCall};
}

/* A version check whose answer is read after all: up to date. */
AgentCase succeeding(const char *name, const std::string &answer)
{
	return {.name = name, .args = kUpdate, .replies = {raw(answer)}, .err = kUpToDate, .calls = kOneCall};
}

std::string ok(const std::string &body_content)
{
	return http_answer("HTTP/1.1 200 OK", soap_envelope(body_content));
}

const std::string kCurrent =
	"<ns1:getAgentVersionResponse><getAgentVersionReturn>1.0.0</getAgentVersionReturn>"
	"</ns1:getAgentVersionResponse>";
const std::string kHtml = "<html><body><h1>Not here</h1></body></html>";

const std::vector<AgentCase> kOutcomes = {
	failing("fault_server", soap_fault("SOAP-ENV:Server", "Refused", "Nothing here"), "SOAP 1.1", "SOAP-ENV:Server",
		"Refused", "Nothing here"),
	failing("fault_client", soap_fault("SOAP-ENV:Client", "Refused", "Nothing here"), "SOAP 1.1", "SOAP-ENV:Client",
		"Refused", "Nothing here"),
	failing("fault_must_understand", soap_fault("SOAP-ENV:MustUnderstand", "Refused", "Nothing here"), "SOAP 1.1",
		"SOAP-ENV:MustUnderstand", "Refused", "Nothing here"),
	failing("fault_version_mismatch", soap_fault("SOAP-ENV:VersionMismatch", "Refused", "Nothing here"),
		"SOAP 1.1", "SOAP-ENV:VersionMismatch", "Refused", "Nothing here"),
	failing("fault_other_code", soap_fault("SOAP-ENV:Busy", "Refused", std::nullopt), "SOAP 1.1", "SOAP-ENV:Busy",
		"Refused"),
	failing("body_holds_another_element", ok("<ns1:notice>Closed for the holidays</ns1:notice>"), "SOAP 1.1",
		"SOAP-ENV:Client", "Validation constraint violation: tag name or namespace mismatch in element 'ns1:notice'"),
	failing("empty_body", ok(""), "SOAP 1.1", "SOAP-ENV:Client", "No XML element tag"),
	failing("status_404_with_html", http_answer("HTTP/1.1 404 Not Found", kHtml, "text/html"), "Error 404",
		"SOAP-ENV:Server", "HTTP/1.1 404 Not Found", kHtml),
	failing("status_without_body", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
		"Error 503", "SOAP-ENV:Server", "HTTP Error", "HTTP/1.1 503 Service Unavailable"),
	failing("status_200_without_body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
		"Error 14", "SOAP-ENV:Client", "Data required for operation"),
	failing("root_not_soap", http_answer("HTTP/1.1 200 OK", kHtml, "text/html"), "Error 200", "SOAP-ENV:Client",
		"Error 200"),
	failing("root_not_soap_with_status_500", http_answer("HTTP/1.1 500 Internal Server Error", kHtml, "text/html"),
		"Error 500", "SOAP-ENV:Client", "HTTP Error: 500 Internal Server Error"),
	failing("envelope_of_another_namespace",
		http_answer("HTTP/1.1 200 OK", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://example.org/envelope\">"
					       "<SOAP-ENV:Body>" + kCurrent + "</SOAP-ENV:Body></SOAP-ENV:Envelope>"),
		"Error 39", "SOAP-ENV:VersionMismatch", "Invalid SOAP message or SOAP version mismatch"),
	/* Any element named Envelope that is not SOAP 1.1's or 1.2's, with or
	 * without a prefix or a namespace, under any status read on. */
	failing("unprefixed_envelope_of_another_namespace",
		http_answer("HTTP/1.1 200 OK", "<Envelope xmlns=\"urn:other\"><Body>" + kCurrent + "</Body></Envelope>"),
		"Error 39", "SOAP-ENV:VersionMismatch", "Invalid SOAP message or SOAP version mismatch"),
	failing("unprefixed_envelope_of_another_namespace_with_status_500",
		http_answer("HTTP/1.1 500 Internal Server Error",
			    "<Envelope xmlns=\"urn:other\"><Body>" + kCurrent + "</Body></Envelope>"),
		"Error 39", "SOAP-ENV:VersionMismatch", "Invalid SOAP message or SOAP version mismatch"),
	failing("envelope_in_no_namespace",
		http_answer("HTTP/1.1 200 OK", "<Envelope><Body>" + kCurrent + "</Body></Envelope>"),
		"Error 39", "SOAP-ENV:VersionMismatch", "Invalid SOAP message or SOAP version mismatch"),
	failing("envelope_in_no_namespace_with_status_500",
		http_answer("HTTP/1.1 500 Internal Server Error", "<Envelope><Body>" + kCurrent + "</Body></Envelope>"),
		"Error 39", "SOAP-ENV:VersionMismatch", "Invalid SOAP message or SOAP version mismatch"),
	failing("prefixed_envelope_of_another_namespace_with_status_500",
		http_answer("HTTP/1.1 500 Internal Server Error",
			    "<e:Envelope xmlns:e=\"urn:other\"><e:Body>" + kCurrent + "</e:Body></e:Envelope>"),
		"Error 39", "SOAP-ENV:VersionMismatch", "Invalid SOAP message or SOAP version mismatch"),
	failing("must_understand_header",
		http_answer("HTTP/1.1 200 OK",
			    envelope_with_header("<ns1:Session SOAP-ENV:mustUnderstand=\"1\">42</ns1:Session>", kCurrent)),
		"SOAP 1.1", "SOAP-ENV:MustUnderstand",
		"The data in element 'ns1:Session' must be understood but cannot be handled"),
	succeeding("must_understand_header_for_another_actor",
		   http_answer("HTTP/1.1 200 OK",
			       envelope_with_header("<ns1:Session SOAP-ENV:mustUnderstand=\"1\" "
						    "SOAP-ENV:actor=\"http://example.org/gateway\">42</ns1:Session>",
						    kCurrent))),
	succeeding("href_to_later_element",
		   ok("<ns1:getAgentVersionResponse><getAgentVersionReturn href=\"#v1\"/></ns1:getAgentVersionResponse>"
		      "<multiRef id=\"v1\" xsi:type=\"xsd:string\">1.0.0</multiRef>")),
	failing("href_without_its_element",
		ok("<ns1:getAgentVersionResponse><getAgentVersionReturn href=\"#v1\"/></ns1:getAgentVersionResponse>"),
		"SOAP 1.1", "SOAP-ENV:Client",
		"Validation constraint violation: missing id for ref v1 in element 'SOAP-ENV:Envelope'"),
	succeeding("interim_100_skipped", "HTTP/1.1 100 Continue\r\n\r\n" + ok(kCurrent)),
	succeeding("answer_under_default_namespace",
		   ok("<getAgentVersionResponse xmlns=\"http://DefaultNamespace\"><getAgentVersionReturn>1.0.0"
		      "</getAgentVersionReturn></getAgentVersionResponse>")),
};
INSTANTIATE_TEST_SUITE_P(WireOutcomes, AgentRun, testing::ValuesIn(kOutcomes), CaseName());

} // namespace
