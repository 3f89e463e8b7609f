/*
 * The fixture of the service's tests: a temporary directory, the store, and
 * the real inventory-service started on a free loopback port, its standard
 * error in service.log (shown when a test fails). The service is stopped by
 * its process id before the test ends. Every test runs on both stores: SQLite
 * in the test's directory, and a PostgreSQL server of the test's own (its
 * password in a password file that PGPASSFILE names). Beside the service,
 * the two ways in that the tests take past the commands: SQL on the
 * database (Session), and raw HTTP requests.
 */
#ifndef RUNNING_SERVICE_H
#define RUNNING_SERVICE_H

#include "files.h"
#include "process.h"
#include "servers.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zstd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

/* A connection of the test's own to the service's database: the SQLite
 * file at a path, or the PostgreSQL database a URI names. */
class Session {
public:
	explicit Session(const std::string &database)
	{
		if (database.rfind("postgresql://", 0) == 0)
			pg = PQconnectdb(database.c_str());
		else if (sqlite3_open(database.c_str(), &lite) != SQLITE_OK)
			error = sqlite3_errmsg(lite);
		if (pg && PQstatus(pg) != CONNECTION_OK)
			error = PQerrorMessage(pg);
	}

	~Session()
	{
		if (lite)
			sqlite3_close(lite);
		if (pg)
			PQfinish(pg);
	}

	/* Runs the statements in sql. Returns "" or the error. */
	std::string run(const std::string &sql)
	{
		std::string why = error;

		if (!why.empty())
			return why;
		if (lite && sqlite3_exec(lite, sql.c_str(), NULL, NULL, NULL) != SQLITE_OK)
			why = sqlite3_errmsg(lite);
		if (pg) {
			PGresult *r = PQexec(pg, sql.c_str());
			if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
				why = PQerrorMessage(pg);
			PQclear(r);
		}
		return why;
	}

	/* The rows of a query whose columns are texts or blobs (CAST an
	 * integer AS TEXT), each value its bytes; none after an error. */
	std::vector<std::vector<std::string>> rows(const std::string &sql)
	{
		std::vector<std::vector<std::string>> all;
		sqlite3_stmt *s = NULL;

		if (lite && sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, NULL) == SQLITE_OK)
			while (sqlite3_step(s) == SQLITE_ROW) {
				all.emplace_back();
				for (int c = 0; c < sqlite3_column_count(s); c++)
					all.back().emplace_back((const char *)sqlite3_column_blob(s, c),
								(size_t)sqlite3_column_bytes(s, c));
			}
		sqlite3_finalize(s);
		if (pg && error.empty()) {
			/* in binary form texts and byteas are their bytes */
			PGresult *r = PQexecParams(pg, sql.c_str(), 0, NULL, NULL, NULL, NULL, 1);
			for (int n = 0; PQresultStatus(r) == PGRES_TUPLES_OK && n < PQntuples(r); n++) {
				all.emplace_back();
				for (int c = 0; c < PQnfields(r); c++)
					all.back().emplace_back(PQgetvalue(r, n, c), (size_t)PQgetlength(r, n, c));
			}
			PQclear(r);
		}
		return all;
	}

private:
	sqlite3 *lite = NULL;
	PGconn *pg = NULL;
	std::string error;
};

/* Runs the statements in sql on database. Returns "" or the error. */
inline std::string execute(const std::string &database, const std::string &sql)
{
	return Session(database).run(sql);
}

/* The documents the database keeps, oldest first: id, sha256 and the
 * document itself, unpacked here with libzstd (and the dictionary its row
 * names) when its row keeps it packed; "" when it cannot be unpacked. */
inline std::vector<std::vector<std::string>> stored_documents(const std::string &database)
{
	Session s(database);
	std::vector<std::vector<std::string>> all;

	for (auto &r : s.rows("SELECT CAST(id AS TEXT), sha256, document, CAST(compression AS TEXT),"
			      " CAST(COALESCE(dictionary, 0) AS TEXT), CAST(size AS TEXT) FROM uploads ORDER BY uploads.id")) {
		std::string doc = r[2];
		if (r[3] == "1") {
			std::string dict;
			if (r[4] != "0") {
				auto d = s.rows("SELECT content FROM dictionaries WHERE id = " + r[4]);
				dict = d.empty() ? "" : d[0][0];
			}
			doc.assign(std::stoul(r[5]), '\0');
			ZSTD_DCtx *z = ZSTD_createDCtx();
			size_t n = ZSTD_decompress_usingDict(z, &doc[0], doc.size(), r[2].data(), r[2].size(), dict.data(),
							     dict.size());
			ZSTD_freeDCtx(z);
			if (ZSTD_isError(n) || n != doc.size())
				doc.clear();
		}
		all.push_back({ r[0], r[1], doc });
	}
	return all;
}

/* Sends request to the service on port, first closing the sending side when
 * half_close is set, and returns all it answers up to its end of the
 * connection. */
