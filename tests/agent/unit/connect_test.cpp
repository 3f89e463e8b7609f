/*
 * The connect step (tcp_connect) called directly on a SOAP context, and the
 * plugin that installs it and owns the interface name.
 *
 * The step's system calls are replaced by ones that write what they were
 * asked into a trace and then do the real call, unless the case scripts a
 * failure: that provokes what a real machine seldom shows (an address in
 * use, a connect that hangs, a socket option refused) and shows the order of
 * the calls. Connections that do happen go to scripted services on loopback.
 */
#include "agent_context.h"
#include "scripted_service.h"
#include "soap_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using support::RefusingPort;
using support::release_context;
using support::ScriptedService;

static_assert(SOAP_LEVEL == INTERFACE_ERROR, "the runtime's nesting error shares the interface's code");

/* What the replaced system calls do, and what they were asked. */
struct Script {
	int socket_error = 0;			/* socket() fails with this */
	int bind_error = 0;			/* bind() fails with this */
	int option_level = -1, option = -1;	/* this socket option fails ... */
	int option_error = 0;			/* ... with this */
	std::deque<int> connect_errors;		/* each connect() in turn fails with one; then the real one */
	std::deque<int> waits;			/* each wait's result: >0 ready, 0 time passed, -errno */
	int pending = 0;			/* SO_ERROR after the wait */
	int pending_unreadable = 0;		/* reading SO_ERROR fails with this */
	int resolver_code = 0;			/* the test's resolver hook fails with this code */

	std::vector<std::string> trace;
	int last_socket = -1;
	std::vector<unsigned char> request;	/* the last interface request, as the step made it */
};
Script script;

std::string address_text(const struct sockaddr *a, unsigned length)
{
	if (length != sizeof(struct sockaddr_in) || a->sa_family != AF_INET)
		return "family " + std::to_string(a->sa_family) + " length " + std::to_string(length);
	const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(a);
	char dotted[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof(dotted));
	return std::string(dotted) + ":" + std::to_string(ntohs(in->sin_port));
}

