/*
 * PostgreSQL and HAProxy started by tests (servers.h).
 */
#include "servers.h"
#include "files.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace support {

namespace {

// Programs are named by full path because support::start() does not search PATH.
const char pg_bin[] = "/usr/lib/postgresql/15/bin/";

/* The words that run a program as the unprivileged user that owns the
 * cluster, and its uid and gid: none when the test is not root. Returns
 * "" or why there is no such user. */
std::string unprivileged(std::vector<std::string> *prefix, uid_t *uid, gid_t *gid)
{
	*uid = geteuid();
	*gid = getegid();
	// PostgreSQL refuses to run as root, so only a root test needs another user; otherwise prefix
	// stays as it was and the programs run as the test's user.
	if (*uid != 0)
		return "";
	for (const char *name : { "postgres", "nobody" }) {
		struct passwd *pw = getpwnam(name);
		if (!pw)
			continue;
		*uid = pw->pw_uid;
		*gid = pw->pw_gid;
		*prefix = { "/usr/bin/setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*gid),
			    "--clear-groups", "--" };
		// setpriv replaces itself with the program that follows "--", so the process id that
		// start() returns becomes that program's own and signals reach it directly.
		return "";
	}
	return "no unprivileged user (postgres or nobody) to run PostgreSQL as";
}

/* Runs words (a program and its arguments) to their end. Returns "" or what
 * it said when it failed. */
std::string run_words(const std::vector<std::string> &words)
{
	// words[0] serves as both the program's path and its argv[0], so words must not be empty.
	RunResult r = run(words[0], words);
	return r.status == 0 ? "" : words[0] + " failed: " + r.err + r.out;
}

/* A connection string of the server on port to database as the test's
 * user with password. */
std::string conninfo(int port, const std::string &database, const std::string &password)
{
	return "host=127.0.0.1 port=" + std::to_string(port) + " user=inventory dbname=" + database +
	       " password=" + password + " connect_timeout=5";
}

} // namespace

// Binds to port 0 so that the system picks a port, reads the number back and closes the socket,
// leaving the port for the server to bind. Returns 0 when a step fails.
int free_port()
{
	struct sockaddr_in a = {};
	socklen_t length = sizeof(a);
	int fd = socket(AF_INET, SOCK_STREAM, 0), port = 0;

	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
	    getsockname(fd, (struct sockaddr *)&a, &length) == 0)
		port = ntohs(a.sin_port);
	if (fd >= 0)
		close(fd);
	return port;
}

// Builds a new cluster, starts its server and creates the inventory database. Each step returns
// its reason on failure; what was made by then is left to the destructor.
std::string PostgresServer::start()
{
	uid_t uid;
	gid_t gid;
	std::string why;

	if (access((std::string(pg_bin) + "initdb").c_str(), X_OK))
		return "PostgreSQL 15 is not installed (scripts/setup installs postgresql-15)";
	if (!(why = unprivileged(&as_user, &uid, &gid)).empty())
		return why;
	dir = make_temporary_directory("postgres-");
	// Only letters, digits and a hyphen, so the password needs no quoting in the connection string
	// or escaping in the password file, where ":" separates fields.
	secret = "pw-" + std::to_string(std::random_device()());
	write_file(dir + "/password", secret + "\n");
	// initdb runs as the server's user: it must create data inside dir and read the password file.
	if (chown(dir.c_str(), uid, gid) || chown((dir + "/password").c_str(), uid, gid))
		return "cannot give " + dir + " to the server's user";

	std::vector<std::string> initdb = as_user;
	for (const std::string &w : std::vector<std::string>{ std::string(pg_bin) + "initdb", "-D", dir + "/data", "-U", "inventory",
				      "--pwfile=" + dir + "/password", "--auth=scram-sha-256", "--no-sync", "-E", "UTF8",
				      "--locale=C.UTF-8" })
		initdb.push_back(w);
	if (!(why = run_words(initdb)).empty())
		return why;
	// initdb has stored the password in the cluster by now, so its input file is no longer needed.
	std::filesystem::remove(dir + "/password");
	// Chosen before the password file is written, since the entry there names the port.
	port = free_port();
	/* libpq reads a password file only when others cannot */
	write_file(passfile(), "127.0.0.1:" + std::to_string(port) + ":*:inventory:" + secret + "\n");
	chmod(passfile().c_str(), 0600);
	if (!(why = run_server()).empty())
		return why;

	// Connects to postgres, the database that initdb creates, because inventory does not exist
	// yet. If the connection fails, PQexec returns null, which PQresultStatus reports as a fatal
	// error, so the one check covers both calls.
	PGconn *c = PQconnectdb(conninfo(port, "postgres", secret).c_str());
	PGresult *r = PQexec(c, "CREATE DATABASE inventory");
	if (PQresultStatus(r) != PGRES_COMMAND_OK)
		why = std::string("CREATE DATABASE: ") + PQerrorMessage(c);
	PQclear(r);
	PQfinish(c);
	return why;
}