inline std::string exchange(int port, const std::string &request, bool half_close)
{
	struct sockaddr_in address = {};
	struct timeval patience = { 120, 0 };	/* a hung service fails the test instead of hanging it */
	std::string answer;
	char buf[4096];
	ssize_t n;
	int fd = socket(AF_INET, SOCK_STREAM, 0);

	address.sin_family = AF_INET;
	address.sin_port = htons((uint16_t)port);
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
	if (connect(fd, (struct sockaddr *)&address, sizeof(address)) == 0 &&
	    send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
		if (half_close)
			shutdown(fd, SHUT_WR);
		while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
			answer.append(buf, (size_t)n);
	}
	close(fd);
	return answer;
}

/* The SHA-256 of text in lower-case hexadecimal. */
inline std::string sha256(const std::string &text)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	char hex[3];
	std::string s;

	EVP_Digest(text.data(), text.size(), md, &length, EVP_sha256(), NULL);
	for (unsigned int i = 0; i < length; i++) {
		snprintf(hex, sizeof(hex), "%02x", md[i]);
		s += hex;
	}
	return s;
}

/* The stores every service test runs on, by name. */
#define ON_EVERY_STORE(suite)                                                                             \
	INSTANTIATE_TEST_SUITE_P(Store, suite, ::testing::Values("SQLite", "PostgreSQL"),                   \
				 [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); })

class RunningService : public ::testing::Test {
protected:
	std::string dir, database;
	support::Child service;
	int port = 0;
	std::unique_ptr<support::PostgresServer> postgres;	/* on PostgreSQL */

	void SetUp() override
	{
		dir = support::make_temporary_directory("service-test-");
		database = dir + "/uploads.db";
		if (!on_postgres())
			return;
		postgres = std::make_unique<support::PostgresServer>();
		std::string why = postgres->start();
		if (!why.empty())
			GTEST_SKIP() << "PostgreSQL cannot run here: " << why;
		database = postgres->uri();
		/* the service, its commands and the sessions find the password
		 * there */
		setenv("PGPASSFILE", postgres->passfile().c_str(), 1);
	}

	void TearDown() override
	{
		if (service.pid > 0)
			stop();
		if (HasFailure()) {
			std::cerr << "service's log:\n" << support::read_file(dir + "/service.log");
			if (postgres)
				std::cerr << "PostgreSQL's log:\n" << postgres->log();
		}
		postgres.reset();
		unsetenv("PGPASSFILE");
		std::filesystem::remove_all(dir);
	}

	/* The store the test runs on: SQLite unless a fixture says. */
	virtual const char *store_name() const
	{
		return "SQLite";
	}

	/* Whether the test runs on PostgreSQL. */
	bool on_postgres() const
	{
		return std::string(store_name()) == "PostgreSQL";
	}

	/* The text for the store the test runs on: its SQL dialect, or what
	 * it says. */
	const char *pick(const char *sqlite, const char *postgresql) const
	{
		return on_postgres() ? postgresql : sqlite;
	}

	/* The bytes of the database: the SQLite file and its write-ahead log,
	 * or what PostgreSQL counts for the database. */
	long long database_bytes()
	{
		struct stat st;
		long long size = 0;

		if (on_postgres()) {
			auto rows = Session(database).rows("SELECT CAST(pg_database_size(current_database()) AS TEXT)");
			return rows.empty() ? -1 : std::stoll(rows[0][0]);
		}
		if (!stat(database.c_str(), &st))
			size += st.st_size;
		if (!stat((database + "-wal").c_str(), &st))
			size += st.st_size;
		return size;
	}

	/* Starts a service on a free port with the database and the extra
	 * options, its standard error at the end of log. Returns it; its port
	 * is the one line it prints (port_of). */
	support::Child launch(const std::vector<std::string> &options, const std::string &log)
	{
		std::vector<std::string> args = { SERVICE_BINARY, "--port=0", "--database=" + database };

		args.insert(args.end(), options.begin(), options.end());
		return support::start(SERVICE_BINARY, args, "", {}, log);
	}

	/* The port that a service from launch() prints, or 0 when it ended
	 * first. */
	static int port_of(const support::Child &child)
	{
		char line[32] = "";

		for (size_t n = 0; n + 1 < sizeof(line) && read(child.out, line + n, 1) == 1 && line[n] != '\n'; n++)
			;
		return atoi(line);
	}

	/* Starts the service (launch) as the test's service. */
	void start(std::vector<std::string> options = {})
	{
		service = launch(options, dir + "/service.log");
		port = port_of(service);
		ASSERT_GT(port, 0) << "the service printed no port";
	}

	/* Stops the service with SIGTERM. Returns its exit status. */
	int stop()
	{
		kill(service.pid, SIGTERM);
		return support::finish(service).status;
	}

	/* The service's SOAP endpoint. */
	std::string url() const
	{
		return "http://127.0.0.1:" + std::to_string(port) + "/axis/Tamrel";
	}
};

/* The fixture of the tests that run once on each store (ON_EVERY_STORE). */
class OnEveryStore : public RunningService, public ::testing::WithParamInterface<const char *> {
protected:
	const char *store_name() const override
	{
		return GetParam();
	}
};

#endif
