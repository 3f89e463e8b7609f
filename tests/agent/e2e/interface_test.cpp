/*
 * The named interface (-n, --nic) on loopback: every connection of a run is
 * bound to its address, one that cannot be used ends the run with status 50
 * before any connection is made, and the connect step's other failures (host
 * name, refused endpoint, "https:") keep status 2. The source address that a
 * named interface gives is shown in interface_namespace_test.cpp, where the
 * test has interfaces of its own.
 */
#include "agent_case.h"

namespace {

const std::vector<std::string> kOneCall = {"getAgentVersion"};
const std::string kNoSuchDevice =
	fault_report("SOAP 1.1", "SOAP-ENV:Client", "No such device",
		     "failed to obtain the specified device address in tcp_connect()");
const std::string kHostNotFound =
	fault_report("SOAP 1.1", "SOAP-ENV:Client", "Host not found", "get host by name failed in tcp_connect()");
/* .invalid is reserved: no resolver ever knows a name under it. */
const char kBadHostUrl[] = "http://agent-test.invalid/axis/Tamrel";
const char kProxiedUrl[] = "http://inventory.example/axis/Tamrel";

const std::vector<AgentCase> kInterface = {
	{.name = "lo_binds_and_the_call_succeeds",
	 .args = {"-u", "-l", "{url}", "-n", "lo"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {"127.0.0.1"}},
	{.name = "lo_binds_both_calls_of_an_out_of_date_check",
	 .args = {"-u", "-l", "{url}", "--nic=lo"},
	 .replies = {version_is("2.0.0"), link_is("http://updates.example/agent.tar.gz")},
	 .status = 4,
	 .out = "http://updates.example/agent.tar.gz\n",
	 .err = kOutOfDate,
	 .calls = {"getAgentVersion", "getUpdateLink"},
	 .peers = {"127.0.0.1", "127.0.0.1"}},
	{.name = "lo_binds_the_upload",
	 .args = {"-i", "-l", "{url}", "-n", "lo"},
	 .inventory = "<a/>",
	 .replies = {upload_says("Success")},
	 .out = "XML data sent successfully\n",
	 .calls = {"setInventory"},
	 .peers = {"127.0.0.1"}},
	{.name = "unknown_interface",
	 .args = {"-u", "-l", "{url}", "-n", "nosuch0"},
	 .status = 50,
	 .err = kNoSuchDevice},
	{.name = "unknown_interface_in_the_upload",
	 .args = {"-i", "-l", "{url}", "-n", "nosuch0"},
	 .inventory = "<a/>",
	 .status = 50,
	 .err = kNoSuchDevice},
	/* An empty name is still a name. */
	{.name = "empty_name",
	 .args = {"-u", "-l", "{url}", "--nic="},
	 .status = 50,
	 .err = kNoSuchDevice},
	/* Only the first 15 characters are asked for, and no interface has
	 * these (interface_namespace_test.cpp shows the cut). */
	{.name = "sixteen_characters",
	 .args = {"-u", "-l", "{url}", "-n", "abcdefghijklmnop"},
	 .status = 50,
	 .err = kNoSuchDevice},
	{.name = "repeated_nic_takes_the_last_good_one",
	 .args = {"-u", "-l", "{url}", "-n", "nosuch0", "-n", "lo"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {"127.0.0.1"}},
	{.name = "repeated_nic_takes_the_last_bad_one",
	 .args = {"-u", "-l", "{url}", "-n", "lo", "--nic", "nosuch0"},
	 .status = 50,
	 .err = kNoSuchDevice},
	/* The interface is asked for before the host name is resolved. */
	{.name = "unknown_interface_reported_before_a_bad_host",
	 .args = {"-u", "-l", kBadHostUrl, "-n", "nosuch0"},
	 .status = 50,
	 .err = kNoSuchDevice},
	{.name = "bad_host_with_a_good_interface",
	 .args = {"-u", "-l", kBadHostUrl, "-n", "lo"},
	 .status = 2,
	 .err = kHostNotFound},
	{.name = "refused_with_a_good_interface",
	 .args = {"-u", "-l", "{refused}", "-n", "lo"},
	 .status = 2,
	 .err = kRefusedReport},
};
INSTANTIATE_TEST_SUITE_P(Interface, AgentRun, testing::ValuesIn(kInterface), CaseName());

/* The scripted service stands in for the proxy: the connection to the proxy
 * is the one bound; the endpoint's host is never resolved. */
const std::vector<AgentCase> kProxy = {
	{.name = "proxy_connection_bound",
	 .args = {"-u", "-l", kProxiedUrl, "-H", "127.0.0.1", "-p", "{port}", "-n", "lo"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .every_request_has = {"POST http://inventory.example/axis/Tamrel HTTP/1.1\r\n"},
	 .peers = {"127.0.0.1"}},
	{.name = "endpoint_host_not_resolved_through_a_proxy",
	 .args = {"-u", "-l", kBadHostUrl, "-H", "127.0.0.1", "-p", "{port}", "-n", "lo"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .every_request_has = {"POST http://agent-test.invalid/axis/Tamrel HTTP/1.1\r\n"}},
	{.name = "bad_proxy_host_with_a_good_interface",
	 .args = {"-u", "-l", "{url}", "-H", "agent-proxy.invalid", "-p", "{port}", "-n", "lo"},
	 .status = 2,
	 .err = fault_report("SOAP 1.1", "SOAP-ENV:Client", "Host not found",
			     "get proxy host by name failed in tcp_connect()")},
	{.name = "unknown_interface_with_a_proxy",
	 .args = {"-u", "-l", kProxiedUrl, "-H", "127.0.0.1", "-p", "{port}", "-n", "nosuch0"},
	 .status = 50,
	 .err = kNoSuchDevice},
};
INSTANTIATE_TEST_SUITE_P(InterfaceAndProxy, AgentRun, testing::ValuesIn(kProxy), CaseName());

/* A secure endpoint is refused once the TCP connection was made: the
 * service sees a connection that carries no request. */
const std::string kNoTls =
	fault_report("SOAP 1.1", "SOAP-ENV:Client", "OpenSSL not installed: recompile with -DWITH_OPENSSL", "[no detail]");

const std::vector<AgentCase> kSecure = {
	{.name = "https_refused_after_connecting",
	 .args = {"-u", "-l", "https://127.0.0.1:{port}/axis/Tamrel"},
	 .status = 2,
	 .err = kNoTls,
	 .calls = {""},
	 .requests = {""}},
	{.name = "https_in_capitals_with_an_interface",
	 .args = {"-u", "-l", "HTTPS://127.0.0.1:{port}/axis/Tamrel", "-n", "lo"},
	 .status = 2,
	 .err = kNoTls,
	 .calls = {""},
	 .requests = {""},
	 .peers = {"127.0.0.1"}},
	{.name = "https_with_an_unknown_interface_fails_at_the_interface",
	 .args = {"-u", "-l", "https://127.0.0.1:{port}/axis/Tamrel", "-n", "nosuch0"},
	 .status = 50,
	 .err = kNoSuchDevice},
};
INSTANTIATE_TEST_SUITE_P(Secure, AgentRun, testing::ValuesIn(kSecure), CaseName());

/* An endpoint text of two URLs: only a failure with code 28 goes on to the
 * second. */
const std::vector<AgentCase> kEndpointList = {
	{.name = "refused_then_second_url",
	 .args = {"-u", "-l", "{refused} {url}"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall},
	{.name = "refused_then_second_url_bound",
	 .args = {"-u", "-l", "{refused} {url}", "-n", "lo"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {"127.0.0.1"}},
	{.name = "bad_host_then_second_url",
	 .args = {"-u", "-l", std::string(kBadHostUrl) + " {url}", "-n", "lo"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall},
	/* A URL without a host fails where it is reached, as an unknown host
	 * does, and the list goes on; one that is never reached does no harm. */
	{.name = "hostless_first_url_moves_on",
	 .args = {"-u", "-l", "http:///axis/Tamrel {url}"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall},
	{.name = "hostless_url_after_success_not_reached",
	 .args = {"-u", "-l", "{url} http:///axis/Tamrel"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall},
	{.name = "hostless_last_url_reports_host_not_found",
	 .args = {"-u", "-l", "{refused} http:///axis/Tamrel"},
	 .status = 2,
	 .err = kHostNotFound},
	{.name = "success_ends_the_list",
	 .args = {"-u", "-l", "{url} {refused}"},
	 .replies = {version_is("2.0.0"), link_is("http://updates.example/agent.tar.gz")},
	 .status = 4,
	 .out = "http://updates.example/agent.tar.gz\n",
	 .err = kOutOfDate,
	 .calls = {"getAgentVersion", "getUpdateLink"}},
	{.name = "unknown_interface_stops_at_the_first_url",
	 .args = {"-u", "-l", "{refused} {url}", "-n", "nosuch0"},
	 .status = 50,
	 .err = kNoSuchDevice},
};
INSTANTIATE_TEST_SUITE_P(EndpointList, AgentRun, testing::ValuesIn(kEndpointList), CaseName());

} // namespace