// Clones a running primary with pg_basebackup and starts the copy as its standby. No database is
// created here: roles, password and the inventory database come with the copy.
std::string PostgresServer::start_standby(const PostgresServer &primary)
{
	uid_t uid;
	gid_t gid;
	std::string why;

	if (access((std::string(pg_bin) + "pg_basebackup").c_str(), X_OK))
		return "PostgreSQL 15 is not installed (scripts/setup installs postgresql-15)";
	if (!(why = unprivileged(&as_user, &uid, &gid)).empty())
		return why;
	dir = make_temporary_directory("postgres-standby-");
	// The copied cluster holds the primary's roles, so the primary's password opens this server
	// too.
	secret = primary.secret;
	port = free_port();
	/* both servers' logins: the copy and the standby's replication
	 * connection read it as the server's user */
	write_file(passfile(), "127.0.0.1:" + std::to_string(primary.port) + ":*:inventory:" + secret + "\n" +
				       "127.0.0.1:" + std::to_string(port) + ":*:inventory:" + secret + "\n");
	chmod(passfile().c_str(), 0600);
	if (chown(dir.c_str(), uid, gid) || chown(passfile().c_str(), uid, gid))
		return "cannot give " + dir + " to the server's user";
	// as_user keeps this addition, so pg_basebackup below and each later run_server() get
	// PGPASSFILE. It goes after setpriv's "--", and env in turn replaces itself with the program.
	as_user.insert(as_user.end(), { "/usr/bin/env", "PGPASSFILE=" + passfile() });

	// "-R" writes the connection settings and the standby marker into the copy, which make the
	// server follow the primary when it starts; "-X stream" also brings the log written during the
	// copy.
	std::vector<std::string> copy = as_user;
	for (const std::string &w : std::vector<std::string>{ std::string(pg_bin) + "pg_basebackup", "-D", dir + "/data",
				      "-h", "127.0.0.1", "-p", std::to_string(primary.port), "-U", "inventory", "-R",
				      "-X", "stream", "-c", "fast", "--no-sync" })
		copy.push_back(w);
	if (!(why = run_words(copy)).empty())
		return why;
	return run_server();
}

/* Starts the server of the cluster on port and waits until it takes
 * connections. Returns "" or why not. */
