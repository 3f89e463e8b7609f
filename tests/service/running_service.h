/*
 * The fixture of the service's tests: a temporary directory with the
 * database, and the real inventory-service started in it on a free loopback
 * port, its standard error in service.log (shown when a test fails). The
 * service is stopped by its process id before the test ends. Beside it, the
 * two ways in that the tests take past the commands: SQL on the database, and
 * raw HTTP requests.
 */
#ifndef RUNNING_SERVICE_H
#define RUNNING_SERVICE_H

#include "files.h"
#include "process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

/* Runs one statement on the database at path. Returns SQLite's result. */
inline int execute(const std::string &path, const char *sql)
{
	sqlite3 *db = NULL;
	int rc = sqlite3_open(path.c_str(), &db);

	if (rc == SQLITE_OK)
		rc = sqlite3_exec(db, sql, NULL, NULL, NULL);
	sqlite3_close(db);
	return rc;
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

class RunningService : public ::testing::Test {
protected:
	std::string dir, database;
	support::Child service;
	int port = 0;

	void SetUp() override
	{
		dir = support::make_temporary_directory("service-test-");
		database = dir + "/uploads.db";
	}

	void TearDown() override
	{
		if (service.pid > 0)
			stop();
		if (HasFailure())
			std::cerr << "service's log:\n" << support::read_file(dir + "/service.log");
		std::filesystem::remove_all(dir);
	}

	/* Starts the service on a free port with the database and the extra
	 * options; the port is the one line it prints. */
	void start(std::vector<std::string> options = {})
	{
		std::vector<std::string> args = { SERVICE_BINARY, "--port=0", "--database=" + database };
		char line[32] = "";

		args.insert(args.end(), options.begin(), options.end());
		service = support::start(SERVICE_BINARY, args, "", {}, dir + "/service.log");
		for (size_t n = 0; n + 1 < sizeof(line) && read(service.out, line + n, 1) == 1 && line[n] != '\n'; n++)
			;
		port = atoi(line);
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

#endif
