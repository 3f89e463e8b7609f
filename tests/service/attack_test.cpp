/*
 * inventory-service attacked as a hostile client would: requests that never
 * end or crawl, connections that hold on, floods of markup, a file-size
 * limit, and the promises of a stop and of the default size limit. Each
 * case is a raw request from a small client in the test against the real
 * service on loopback; every service and every connection ends with the
 * test.
 */
#include "files.h"
#include "process.h"
#include "running_service.h"
#include "soap_text.h"
#include "wire_form.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/* Uploads stored in the database at path. */
long long stored_uploads(const std::string &path)
{
	sqlite3 *db = NULL;
	sqlite3_stmt *s = NULL;
	long long n = -1;

	if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
	    sqlite3_prepare_v2(db, "SELECT count(*) FROM uploads", -1, &s, NULL) == SQLITE_OK &&
	    sqlite3_step(s) == SQLITE_ROW)
		n = sqlite3_column_int64(s, 0);
	sqlite3_finalize(s);
	sqlite3_close(db);
	return n;
}

/* A connection to the service on port from the loopback address source.
 * Returns the socket, or -1. */
int connect_from(int port, const char *source)
{
	struct sockaddr_in from = {}, to = {};
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

	from.sin_family = to.sin_family = AF_INET;
	inet_pton(AF_INET, source, &from.sin_addr);
	inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
	to.sin_port = htons((uint16_t)port);
	if (fd < 0 || bind(fd, (struct sockaddr *)&from, sizeof(from)) ||
	    connect(fd, (struct sockaddr *)&to, sizeof(to))) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

/* Everything that comes on fd until its end, waiting at most seconds for
 * each piece. */
std::string read_answer(int fd, int seconds)
{
	struct timeval patience = { seconds, 0 };
	std::string answer;
	char buf[4096];
	ssize_t n;

	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
	while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
		answer.append(buf, (size_t)n);
	return answer;
}

/* An upload of a document of about size bytes, escaped, as the agent sends
 * it. */
std::string upload_of(size_t size)
{
	return support::soap_envelope("<ns1:setInventory><inventory>&lt;a&gt;" + std::string(size, 'x') +
				      "&lt;/a&gt;</inventory></ns1:setInventory>");
}

/* An upload of a document of about size bytes that packing hardly shrinks:
 * letters and digits in a pseudo-random order. */
std::string incompressible_upload_of(size_t size)
{
	static const char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	std::string text(size, ' ');
	unsigned long long x = 88172645463325252ULL;

	for (char &c : text) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		c = symbols[x % 62];
	}
	return support::soap_envelope("<ns1:setInventory><inventory>&lt;a&gt;" + text +
				      "&lt;/a&gt;</inventory></ns1:setInventory>");
}

/* The answer's fault string, or its return text, or the answer itself. */
std::string gist(const std::string &answer)
{
	for (const char *tag : { "faultstring", "setInventoryReturn", "getAgentVersionReturn" }) {
		std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
		size_t at = answer.find(open), end = answer.find(close);
		if (at != std::string::npos && end != std::string::npos)
			return answer.substr(at + open.size(), end - at - open.size());
	}
	return answer;
}

/* The connections to port that process pid has accepted and holds open:
 * its sockets that the kernel lists as established on that local port
 * (those still in the listen queue are no socket of the process yet). */
int held_connections(pid_t pid, int port)
{
	std::set<std::string> established;
	char local[16];
	int held = 0;

	snprintf(local, sizeof(local), ":%04X", (unsigned)port);
	for (const char *table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
		std::ifstream in(table);
		std::string line;
		std::getline(in, line);	/* the column names */
		while (std::getline(in, line)) {
			std::istringstream words(line);
			std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
			words >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
			if (state == "01" && from.size() > 5 && from.compare(from.size() - 5, 5, local) == 0)
				established.insert("socket:[" + inode + "]");
		}
	}
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	for (const auto &fd : std::filesystem::directory_iterator(fds)) {
		std::error_code error;
		auto target = std::filesystem::read_symlink(fd.path(), error);
		held += !error && established.count(target.string());
	}
	return held;
}

