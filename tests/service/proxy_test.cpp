/*
 * inventory-service behind a load balancer: PROXY protocol headers (version
 * 1 and 2) taken from the trusted proxies alone, with the agent's own
 * address then in the store and the log. A real HAProxy sends them
 * (send-proxy-v2, send-proxy) from its own loopback address; raw headers
 * cover the forms it does not send and the ones that are refused.
 */
#include "files.h"
#include "process.h"
#include "from_address.h"
#include "running_service.h"
#include "servers.h"
#include "soap_text.h"
#include "wire_form.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kProxy = "127.0.0.3";	/* the trusted proxy's address */
const char *const kAgent = "127.0.0.2";	/* the agent's address */

/* An upload of the document <a>text</a>. */
std::string upload(const std::string &text)
{
	return support::direct("8888", support::inventory_body("&lt;a&gt;" + text + "&lt;/a&gt;"));
}

/* A version 2 header: command (0x20 LOCAL, 0x21 PROXY), family and the
 * address block. */
std::string v2_header(unsigned char command, unsigned char family, const std::string &addresses)
{
	std::string h("\r\n\r\n\0\r\nQUIT\n", 12);

	h += (char)command;
	h += (char)family;
	h += (char)(addresses.size() >> 8);
	h += (char)(addresses.size() & 0xff);
	return h + addresses;
}

/* The address block of a TCP over IPv6 header from source to ::1. */
std::string v6_addresses(const char *source)
{
	unsigned char a[36] = {};

	inet_pton(AF_INET6, source, a);
	a[31] = 1;
	a[32] = 0x13;
	a[33] = 0x88;
	a[34] = 0x22;
	a[35] = 0xb8;
	return std::string((const char *)a, sizeof(a));
}

class Proxy : public RunningService {
protected:
	/* The peer stored with the newest upload. */
	std::string last_peer()
	{
		auto rows = Session(database).rows("SELECT peer FROM uploads ORDER BY id DESC LIMIT 1");
		return rows.empty() ? "" : rows[0][0];
	}
};

/* Each header form from the trusted proxy, and from an address that is not
 * trusted: the answer, and the peer stored (empty: nothing stored). */
TEST_F(Proxy, HeadersFromTrustedProxyOnly)
{
	static const struct {
		const char *name;
		const char *from;
		std::string header;
		const char *answer;
		const char *peer;
	} cases[] = {
		{ "v1 TCP4", kProxy, "PROXY TCP4 192.0.2.7 127.0.0.1 5000 8888\r\n", "Success", "192.0.2.7" },
		{ "v1 TCP6", kProxy, "PROXY TCP6 2001:db8::7 ::1 5000 8888\r\n", "Success", "2001:db8::7" },
		{ "v1 UNKNOWN", kProxy, "PROXY UNKNOWN\r\n", "Success", kProxy },
		{ "v2 TCP6", kProxy, v2_header(0x21, 0x21, v6_addresses("2001:db8::8")), "Success", "2001:db8::8" },
		{ "v2 LOCAL", kProxy, v2_header(0x20, 0x00, ""), "Success", kProxy },
		{ "no header", kProxy, "", "Success", kProxy },
		{ "v1 bad address", kProxy, "PROXY TCP4 300.0.2.7 127.0.0.1 5000 8888\r\n", "PROXY header refused", "" },
		{ "v1 family mismatch", kProxy, "PROXY TCP4 2001:db8::7 ::1 5000 8888\r\n", "PROXY header refused", "" },
		{ "v1 no line end", kProxy, "PROXY TCP4 192.0.2.7 127.0.0.1 5000 8888" + std::string(100, ' '),
		  "PROXY header refused", "" },
		{ "v2 version 3", kProxy, v2_header(0x31, 0x11, std::string(12, '\1')), "PROXY header refused", "" },
		{ "v2 short block", kProxy, v2_header(0x21, 0x21, std::string(12, '\1')), "PROXY header refused", "" },
		{ "v1 untrusted", kAgent, "PROXY TCP4 192.0.2.7 127.0.0.1 5000 8888\r\n", "PROXY header refused", "" },
		{ "v2 untrusted", kAgent, v2_header(0x21, 0x21, v6_addresses("2001:db8::8")), "PROXY header refused", "" },
		{ "untrusted, no header", kAgent, "", "Success", kAgent },
	};
	int n = 0;

	start({ std::string("--trusted-proxies=10.9.9.9,") + kProxy });
	for (const auto &c : cases) {
		std::string text = std::string("case ") + std::to_string(++n);

		EXPECT_EQ(c.answer, gist(send_from(c.from, port, c.header + upload(text)))) << c.name;
		if (*c.peer) {
			EXPECT_EQ(c.peer, last_peer()) << c.name;
		}
		size_t stored = 0;
		for (const auto &r : stored_documents(database))
			stored += r[2] == "<a>" + text + "</a>";
		EXPECT_EQ(*c.peer ? 1u : 0u, stored) << c.name;
	}
	/* the log names the agent, and the refused sender */
	std::string log = support::read_file(dir + "/service.log");
	EXPECT_NE(std::string::npos, log.find("192.0.2.7: upload of")) << log;
	EXPECT_NE(std::string::npos, log.find(std::string(kAgent) + ": PROXY header refused: not a trusted proxy")) << log;
}

