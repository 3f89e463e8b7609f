/*
 * inventory-service: the reference server of the inventory contract, for a
 * school network or a tester who wants the whole system on one machine.
 *
 * It answers the agents' SOAP calls at any path, stores each accepted
 * inventory document in SQLite, and serves the connections with a bounded
 * pool of worker threads. The main thread only accepts connections and hands
 * them to the workers through a bounded queue; SIGINT or SIGTERM makes it
 * stop accepting, and the workers finish every connection already accepted
 * before the process exits. "inventory-service list" prints what is stored.
 */
#include "soapH.h"
#include "service.h"

#include <libxml/parser.h>

#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef AGENT_VERSION
#define AGENT_VERSION "1.0.0"
#endif

enum { QUEUE_PER_THREAD = 4 };	/* accepted connections waiting, per worker */
enum { BACKLOG = 128 };		/* connections the system holds before accept */

/* Connections accepted and not yet taken by a worker. */
struct pending {
	int fd;
	char peer[64];
};

struct queue {
	struct pending *items;
	int capacity, head, count;
	int closed;			/* no more connections will come */
	pthread_mutex_t lock;
	pthread_cond_t not_empty, not_full;
};

static struct queue queue;

/* The options: short letter, long name, argument, help line. */
static const struct {
	int letter;
	const char *name;
	const char *argument;
	const char *help;
} options[] = {
	{ 'a', "address", "ADDR", "Address to listen on (127.0.0.1)" },
	{ 'p', "port", "PORT", "Port to listen on, 0 for any free one (8888)" },
	{ 'd', "database", "FILE", "SQLite database of the uploads (inventory.db)" },
	{ 'v', "agent-version", "V", "Current agent version (" AGENT_VERSION ")" },
	{ 'f', "version-file", "F", "Take the current version from F's first word" },
	{ 'L', "link", "URL", "Update link of the current agent" },
	{ 't', "threads", "N", "Worker threads (4)" },
	{ 'T', "timeout", "SEC", "Send and receive time-out per connection (30)" },
	{ 'm', "max-size", "BYTES", "Largest request body accepted (67108864)" },
	{ 'h', "help", NULL, "Show this help" },
};

/* Writes the help text to standard error. */
static void print_help(void)
{
	char left[64];

	fputs("USAGE: inventory-service [OPTION]... [list]\n\n", stderr);
	for (const auto &o : options) {
		if (o.argument)
			snprintf(left, sizeof(left), "-%c, --%s=%s", o.letter, o.name, o.argument);
		else
			snprintf(left, sizeof(left), "-%c, --%s", o.letter, o.name);
		fprintf(stderr, "%-22s%s\n", left, o.help);
	}
	fputs("\nlist                  Print the stored uploads and exit\n", stderr);
	fflush(stderr);
}

/* Writes "ERROR (1): " and message, then the help, and ends the process with
 * status 1. */
static void usage_error(const char *message)
{
	fprintf(stderr, "ERROR (1): %s", message);
	print_help();
	exit(1);
}

/* The decimal number in text, which must lie in [low, high]; ends the process
 * through usage_error otherwise. */
static unsigned long long number(const char *text, unsigned long long low, unsigned long long high, const char *name)
{
	char message[128], *end;
	unsigned long long n;

	errno = 0;
	n = strtoull(text, &end, 10);
	if (errno || end == text || *end || *text == '-' || n < low || n > high) {
		snprintf(message, sizeof(message), "Invalid %s: %s.\n", name, text);
		usage_error(message);
	}
	return n;
}

/* Reads the command line into s. Returns 1 when the word "list" asks for the
 * stored uploads, 0 to serve; ends the process for --help (status 0) and for
 * every error (status 1). */
static int parse_options(int argc, char **argv, struct settings *s)
{
	struct option long_options[sizeof(options) / sizeof(options[0]) + 1];
	char short_options[3 * sizeof(options) / sizeof(options[0]) + 1], *p = short_options;
	size_t n = 0;
	int c, list = 0;

	for (const auto &o : options) {
		long_options[n++] = { o.name, o.argument ? required_argument : no_argument, NULL, o.letter };
		*p++ = (char)o.letter;
		if (o.argument)
			*p++ = ':';
	}
	long_options[n] = { NULL, 0, NULL, 0 };
	*p = '\0';

	while ((c = getopt_long(argc, argv, short_options, long_options, NULL)) != -1) {
		switch (c) {
		case 'a': s->address = optarg; break;
		case 'p': s->port = (int)number(optarg, 0, 65535, "port"); break;
		case 'd': s->database = optarg; break;
		case 'v': s->version = optarg; break;
		case 'f': s->version_file = optarg; break;
		case 'L': s->link = optarg; break;
		case 't': s->threads = (int)number(optarg, 1, 256, "number of threads"); break;
		case 'T': s->timeout = (int)number(optarg, 1, 86400, "time-out"); break;
		case 'm': s->max_request = number(optarg, 1, 1ULL << 40, "maximum size"); break;
		case 'h': print_help(); exit(0);
		default: usage_error("");
		}
	}
	if (optind < argc && !strcmp(argv[optind], "list")) {
		list = 1;
		optind++;
	}
	if (optind < argc) {
		char message[256];
		snprintf(message, sizeof(message), "Unknown word: %s.\n", argv[optind]);
		usage_error(message);
	}
	return list;
}

