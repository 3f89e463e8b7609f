/*
 * inventory-service behind a load balancer: PROXY protocol headers (version
 * 1 and 2) taken from the trusted proxies alone, with the agent's own
 * address then in the store and the log. A real HAProxy sends them
 * (send-proxy-v2, send-proxy) from its own loopback address; raw headers
 * cover the forms it does not send and the ones that are refused. In front
 * of the web view, the package's example HAProxy configuration terminates
 * TLS with a certificate made here, and --plain-logins=refuse takes logins
 * only from what came over TLS through it (or from loopback).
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
#include <fstream>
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

/* A GET of path with Basic credentials (user:password, "" for none). */
std::string page_request(const std::string &path, const std::string &credentials)
{
	static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string b64;

	for (size_t i = 0; i < credentials.size(); i += 3) {
		unsigned v = (unsigned char)credentials[i] << 16;
		if (i + 1 < credentials.size())
			v |= (unsigned char)credentials[i + 1] << 8;
		if (i + 2 < credentials.size())
			v |= (unsigned char)credentials[i + 2];
		b64 += table[v >> 18 & 63];
		b64 += table[v >> 12 & 63];
		b64 += i + 1 < credentials.size() ? table[v >> 6 & 63] : '=';
		b64 += i + 2 < credentials.size() ? table[v & 63] : '=';
	}
	return "GET " + path + " HTTP/1.1\r\nHost: inventory.test\r\nConnection: close\r\n" +
	       (credentials.empty() ? "" : "Authorization: Basic " + b64 + "\r\n") + "\r\n";
}

/* text in lower case (HAProxy writes header names so). */
std::string lower(std::string text)
{
	for (auto &c : text)
		c = (char)tolower((unsigned char)c);
	return text;
}

/* The status code of an HTTP answer, or "" when there is none. */
std::string status_of(const std::string &answer)
{
	return answer.rfind("HTTP/1.", 0) == 0 && answer.size() >= 12 ? answer.substr(9, 3) : "";
}

/* A version 2 PROXY header over TCP4 from 192.0.2.9 with tlvs after the
 * addresses. */
std::string v2_with_tlvs(const std::string &tlvs)
{
	unsigned char a[12] = { 192, 0, 2, 9, 127, 0, 0, 1, 0x13, 0x88, 0x22, 0xb8 };

	return v2_header(0x21, 0x11, std::string((const char *)a, sizeof(a)) + tlvs);
}

/* The service with a login and --plain-logins=refuse, its users' hashes
 * made by mkpasswd: alice's password is "right horse". */
class PlainLogins : public Proxy {
protected:
	const std::string login = "alice:right horse";

	/* Writes the users file. Returns "" or why it cannot be made. */
	std::string write_users()
	{
		if (access("/usr/bin/mkpasswd", X_OK))
			return "mkpasswd (Debian's whois package) is not installed: no hashes to log in with";
		support::write_file(dir + "/password", "right horse\n");
		auto r = support::run("/bin/sh", { "sh", "-c", "mkpasswd -m sha-512 --stdin < \"$0\"", dir + "/password" });
		if (r.status != 0)
			return "mkpasswd failed: " + r.err;
		support::write_file(dir + "/users", "alice:" + r.out.substr(0, r.out.find('\n')) + "\n");
		return "";
	}

	/* Starts the service with the web view behind trusted. */
	void start_refusing(const std::string &trusted)
	{
		start({ "--web", "--web-users=" + dir + "/users", "--trusted-proxies=" + trusted, "--plain-logins=refuse" });
	}
};

/* Raw requests: a login is taken over TLS (the SSL TLV's client flag)
 * through the trusted proxy and from loopback, refused otherwise with 403
 * and no login asked; uploads are not concerned. */
