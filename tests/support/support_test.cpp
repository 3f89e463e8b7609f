/*
 * The test support itself: other tests trust what it records and runs, so
 * its own faults must show here rather than as puzzling failures there.
 */
#include "files.h"
#include "installation.h"
#include "network_namespace.h"
#include "process.h"
#include "scripted_service.h"
#include "soap_text.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

using namespace support;
using namespace std::string_literals;

/* A connection to 127.0.0.1:port, or -1 with errno. */
int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
		// close() may change errno, and the refused port test reads the errno of connect().
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

/* Sends request, half-closes when asked, and reads the answer to its end. */
std::string exchange(int port, const std::string &request, bool half_close = false)
{
	int fd = connect_to(port);
	// Not an ASSERT, which returns without a value and so does not compile in a function that
	// returns a string.
	EXPECT_GE(fd, 0);
	if (fd < 0)
		return "";
	EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
	// Only the sending side is shut: the service sees the end of input, while the answer can still
	// be read.
	if (half_close)
		shutdown(fd, SHUT_WR);
	std::string answer;
	char buf[4096];
	ssize_t n;
	// Ends when the service closes the connection, so a reply that holds the connection open would
	// block here.
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		answer.append(buf, static_cast<size_t>(n));
	close(fd);
	return answer;
}

TEST(ScriptedService, PlaysOneReplyPerConnectionAndRecordsEachRequest)
{
	// The s suffix keeps the NUL byte, so the body is the five bytes a, b, NUL, d, e. The unusual
	// letter case and the two spaces before the 5 make the service read the header loosely.
	const std::string with_body = "POST /a HTTP/1.1\r\nContent-length:  5\r\n\r\nab\0de"s;
	const std::string without_body = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
	ScriptedService service({answer("first"), close_without_answer()});

	EXPECT_EQ(exchange(service.port(), with_body), "first");
	EXPECT_EQ(exchange(service.port(), without_body), "");
	// Two replies are scripted, so a third connection gets no answer, yet its request must still
	// be recorded.
	EXPECT_EQ(exchange(service.port(), without_body), ""); /* beyond the script */
	service.stop();

	std::vector<std::string> requests = service.requests();
	ASSERT_EQ(requests.size(), 3u);
	EXPECT_EQ(requests[0], with_body);
	EXPECT_EQ(requests[1], without_body);
	EXPECT_EQ(requests[2], without_body);
	EXPECT_EQ(service.peers(), std::vector<std::string>(3, "127.0.0.1"));
}

TEST(ScriptedService, RecordsRequestsWithoutAUsableLength)
{
	struct {
		const char *request;
		bool half_close; /* the client's end of input stands in for the time-out */
	} cases[] = {
		{"POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\nbody", true},
		{"POST / HTTP/1.1\r\nContent-Length: 99\r\n\r\nshort", true},
		{"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nbody", false},
		{"POST / HTTP/1.1\r\nHost: x", false},
	};
	// Each case has a service of its own, so the one recorded request belongs to it. Where
	// half_close is false the client leaves its sending side open, and the answer has to come
	// without an end of input.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.request);
		ScriptedService service({answer("late")}, 100);
		EXPECT_EQ(exchange(service.port(), c.request, c.half_close), "late");
		service.stop();
		EXPECT_EQ(service.requests(), std::vector<std::string>{c.request});
	}
}

TEST(ScriptedService, StopTakesConnectionsStillWaiting)
{
	ScriptedService service({answer("x")});
	int fd = connect_to(service.port());
	ASSERT_GE(fd, 0);
	const std::string request = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
	ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
	// Nothing was read from the connection before this, so the service may not have accepted it
	// yet: the kernel completes the connect and buffers the request on its own. stop() must still
	// record it.
	service.stop();
	close(fd);
	EXPECT_EQ(service.requests(), std::vector<std::string>{request});
}