/* Prints the stored uploads. Returns the exit status: 0, or 1 when the
 * database cannot be read. */
static int list_uploads(const struct settings *s)
{
	struct sqlite3 *db = store_open(s->database, 0);
	int rc;

	if (!db)
		return 1;
	rc = store_list(db);
	store_close(db);
	return rc ? 1 : 0;
}

/* Makes the queue of accepted connections. Returns 0, or -1 when memory ran
 * out. */
static int queue_init(int capacity)
{
	queue.items = (struct pending *)calloc((size_t)capacity, sizeof(struct pending));
	queue.capacity = capacity;
	pthread_mutex_init(&queue.lock, NULL);
	pthread_cond_init(&queue.not_empty, NULL);
	pthread_cond_init(&queue.not_full, NULL);
	return queue.items ? 0 : -1;
}

/* Adds an accepted connection, waiting while the queue is full. */
static void queue_put(int fd, const char *peer)
{
	struct pending *item;

	pthread_mutex_lock(&queue.lock);
	while (queue.count == queue.capacity)
		pthread_cond_wait(&queue.not_full, &queue.lock);
	item = &queue.items[(queue.head + queue.count) % queue.capacity];
	item->fd = fd;
	snprintf(item->peer, sizeof(item->peer), "%s", peer);
	queue.count++;
	pthread_cond_signal(&queue.not_empty);
	pthread_mutex_unlock(&queue.lock);
}

/* Takes the oldest accepted connection into *item, waiting for one. Returns
 * 1, or 0 once the queue is closed and empty. */
static int queue_take(struct pending *item)
{
	pthread_mutex_lock(&queue.lock);
	while (!queue.count && !queue.closed)
		pthread_cond_wait(&queue.not_empty, &queue.lock);
	if (!queue.count) {
		pthread_mutex_unlock(&queue.lock);
		return 0;
	}
	*item = queue.items[queue.head];
	queue.head = (queue.head + 1) % queue.capacity;
	queue.count--;
	pthread_cond_signal(&queue.not_full);
	pthread_mutex_unlock(&queue.lock);
	return 1;
}

/* Tells the workers that no more connections will come. */
static void queue_close(void)
{
	pthread_mutex_lock(&queue.lock);
	queue.closed = 1;
	pthread_cond_broadcast(&queue.not_empty);
	pthread_mutex_unlock(&queue.lock);
}

/* A worker: serves connections from the queue until it is closed and empty.
 * Returns NULL. */
static void *work(void *arg)
{
	struct worker *w = (struct worker *)arg;
	struct pending item;

	while (queue_take(&item)) {
		snprintf(w->peer, sizeof(w->peer), "%s", item.peer);
		w->soap->socket = item.fd;
		serve_connection(w->soap);
		soap_destroy(w->soap);
		soap_end(w->soap);
		if (soap_valid_socket(w->soap->socket))
			soap_force_closesock(w->soap);
	}
	return NULL;
}

/* Starts the workers, each with its own copy of master. Returns the number
 * started. */
static int start_workers(struct soap *master, struct worker *workers, int n)
{
	int started;

	for (started = 0; started < n; started++) {
		workers[started].soap = soap_copy(master);
		if (!workers[started].soap)
			break;
		workers[started].soap->user = &workers[started];
		if (pthread_create(&workers[started].thread, NULL, work, &workers[started])) {
			soap_free(workers[started].soap);
			break;
		}
	}
	return started;
}

/* Lets the workers finish what was accepted, then releases them. */
static void stop_workers(struct worker *workers, int n)
{
	queue_close();
	for (int i = 0; i < n; i++) {
		pthread_join(workers[i].thread, NULL);
		soap_free(workers[i].soap);
	}
}

/* A descriptor that becomes readable when SIGINT or SIGTERM arrives. The two
 * signals are blocked in every thread started afterwards, so that only this
 * descriptor sees them. Returns it, or -1. SIGPIPE is ignored: an agent that
 * goes away must not end the service. */
