/*
 * The fixture of the service's tests: a temporary directory with the
 * database, and the real inventory-service started in it on a free loopback
 * port, its standard error in service.log (shown when a test fails). The
 * service is stopped by its process id before the test ends.
 */
#ifndef RUNNING_SERVICE_H
#define RUNNING_SERVICE_H

#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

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