/* A bad list of trusted proxies stops the service before it starts. */
TEST_F(Proxy, BadListRefused)
{
	for (const char *list : { "", "10.0.0.1,", "10.0.0.300", "10.0.0.1,,10.0.0.2", "proxy.example" }) {
		auto r = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--port=0", "--database=" + database,
							std::string("--trusted-proxies=") + list });
		EXPECT_EQ(1, r.status) << list;
		EXPECT_EQ(0u, r.err.find("ERROR (1): Invalid trusted proxy: ")) << r.err;
	}
}

/* HAProxy in TCP mode in front of the service, sending the PROXY header
 * from kProxy: send-proxy-v2 on one port, send-proxy on another. */
class RealHaproxy : public Proxy {
protected:
	support::Child haproxy;
	int v2_port = 0, v1_port = 0;

	void TearDown() override
	{
		if (haproxy.pid > 0) {
			kill(haproxy.pid, SIGTERM);
			support::finish(haproxy);
		}
		if (HasFailure())
			std::cerr << "HAProxy's log:\n" << support::read_file(dir + "/haproxy.log");
		Proxy::TearDown();
	}

	/* Starts HAProxy in front of the service's port. Returns "" or why
	 * it cannot run. */
	std::string start_haproxy()
	{
		if (access("/usr/sbin/haproxy", X_OK))
			return "HAProxy is not installed (scripts/setup installs haproxy)";
		v2_port = support::free_port();
		v1_port = support::free_port();
		std::string server = " 127.0.0.1:" + std::to_string(port) + " source " + kProxy;
		support::write_file(dir + "/haproxy.cfg",
				    "global\n    maxconn 100\n\n"
				    "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n"
				    "    timeout server 60s\n\n"
				    "listen v2\n    bind 127.0.0.1:" + std::to_string(v2_port) + "\n"
				    "    server service" + server + " send-proxy-v2\n\n"
				    "listen v1\n    bind 127.0.0.1:" + std::to_string(v1_port) + "\n"
				    "    server service" + server + " send-proxy\n");
		haproxy = support::start("/usr/sbin/haproxy", { "haproxy", "-db", "-f", dir + "/haproxy.cfg" }, "", {},
					 dir + "/haproxy.log");
		for (int tries = 0; tries < 100; tries++) {
			if (listening(v1_port) && listening(v2_port))
				return "";
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return "HAProxy did not start: " + support::read_file(dir + "/haproxy.log");
	}
};

/* Through HAProxy, an upload is stored and logged with the agent's address
 * for both header versions; a service that does not trust HAProxy's
 * address refuses what it forwards. */
TEST_F(RealHaproxy, AgentAddressThroughHaproxy)
{
	start({ std::string("--trusted-proxies=") + kProxy });
	std::string why = start_haproxy();
	if (!why.empty())
		GTEST_SKIP() << why;

	EXPECT_EQ("Success", gist(send_from(kAgent, v2_port, upload("v2"))));
	EXPECT_EQ(kAgent, last_peer());
	EXPECT_EQ("Success", gist(send_from(kAgent, v1_port, upload("v1"))));
	EXPECT_EQ(kAgent, last_peer());
	auto rows = Session(database).rows("SELECT peer FROM uploads WHERE peer <> '" + std::string(kAgent) + "'");
	EXPECT_TRUE(rows.empty());
	std::string log = support::read_file(dir + "/service.log");
	EXPECT_NE(std::string::npos, log.find(std::string(kAgent) + ": upload of")) << log;
	EXPECT_EQ(std::string::npos, log.find(std::string(kProxy) + ": upload of")) << log;

	/* the same HAProxy before a service that trusts another address */
	stop();
	service = launch({ "--port=" + std::to_string(port), "--trusted-proxies=127.0.0.4" }, dir + "/service.log");
	ASSERT_EQ(port, port_of(service));
	EXPECT_EQ("PROXY header refused", gist(send_from(kAgent, v2_port, upload("v2 refused"))));
	EXPECT_EQ("PROXY header refused", gist(send_from(kAgent, v1_port, upload("v1 refused"))));
	EXPECT_EQ(2u, Session(database).rows("SELECT id FROM uploads").size());
}

} // namespace