std::string PostgresServer::run_server()
{
	// "-k" puts the Unix socket into dir, which the server's user can write, rather than in the
	// system's default place.
	std::vector<std::string> words = as_user;
	/* no autovacuum: the sizes that tests compare stay still */
	for (const std::string &w : std::vector<std::string>{ std::string(pg_bin) + "postgres", "-D", dir + "/data", "-p", std::to_string(port),
				      "-k", dir, "-c", "listen_addresses=127.0.0.1", "-c", "autovacuum=off" })
		words.push_back(w);
	// Standard error is appended to server.log, so the log of an earlier run survives
	// start_again().
	server = support::start(words[0], words, "", {}, dir + "/server.log");
	std::string info = conninfo(port, "postgres", secret);
	// Up to 300 tries with 100 ms between them, about 30 seconds of waiting. PQping needs no valid
	// login, so it tells only whether the server accepts connections.
	for (int tries = 0; tries < 300; tries++) {
		if (PQping(info.c_str()) == PQPING_OK)
			return "";
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	// Ends the child before the log is read, so the message also holds what the server wrote while
	// closing.
	stop();
	return "the PostgreSQL server did not start: " + log();
}

// Reuses the same data directory, port and password, so connection strings handed out earlier
// remain valid; call it after stop().
std::string PostgresServer::start_again()
{
	return run_server();
}

void PostgresServer::stop()
{
	// Makes a second call harmless, and keeps kill() from a pid of -1, which would signal every
	// process the test may signal.
	if (server.pid <= 0)
		return;
	// SIGINT asks PostgreSQL for a fast shutdown, which disconnects clients; SIGTERM would wait
	// for them to leave.
	kill(server.pid, SIGINT);
	finish(server);
	server = Child();
}

PostgresServer::~PostgresServer()
{
	// The server must have ended before its directory is removed.
	stop();
	if (!dir.empty())
		std::filesystem::remove_all(dir);
}

std::string PostgresServer::uri() const
{
	// Carries no password: a client needs the password file, or another source for it.
	return "postgresql://inventory@127.0.0.1:" + std::to_string(port) + "/inventory";
}

std::string PostgresServer::log() const
{
	return read_file(dir + "/server.log");
}

std::string haproxy_configuration(int port, const std::vector<int> &backends)
{
	std::string c = "global\n"
			"    maxconn 4096\n"
			"\n"
			"defaults\n"
			"    mode http\n"
			"    timeout connect 5s\n"
			"    timeout client 60s\n"
			"    timeout server 60s\n"
			"    # a request goes to another instance only when it could not be\n"
			"    # sent: one that an instance took may have been stored\n"
			"    retries 3\n"
			"    option redispatch\n"
			"\n"
			"frontend inventory\n"
			"    bind 127.0.0.1:" +
			std::to_string(port) +
			"\n"
			"    default_backend instances\n"
			"\n"
			"backend instances\n"
			"    balance roundrobin\n"
			"    option httpchk GET /healthz\n"
			"    http-check expect status 200\n"
			"    default-server inter 1s fall 2 rise 1\n";
	for (size_t i = 0; i < backends.size(); i++)
		c += "    server instance" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(backends[i]) + " check\n";
	return c;
}

std::string Haproxy::start(const std::string &dir, const std::vector<int> &backends)
{
	if (access("/usr/sbin/haproxy", X_OK))
		return "HAProxy is not installed (scripts/setup installs haproxy)";
	port = free_port();
	write_file(dir + "/haproxy.cfg", haproxy_configuration(port, backends));
	// "-db" keeps HAProxy in the foreground, so proxy.pid stays the process that the destructor
	// signals.
	proxy = support::start("/usr/sbin/haproxy", { "haproxy", "-db", "-f", dir + "/haproxy.cfg" }, "", {},
			       dir + "/haproxy.log");
	// Tries to connect up to 100 times, 100 ms apart, with a new socket each time. Success shows
	// that the frontend listens, not that an instance behind it is up.
	for (int tries = 0; tries < 100; tries++) {
		struct sockaddr_in a = {};
		int fd = socket(AF_INET, SOCK_STREAM, 0), ok;
		a.sin_family = AF_INET;
		a.sin_port = htons((uint16_t)port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ok = connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0;
		close(fd);
		if (ok)
			return "";
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return "HAProxy did not start: " + read_file(dir + "/haproxy.log");
}

Haproxy::~Haproxy()
{
	if (proxy.pid <= 0)
		return;
	// The signal comes first because finish() blocks until the process closes its output and ends.
	kill(proxy.pid, SIGTERM);
	finish(proxy);
}

} // namespace support