std::string option_text(int level, int option, const void *value, unsigned length)
{
	static const struct {
		int level, option;
		const char *name;
	} names[] = {
		{SOL_SOCKET, SO_LINGER, "SO_LINGER"},	    {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE"},
		{SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF"},	    {SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF"},
		{SOL_SOCKET, SO_BROADCAST, "SO_BROADCAST"}, {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE"},
		{IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL"}, {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT"},
		{IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY"},  {IPPROTO_IP, IP_MULTICAST_TTL, "IP_MULTICAST_TTL"},
		{IPPROTO_IP, IP_MULTICAST_IF, "IP_MULTICAST_IF"},
	};
	std::string name = "level " + std::to_string(level) + " option " + std::to_string(option);
	for (const auto &n : names)
		if (n.level == level && n.option == option)
			name = n.name;

	if (level == SOL_SOCKET && option == SO_LINGER && length == sizeof(struct linger)) {
		const struct linger *l = static_cast<const struct linger *>(value);
		return name + (l->l_onoff ? " on " : " off ") + std::to_string(l->l_linger);
	}
	if (level == IPPROTO_IP && option == IP_MULTICAST_TTL && length == 1)
		return name + " byte " + std::to_string(*static_cast<const unsigned char *>(value));
	if (level == IPPROTO_IP && option == IP_MULTICAST_IF && length == 4) {
		char dotted[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, value, dotted, sizeof(dotted));
		return name + " " + dotted;
	}
	if (length == sizeof(int))
		return name + " " + std::to_string(*static_cast<const int *>(value));
	return name + " length " + std::to_string(length);
}

int fake_socket(int domain, int type, int protocol)
{
	script.trace.push_back(std::string(type == SOCK_DGRAM ? "socket datagram" : "socket stream") +
			       (domain == AF_INET ? "" : " family " + std::to_string(domain)));
	if (script.socket_error) {
		errno = script.socket_error;
		return -1;
	}
	return script.last_socket = socket(domain, type, protocol);
}

int fake_interface_address(int fd, struct ifreq *ifr)
{
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(ifr);
	script.request.assign(bytes, bytes + sizeof(*ifr));
	script.trace.push_back("interface " + std::string(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ)));
	return ioctl(fd, SIOCGIFADDR, ifr);
}

int fake_bind(int fd, const struct sockaddr *a, unsigned length)
{
	script.trace.push_back("bind " + address_text(a, length));
	if (script.bind_error) {
		errno = script.bind_error;
		return -1;
	}
	return bind(fd, a, length);
}

int fake_setsockopt(int fd, int level, int option, const void *value, unsigned length)
{
	script.trace.push_back("setsockopt " + option_text(level, option, value, length));
	if (level == script.option_level && option == script.option) {
		errno = script.option_error;
		return -1;
	}
	return setsockopt(fd, level, option, value, length);
}

int fake_connect(int fd, const struct sockaddr *a, unsigned length)
{
	const bool nonblocking = fcntl(fd, F_GETFL) & O_NONBLOCK;
	script.trace.push_back("connect " + address_text(a, length) + (nonblocking ? " nonblocking" : ""));
	if (!script.connect_errors.empty()) {
		errno = script.connect_errors.front();
		script.connect_errors.pop_front();
		return -1;
	}
	return connect(fd, a, length);
}

int fake_getsockopt(int fd, int level, int option, void *value, unsigned *length)
{
	if (level == SOL_SOCKET && option == SO_ERROR && script.pending_unreadable) {
		errno = script.pending_unreadable;
		return -1;
	}
	if (level == SOL_SOCKET && option == SO_ERROR && script.pending) {
		*static_cast<int *>(value) = script.pending;
		return 0;
	}
	return getsockopt(fd, level, option, value, length);
}

int fake_wait(int fd, const struct timespec *limit)
{
	(void)fd;
	script.trace.push_back("wait " + std::to_string(limit->tv_sec) + "s " + std::to_string(limit->tv_nsec) + "ns");
	if (script.waits.empty()) {
		ADD_FAILURE() << "a wait that the case did not script";
		return 0;
	}
	int r = script.waits.front();
	script.waits.pop_front();
	if (r < 0) {
		errno = -r;
		return -1;
	}
	return r;
}

int traced_close(struct soap *, SOAP_SOCKET fd)
{
	script.trace.push_back(fd == script.last_socket ? "close" : "close " + std::to_string(fd));
	return close(fd);
}

/* A resolver hook: 127.0.0.2 for every name, or the scripted failure. */
int scripted_resolver(struct soap *soap, const char *, struct in_addr *address)
{
	if (script.resolver_code) {
		soap->errnum = script.resolver_code;
		return -1;
	}
	address->s_addr = htonl(0x7f000002);
	return 0;
}

/* The fault fields and error code of a context; "none" for a field not set. */
struct Fault {
	int error;
	std::string code, string, detail;
	bool operator==(const Fault &o) const
	{
		return error == o.error && code == o.code && string == o.string && detail == o.detail;
	}
};

void PrintTo(const Fault &f, std::ostream *os)
{
	*os << "{" << f.error << ", " << f.code << ", \"" << f.string << "\", \"" << f.detail << "\"}";
}

Fault fault_of(struct soap *soap)
{
	const char *code = *soap_faultcode(soap), *string = *soap_faultstring(soap), *detail = soap_fault_detail(soap);
	return {soap->error, code ? code : "none", string ? string : "none", detail ? detail : "none"};
}

Fault sender_fault(int error, const std::string &string, const std::string &detail)
{
	return {error, "SOAP-ENV:Client", string, detail};
}

/* The entries of a trace that begin with prefix. */
std::vector<std::string> entries(const std::vector<std::string> &trace, const std::string &prefix)
{
	std::vector<std::string> found;
	for (const std::string &e : trace)
		if (e.compare(0, prefix.size(), prefix) == 0)
			found.push_back(e);
	return found;
}

const std::vector<std::string> kAgentOptions = {
	"setsockopt SO_SNDBUF 65536",
	"setsockopt SO_RCVBUF 65536",
	"setsockopt TCP_NODELAY 1",
};

/* A SOAP context from transport_new with the traced system calls, as the
 * runtime leaves it before it connects (SOAP 1.1 settled). */
class ConnectStep : public testing::Test {
protected:
	void SetUp() override
	{
		script = Script();
		real_ = connect_syscalls;
		connect_syscalls = {fake_socket, fake_interface_address, fake_bind,	 fake_setsockopt,
				    fake_connect, fake_getsockopt,	  fake_wait};
		soap = transport_new();
		ASSERT_NE(soap, nullptr);
		soap->version = 1;
		soap->fclosesocket = traced_close;
	}

	void TearDown() override
	{
		connect_syscalls = real_;
		for (int fd : opened_)
			close(fd);
		if (soap) {
			soap->socket = SOAP_INVALID_SOCKET;
			release_context(soap);
		}
	}

	/* Runs the step; a descriptor that it returns is closed by TearDown. */
	int step(const std::string &endpoint, const std::string &host, int port)
	{
		int fd = tcp_connect(soap, endpoint.c_str(), host.c_str(), port);
		if (fd >= 0)
			opened_.push_back(fd);
		return fd;
	}

	/* Closes a descriptor that the step returned, before TearDown would. */
	void hang_up(int fd)
	{
		std::erase(opened_, fd);
		close(fd);
		if (soap->socket == fd)
			soap->socket = SOAP_INVALID_SOCKET;
	}

	void name_interface(const char *name) { ASSERT_EQ(transport_set_device(soap, name), SOAP_OK); }

	struct soap *soap = nullptr;
	struct connect_syscalls real_;

private:
	std::vector<int> opened_;
};

TEST_F(ConnectStep, ClosesALeftOverSocketBeforeAnythingElse)
{
	const int left_over = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(left_over, 0);
	soap->socket = left_over;
	script.socket_error = EMFILE;

	EXPECT_EQ(step("http://127.0.0.1:9/", "127.0.0.1", 9), -1);
	EXPECT_EQ(script.trace, (std::vector<std::string>{"close " + std::to_string(left_over), "socket stream"}));
	EXPECT_EQ(fault_of(soap), sender_fault(28, strerror(EMFILE), "socket failed in tcp_connect()"));
	EXPECT_EQ(soap->socket, SOAP_INVALID_SOCKET);
}

/* Each attempt is a fresh socket, bound to the interface's address asked
 * anew; the eleventh refusal ends the step. */
TEST_F(ConnectStep, AddressInUseIsRetriedTenTimes)
{
	name_interface("lo");
	script.connect_errors.assign(11, EADDRINUSE);

	EXPECT_EQ(step("http://127.0.0.1:9/", "127.0.0.1", 9), -1);

	std::vector<std::string> attempt = {"socket stream", "interface lo", "bind 127.0.0.1:0"};
	attempt.insert(attempt.end(), kAgentOptions.begin(), kAgentOptions.end());
	attempt.insert(attempt.end(), {"connect 127.0.0.1:9", "close"});
	std::vector<std::string> expected;
	for (int i = 0; i < 11; i++)
		expected.insert(expected.end(), attempt.begin(), attempt.end());
	EXPECT_EQ(script.trace, expected);
	EXPECT_EQ(fault_of(soap), sender_fault(28, "Address already in use", "connect failed in tcp_connect()"));
	EXPECT_EQ(soap->errnum, EADDRINUSE);
	EXPECT_EQ(soap->socket, SOAP_INVALID_SOCKET);
	EXPECT_FALSE(transport_interface_failed(soap, soap->error));
}

/* The budget belongs to one run of the step: the next run has it whole, and
 * its last retry may connect. */
TEST_F(ConnectStep, AddressInUseBudgetIsPerRun)
{
	ScriptedService service({});
	script.connect_errors.assign(11, EADDRINUSE);
	EXPECT_EQ(step("http://127.0.0.1:9/", "127.0.0.1", 9), -1);

	script.trace.clear();
	script.connect_errors.assign(10, EADDRINUSE);
	soap->error = SOAP_OK; /* as the runtime does before each connect */
	int fd = step(service.url(), "127.0.0.1", service.port());
	EXPECT_GE(fd, 0);
	EXPECT_EQ(soap->socket, fd);
	EXPECT_EQ(soap->error, SOAP_OK);
	EXPECT_EQ(entries(script.trace, "connect").size(), 11u);
	EXPECT_EQ(entries(script.trace, "close").size(), 10u);
	hang_up(fd);
}

/* An interrupted connect, or one that fails without an error number, is
 * made again on the same socket. */
TEST_F(ConnectStep, InterruptedConnectIsMadeAgainOnTheSameSocket)
{
	for (int error : {EINTR, 0}) {
		SCOPED_TRACE(error);
		ScriptedService service({});
		script.trace.clear();
		script.connect_errors = {error};
		const std::string to = "connect 127.0.0.1:" + std::to_string(service.port());

		int fd = step(service.url(), "127.0.0.1", service.port());
		EXPECT_GE(fd, 0);
		std::vector<std::string> expected = {"socket stream"};
		expected.insert(expected.end(), kAgentOptions.begin(), kAgentOptions.end());
		expected.insert(expected.end(), {to, to});
		EXPECT_EQ(script.trace, expected);
		hang_up(fd);
	}
}

struct WaitCase {
	const char *name;
	int connect_timeout;
	int connect_error;		/* of the first connect */
	std::vector<int> waits;		/* scripted results of the waits */
	std::vector<std::string> limits; /* what each wait was given */
	const char *fault_string;	/* none: connected */
	int pending = 0;
	int pending_unreadable = 0;
};

class ConnectWait : public ConnectStep, public testing::WithParamInterface<WaitCase> {};

TEST_P(ConnectWait, EndsAsScripted)
{
	const WaitCase &c = GetParam();
	soap->connect_timeout = c.connect_timeout;
	script.connect_errors = {c.connect_error};
	script.waits.assign(c.waits.begin(), c.waits.end());
	script.pending = c.pending;
	script.pending_unreadable = c.pending_unreadable;

	int fd = step("http://127.0.0.1:9/", "127.0.0.1", 9);

	std::vector<std::string> expected = {"socket stream"};
	expected.insert(expected.end(), kAgentOptions.begin(), kAgentOptions.end());
	expected.push_back(std::string("connect 127.0.0.1:9") + (c.connect_timeout ? " nonblocking" : ""));
	for (const std::string &limit : c.limits)
		expected.push_back("wait " + limit);
	if (c.fault_string) {
		expected.push_back("close");
		EXPECT_EQ(fd, -1);
		EXPECT_EQ(soap->socket, SOAP_INVALID_SOCKET);
		EXPECT_EQ(fault_of(soap), sender_fault(28, c.fault_string, "connect failed in tcp_connect()"));
	} else {
		EXPECT_GE(fd, 0);
		EXPECT_EQ(soap->socket, fd);
		EXPECT_EQ(soap->error, SOAP_OK);
	}
	EXPECT_EQ(script.trace, expected);
	EXPECT_TRUE(script.waits.empty()) << "waits scripted but not made";
}

const WaitCase kWaitCases[] = {
	{"time_passes_in_seconds", 5, EINPROGRESS, {0}, {"5s 0ns"}, "Timeout"},
	{"negative_limit_in_microseconds", -1000000, EINPROGRESS, {0}, {"1s 0ns"}, "Timeout"},
	{"microseconds_below_a_second", -250000, EINPROGRESS, {0}, {"0s 250000000ns"}, "Timeout"},
	{"interrupted_wait_waits_again_with_the_whole_limit", 5, EINPROGRESS, {-EINTR, 1}, {"5s 0ns", "5s 0ns"},
	 nullptr},
	{"would_block_is_waited_for_too", 5, EAGAIN, {1}, {"5s 0ns"}, nullptr},
	{"wait_fails", 5, EINPROGRESS, {-ENOMEM}, {"5s 0ns"}, "Cannot allocate memory"},
	{"ready_with_a_pending_error", 5, EINPROGRESS, {1}, {"5s 0ns"}, "Connection refused", ECONNREFUSED},
	{"pending_error_unreadable", 5, EINPROGRESS, {1}, {"5s 0ns"}, "Bad file descriptor", 0, EBADF},
	/* Without a limit the socket blocks: in progress is a plain failure. */
	{"in_progress_without_a_limit", 0, EINPROGRESS, {}, {}, "Operation now in progress"},
	{"refused", 5, ECONNREFUSED, {}, {}, "Connection refused"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ConnectWait, testing::ValuesIn(kWaitCases),
			 [](const testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

/* After a real connect on loopback: the blocking mode follows the send and
 * receive time-outs, the secure-transport bits are cleared, the peer is
 * recorded. With a connect time-out the connect runs in non-blocking mode
 * through the real wait. */
TEST_F(ConnectStep, AfterTheConnect)
{
	const struct {
		int connect_timeout, recv_timeout, send_timeout;
		bool nonblocking;
	} cases[] = {
		{0, 0, 0, false}, {0, 300, 0, true}, {0, 0, 300, true}, {0, 300, 300, true}, {5, 0, 0, false}, {5, 300, 300, true},
	};
	connect_syscalls.wait_writable = real_.wait_writable;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.connect_timeout << " " << c.recv_timeout << " " << c.send_timeout);
		ScriptedService service({});
		soap->connect_timeout = c.connect_timeout;
		soap->recv_timeout = c.recv_timeout;
		soap->send_timeout = c.send_timeout;
		soap->imode |= SOAP_ENC_SSL;
		soap->omode |= SOAP_ENC_SSL;

		int fd = step(service.url(), "127.0.0.1", service.port());
		ASSERT_GE(fd, 0) << fault_of(soap).string;
		EXPECT_EQ(soap->socket, fd);
		EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonblocking);
		EXPECT_EQ(soap->imode & SOAP_ENC_SSL, 0);
		EXPECT_EQ(soap->omode & SOAP_ENC_SSL, 0);
		EXPECT_EQ(soap->peerlen, sizeof(struct sockaddr_in));
		EXPECT_EQ(address_text(&soap->peer.addr, sizeof(struct sockaddr_in)),
			  "127.0.0.1:" + std::to_string(service.port()));
		hang_up(fd);
		service.stop();
		EXPECT_EQ(service.peers(), std::vector<std::string>{"127.0.0.1"});
	}
}

/* The settings of the SOAP context and the options that they set, in order. */
using Settings = void (*)(struct soap *);

void agent_settings(struct soap *)
{
}
void linger_seven(struct soap *soap)
{
	soap->connect_flags = SO_LINGER;
	soap->linger_time = 7;
}
void broadcast_flag(struct soap *soap)
{
	soap->connect_flags = SO_BROADCAST;
}
void keep_alive(struct soap *soap)
{
	soap->keep_alive = 1;
}
void tcp_keep_alive(struct soap *soap)
{
	soap->tcp_keep_alive = 1;
}
void keep_alive_timing(struct soap *soap)
{
	soap->tcp_keep_idle = 60;
	soap->tcp_keep_intvl = 10;
	soap->tcp_keep_cnt = 3;
}
void everything(struct soap *soap)
{
	linger_seven(soap);
	keep_alive(soap);
	keep_alive_timing(soap);
}
char multicast_address[4] = {127, 0, 0, 1};
void multicast(struct soap *soap)
{
	soap->ipv4_multicast_if = multicast_address;
	soap->ipv4_multicast_ttl = 4;
}
void multicast_without_ttl(struct soap *soap)
{
	soap->ipv4_multicast_if = multicast_address;
}
void multicast_over_ipv6(struct soap *soap)
{
	multicast(soap);
	soap->ipv6_multicast_if = 1;
}

struct OptionsCase {
	const char *name;
	Settings settings;
	bool datagram;
	std::vector<std::string> options;
};

class SocketOptions : public ConnectStep, public testing::WithParamInterface<OptionsCase> {};

TEST_P(SocketOptions, SetInOrder)
{
	const OptionsCase &c = GetParam();
	c.settings(soap);
	if (c.datagram)
		soap->omode |= SOAP_IO_UDP;
	script.connect_errors = {ECONNREFUSED};

	step(c.datagram ? "soap.udp://127.0.0.1:9" : "http://127.0.0.1:9/", "127.0.0.1", 9);
	std::vector<std::string> expected;
	for (const std::string &o : c.options)
		expected.push_back("setsockopt " + o);
	EXPECT_EQ(entries(script.trace, "setsockopt"), expected);
}

const OptionsCase kOptionsCases[] = {
	{"agent_settings", agent_settings, false, {"SO_SNDBUF 65536", "SO_RCVBUF 65536", "TCP_NODELAY 1"}},
	{"linger", linger_seven, false, {"SO_LINGER on 7", "SO_SNDBUF 65536", "SO_RCVBUF 65536", "TCP_NODELAY 1"}},
	{"other_socket_option", broadcast_flag, false,
	 {"SO_BROADCAST 1", "SO_SNDBUF 65536", "SO_RCVBUF 65536", "TCP_NODELAY 1"}},
	{"keep_alive", keep_alive, false, {"SO_KEEPALIVE 1", "SO_SNDBUF 65536", "SO_RCVBUF 65536", "TCP_NODELAY 1"}},
	{"tcp_keep_alive", tcp_keep_alive, false,
	 {"SO_KEEPALIVE 1", "SO_SNDBUF 65536", "SO_RCVBUF 65536", "TCP_NODELAY 1"}},
	{"keep_alive_timing", keep_alive_timing, false,
	 {"SO_SNDBUF 65536", "SO_RCVBUF 65536", "TCP_KEEPIDLE 60", "TCP_KEEPINTVL 10", "TCP_KEEPCNT 3", "TCP_NODELAY 1"}},
	{"everything_for_a_stream", everything, false,
	 {"SO_LINGER on 7", "SO_KEEPALIVE 1", "SO_SNDBUF 65536", "SO_RCVBUF 65536", "TCP_KEEPIDLE 60",
	  "TCP_KEEPINTVL 10", "TCP_KEEPCNT 3", "TCP_NODELAY 1"}},
	{"multicast_is_for_datagrams_only", multicast, false,
	 {"SO_SNDBUF 65536", "SO_RCVBUF 65536", "TCP_NODELAY 1"}},
	{"datagram", agent_settings, true, {"SO_SNDBUF 65536", "SO_RCVBUF 65536"}},
	{"datagram_multicast", multicast, true,
	 {"SO_SNDBUF 65536", "SO_RCVBUF 65536", "IP_MULTICAST_TTL byte 4", "IP_MULTICAST_IF 127.0.0.1"}},
	{"datagram_multicast_without_ttl", multicast_without_ttl, true,
	 {"SO_SNDBUF 65536", "SO_RCVBUF 65536", "IP_MULTICAST_IF 127.0.0.1"}},
	{"datagram_multicast_over_ipv6_is_not_ours", multicast_over_ipv6, true, {"SO_SNDBUF 65536", "SO_RCVBUF 65536"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, SocketOptions, testing::ValuesIn(kOptionsCases),
			 [](const testing::TestParamInfo<OptionsCase> &info) { return std::string(info.param.name); });

struct OptionFailureCase {
	const char *name;
	Settings settings;
	bool datagram;
	int level, option;
	const char *detail;
};

class SocketOptionFailure : public ConnectStep, public testing::WithParamInterface<OptionFailureCase> {};

/* A refused option ends the step: its own message, the socket closed, no
 * connect. */
TEST_P(SocketOptionFailure, EndsTheStep)
{
	const OptionFailureCase &c = GetParam();
	c.settings(soap);
	if (c.datagram)
		soap->omode |= SOAP_IO_UDP;
	script.option_level = c.level;
	script.option = c.option;
	script.option_error = ENOPROTOOPT;

	EXPECT_EQ(step(c.datagram ? "soap.udp://127.0.0.1:9" : "http://127.0.0.1:9/", "127.0.0.1", 9), -1);
	EXPECT_EQ(fault_of(soap), sender_fault(28, "Protocol not available", c.detail));
	EXPECT_EQ(soap->errnum, ENOPROTOOPT);
	EXPECT_EQ(soap->socket, SOAP_INVALID_SOCKET);
	ASSERT_FALSE(script.trace.empty());
	EXPECT_EQ(script.trace.back(), "close");
	EXPECT_EQ(entries(script.trace, "connect"), std::vector<std::string>{});
}

const OptionFailureCase kOptionFailureCases[] = {
	{"linger", linger_seven, false, SOL_SOCKET, SO_LINGER, "setsockopt SO_LINGER failed in tcp_connect()"},
	{"other_socket_option", broadcast_flag, false, SOL_SOCKET, SO_BROADCAST, "setsockopt failed in tcp_connect()"},
	{"keep_alive", keep_alive, false, SOL_SOCKET, SO_KEEPALIVE, "setsockopt SO_KEEPALIVE failed in tcp_connect()"},
	{"send_buffer", agent_settings, false, SOL_SOCKET, SO_SNDBUF, "setsockopt SO_SNDBUF failed in tcp_connect()"},
	{"receive_buffer", agent_settings, false, SOL_SOCKET, SO_RCVBUF, "setsockopt SO_RCVBUF failed in tcp_connect()"},
	{"keep_idle", keep_alive_timing, false, IPPROTO_TCP, TCP_KEEPIDLE,
	 "setsockopt TCP_KEEPIDLE failed in tcp_connect()"},
	{"keep_interval", keep_alive_timing, false, IPPROTO_TCP, TCP_KEEPINTVL,
	 "setsockopt TCP_KEEPINTVL failed in tcp_connect()"},
	{"keep_count", keep_alive_timing, false, IPPROTO_TCP, TCP_KEEPCNT, "setsockopt TCP_KEEPCNT failed in tcp_connect()"},
	{"no_delay", agent_settings, false, IPPROTO_TCP, TCP_NODELAY, "setsockopt TCP_NODELAY failed in tcp_connect()"},
	{"multicast_ttl", multicast, true, IPPROTO_IP, IP_MULTICAST_TTL,
	 "setsockopt IP_MULTICAST_TTL failed in tcp_connect()"},
	{"multicast_interface", multicast, true, IPPROTO_IP, IP_MULTICAST_IF,
	 "setsockopt IP_MULTICAST_IF failed in tcp_connect()"},
};
INSTANTIATE_TEST_SUITE_P(Cases, SocketOptionFailure, testing::ValuesIn(kOptionFailureCases),
			 [](const testing::TestParamInfo<OptionFailureCase> &info) { return std::string(info.param.name); });

struct InterfaceFailureCase {
	const char *name;
	const char *device;
	int bind_error;
	std::vector<std::string> trace;
	const char *fault_string;
	const char *detail;
};

class InterfaceFailure : public ConnectStep, public testing::WithParamInterface<InterfaceFailureCase> {};

/* A named interface that cannot be used: code 50, the socket closed, before
 * the host name (one that resolves nowhere) is looked at. */
TEST_P(InterfaceFailure, EndsTheStepWithItsOwnCode)
{
	const InterfaceFailureCase &c = GetParam();
	name_interface(c.device);
	script.bind_error = c.bind_error;

	EXPECT_EQ(step("http://agent-test.invalid/", "agent-test.invalid", 80), -1);
	EXPECT_EQ(script.trace, c.trace);
	EXPECT_EQ(fault_of(soap), sender_fault(INTERFACE_ERROR, c.fault_string, c.detail));
	EXPECT_EQ(soap->socket, SOAP_INVALID_SOCKET);
	EXPECT_TRUE(transport_interface_failed(soap, soap->error));
}

const InterfaceFailureCase kInterfaceFailureCases[] = {
	{"unknown_name", "nosuch0", 0, {"socket stream", "interface nosuch0", "close"}, "No such device",
	 "failed to obtain the specified device address in tcp_connect()"},
	{"empty_name", "", 0, {"socket stream", "interface ", "close"}, "No such device",
	 "failed to obtain the specified device address in tcp_connect()"},
	{"sixteen_characters_cut_to_fifteen", "abcdefghijklmnop", 0,
	 {"socket stream", "interface abcdefghijklmno", "close"}, "No such device",
	 "failed to obtain the specified device address in tcp_connect()"},
	{"bind_refused", "lo", EADDRNOTAVAIL, {"socket stream", "interface lo", "bind 127.0.0.1:0", "close"},
	 "Cannot assign requested address", "bind to the specified device failed in tcp_connect()"},
};
INSTANTIATE_TEST_SUITE_P(Cases, InterfaceFailure, testing::ValuesIn(kInterfaceFailureCases),
			 [](const testing::TestParamInfo<InterfaceFailureCase> &info) { return std::string(info.param.name); });

/* The request is zero-filled; a long name leaves room for its zero byte. */
TEST_F(ConnectStep, InterfaceRequestIsZeroFilledWithAtMostFifteenCharacters)
{
	name_interface("abcdefghijklmnopqrstuvwxyz");
	step("http://127.0.0.1:9/", "127.0.0.1", 9);

	std::vector<unsigned char> expected(sizeof(struct ifreq), 0);
	memcpy(expected.data(), "abcdefghijklmno", 15);
	EXPECT_EQ(script.request, expected);
}

/* Without a name nothing is bound; with one the socket is bound first. */
TEST_F(ConnectStep, BindsOnlyWhenAnInterfaceIsNamed)
{
	const struct {
		const char *device;
		std::vector<std::string> before_options;
	} cases[] = {
		{nullptr, {"socket stream"}},
		{"lo", {"socket stream", "interface lo", "bind 127.0.0.1:0"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.device ? c.device : "no interface");
		if (c.device)
			name_interface(c.device);
		ScriptedService service({});
		script.trace.clear();

		int fd = step(service.url(), "127.0.0.1", service.port());
		EXPECT_GE(fd, 0);
		std::vector<std::string> expected = c.before_options;
		expected.insert(expected.end(), kAgentOptions.begin(), kAgentOptions.end());
		expected.push_back("connect 127.0.0.1:" + std::to_string(service.port()));
		EXPECT_EQ(script.trace, expected);
		hang_up(fd);
	}
}

struct PeerCase {
	const char *name;
	const char *proxy_host;
	int proxy_port;
	const char *host;
	int port;
	bool resolver_hook;
	int resolver_code;
	const char *connect_to;		/* the connect made; none: the failure below */
	const char *fault_string = nullptr;
	const char *detail = nullptr;
};

class Peer : public ConnectStep, public testing::WithParamInterface<PeerCase> {};

TEST_P(Peer, ResolvedFromProxyOrHost)
{
	const PeerCase &c = GetParam();
	soap->proxy_host = c.proxy_host;
	soap->proxy_port = c.proxy_port;
	if (c.resolver_hook)
		soap->fresolve = scripted_resolver;
	script.resolver_code = c.resolver_code;
	script.connect_errors = {ECONNREFUSED};

	EXPECT_EQ(step(std::string("http://") + c.host + "/", c.host, c.port), -1);
	if (c.connect_to) {
		EXPECT_EQ(entries(script.trace, "connect"), std::vector<std::string>{std::string("connect ") + c.connect_to});
		EXPECT_EQ(soap->peerlen, sizeof(struct sockaddr_in));
		EXPECT_EQ(address_text(&soap->peer.addr, sizeof(struct sockaddr_in)), c.connect_to);
	} else {
		EXPECT_EQ(entries(script.trace, "connect"), std::vector<std::string>{});
		EXPECT_EQ(script.trace.back(), "close");
		EXPECT_EQ(fault_of(soap), sender_fault(28, c.fault_string, c.detail));
		EXPECT_EQ(soap->socket, SOAP_INVALID_SOCKET);
	}
}

const char kHostDetail[] = "get host by name failed in tcp_connect()";
const char kProxyDetail[] = "get proxy host by name failed in tcp_connect()";

const PeerCase kPeerCases[] = {
	{"dotted_host", nullptr, 8080, "127.0.0.1", 9, false, 0, "127.0.0.1:9"},
	/* inet_addr reads this form; the system's resolver knows no such name,
	 * so the address can only have come without it. */
	{"dotted_host_not_asked_of_the_resolver", nullptr, 8080, "0x7f.0.0.1", 9, false, 0, "127.0.0.1:9"},
	{"host_name", nullptr, 8080, "localhost", 9, false, 0, "127.0.0.1:9"},
	{"port_low_sixteen_bits", nullptr, 8080, "127.0.0.1", 65536 + 9, false, 0, "127.0.0.1:9"},
	{"unknown_host", nullptr, 8080, "agent-test.invalid", 9, false, 0, nullptr, "Host not found", kHostDetail},
	{"proxy_in_place_of_the_host", "127.0.0.1", 3128, "agent-test.invalid", 9, false, 0, "127.0.0.1:3128"},
	{"proxy_port_low_sixteen_bits", "127.0.0.1", 65536 + 3128, "agent-test.invalid", 9, false, 0, "127.0.0.1:3128"},
	{"unknown_proxy", "agent-proxy.invalid", 3128, "127.0.0.1", 9, false, 0, nullptr, "Host not found", kProxyDetail},
	{"resolver_hook_used", nullptr, 8080, "service.example", 9, true, 0, "127.0.0.2:9"},
	{"resolver_code_1", nullptr, 8080, "service.example", 9, true, 1, nullptr, "Host not found", kHostDetail},
	{"resolver_code_2", nullptr, 8080, "service.example", 9, true, 2, nullptr, "Try Again", kHostDetail},
	{"resolver_code_3", nullptr, 8080, "service.example", 9, true, 3, nullptr, "No Recovery", kHostDetail},
	{"resolver_code_4", "proxy.example", 3128, "service.example", 9, true, 4, nullptr, "No Data", kProxyDetail},
	{"resolver_code_other", nullptr, 8080, "service.example", 9, true, 7, nullptr, "TCP/UDP IP error 7",
	 kHostDetail},
};
INSTANTIATE_TEST_SUITE_P(Cases, Peer, testing::ValuesIn(kPeerCases),
			 [](const testing::TestParamInfo<PeerCase> &info) { return std::string(info.param.name); });

/* A datagram endpoint: resolved and returned unconnected, and never bound,
 * even to an interface that does not exist. */
TEST_F(ConnectStep, DatagramReturnsBeforeBindingOrConnecting)
{
	name_interface("nosuch0");
	soap->omode |= SOAP_IO_UDP;

	int fd = step("soap.udp://127.0.0.1:9", "127.0.0.1", 9);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(soap->error, SOAP_OK);
	EXPECT_EQ(script.trace, (std::vector<std::string>{"socket datagram", "setsockopt SO_SNDBUF 65536",
							  "setsockopt SO_RCVBUF 65536"}));
	int type = 0;
	socklen_t length = sizeof(type);
	EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
	EXPECT_EQ(type, SOCK_DGRAM);
	EXPECT_EQ(address_text(&soap->peer.addr, sizeof(struct sockaddr_in)), "127.0.0.1:9");
}

/* "https:" in any letter case is refused once the TCP connection was made:
 * the service sees one connection that carries nothing. */
TEST_F(ConnectStep, SecureEndpointRefusedAfterConnecting)
{
	const struct {
		const char *scheme;
		bool refused;
	} cases[] = {{"https", true}, {"HTTPS", true}, {"hTtPs", true}, {"http", false}, {"httpsx", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.scheme);
		ScriptedService service({});
		soap->error = SOAP_OK;
		script.trace.clear();
		const std::string endpoint = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(service.port()) + "/";

		int fd = step(endpoint, "127.0.0.1", service.port());
		if (c.refused) {
			EXPECT_EQ(fd, -1);
			EXPECT_EQ(fault_of(soap), (Fault{SOAP_SSL_ERROR, "none", "none", "none"}));
			EXPECT_EQ(soap->socket, SOAP_INVALID_SOCKET);
			EXPECT_EQ(script.trace.back(), "close");
		} else {
			EXPECT_GE(fd, 0);
			EXPECT_EQ(soap->error, SOAP_OK);
			hang_up(fd);
		}
		EXPECT_EQ(entries(script.trace, "connect").size(), 1u);
		service.stop();
		EXPECT_EQ(service.requests(), std::vector<std::string>{""});
	}
}

/* An endpoint list goes on to the next URL after code 28 only: a named
 * interface that cannot be used stops it at the first. */
TEST_F(ConnectStep, EndpointListGoesOnOnlyAfterCode28)
{
	const struct {
		const char *device;
		int error;
		size_t sockets;
	} cases[] = {{"lo", SOAP_OK, 2}, {"nosuch0", INTERFACE_ERROR, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.device);
		RefusingPort refusing;
		ScriptedService service({support::answer(support::soap_answer("getAgentVersionResponse", "1.0.0"))});
		name_interface(c.device);
		script.trace.clear();
		const std::string endpoints = refusing.url() + " " + service.url();
		char *version = nullptr;

		EXPECT_EQ(soap_call_ns1__getAgentVersion(soap, endpoints.c_str(), "", 0, &version), c.error);
		EXPECT_EQ(entries(script.trace, "socket").size(), c.sockets);
		service.stop();
		EXPECT_EQ(service.requests().size(), c.error ? 0u : 1u);
		soap_destroy(soap);
		soap_end(soap);
	}
}

/* The interface name: a copy that the context owns; the last one given
 * counts; soap_done, soap_free and soap_copy treat it with the context. A
 * name that was not released shows as a leak in the sanitizer build. */
TEST(InterfaceName, IsACopyAndTheLastOneCounts)
{
	struct soap *soap = transport_new();
	ASSERT_NE(soap, nullptr);
	EXPECT_EQ(transport_device(soap), nullptr);

	char name[] = "eth0";
	ASSERT_EQ(transport_set_device(soap, name), SOAP_OK);
	name[0] = 'X';
	EXPECT_STREQ(transport_device(soap), "eth0");
	ASSERT_EQ(transport_set_device(soap, "lo"), SOAP_OK);
	EXPECT_STREQ(transport_device(soap), "lo");
	soap_free(soap);
}

TEST(InterfaceName, ContextWithoutThePluginNamesNone)
{
	struct soap *soap = soap_new();
	EXPECT_EQ(transport_device(soap), nullptr);
	EXPECT_FALSE(transport_interface_failed(soap, INTERFACE_ERROR));
	ASSERT_EQ(transport_set_device(soap, "lo"), SOAP_OK);
	EXPECT_STREQ(transport_device(soap), "lo");
	soap_free(soap);
}

TEST(InterfaceName, ReleasedByADoneAndGoneAfterIt)
{
	struct soap *soap = transport_new();
	ASSERT_EQ(transport_set_device(soap, "lo"), SOAP_OK);
	soap_done(soap);
	EXPECT_EQ(transport_device(soap), nullptr);
	soap_init(soap);
	ASSERT_EQ(transport_install(soap), SOAP_OK);
	EXPECT_EQ(transport_device(soap), nullptr);
	soap_free(soap);
}

/* A copy has a name of its own, which outlives the original. */
TEST(InterfaceName, CopiedWithTheContext)
{
	struct soap *soap = transport_new();
	ASSERT_EQ(transport_set_device(soap, "lo"), SOAP_OK);
	struct soap *copy = soap_copy(soap);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->fopen, tcp_connect);
	EXPECT_NE(transport_device(copy), transport_device(soap));
	soap_free(soap);
	EXPECT_STREQ(transport_device(copy), "lo");
	ASSERT_EQ(transport_set_device(copy, "eth0"), SOAP_OK);
	EXPECT_STREQ(transport_device(copy), "eth0");
	soap_free(copy);
}

/* Whatever made or reset the context, a call connects through the project's
 * step: its failures carry the sender's fault code, the runtime's own the
 * receiver's. */
TEST(Installation, EveryCallConnectsThroughTheStep)
{
	const struct {
		const char *name;
		struct soap *(*make)();
	} cases[] = {
		{"transport_new", transport_new},
		{"soap_new", [] { return soap_new(); }},
		{"reset_by_done_and_init",
		 [] {
			 struct soap *soap = transport_new();
			 soap_done(soap);
			 soap_init(soap);
			 return soap;
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		RefusingPort refusing;
		struct soap *soap = c.make();
		ASSERT_NE(soap, nullptr);
		char *version = nullptr;

		EXPECT_EQ(soap_call_ns1__getAgentVersion(soap, refusing.url().c_str(), "", 0, &version), SOAP_TCP_ERROR);
		EXPECT_EQ(fault_of(soap), sender_fault(28, "Connection refused", "connect failed in tcp_connect()"));
		EXPECT_EQ(soap->fopen, tcp_connect);
		release_context(soap);
	}
}

/* The runtime's "nested too deeply" has the interface's code 50: only a
 * failure of the named interface in the call's own connect counts as one,
 * whatever an earlier call on the context met. */
TEST(InterfaceFailed, OnlyWhenTheCallsConnectCouldNotUseTheInterface)
{
	/* The one operation whose answer (Envelope, Body, answer, return
	 * element) is deeper than its request (Envelope, Body, request). */
	ScriptedService service({support::answer(support::http_answer(
		"HTTP/1.1 200 OK", support::soap_envelope("<ns1:getAgentVersion-Response><getAgentVersionReturn>1.0.0"
							  "</getAgentVersionReturn></ns1:getAgentVersion-Response>")))});
	struct soap *soap = transport_new();
	char *version = nullptr;

	ASSERT_EQ(transport_set_device(soap, "nosuch0"), SOAP_OK);
	int rc = soap_call_ns1__getAgentVersion(soap, service.url().c_str(), "", 0, &version);
	EXPECT_EQ(rc, INTERFACE_ERROR);
	EXPECT_TRUE(transport_interface_failed(soap, rc));
	EXPECT_FALSE(transport_interface_failed(soap, SOAP_TCP_ERROR));
	soap_destroy(soap);
	soap_end(soap);

	/* Three levels: the request's parameter is one too deep, and the call
	 * ends before it connects. */
	ASSERT_EQ(transport_set_device(soap, "lo"), SOAP_OK);
	soap->maxlevel = 3;
	rc = soap_call_ns1__getAgentVersion(soap, service.url().c_str(), "", 0, &version);
	EXPECT_EQ(rc, SOAP_LEVEL);
	EXPECT_FALSE(transport_interface_failed(soap, rc));
	soap_destroy(soap);
	soap_end(soap);

	/* The request fits, the answer's return element is one too deep. */
	rc = soap_call_ns1__getAgentVersion_(soap, service.url().c_str(), "", &version);
	EXPECT_EQ(rc, SOAP_LEVEL);
	EXPECT_FALSE(transport_interface_failed(soap, rc));
	release_context(soap);

	service.stop();
	EXPECT_EQ(service.requests().size(), 1u);
}

} // namespace