/* A held connection stays open after the answer until the peer closes. */
TEST(ScriptedService, HoldsTheConnectionUntilThePeerCloses)
{
	ScriptedService service({answer_and_hold("held", 600000)});
	int fd = connect_to(service.port());
	ASSERT_GE(fd, 0);
	const std::string request = "POST / HTTP/1.1\r\n\r\n";
	ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
	char buf[4];
	// MSG_WAITALL waits for all four bytes, so an answer that arrives in pieces does not fail the
	// test.
	ASSERT_EQ(recv(fd, buf, sizeof(buf), MSG_WAITALL), 4);
	EXPECT_EQ(std::string(buf, 4), "held");
	pollfd p{fd, POLLIN, 0};
	// A time-out of 0 only looks. A closed connection would be readable and give 1.
	EXPECT_EQ(poll(&p, 1, 0), 0); /* no end of input: still open */
	// Closed before stop(), since the peer's close is what ends the hold.
	close(fd);
	service.stop();
	EXPECT_EQ(service.requests(), std::vector<std::string>{request});
}

TEST(RefusingPort, RefusesConnections)
{
	RefusingPort port;
	// Relies on connect_to() leaving the errno of connect() in place for the next line.
	EXPECT_EQ(connect_to(port.port()), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
}

/* Interfaces made in the namespace exist there alone, loopback is up there,
 * and the thread comes back to where it was. */
TEST(NetworkNamespace, HoldsInterfacesOfItsOwnAndLeavesNothingBehind)
{
	// A network namespace belongs to a thread, hence thread-self. The link's text names the
	// namespace, so equal texts mean the same one.
	const auto current = [] { return std::filesystem::read_symlink("/proc/thread-self/ns/net"); };
	const std::filesystem::path home = current();
	{
		// The inner block ends the life of ns before the last checks, which need the thread back
		// in its first namespace. Without the means to make a namespace the test is skipped, not
		// failed.
		NetworkNamespace ns;
		if (!ns.refusal().empty())
			GTEST_SKIP() << ns.refusal();
		EXPECT_NE(current(), home);
		EXPECT_EQ(ns.ip({"link", "add", "agent-sup-a", "type", "veth", "peer", "name", "agent-sup-b"}), "");
		EXPECT_NE(if_nametoindex("agent-sup-a"), 0u);
		// rfind() from position 0 can match only at the start, so this checks that the error
		// begins with the command that failed.
		EXPECT_EQ(ns.ip({"link", "del", "no-such-link"}).rfind("ip link del no-such-link: ", 0), 0u);

		ScriptedService service({answer("x")}); /* loopback is up */
		EXPECT_EQ(exchange(service.port(), "GET / HTTP/1.1\r\n\r\n"), "x");
	}
	EXPECT_EQ(current(), home);
	EXPECT_EQ(if_nametoindex("agent-sup-a"), 0u);
}

TEST(SoapText, AnswersCountTheirBodyAndReadersFindTheParts)
{
	// The readers are written for requests but work on answers too, so the builders and the
	// readers check each other here.
	std::string a = soap_answer("getAgentVersionResponse", "a<b");
	std::string body = request_body(a);
	EXPECT_EQ(header_value(a, "content-length"), std::to_string(body.size()));
	EXPECT_NE(body.find("<ns1:getAgentVersionResponse><getAgentVersionReturn xsi:type=\"xsd:string\">a&lt;b"
			    "</getAgentVersionReturn></ns1:getAgentVersionResponse>"),
		  std::string::npos);
	EXPECT_EQ(request_line(a), "HTTP/1.1 200 OK");
	EXPECT_EQ(operation_of(a), "getAgentVersionResponse");
	// The first element counts, and being empty it gives "", not the "x" of the second. The
	// self-closed form in the next check has no matching start tag and gives nullopt.
	EXPECT_EQ(element_content("H\r\n\r\n<inventory></inventory><inventory>x</inventory>", "inventory"), "");
	EXPECT_EQ(element_content("H\r\n\r\n<inventory/>", "inventory"), std::nullopt);
	EXPECT_EQ(header_value(a, "SOAPAction"), std::nullopt);
	EXPECT_EQ(operation_of(soap_answer_childless("x")), "x");
}

TEST(Process, CollectsBothStreamsWholeAndTheExitStatus)
{
	/* More than a pipe holds on each stream, so that reading one stream
	 * only would block the child. */
	RunResult r = run("/bin/sh",
			  {"sh", "-c", "head -c 200000 /dev/zero; printf 'e\\0r' >&2; head -c 200000 /dev/zero >&2; pwd; exit 7"},
			  "/");
	EXPECT_EQ(r.status, 7);
	EXPECT_FALSE(r.signaled);
	// The "/" after the zeros is the output of pwd, which shows that the child ran in the
	// directory given.
	EXPECT_EQ(r.out, std::string(200000, '\0') + "/\n");
	EXPECT_EQ(r.err, std::string("e\0r", 3) + std::string(200000, '\0'));

	// The variable is set in the parent too, so the child must see the new value in place of the
	// old. The count of 1 after "new" shows that it is there once.
	setenv("SUPPORT_TEST_VAR", "old", 1);
	r = run("/bin/sh", {"sh", "-c", "printf %s \"$SUPPORT_TEST_VAR\"; env | grep -c SUPPORT_TEST_VAR"}, "",
		{"SUPPORT_TEST_VAR=new"});
	unsetenv("SUPPORT_TEST_VAR");
	EXPECT_EQ(r.out, "new1\n");

	r = run("/bin/sh", {"sh", "-c", "kill -9 $$"});
	EXPECT_TRUE(r.signaled);
	// A child ended by a signal reports 128 plus the signal's number, as shells do: 137 for
	// SIGKILL.
	EXPECT_EQ(r.status, 128 + 9);
}

/* Started children run side by side; one whose standard error goes to a
 * file appends to it. */
TEST(Process, StartedChildrenRunTogetherAndErrorsGoToTheirFile)
{
	const std::string dir = make_temporary_directory("support-test-");
	const std::string log = dir + "/log";
	// The earlier line shows whether the child's errors are appended or overwrite the file.
	write_file(log, "before\n");

	/* Each waits for the other's mark: they can only end together. */
	Child first = start("/bin/sh",
			    {"sh", "-c", "touch a; while [ ! -e b ]; do sleep 0.01; done; echo one >&2; echo 1"}, dir,
			    {}, log);
	// Has no error file. The first child loops until this one makes b, so a start() that waited
	// for its child to end would never get here.
	Child second = start("/bin/sh", {"sh", "-c", "touch b; while [ ! -e a ]; do sleep 0.01; done; echo 2; exit 3"},
			     dir);
	RunResult one = finish(first), two = finish(second);
	EXPECT_EQ(one.status, 0);
	EXPECT_EQ(one.out, "1\n");
	// Empty because the standard error went to the log and not to the result.
	EXPECT_EQ(one.err, "");
	EXPECT_EQ(two.status, 3);
	EXPECT_EQ(two.out, "2\n");
	EXPECT_EQ(read_file(log), "before\none\n");
	std::filesystem::remove_all(dir);
}

TEST(Installation, LaysOutTheAgentAndItsFilesAndRemovesThem)
{
	std::string root;
	{
		Installation inst("1.0.0\n", std::nullopt);
		// Copied out, since the path is still needed once inst is gone.
		root = inst.root();
		EXPECT_EQ(inst.client(), root + "/inst/bin/client");
		EXPECT_TRUE(std::filesystem::is_regular_file(inst.client()));
		// is_regular_file() follows links, so a link to the client would pass the check above;
		// this one rules it out.
		EXPECT_FALSE(std::filesystem::is_symlink(inst.client()));
		EXPECT_EQ(access(inst.client().c_str(), X_OK), 0);
		EXPECT_TRUE(std::filesystem::exists(inst.version_file()));
		// The first argument gave the version file its text; nullopt for the second means that no
		// inventory file is made.
		EXPECT_FALSE(std::filesystem::exists(inst.inventory_file()));
		EXPECT_TRUE(std::filesystem::is_directory(root + "/data"));
		inst.write_file("work/conf/version", "x");
		EXPECT_TRUE(std::filesystem::exists(root + "/work/conf/version"));
	}
	EXPECT_FALSE(std::filesystem::exists(root));
}

} // namespace
