/*
 * The web view read from a streaming standby (--read-database): a real
 * standby made by pg_basebackup from the test's PostgreSQL server, paused
 * to lag, stopped and started again while the service serves pages and
 * takes uploads.
 */
#include "files.h"
#include "from_address.h"
#include "running_service.h"
#include "servers.h"
#include "wire_form.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

/* An upload of the document of machine. */
std::string upload(const std::string &machine)
{
	return support::direct("8888", support::inventory_body("&lt;inventory&gt;&lt;host&gt;" + machine +
								     "&lt;/host&gt;&lt;/inventory&gt;"));
}

class Standby : public RunningService {
protected:
	support::PostgresServer standby;

	const char *store_name() const override
	{
		return "PostgreSQL";
	}

	/* The status line and the body of a GET of path. */
	std::pair<std::string, std::string> get(const std::string &path)
	{
		std::string answer = exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
		size_t line = answer.find("\r\n"), end = answer.find("\r\n\r\n");
		if (line == std::string::npos || end == std::string::npos)
			return { "(no answer)", "" };
		return { answer.substr(0, line), answer.substr(end + 4) };
	}

	/* Whether the machines page names machine within ten seconds, every
	 * answer on the way a 200. */
	bool page_shows(const std::string &machine)
	{
		for (int tenths = 0; tenths < 100; tenths++) {
			auto [status, body] = get("/");
			EXPECT_EQ("HTTP/1.1 200 OK", status);
			if (body.find(">" + machine + "<") != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return false;
	}
};

/* Pages read the standby: while it lags they show what it holds, never an
 * error; while it is down they read the primary, and they go back to it
 * once it is up again. Uploads go to the primary throughout. */
TEST_F(Standby, PagesReadTheStandbyAndThePrimaryWhileItIsDown)
{
	const std::vector<std::string> fields = { "--field=host=/inventory/host", "--machine-key=host", "--web" };

	/* the primary gets the service's tables before the copy is made */
	start(fields);
	ASSERT_EQ("Success", gist(exchange(port, upload("lab-01"), false)));
	ASSERT_EQ(0, stop());
	std::string why = standby.start_standby(*postgres);
	if (!why.empty())
		GTEST_SKIP() << "a standby cannot run here: " << why;
	setenv("PGPASSFILE", standby.passfile().c_str(), 1);	/* both servers' logins */
	std::vector<std::string> options = fields;
	options.push_back("--read-database=" + standby.uri());
	start(options);
	EXPECT_TRUE(page_shows("lab-01"));

	/* a lagging standby: the page shows what it holds */
	Session reader(standby.uri());
	ASSERT_EQ("", reader.run("SELECT pg_wal_replay_pause()"));
	ASSERT_EQ("Success", gist(exchange(port, upload("lab-02"), false)));
	EXPECT_EQ(1u, Session(database).rows("SELECT machine FROM machines WHERE machine = 'lab-02'").size());
	auto [status, body] = get("/");
	EXPECT_EQ("HTTP/1.1 200 OK", status);
	EXPECT_NE(std::string::npos, body.find(">lab-01<"));
	EXPECT_EQ(std::string::npos, body.find(">lab-02<")) << "the page did not come from the standby";
	ASSERT_EQ("", reader.run("SELECT pg_wal_replay_resume()"));
	EXPECT_TRUE(page_shows("lab-02"));

	/* the standby down: the primary answers */
	standby.stop();
	ASSERT_EQ("Success", gist(exchange(port, upload("lab-03"), false)));
	EXPECT_TRUE(page_shows("lab-03"));
	EXPECT_EQ("HTTP/1.1 200 OK", get("/machines.json").first);

	/* up again: the reads go back to it */
	ASSERT_EQ("", standby.start_again());
	std::string log;
	for (int tenths = 0; tenths < 150; tenths++) {
		EXPECT_EQ("HTTP/1.1 200 OK", get("/").first);
		log = support::read_file(dir + "/service.log");
		if (log.find("reads go to the read database again") != std::string::npos)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_NE(std::string::npos, log.find("reads go to the primary database while the read database is down")) << log;
	EXPECT_NE(std::string::npos, log.find("reads go to the read database again")) << log;
	EXPECT_EQ(0, stop());
}

/* A read database that cannot be opened stops the service at its start,
 * saying why. */
TEST_F(Standby, AnUnreachableReadDatabaseStopsTheStart)
{
	int nowhere = support::free_port();
	support::Child child = launch({ "--read-database=postgresql://inventory@127.0.0.1:" + std::to_string(nowhere) +
					"/inventory" },
				      dir + "/service.log");
	EXPECT_EQ(0, port_of(child));
	EXPECT_EQ(1, support::finish(child).status);
	EXPECT_NE(std::string::npos, support::read_file(dir + "/service.log").find("cannot open database postgresql://"));
}

} // namespace