TEST_F(PlainLogins, OnlyOverTlsOrFromLoopback)
{
	std::string why = write_users();
	if (!why.empty())
		GTEST_SKIP() << why;
	const std::string ssl_tlv("\x20\x00\x05\x01\x00\x00\x00\x00", 8);	/* client: TLS, verified */
	const std::string plain_tlv("\x20\x00\x05\x00\x00\x00\x00\x00", 8);	/* client: not TLS */
	const std::string other_tlv("\x04\x00\x02xy", 5);			/* a NOOP before it */
	static const std::string none;
	const struct {
		const char *name;
		const char *from;
		std::string header;
		std::string credentials;
		const char *status;
	} cases[] = {
		{ "TLS through the proxy", kProxy, v2_with_tlvs(ssl_tlv), login, "200" },
		{ "TLS after another TLV", kProxy, v2_with_tlvs(other_tlv + ssl_tlv), login, "200" },
		{ "TLS, wrong password", kProxy, v2_with_tlvs(ssl_tlv), "alice:wrong", "401" },
		{ "TLS, no credentials", kProxy, v2_with_tlvs(ssl_tlv), none, "401" },
		{ "SSL TLV without TLS", kProxy, v2_with_tlvs(plain_tlv), login, "403" },
		{ "SSL TLV cut short", kProxy, v2_with_tlvs(ssl_tlv.substr(0, 6)), login, "403" },
		{ "no TLV", kProxy, v2_with_tlvs(""), login, "403" },
		{ "version 1 header", kProxy, "PROXY TCP4 192.0.2.9 127.0.0.1 5000 8888\r\n", login, "403" },
		{ "the proxy itself, no header", kProxy, "", login, "403" },
		{ "directly, not loopback's own", kAgent, "", login, "403" },
		{ "directly, no credentials", kAgent, "", none, "403" },
		{ "directly from loopback", "127.0.0.1", "", login, "200" },
		{ "a header from loopback through the proxy", kProxy,
		  "PROXY TCP4 127.0.0.1 127.0.0.1 5000 8888\r\n", login, "200" },
		{ "a TLV from an untrusted address", kAgent, v2_with_tlvs(ssl_tlv), login, "500" },	/* PROXY refused */
	};

	start_refusing(kProxy);
	for (const auto &c : cases) {
		std::string answer = send_from(c.from, port, c.header + page_request("/", c.credentials));
		EXPECT_EQ(c.status, status_of(answer)) << c.name << "\n" << answer.substr(0, 300);
		if (std::string(c.status) == "500") {
			EXPECT_EQ("PROXY header refused", gist(answer)) << c.name;
		}
		if (std::string(c.status) == "403") {
			EXPECT_EQ(std::string::npos, answer.find("WWW-Authenticate")) << c.name;
			EXPECT_NE(std::string::npos, answer.find("This inventory takes logins over HTTPS only.")) << c.name;
		}
	}
	/* an upload from anywhere is stored as before */
	EXPECT_EQ("Success", gist(send_from(kAgent, port, upload("plain"))));
	std::string log = support::read_file(dir + "/service.log");
	EXPECT_NE(std::string::npos, log.find(std::string(kAgent) + ": web: GET /: 403: not over TLS")) << log;
	EXPECT_EQ(std::string::npos, log.find("right horse")) << log;
}

/* --plain-logins takes accept or refuse, and needs the logins it is for. */
TEST_F(PlainLogins, BadUseRefused)
{
	support::write_file(dir + "/users", "");
	const struct {
		std::vector<std::string> options;
		const char *error;
	} cases[] = {
		{ { "--web", "--web-users=" + dir + "/users", "--plain-logins=no" },
		  "ERROR (1): Invalid plain-logins: no (accept or refuse).\n" },
		{ { "--web", "--plain-logins=refuse" },
		  "ERROR (1): --plain-logins is for the web view's logins: give --web-users too.\n" },
	};

	for (const auto &c : cases) {
		std::vector<std::string> args = { SERVICE_BINARY, "--port=0", "--database=" + database };
		args.insert(args.end(), c.options.begin(), c.options.end());
		auto r = support::run(SERVICE_BINARY, args);
		EXPECT_EQ(1, r.status);
		EXPECT_EQ(0u, r.err.find(c.error)) << r.err;
	}
}

/* The package's example configuration of HAProxy (debian/examples), with
 * its ports, certificate and service moved to the test's, before a
 * service that refuses plain logins. */
class TlsHaproxy : public PlainLogins {
protected:
	support::Child haproxy;
	int https_port = 0, redirect_port = 0, agents_port = 0;

	void TearDown() override
	{
		if (haproxy.pid > 0) {
			kill(haproxy.pid, SIGTERM);
			support::finish(haproxy);
		}
		if (HasFailure())
			std::cerr << "HAProxy's log:\n" << support::read_file(dir + "/haproxy.log");
		PlainLogins::TearDown();
	}

	/* Runs a command of the shell in the test's directory. Returns "" or
	 * what went wrong. */
	std::string shell(const std::string &command)
	{
		auto r = support::run("/bin/sh", { "sh", "-c", command }, dir);
		return r.status == 0 ? "" : command + ": " + r.err;
	}

	/* A certificate authority of the test's and a certificate that it
	 * signs for inventory.test, with its key, in haproxy.pem. Returns ""
	 * or what went wrong. */
	std::string make_certificate()
	{
		for (const char *command : {
			     "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
			     "-subj /CN=inventory-test-ca 2>&1",
			     "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
			     "-subj /CN=inventory.test 2>&1",
			     "printf 'subjectAltName=DNS:inventory.test\\n' > san.ext && "
			     "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
			     "-extfile san.ext -out server.crt 2>&1",
			     "cat server.crt server.key > haproxy.pem" }) {
			std::string why = shell(command);
			if (!why.empty())
				return why;
		}
		return "";
	}

	/* Replaces the one place of from in text with to. Returns whether
	 * from was there once. */
	static bool replace_once(std::string *text, const std::string &from, const std::string &to)
	{
		size_t at = text->find(from);
		if (at == std::string::npos || text->find(from, at + 1) != std::string::npos)
			return false;
		text->replace(at, from.size(), to);
		return true;
	}

