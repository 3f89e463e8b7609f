/*
 * Reads never stall writes: a page made slow by the size of the inventory
 * (a filter over 200,000 machines) is read over and over while uploads
 * arrive; each upload is answered within its usual bound and stored once.
 * A read that runs past --page-deadline is stopped and its page is a 503
 * that says so. On both stores.
 */
#include "files.h"
#include "process.h"
#include "running_service.h"
#include "wire_form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

enum { MACHINES = 200000, UPLOADS = 30 };

/* Makes MACHINES machines, each with one small upload and its host name
 * field, straight in the database's tables (the service made them). */
const char fill_sqlite[] =
	"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)"
	" INSERT INTO uploads (id, received, peer, size, sha256, document, machine, count, last_received, changed)"
	" SELECT i, '2026-01-01T00:00:00.000Z', '10.0.0.1', 1, 'x', X'78', 'pc-' || i, 1, '2026-01-01T00:00:00.000Z', 0"
	" FROM n;"
	"INSERT INTO machines (machine, first_seen, last_seen, uploads, latest) SELECT machine, received, last_received, 1, id FROM uploads;"
	"INSERT INTO fields SELECT id, 'hostname', machine FROM uploads;";
const char fill_postgres[] =
	"INSERT INTO uploads (id, received, peer, size, sha256, document, machine, count, last_received, changed)"
	" SELECT i, '2026-01-01T00:00:00.000Z', '10.0.0.1', 1, 'x', '\\x78', 'pc-' || i, 1, '2026-01-01T00:00:00.000Z', 0"
	" FROM generate_series(1, 200000) AS i;"
	"SELECT setval('uploads_id_seq', 200000);"
	"INSERT INTO machines (machine, first_seen, last_seen, uploads, latest) SELECT machine, received, last_received, 1, id FROM uploads;"
	"INSERT INTO fields SELECT id, 'hostname', machine FROM uploads;"
	"ANALYZE;";

/* The slow page: a text found in no machine's fields, looked for in all
 * (with a space, which no index of values can answer). */
const char slow_page[] = "/?q=zz+zz&sort=f.hostname&order=desc";

class Reads : public OnEveryStore {
protected:
	const std::vector<std::string> options = { "--web", "--field=hostname=/inventory/hostname",
						   "--machine-key=hostname" };

	/* Starts the service once to make its tables, then fills them. */
	void fill()
	{
		start(options);
		ASSERT_EQ(0, stop());
		ASSERT_EQ("", execute(database, pick(fill_sqlite, fill_postgres)));
	}

	/* The status line of a GET of path, and its body into *body. */
	std::string get(const std::string &path, std::string *body = NULL)
	{
		std::string a = exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
					 false);
		if (body)
			*body = a.find("\r\n\r\n") == std::string::npos ? "" : a.substr(a.find("\r\n\r\n") + 4);
		return a.substr(0, a.find("\r\n"));
	}

	/* Uploads the document of machine lab-n. Returns whether the answer
	 * was "Success". */
	bool send(int n)
	{
		std::string doc = "&lt;inventory&gt;&lt;hostname&gt;lab-" + std::to_string(n) +
				  "&lt;/hostname&gt;&lt;/inventory&gt;";
		return exchange(port, support::direct(std::to_string(port), support::inventory_body(doc)), false)
			       .find("<setInventoryReturn>Success</setInventoryReturn>") != std::string::npos;
	}
};

/* While the slow page is read over and over, every upload is answered
 * within its usual bound (generous: ten seconds, where an upload takes
 * milliseconds) and stored once, and /healthz answers 200. */
TEST_P(Reads, SlowPagesNeverHoldUploads)
{
	fill();
	start(options);
	std::atomic<bool> done{ false };
	std::atomic<int> pages{ 0 }, pages_ok{ 0 };
	std::vector<std::thread> readers;
	for (int r = 0; r < 2; r++)
		readers.emplace_back([&] {
			while (!done) {
				pages_ok += get(slow_page) == "HTTP/1.1 200 OK";
				pages++;
			}
		});
	/* the pages under way first */
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int n = 0; n < UPLOADS; n++) {
		auto began = std::chrono::steady_clock::now();
		EXPECT_TRUE(send(n)) << "upload " << n;
		EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "upload " << n;
	}
	std::string health = get("/healthz");
	done = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ("HTTP/1.1 200 OK", health);
	EXPECT_GT(pages.load(), 0);
	EXPECT_EQ(pages.load(), pages_ok.load());
	auto stored = Session(database).rows("SELECT machine, CAST(count(*) AS TEXT) FROM uploads WHERE machine LIKE 'lab-%'"
					     " GROUP BY machine");
	EXPECT_EQ((size_t)UPLOADS, stored.size());
	for (const auto &r : stored)
		EXPECT_EQ("1", r[1]) << r[0];
	EXPECT_EQ(0, stop());
}

/* A read past --page-deadline is stopped: the page is a 503 that says
 * why, the log says which, and the service goes on serving pages and
 * uploads. */
TEST_P(Reads, PastTheDeadlineA503)
{
	fill();
	std::vector<std::string> quick = options;
	quick.push_back("--page-deadline=0.05");
	start(quick);
	std::string body;
	EXPECT_EQ("HTTP/1.1 503 Service Unavailable", get(slow_page, &body));
	EXPECT_NE(std::string::npos, body.find("Reading this page took longer than the service allows, and was stopped."))
		<< body;
	EXPECT_TRUE(send(1));
	EXPECT_EQ("HTTP/1.1 200 OK", get("/machines/lab-1"));
	/* an export is sent as it is read, as long as its client takes: the
	 * deadline of pages does not cut it short (its last chunk comes) */
	EXPECT_EQ("HTTP/1.1 200 OK", get("/machines.csv", &body));
	EXPECT_GT(body.size(), (size_t)MACHINES * 30);
	EXPECT_EQ(body.size() - 7, body.rfind("\r\n0\r\n\r\n"));
	EXPECT_EQ(0, stop());
	EXPECT_NE(std::string::npos,
		  support::read_file(dir + "/service.log").find(std::string("web: GET ") + slow_page +
								": 503: reading the page took too long"));
}

ON_EVERY_STORE(Reads);

} // namespace
