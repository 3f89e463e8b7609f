/*
 * The service under systemd's Type=notify: it sends READY=1 to NOTIFY_SOCKET
 * only once it listens (a connection made on hearing it is served), and
 * STOPPING=1 when SIGTERM comes; without NOTIFY_SOCKET it sends nothing and
 * serves as before. The socket is a real datagram socket of the test's,
 * named by a path or in the abstract namespace, as systemd may give either.
 */
#include "running_service.h"

#include <sys/un.h>

#include <cstring>

namespace {

struct NotifyCase {
	const char *name;
	bool abstract;		/* "@name" instead of a path */
	bool announced;		/* NOTIFY_SOCKET is in the service's environment */
	const char *messages;	/* every datagram, in order, each ended by "|" */
};

const NotifyCase notify_cases[] = {
	{ "path", false, true, "READY=1|STOPPING=1|" },
	{ "abstract", true, true, "READY=1|STOPPING=1|" },
	{ "none", false, false, "" },
};

/* A datagram socket bound to name (a path, or abstract after a leading '@'),
 * waiting at most a second per receive. Returns it, or -1. */
int notify_socket(const std::string &name)
{
	struct sockaddr_un address = {};
	struct timeval patience = { 1, 0 };
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

	address.sun_family = AF_UNIX;
	memcpy(address.sun_path, name.data(), name.size());
	if (name[0] == '@')
		address.sun_path[0] = '\0';
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
	if (bind(fd, (struct sockaddr *)&address, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size()))) {
		close(fd);
		return -1;
	}
	return fd;
}

/* The next datagram on fd and "|", or "" when none came within its patience. */
std::string next_message(int fd)
{
	char buf[256];
	ssize_t n = recv(fd, buf, sizeof(buf), 0);

	return n > 0 ? std::string(buf, (size_t)n) + "|" : "";
}

class NotifyTest : public RunningService, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyTest, ReadyOnceListeningStoppingOnSigterm)
{
	const NotifyCase &c = GetParam();
	std::string name = c.abstract ? "@" + dir.substr(1) + "/notify" : dir + "/notify";
	int fd = notify_socket(name);
	std::string messages;

	ASSERT_GE(fd, 0) << strerror(errno);
	if (c.announced)
		setenv("NOTIFY_SOCKET", name.c_str(), 1);
	start();
	unsetenv("NOTIFY_SOCKET");
	messages = next_message(fd);
	/* On READY=1 the port is served at once. */
	EXPECT_EQ(exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", false).substr(0, 12), "HTTP/1.1 200");
	EXPECT_EQ(stop(), 0);
	service.pid = -1;
	for (std::string m; !(m = next_message(fd)).empty();)
		messages += m;
	close(fd);
	EXPECT_EQ(messages, c.messages);
}

INSTANTIATE_TEST_SUITE_P(Rows, NotifyTest, ::testing::ValuesIn(notify_cases),
			 [](const ::testing::TestParamInfo<NotifyCase> &info) { return std::string(info.param.name); });

} // namespace
