/*
 * The serving machinery: the listening socket, the stop signals, the accept
 * loop and the pool of workers fed through a bounded queue.
 *
 * The main thread only accepts connections and hands them to the workers
 * through the queue; SIGINT or SIGTERM makes it stop accepting, and the
 * workers finish every connection already accepted before serve() returns.
 * What a worker does with a connection is serve.cpp's business.
 *
 * Under systemd (Type=notify) the service says READY=1 once it listens and
 * its workers run, so that units ordered after it never meet a refused
 * connection, and STOPPING=1 when a stop signal came. Without NOTIFY_SOCKET
 * sd_notify does nothing.
 */
#include "log.h"
#include "soapH.h"
#include "service.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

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
	/* An address fits; the precision says so to the compiler. */
	snprintf(item->peer, sizeof(item->peer), "%.*s", (int)sizeof(item->peer) - 1, peer);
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
		struct timespec start, end;

		clock_gettime(CLOCK_MONOTONIC, &start);
		snprintf(w->peer, sizeof(w->peer), "%s", item.peer);
		w->soap->socket = item.fd;
		serve_connection(w->soap);
		soap_destroy(w->soap);
		soap_end(w->soap);
		if (soap_valid_socket(w->soap->socket))
			soap_force_closesock(w->soap);
		clock_gettime(CLOCK_MONOTONIC, &end);
		metrics_request(&w->service->metrics,
				(double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
		w->service->metrics.connections_open--;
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
		say("cannot listen on %s port %d: %s", s->address, s->port,
			master->errnum ? strerror(master->errnum) : "no such address");
		return -1;
	}
	if (getsockname(master->master, (struct sockaddr *)&address, &length)) {
		say("getsockname: %s", strerror(errno));
		return -1;
	}
	port = ntohs(address.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&address)->sin6_port
						  : ((struct sockaddr_in *)&address)->sin_port);
	printf("%d\n", port);
	fflush(stdout);
	say("listening on %s port %d, database %s", s->address, port, s->database);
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
			say("poll: %s", strerror(errno));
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
		worker_of(master)->service->metrics.connections_open++;
		queue_put(master->socket, master->host);
		master->socket = SOAP_INVALID_SOCKET;	/* the worker closes it */
	}
}

/* Serves the service, whose store is open, until SIGINT or SIGTERM. Returns
 * the exit status: 0 after a stop, 1 when the service could not start. */
int serve(struct service *service)
{
	const struct settings *s = &service->settings;
	struct worker *workers = NULL, main_worker = { service, NULL, 0, "" };
	struct soap *master = NULL;
	int stop_fd, started = 0, status = 1;

	stop_fd = stop_signals();
	master = soap_new();
	workers = (struct worker *)calloc((size_t)s->threads, sizeof(struct worker));
	if (stop_fd < 0 || !master || !workers || queue_init(s->threads * QUEUE_PER_THREAD)) {
		say("cannot start: %s", strerror(errno));
		goto out;
	}
	master->user = &main_worker;
	master->accept_timeout = 1;
	serve_init(master);
	if (listen_on(master, s))
		goto out;
	for (int i = 0; i < s->threads; i++)
		workers[i].service = service;
	started = start_workers(master, workers, s->threads);
	if (started < s->threads) {
		say("cannot start %d worker threads", s->threads);
		stop_workers(workers, started);
		goto out;
	}
	sd_notify(0, "READY=1");
	accept_loop(master, stop_fd);
	sd_notify(0, "STOPPING=1");
	say("stopping");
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
	free(workers);
	free(queue.items);
	if (stop_fd >= 0)
		close(stop_fd);
	return status;
}
