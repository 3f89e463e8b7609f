/*
 * The proxy password given with -w must not show in the process list while
 * the agent runs: it is copied and its command-line word wiped at once.
 *
 * The proxy here lets the connection wait in its backlog without answering,
 * so the agent sits waiting while the test reads its command line from
 * /proc; closing the connection then ends the run.
 */
#include "process.h"
#include "installation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace {

/* A loopback port that accepts connections into its backlog and never reads
 * them. Returns the listening socket; *port receives its number. */
int silent_listener(int *port)
{
	struct sockaddr_in addr = {};
	socklen_t length = sizeof(addr);
	int fd = socket(AF_INET, SOCK_STREAM, 0);

	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) || listen(fd, 4) ||
	    getsockname(fd, (struct sockaddr *)&addr, &length))
		return -1;
	*port = ntohs(addr.sin_port);
	return fd;
}

/* The command line (words joined by NUL bytes) of the process that runs
 * program, or "" when there is none yet. */
std::string command_line_of(const std::string &program)
{
	std::string found;
	DIR *proc = opendir("/proc");

	for (struct dirent *e; proc && (e = readdir(proc)) && found.empty();) {
		std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
		std::string words((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		if (words.compare(0, program.size() + 1, program + '\0') == 0)
			found = words;
	}
	if (proc)
		closedir(proc);
	return found;
}

/* Whether the command line, with its word separators, holds text. */
bool shows(const std::string &command_line, const std::string &text)
{
	return command_line.find(text) != std::string::npos;
}

TEST(Secrets, ProxyPasswordIsNotInTheProcessList)
{
	const std::string password = "s3cret-pw-1234";
	struct {
		const char *name;
		std::vector<std::string> words;
	} forms[] = {
		{"separate word", {"-w", password}},
		{"attached", {"-w" + password}},
		{"long option", {"--ppasswd=" + password}},
	};

	for (const auto &form : forms) {
		SCOPED_TRACE(form.name);
		support::Installation inst("1.0.0\n", std::nullopt);
		int port = 0, proxy = silent_listener(&port);
		ASSERT_GE(proxy, 0);

		std::vector<std::string> argv = {inst.client(), "-u", "-l", "http://service.example/axis/Tamrel",
						 "-H", "127.0.0.1", "-p", std::to_string(port), "-U", "user"};
		argv.insert(argv.end(), form.words.begin(), form.words.end());
		auto running = std::async(std::launch::async, [&] {
			return support::run(inst.client(), argv, inst.root(), support::agent_environment());
		});

		/* Wait until the agent has parsed its options and is waiting on the
		 * proxy: its connection then sits in the listener's backlog. */
		std::string seen;
		int connection = -1;
		for (int i = 0; i < 500 && connection < 0; i++) {
			fd_set ready;
			struct timeval tick = {0, 10000};
			FD_ZERO(&ready);
			FD_SET(proxy, &ready);
			if (select(proxy + 1, &ready, NULL, NULL, &tick) > 0) {
				seen = command_line_of(inst.client());
				connection = accept(proxy, NULL, NULL);
			}
		}
		/* A closed connection ends the agent's wait for the answer. */
		if (connection >= 0)
			close(connection);
		close(proxy);
		support::RunResult result = running.get();

		ASSERT_FALSE(seen.empty()) << "the agent never connected to the proxy";
		EXPECT_TRUE(shows(seen, std::string("-U") + '\0' + "user")) << "the command line was read";
		EXPECT_FALSE(shows(seen, password));
		EXPECT_EQ(result.status, 2);
		EXPECT_EQ(result.out, "");
		EXPECT_FALSE(shows(result.err, password));
	}
}

/* The environment (NAME=value words joined by NUL bytes) of the process
 * that runs program, or "" when there is none. */
std::string environment_of(const std::string &program)
{
	std::string found;
	DIR *proc = opendir("/proc");

	for (struct dirent *e; proc && (e = readdir(proc)) && found.empty();) {
		std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
		std::string words((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		if (words.compare(0, program.size() + 1, program + '\0') == 0) {
			std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
			found.assign((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
			found += '\0';
		}
	}
	if (proc)
		closedir(proc);
	return found;
}

/* The packaged job's way: the password in INVENTORY_PROXY_PASSWORD, which
 * the agent uses as -w's and wipes from its environment at once; -w, when
 * given, wins. */
TEST(Secrets, ProxyPasswordFromTheEnvironmentIsUsedAndWiped)
{
	const std::string password = "s3cret-env-5678";
	static const struct {
		const char *name;
		std::vector<std::string> words;
		const char *credentials;	/* base64 of user:password */
	} forms[] = {
		{ "environment alone", {}, "dXNlcjpzM2NyZXQtZW52LTU2Nzg=" },
		{ "-w besides", { "-w", "other" }, "dXNlcjpvdGhlcg==" },
	};

	for (const auto &form : forms) {
		SCOPED_TRACE(form.name);
		support::Installation inst("1.0.0\n", std::nullopt);
		int port = 0, proxy = silent_listener(&port);
		ASSERT_GE(proxy, 0);
		std::vector<std::string> argv = { inst.client(), "-u", "-l", "http://service.example/axis/Tamrel",
						  "-H", "127.0.0.1", "-p", std::to_string(port), "-U", "user" };
		argv.insert(argv.end(), form.words.begin(), form.words.end());
		std::vector<std::string> env = support::agent_environment();
		env.push_back("INVENTORY_PROXY_PASSWORD=" + password);
		auto running = std::async(std::launch::async,
					  [&] { return support::run(inst.client(), argv, inst.root(), env); });

		/* the agent's request, read whole while it waits for the answer */
		std::string environment, request;
		int connection = -1;
		for (int i = 0; i < 500 && connection < 0; i++) {
			fd_set ready;
			struct timeval tick = { 0, 10000 };
			FD_ZERO(&ready);
			FD_SET(proxy, &ready);
			if (select(proxy + 1, &ready, NULL, NULL, &tick) > 0)
				connection = accept(proxy, NULL, NULL);
		}
		char buf[4096];
		ssize_t n;
		while (connection >= 0 && request.find("</SOAP-ENV:Envelope>") == std::string::npos &&
		       (n = recv(connection, buf, sizeof(buf), 0)) > 0)
			request.append(buf, (size_t)n);
		environment = environment_of(inst.client());
		if (connection >= 0)
			close(connection);
		close(proxy);
		support::RunResult result = running.get();

		ASSERT_FALSE(environment.empty()) << "the agent's environment was not read";
		EXPECT_FALSE(shows(environment, password));
		EXPECT_TRUE(shows(request, std::string("\r\nProxy-Authorization: Basic ") + form.credentials + "\r\n"))
			<< request;
		EXPECT_EQ(result.status, 2);
		EXPECT_FALSE(shows(result.err, password));
	}
}

} // namespace
