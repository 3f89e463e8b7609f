/*
 * Real servers that tests start and stop themselves, on free loopback
 * ports, each stopped by its process id: a PostgreSQL 15 server made by
 * initdb in a temporary directory, and HAProxy in front of some backends.
 *
 * The PostgreSQL server refuses to run as root; when the test runs as root,
 * the server runs as the unprivileged user "postgres" (made by Debian's
 * package) or else "nobody", which owns its directory. Logins take a
 * password, which the clients find in a password file (PGPASSFILE), never
 * on a command line.
 */
#ifndef SUPPORT_SERVERS_H
#define SUPPORT_SERVERS_H

#include "process.h"

#include <string>
#include <vector>

namespace support {

/* A free TCP port on 127.0.0.1 (free when asked: the caller binds it soon
 * after). Returns 0 when none could be had. */
int free_port();

class PostgresServer {
public:
	/* Makes a cluster in a new temporary directory and starts its server
	 * with one database, "inventory". Returns "" once it takes
	 * connections, else why it cannot run (the caller skips or fails). */
	std::string start();

	/* Makes this cluster a streaming standby of primary (pg_basebackup
	 * -R) in a new temporary directory and starts its server, read only,
	 * with primary's password. Returns "" once it takes connections, else
	 * why it cannot run. */
	std::string start_standby(const PostgresServer &primary);

	/* Stops the server (a fast shutdown, SIGINT to its pid) and waits for
	 * its end; the cluster stays for start_again(). */
	void stop();

	/* Starts the server of the cluster again, on the same port. Returns ""
	 * or why not. */
	std::string start_again();

	/* Stops the server when it runs and removes the cluster. */
	~PostgresServer();

	/* The libpq URI of the database, without the password. */
	std::string uri() const;

	/* The password file for PGPASSFILE. */
	std::string passfile() const { return dir + "/pgpass"; }

	/* The password, for tests that check it shows nowhere. */
	std::string password() const { return secret; }

	/* The server's log. */
	std::string log() const;

	int port = 0;

private:
	std::string run_server();
	std::string dir, secret;
	std::vector<std::string> as_user;	/* the command prefix that drops root */
	Child server;
};

class Haproxy {
public:
	/* Starts HAProxy on a free loopback port in front of the backends on
	 * the loopback ports given, in dir. Returns "" or why not. */
	std::string start(const std::string &dir, const std::vector<int> &backends);

	/* Stops it (SIGTERM to its pid) and waits for its end. */
	~Haproxy();

	int port = 0;

private:
	Child proxy;
};

/* The configuration HAProxy is started with: a frontend on port, round
 * robin over the backends, each checked on /healthz. */
std::string haproxy_configuration(int port, const std::vector<int> &backends);

} // namespace support

#endif