static int stop_signals(void)
{
	sigset_t set;

	signal(SIGPIPE, SIG_IGN);
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	if (pthread_sigmask(SIG_BLOCK, &set, NULL))
		return -1;
	return signalfd(-1, &set, SFD_CLOEXEC);
}

/* Binds the listening socket on master and prints its port on standard
 * output. Returns 0, or -1 after saying why. */
static int listen_on(struct soap *master, const struct settings *s)
{
	struct sockaddr_storage address;
	socklen_t length = sizeof(address);
	int port;

	master->bind_flags = SO_REUSEADDR;
	if (!soap_valid_socket(soap_bind(master, s->address, s->port, BACKLOG))) {
		fprintf(stderr, "inventory-service: cannot listen on %s port %d: %s\n", s->address, s->port,
			master->errnum ? strerror(master->errnum) : "no such address");
		return -1;
	}
	if (getsockname(master->master, (struct sockaddr *)&address, &length)) {
		perror("inventory-service: getsockname");
		return -1;
	}
	port = ntohs(address.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&address)->sin6_port
						  : ((struct sockaddr_in *)&address)->sin_port);
	printf("%d\n", port);
	fflush(stdout);
	fprintf(stderr, "inventory-service: listening on %s port %d, database %s\n", s->address, port, s->database);
	return 0;
}

/* Accepts connections on master and queues them until a stop signal comes
 * on stop_fd. Returns when it has. */
static void accept_loop(struct soap *master, int stop_fd)
{
	struct pollfd fds[2] = { { stop_fd, POLLIN, 0 }, { master->master, POLLIN, 0 } };

	for (;;) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			perror("inventory-service: poll");
			return;
		}
		if (fds[0].revents)
			return;
		if (!(fds[1].revents & POLLIN))
			continue;
		/* The connection may have gone again since poll saw it; the
		 * accept time-out keeps that from blocking the loop. */
		if (!soap_valid_socket(soap_accept(master)))
			continue;
		queue_put(master->socket, master->host);
		master->socket = SOAP_INVALID_SOCKET;	/* the worker closes it */
	}
}

/* Serves until SIGINT or SIGTERM. Returns the exit status: 0 after a stop, 1
 * when the service could not start. */
static int serve(struct service *service)
{
	const struct settings *s = &service->settings;
	struct worker *workers = NULL, main_worker = { service, NULL, 0, "" };
	struct soap *master = NULL;
	int stop_fd, started = 0, status = 1;

	stop_fd = stop_signals();
	service->db = store_open(s->database, 1);
	master = soap_new();
	workers = (struct worker *)calloc((size_t)s->threads, sizeof(struct worker));
	if (stop_fd < 0 || !service->db || !master || !workers || queue_init(s->threads * QUEUE_PER_THREAD)) {
		if (stop_fd < 0 || !master || !workers || !queue.items)
			fprintf(stderr, "inventory-service: cannot start: %s\n", strerror(errno));
		goto out;
	}
	master->user = &main_worker;
	master->accept_timeout = 1;
	serve_limits(master);
	if (listen_on(master, s))
		goto out;
	for (int i = 0; i < s->threads; i++)
		workers[i].service = service;
	started = start_workers(master, workers, s->threads);
	if (started < s->threads) {
		fprintf(stderr, "inventory-service: cannot start %d worker threads\n", s->threads);
		stop_workers(workers, started);
		goto out;
	}
	accept_loop(master, stop_fd);
	fprintf(stderr, "inventory-service: stopping\n");
	soap_closesock(master);
	if (soap_valid_socket(master->master)) {
		close(master->master);	/* new connections are refused from here on */
		master->master = SOAP_INVALID_SOCKET;
	}
	stop_workers(workers, started);
	status = 0;
out:
	if (master)
		soap_free(master);
	if (service->db)
		store_close(service->db);
	free(workers);
	free(queue.items);
	if (stop_fd >= 0)
		close(stop_fd);
	return status;
}

int main(int argc, char **argv)
{
	struct service service;
	struct settings *s = &service.settings;
	int status;

	memset(&service, 0, sizeof(service));
	s->address = "127.0.0.1";
	s->port = 8888;
	s->database = "inventory.db";
	s->version = AGENT_VERSION;
	s->link = "http://localhost/inventory-agent/latest";
	s->threads = 4;
	s->timeout = 30;
	s->max_request = 64ULL << 20;
	pthread_mutex_init(&service.db_lock, NULL);

	if (parse_options(argc, argv, s))
		return list_uploads(s);

	/* The parser's globals are set up once, before any thread uses it. */
	xmlInitParser();
	status = serve(&service);
	xmlCleanupParser();
	return status;
}