	/* Starts HAProxy with the example's configuration. Returns "" or why
	 * it cannot run. */
	std::string start_example()
	{
		if (access("/usr/sbin/haproxy", X_OK))
			return "HAProxy is not installed (scripts/setup installs haproxy)";
		if (access("/usr/bin/openssl", X_OK) || access("/usr/bin/curl", X_OK))
			return "openssl and curl are needed (scripts/setup installs them)";
		std::string why = make_certificate();
		if (!why.empty())
			return "the certificate could not be made: " + why;
		https_port = support::free_port();
		redirect_port = support::free_port();
		agents_port = support::free_port();
		std::string config = support::read_file(SOURCE_DIR "/debian/examples/haproxy.cfg");
		std::string service = "127.0.0.1:" + std::to_string(port);
		bool ok = replace_once(&config, "bind :443 ", "bind 127.0.0.1:" + std::to_string(https_port) + " ") &&
			  replace_once(&config, "/etc/haproxy/inventory.pem", dir + "/haproxy.pem") &&
			  replace_once(&config, "bind :80\n", "bind 127.0.0.1:" + std::to_string(redirect_port) + "\n") &&
			  replace_once(&config, "bind :8080\n", "bind 127.0.0.1:" + std::to_string(agents_port) + "\n") &&
			  replace_once(&config, "127.0.0.1:8888 send-proxy-v2-ssl", service + " send-proxy-v2-ssl") &&
			  replace_once(&config, "127.0.0.1:8888 send-proxy-v2\n", service + " send-proxy-v2\n");
		EXPECT_TRUE(ok) << "the example no longer has the lines this test moves:\n" << config;
		support::write_file(dir + "/haproxy.cfg", config);
		haproxy = support::start("/usr/sbin/haproxy", { "haproxy", "-db", "-f", dir + "/haproxy.cfg" }, "", {},
					 dir + "/haproxy.log");
		for (int tries = 0; tries < 100; tries++) {
			if (listening(https_port) && listening(redirect_port) && listening(agents_port))
				return "";
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return "HAProxy did not start: " + support::read_file(dir + "/haproxy.log");
	}

	/* curl from kAgent with the options; its standard output then its
	 * exit status, as "STATUS OUTPUT". */
	support::RunResult curl(const std::vector<std::string> &options)
	{
		std::vector<std::string> args = { "curl", "--silent", "--show-error", "--interface", kAgent,
						  "--max-time", "60", "--include" };
		args.insert(args.end(), options.begin(), options.end());
		return support::run("/usr/bin/curl", args, dir);
	}
};

/* Through the example: the page over HTTPS with the test's CA, a login and
 * Strict-Transport-Security; the certificate refused without that CA;
 * plain HTTP sent to HTTPS; the agents' plain port storing uploads with the
 * agent's address, and refusing a login there. */
TEST_F(TlsHaproxy, ExampleConfiguration)
{
	std::string why = write_users();
	if (!why.empty())
		GTEST_SKIP() << why;
	start_refusing("127.0.0.1");
	why = start_example();
	if (!why.empty())
		GTEST_SKIP() << why;
	std::string https = "https://inventory.test:" + std::to_string(https_port) + "/";
	std::string resolve = "inventory.test:" + std::to_string(https_port) + ":127.0.0.1";

	auto r = curl({ "--cacert", "ca.crt", "--resolve", resolve, "--user", login, https });
	EXPECT_EQ(0, r.status) << r.err;
	EXPECT_EQ("200", status_of(r.out)) << r.out.substr(0, 400);
	EXPECT_NE(std::string::npos, lower(r.out).find("\r\nstrict-transport-security: max-age=31536000\r\n"))
		<< r.out.substr(0, 600);

	r = curl({ "--cacert", "ca.crt", "--resolve", resolve, https });
	EXPECT_EQ("401", status_of(r.out)) << r.out.substr(0, 400);

	r = curl({ "--resolve", resolve, "--user", login, https });	/* the machine's CAs do not know it */
	EXPECT_EQ(60, r.status) << r.err;

	r = curl({ "http://127.0.0.1:" + std::to_string(redirect_port) + "/machines" });
	EXPECT_EQ("301", status_of(r.out)) << r.out;
	EXPECT_NE(std::string::npos, lower(r.out).find("\r\nlocation: https://127.0.0.1:" + std::to_string(redirect_port) +
						       "/machines\r\n")) << r.out;

	/* the agents' port: plain HTTP with the agent's address */
	EXPECT_EQ("Success", gist(send_from(kAgent, agents_port, upload("through the agents' port"))));
	EXPECT_EQ(kAgent, last_peer());
	std::string answer = send_from(kAgent, agents_port, page_request("/", login));
	EXPECT_EQ("403", status_of(answer)) << answer.substr(0, 300);
}

} // namespace