class Attack : public RunningService {};

/* While 200 connections from 127.0.0.1 stay silent, crawl through their
 * heads or bodies, or stream an endless body, 50 agents' uploads from
 * 127.0.0.2 to 127.0.0.51 are each answered "Success" within 10 seconds
 * (the silence limit stays at its 30). */
TEST_F(Attack, SlowAndSilentConnectionsStarveNoAgent)
{
	const std::string upload = support::post("/axis/Tamrel", "127.0.0.1", upload_of(20000));
	const std::string crawling_head = "POST /axis/Tamrel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
	enum { SILENT, HEAD_CRAWL, BODY_CRAWL, ENDLESS };
	std::vector<int> attackers;
	std::atomic<bool> done(false);
	std::vector<std::string> answers(50);
	std::vector<double> seconds(50);

	start();
	for (int i = 0; i < 200; i++) {
		int fd = connect_from(port, "127.0.0.1");
		ASSERT_GE(fd, 0) << "attacker " << i;
		if (i % 50 >= 46)	/* four in fifty: a huge Content-Length, then zeros */
			(void)!send(fd, "POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", 48, MSG_NOSIGNAL);
		else if (i % 3 == BODY_CRAWL)
			(void)!send(fd, crawling_head.data(), crawling_head.size(), MSG_NOSIGNAL);
		attackers.push_back(fd);
	}
	/* the crawlers send a byte to each connection every half second, the
	 * streamers zeros as fast as they go; both stop with the uploads or
	 * after 30 seconds */
	std::thread crawl([&] {
		for (int round = 0; round < 60 && !done; round++) {
			for (int i = 0; i < 200; i++)
				if (i % 50 < 46 && i % 3 != SILENT)
					(void)!send(attackers[(size_t)i], i % 3 == HEAD_CRAWL ? &crawling_head[(size_t)round] : "x",
						    1, MSG_NOSIGNAL | MSG_DONTWAIT);
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
		}
	});
	std::vector<std::thread> streams;
	for (int i = 0; i < 200; i++)
		if (i % 50 >= 46)
			streams.emplace_back([&, i] {
				static const char zeros[65536] = {};
				auto until = Clock::now() + std::chrono::seconds(30);
				while (!done && Clock::now() < until &&
				       send(attackers[(size_t)i], zeros, sizeof(zeros), MSG_NOSIGNAL) > 0)
					;
			});

	std::vector<std::thread> agents;
	for (int n = 0; n < 50; n++)
		agents.emplace_back([&, n] {
			std::string source = "127.0.0." + std::to_string(n + 2);
			auto began = Clock::now();
			int fd = connect_from(port, source.c_str());
			if (fd < 0)
				return;
			if (send(fd, upload.data(), upload.size(), MSG_NOSIGNAL) == (ssize_t)upload.size())
				answers[(size_t)n] = read_answer(fd, 10);
			seconds[(size_t)n] = std::chrono::duration<double>(Clock::now() - began).count();
			close(fd);
		});
	for (auto &a : agents)
		a.join();
	done = true;
	crawl.join();
	for (auto &s : streams)
		s.join();
	for (int fd : attackers)
		close(fd);

	for (int n = 0; n < 50; n++) {
		EXPECT_EQ("Success", gist(answers[(size_t)n])) << "agent " << n;
		EXPECT_LT(seconds[(size_t)n], 10.0) << "agent " << n;
	}
	EXPECT_EQ(50, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

/* With --max-connections=2 held by two silent connections, a third is not
 * accepted until the silence limit (1 s) has closed them; then it is
 * served. */
TEST_F(Attack, OpenConnectionsAreCapped)
{
	const std::string upload = support::post("/", "127.0.0.1", upload_of(100));
	int silent[2];

	start({ "--max-connections=2", "--timeout=1" });
	for (int &fd : silent)
		ASSERT_GE(fd = connect_from(port, "127.0.0.1"), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));	/* both accepted */
	auto began = Clock::now();
	int fd = connect_from(port, "127.0.0.2");	/* the listen queue takes it */
	ASSERT_GE(fd, 0);
	ASSERT_EQ((ssize_t)upload.size(), send(fd, upload.data(), upload.size(), MSG_NOSIGNAL));
	std::string answer = read_answer(fd, 20);
	double waited = std::chrono::duration<double>(Clock::now() - began).count();
	close(fd);
	EXPECT_EQ("Success", gist(answer));
	EXPECT_GT(waited, 0.7) << "served while both places were taken";
	for (int s : silent)
		EXPECT_EQ("", read_answer(s, 5));	/* closed without an answer */
	for (int s : silent)
		close(s);
	EXPECT_EQ(1, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

/* With --max-connections=2 and one worker busy with an upload (the
 * database locked by the test, so its connection stays open outside the
 * arrivals), two more connections opened together: only one of them is
 * accepted, the other waits in the listen queue. */
TEST_F(Attack, ConnectionCapCountsConnectionsAtTheWorkers)
{
	const std::string upload = support::post("/", "127.0.0.1", upload_of(100));
	int late[2];

	start({ "--max-connections=2", "--threads=1" });
	Session lock(database);
	ASSERT_EQ("", lock.run("BEGIN EXCLUSIVE"));
	int held = connect_from(port, "127.0.0.2");
	ASSERT_GE(held, 0);
	ASSERT_EQ((ssize_t)upload.size(), send(held, upload.data(), upload.size(), MSG_NOSIGNAL));
	for (int tenths = 0; tenths < 50 && held_connections(service.pid, port) < 1; tenths++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));	/* the worker has taken it */
	ASSERT_EQ(1, held_connections(service.pid, port));
	for (int &fd : late)
		ASSERT_GE(fd = connect_from(port, "127.0.0.1"), 0);
	for (int tenths = 0; tenths < 50 && held_connections(service.pid, port) < 2; tenths++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));	/* time for a third to be taken */
	EXPECT_EQ(2, held_connections(service.pid, port));
	for (int fd : late)
		close(fd);
	ASSERT_EQ("", lock.run("ROLLBACK"));
	EXPECT_EQ("Success", gist(read_answer(held, 20)));
	close(held);
	EXPECT_EQ(1, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

/* Sends first on a new connection, then piece every interval until an
 * answer comes (or 20 seconds pass), and returns the answer. */
std::string trickle(int port, const std::string &first, const std::string &piece, int interval_ms)
{
	int fd = connect_from(port, "127.0.0.1");
	auto until = Clock::now() + std::chrono::seconds(20);
	struct pollfd p = { fd, POLLIN, 0 };
	std::string answer;

	if (fd < 0)
		return "no connection";
	(void)!send(fd, first.data(), first.size(), MSG_NOSIGNAL);
	while (Clock::now() < until && poll(&p, 1, interval_ms) == 0)
		if (!piece.empty())
			(void)!send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
	answer = read_answer(fd, 5);
	close(fd);
	return answer;
}

TEST_F(Attack, RequestsThatStallOrCrawlAreRefusedInTime)
{
	const std::string whole = support::post("/", "127.0.0.1", upload_of(100));
	const std::string head = whole.substr(0, whole.find("\r\n\r\n") + 4);
	const std::string longer = whole.substr(0, whole.find("Content-Length: ")) + "Content-Length: 100000" +
				   whole.substr(whole.find("\r\n", whole.find("Content-Length: ")));
	const std::string chunked = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
	const struct {
		const char *name;
		std::string first, piece;	/* sent at once, then every 300 ms */
		const char *fault;
	} cases[] = {
		{ "head begun, then silent", head.substr(0, 30), "", "Request incomplete" },
		{ "Content-Length 1000 more than sent, then silent",
		  longer.substr(0, longer.find("\r\n\r\n") + 4) + upload_of(100), "", "Request incomplete" },
		{ "chunks without the last one, then silent", chunked + "10\r\n0123456789abcdef\r\n", "",
		  "Request incomplete" },
		{ "a byte every 300 ms", head, " ", "Request too slow" },
		{ "fast enough, but longer than the request time", longer.substr(0, longer.find("\r\n\r\n") + 4),
		  std::string(300, ' '), "Request too slow" },
	};
	std::vector<std::string> answers(sizeof(cases) / sizeof(cases[0]));
	std::vector<std::thread> clients;

	start({ "--timeout=1", "--request-time=3", "--min-rate=100" });
	for (size_t i = 0; i < answers.size(); i++)
		clients.emplace_back([&, i] { answers[i] = trickle(port, cases[i].first, cases[i].piece, 300); });
	for (auto &c : clients)
		c.join();
	for (size_t i = 0; i < answers.size(); i++) {
		SCOPED_TRACE(cases[i].name);
		EXPECT_EQ(0u, answers[i].find("HTTP/1.1 500 ")) << answers[i];
		EXPECT_EQ(cases[i].fault, gist(answers[i]));
	}
	EXPECT_EQ(0, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

/* A byte every 300 ms is refused by its pace alone, long before the
 * whole-request limit of 60 s: "Request too slow" within a few seconds. */
TEST_F(Attack, CrawlIsRefusedByItsPaceBeforeTheRequestTime)
{
	const std::string whole = support::post("/", "127.0.0.1", upload_of(100));
	const std::string head = whole.substr(0, whole.find("\r\n\r\n") + 4);

	start({ "--timeout=1", "--request-time=60", "--min-rate=100" });
	auto began = Clock::now();
	std::string answer = trickle(port, head, " ", 300);
	double waited = std::chrono::duration<double>(Clock::now() - began).count();
	EXPECT_EQ(0u, answer.find("HTTP/1.1 500 ")) << answer;
	EXPECT_EQ("Request too slow", gist(answer));
	EXPECT_LT(waited, 10.0) << "not refused by its pace";
	EXPECT_EQ(0, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

TEST_F(Attack, FloodsOfMarkupAreRefusedBeforeTheyAreRead)
{
	/* an operation element with n attributes */
	auto attributes = [](int n) {
		std::string a;
		for (int i = 0; i < n; i++)
			a += " a" + std::to_string(i) + "=\"1\"";
		return support::soap_envelope("<ns1:setInventory" + a + "><inventory>&lt;a/&gt;</inventory></ns1:setInventory>");
	};
	auto elements = [](int n) {
		std::string e;
		for (int i = 0; i < n; i++)
			e += "<x/>";
		return support::soap_envelope("<ns1:setInventory><inventory>&lt;a/&gt;</inventory>" + e +
					      "</ns1:setInventory>");
	};
	const struct {
		const char *name;
		std::string body;
		const char *answer;
	} cases[] = {
		{ "100,000 attributes on one element", attributes(100000), "Request has too many elements or attributes" },
		{ "65 attributes", attributes(65), "Request has too many elements or attributes" },
		{ "64 attributes", attributes(64), "Success" },
		{ "20,000 elements", elements(20000), "Request has too many elements or attributes" },
		{ "markup in a CDATA section is text",
		  support::soap_envelope("<ns1:setInventory><inventory><![CDATA[<a " + std::string(100, ' ') +
					 "b='1'/>]]></inventory></ns1:setInventory>"),
		  "Success" },
	};
	long long successes = 0;

	start();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto began = Clock::now();
		std::string answer = exchange(port, support::post("/", "127.0.0.1", c.body), false);
		EXPECT_EQ(c.answer, gist(answer));
		EXPECT_LT(std::chrono::duration<double>(Clock::now() - began).count(), 5.0);
		successes += std::string(c.answer) == "Success";
	}
	EXPECT_EQ(successes, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

/* A write past the file-size limit fails that upload with a Fault; the
 * service goes on. */
/* The niceness of a thread or process from its stat file in /proc. */
int niceness(const std::string &stat_path)
{
	std::string stat = support::read_file(stat_path), field;
	/* after the name in parentheses: state is field 3, nice 19 */
	std::istringstream fields(stat.substr(stat.rfind(')') + 2));

	for (int i = 3; i <= 19 && fields >> field; i++)
		;
	return std::stoi(field);
}

/* The niceness of each thread of process pid but its first. */
std::vector<int> thread_niceness(pid_t pid)
{
	std::vector<int> nice;
	std::string tasks = "/proc/" + std::to_string(pid) + "/task";

	for (const auto &t : std::filesystem::directory_iterator(tasks))
		if (t.path().filename() != std::to_string(pid))
			nice.push_back(niceness(t.path().string() + "/stat"));
	return nice;
}

/* Pages that would hold every worker (each sent to a client that never
 * reads a large answer) leave the uploads workers of their own: with two
 * workers, one page worker serves a page at a time, and an upload and the
 * probe are answered while it holds it and the second page waits. The
 * page worker runs at niceness 10, every other thread at 0. */
TEST_F(Attack, PagesNeverHoldEveryWorker)
{
	start({ "--web", "--threads=2", "--timeout=60" });
	ASSERT_EQ("Success", gist(exchange(port, support::post("/axis/Tamrel", "127.0.0.1", upload_of(8 << 20)), false)));

	/* each page a raw document of 8 MB to a client whose window is tiny */
	int pages[2];
	for (int &fd : pages) {
		int small = 2048;
		struct sockaddr_in to = {};
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
		to.sin_family = AF_INET;
		to.sin_port = htons((uint16_t)port);
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(0, connect(fd, (struct sockaddr *)&to, sizeof(to)));
		const std::string get = "GET /uploads/1/raw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
		ASSERT_EQ((ssize_t)get.size(), send(fd, get.data(), get.size(), MSG_NOSIGNAL));
	}
	/* the first page is being sent: a worker holds it */
	struct pollfd first = { pages[0], POLLIN, 0 };
	ASSERT_EQ(1, poll(&first, 1, 30000));
	int base = niceness("/proc/" + std::to_string(service.pid) + "/stat");
	std::vector<int> nice = thread_niceness(service.pid);
	if (base < 10) {
		EXPECT_EQ(1, std::count(nice.begin(), nice.end(), 10));
		EXPECT_EQ(nice.size() - 1, (size_t)std::count(nice.begin(), nice.end(), base));
	}

	EXPECT_EQ("Success", gist(exchange(port, support::post("/axis/Tamrel", "127.0.0.1", upload_of(100)), false)));
	EXPECT_EQ(0u, exchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false).find("HTTP/1.1 200 OK\r\n"));
	/* meanwhile the second page waits for the first: it has not begun */
	char byte;
	ssize_t got = recv(pages[1], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
	int why = errno;
	EXPECT_EQ(-1, got);
	EXPECT_EQ(EAGAIN, why);
	for (int fd : pages)
		close(fd);
	EXPECT_EQ(2, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

TEST_F(Attack, FileSizeLimitFailsTheUploadNotTheService)
{
	struct rlimit before, limit;

	getrlimit(RLIMIT_FSIZE, &before);
	limit = before;
	limit.rlim_cur = 1 << 20;
	setrlimit(RLIMIT_FSIZE, &limit);
	start();
	setrlimit(RLIMIT_FSIZE, &before);

	/* packed, it still needs more than the limit */
	std::string big = exchange(port, support::post("/", "127.0.0.1", incompressible_upload_of(3 << 20)), false);
	EXPECT_EQ("Inventory could not be stored", gist(big)) << big;
	std::string small = exchange(port, support::post("/", "127.0.0.1", upload_of(100)), false);
	EXPECT_EQ("Success", gist(small)) << small;
	EXPECT_EQ(1, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

/* SIGTERM while the one worker is busy and a whole upload waits for it:
 * the upload is still answered "Success" and stored, and the service exits
 * 0. The worker is held in the reading of a version file that is a FIFO. */
TEST_F(Attack, StopServesTheRequestsAlreadyAccepted)
{
	std::string fifo = dir + "/version";
	std::string version_answer, upload_answer;
	int writer = -1;

	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
	start({ "--threads=1", "--version-file=" + fifo });
	std::thread busy([&] {
		version_answer = exchange(port, support::post("/", "127.0.0.1", support::soap_envelope(
				"<ns1:getAgentVersion><OperatingSystem>0</OperatingSystem></ns1:getAgentVersion>")), false);
	});
	/* the FIFO opens for writing once the worker has opened it to read */
	for (int i = 0; i < 1000 && writer < 0; i++) {
		writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (writer < 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_GE(writer, 0) << "the worker never read the version file";
	std::thread waiting([&] {
		upload_answer = exchange(port, support::post("/", "127.0.0.1", upload_of(100)), false);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(300));	/* the upload arrives and waits */
	kill(service.pid, SIGTERM);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	(void)!write(writer, "7.0.0\n", 6);
	close(writer);
	busy.join();
	waiting.join();

	EXPECT_EQ("7.0.0", gist(version_answer));
	EXPECT_EQ("Success", gist(upload_answer));
	EXPECT_EQ(0, support::finish(service).status);
	service.pid = -1;
	EXPECT_EQ(1, stored_uploads(database));
}

/* Each failure to start is one clear line on standard error and status 1. */
TEST_F(Attack, StartUpFailuresSayOneLineEach)
{
	int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), busy_port;
	struct sockaddr_in address = {};
	socklen_t length = sizeof(address);
	struct rlimit files;

	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, bind(taken, (struct sockaddr *)&address, sizeof(address)));
	ASSERT_EQ(0, listen(taken, 1));
	getsockname(taken, (struct sockaddr *)&address, &length);
	busy_port = ntohs(address.sin_port);
	getrlimit(RLIMIT_NOFILE, &files);

	const struct {
		const char *name;
		std::vector<std::string> options;
		std::string line;	/* the one line, after the time stamp */
	} cases[] = {
		{ "database directory missing", { "--port=0", "--database=" + dir + "/missing/uploads.db" },
		  "inventory-service: cannot open database " + dir + "/missing/uploads.db: its directory " + dir +
			  "/missing does not exist (create it, owned by the service's user)" },
		{ "port taken", { "--port=" + std::to_string(busy_port), "--database=" + database },
		  "inventory-service: cannot listen on 127.0.0.1 port " + std::to_string(busy_port) +
			  ": Address already in use" },
		{ "more connections than open files may be", { "--port=0", "--database=" + database, "--max-connections=1048576" },
		  "inventory-service: cannot start: 1048576 connections need 1048644 open files, and this process may have " +
			  std::to_string(files.rlim_max) + " (ulimit -n)" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.options.back() == "--max-connections=1048576" &&
		    (files.rlim_max == RLIM_INFINITY || files.rlim_max >= 1048644))
			continue;	/* this machine allows that many */
		std::vector<std::string> args = { SERVICE_BINARY };
		args.insert(args.end(), c.options.begin(), c.options.end());
		support::RunResult o = support::run(SERVICE_BINARY, args);
		EXPECT_EQ(1, o.status);
		EXPECT_EQ("", o.out);
		size_t space = o.err.find(' ');
		EXPECT_EQ(c.line + "\n", space == std::string::npos ? o.err : o.err.substr(space + 1)) << o.err;
	}
	close(taken);
}

/* The default limit of a body, 64 MiB: a head announcing one byte more is
 * refused before any body is read; the limit itself is accepted. */
TEST_F(Attack, DefaultSizeLimit)
{
	const size_t limit = 64u << 20;
	const std::string over = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
				 std::to_string(limit + 1) + "\r\n\r\n";
	const std::string at_limit = support::post("/", "127.0.0.1", upload_of(limit - upload_of(0).size()));

	start();
	std::string refused = exchange(port, over, true);
	EXPECT_EQ(0u, refused.find("HTTP/1.1 500 ")) << refused;
	EXPECT_EQ("Request too large", gist(refused));
	EXPECT_NE(std::string::npos, refused.find("at most 67108864 bytes")) << refused;
	ASSERT_NE(std::string::npos, at_limit.find("Content-Length: 67108864\r\n"));
	EXPECT_EQ("Success", gist(exchange(port, at_limit, false)));
	EXPECT_EQ(1, stored_uploads(database));
	EXPECT_EQ(0, stop());
}

}
