/*
 * The named interface's address as the source of every connection, shown in
 * a network namespace of the test's own: loopback, a veth pair on test
 * addresses and one with no IPv4 address at all. The scripted service
 * listens on 127.0.0.1 there, so the address that a connection comes from
 * is the one it was bound to (loopback's own when none is named).
 *
 * A new namespace needs root (CI runs the tests as root); elsewhere the
 * cases are skipped, saying why.
 */
#include "agent_case.h"

#include "network_namespace.h"

#include <memory>

namespace {

const char kNicA[] = "agent-nic-aaaaa"; /* 15 characters, the most a name has */
const char kNicB[] = "agent-nic-bbbbb";
const char kAddressA[] = "198.18.0.1";
const char kAddressB[] = "198.18.0.2";
const char kNoAddress[] = "agent-noaddr-a";

class AgentRunInNamespace : public testing::TestWithParam<AgentCase> {
protected:
	void SetUp() override
	{
		ns_ = std::make_unique<support::NetworkNamespace>();
		if (!ns_->refusal().empty())
			GTEST_SKIP() << "no network namespace: " << ns_->refusal();
		const std::vector<std::vector<std::string>> commands = {
			{"link", "add", kNicA, "type", "veth", "peer", "name", kNicB},
			{"addr", "add", std::string(kAddressA) + "/30", "dev", kNicA},
			{"addr", "add", std::string(kAddressB) + "/30", "dev", kNicB},
			{"link", "set", kNicA, "up"},
			{"link", "set", kNicB, "up"},
			{"link", "add", kNoAddress, "type", "veth", "peer", "name", "agent-noaddr-b"},
			{"link", "set", kNoAddress, "up"},
		};
		for (const auto &command : commands) {
			std::string failed = ns_->ip(command);
			if (!failed.empty())
				GTEST_SKIP() << "no veth interfaces in the namespace: " << failed;
		}
	}
	/* Back to the test's own namespace; the new one goes with the last
	 * socket and process in it. */
	void TearDown() override { ns_.reset(); }

private:
	std::unique_ptr<support::NetworkNamespace> ns_;
};

TEST_P(AgentRunInNamespace, Behaves)
{
	run_agent_case(GetParam());
}

const std::vector<std::string> kOneCall = {"getAgentVersion"};

const std::vector<AgentCase> kSource = {
	{.name = "no_interface_named_loopback_is_the_source",
	 .args = {"-u", "-l", "{url}"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {"127.0.0.1"}},
	{.name = "named_interface_is_the_source",
	 .args = {"-u", "-l", "{url}", "-n", kNicA},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {kAddressA}},
	{.name = "other_end_of_the_pair",
	 .args = {"-u", "-l", "{url}", std::string("--nic=") + kNicB},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {kAddressB}},
	{.name = "both_calls_of_an_out_of_date_check",
	 .args = {"-u", "-l", "{url}", "-n", kNicA},
	 .replies = {version_is("2.0.0"), link_is("http://updates.example/agent.tar.gz")},
	 .status = 4,
	 .out = "http://updates.example/agent.tar.gz\n",
	 .err = kOutOfDate,
	 .calls = {"getAgentVersion", "getUpdateLink"},
	 .peers = {kAddressA, kAddressA}},
	{.name = "upload",
	 .args = {"-i", "-l", "{url}", "-n", kNicB},
	 .inventory = "<a/>",
	 .replies = {upload_says("Success")},
	 .out = "XML data sent successfully\n",
	 .calls = {"setInventory"},
	 .peers = {kAddressB}},
	{.name = "proxy_connection",
	 .args = {"-u", "-l", "http://inventory.example/axis/Tamrel", "-H", "127.0.0.1", "-p", "{port}", "-n", kNicA},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .every_request_has = {"POST http://inventory.example/axis/Tamrel HTTP/1.1\r\n"},
	 .peers = {kAddressA}},
	/* Only the first 15 characters are asked for. */
	{.name = "sixteenth_character_not_asked_for",
	 .args = {"-u", "-l", "{url}", "-n", std::string(kNicA) + "X"},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {kAddressA}},
	{.name = "last_nic_counts",
	 .args = {"-u", "-l", "{url}", "-n", kNicB, "-n", kNicA},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {kAddressA}},
	{.name = "refused_then_second_url",
	 .args = {"-u", "-l", "{refused} {url}", "-n", kNicA},
	 .replies = {version_is("1.0.0")},
	 .err = kUpToDate,
	 .calls = kOneCall,
	 .peers = {kAddressA}},
	/* The interface exists but has no IPv4 address to ask for. */
	{.name = "interface_without_ipv4_address",
	 .args = {"-u", "-l", "{url}", "-n", kNoAddress},
	 .status = 50,
	 .err = fault_report("SOAP 1.1", "SOAP-ENV:Client", "Cannot assign requested address",
			     "failed to obtain the specified device address in tcp_connect()")},
};
INSTANTIATE_TEST_SUITE_P(Source, AgentRunInNamespace, testing::ValuesIn(kSource), CaseName());

} // namespace
