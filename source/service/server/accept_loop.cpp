/*
 * The serving machinery: the listening socket, the stop signals, the loop
 * that accepts connections and reads their requests, and the pool of
 * workers fed through a queue.
 *
 * The main thread accepts connections (at most --max-connections open at
 * once) and reads each request without blocking (arrival.cpp) until it has
 * arrived whole or is refused; only then does it queue it for a worker. So a
 * silent or slow client costs a descriptor and a little memory, never a
 * worker. SIGINT or SIGTERM makes it stop accepting; the requests already
 * accepted are still read, within their limits, and the workers serve every
 * one of them before server_run() returns. What a worker does with a request is
 * connection.cpp's business.
 *
 * Under systemd (Type=notify) the service says READY=1 once it listens and
 * its workers run, so that units ordered after it never meet a refused
 * connection, and STOPPING=1 when a stop signal came. Without NOTIFY_SOCKET
 * sd_notify does nothing.
 */
#include "log.h"
#include "networks.h"
#include "soapH.h"
#include "worker.h"

#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

enum { BACKLOG = 128 };		/* connections the system holds before accept */
enum { TICK_MS = 250 };		/* how often the time limits are looked at */
enum { SPARE_FILES = 64 };	/* descriptors besides the connections */

/* Requests that have arrived (or were refused) and wait for a worker; at
 * most one per open connection, so putting one never waits. Pages wait for
 * the page workers, the rest for the others (lanes.cpp). */
struct queue {
	struct arrival **items;
	int capacity, head, count;
	int closed;			/* no more connections will come */
	pthread_mutex_t lock;
	pthread_cond_t page_waiting, other_waiting, not_full;
};

static struct queue queue;

/* Makes the queue of accepted connections. Returns 0, or -1 when memory ran
 * out. */
static int queue_init(int capacity)
{
	queue.items = (struct arrival **)calloc((size_t)capacity, sizeof(struct arrival *));
	queue.capacity = capacity;
	pthread_mutex_init(&queue.lock, NULL);
	pthread_cond_init(&queue.page_waiting, NULL);
	pthread_cond_init(&queue.other_waiting, NULL);
	pthread_cond_init(&queue.not_full, NULL);
	return queue.items ? 0 : -1;
}

/* Adds a request for the workers, waiting while the queue is full. */
static void queue_put(struct arrival *r)
{
	pthread_mutex_lock(&queue.lock);
	while (queue.count == queue.capacity)
		pthread_cond_wait(&queue.not_full, &queue.lock);
	queue.items[(queue.head + queue.count) % queue.capacity] = r;
	queue.count++;
	pthread_cond_signal(request_is_page(r) ? &queue.page_waiting : &queue.other_waiting);
	pthread_mutex_unlock(&queue.lock);
}

/* The place in the queue of the oldest page (pages) or other request.
 * Returns -1 when there is none. */
static int queue_pick(int pages)
{
	for (int i = 0; i < queue.count; i++)
		if (request_is_page(queue.items[(queue.head + i) % queue.capacity]) == pages)
			return i;
	return -1;
}

/* Takes the oldest page (pages) or other request into *item, waiting for
 * one. Returns 1, or 0 once the queue is closed and holds none. */
static int queue_take(int pages, struct arrival **item)
{
	int i;

	pthread_mutex_lock(&queue.lock);
	while ((i = queue_pick(pages)) < 0 && !queue.closed)
		pthread_cond_wait(pages ? &queue.page_waiting : &queue.other_waiting, &queue.lock);
	if (i < 0) {
		pthread_mutex_unlock(&queue.lock);
		return 0;
	}
	*item = queue.items[(queue.head + i) % queue.capacity];
	/* the requests before it move up one place */
	for (; i > 0; i--)
		queue.items[(queue.head + i) % queue.capacity] = queue.items[(queue.head + i - 1) % queue.capacity];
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
	pthread_cond_broadcast(&queue.page_waiting);
	pthread_cond_broadcast(&queue.other_waiting);
	pthread_mutex_unlock(&queue.lock);
}

/* A worker: serves connections from the queue until it is closed and empty.
 * Returns NULL. */
static void *work(void *arg)
{
	struct worker *w = (struct worker *)arg;
	struct arrival *item;

	if (w->pages)
		serve_pages_behind();
	while (queue_take(w->pages, &item)) {
		struct timespec end;

		snprintf(w->peer, sizeof(w->peer), "%s", item->peer);
		w->tls = item->tls;
		w->soap->socket = item->fd;
		w->request = item;
		w->at = 0;
		serve_connection(w->soap);
		soap_destroy(w->soap);
		soap_end(w->soap);
		if (soap_valid_socket(w->soap->socket))
			soap_force_closesock(w->soap);
		w->request = NULL;
		clock_gettime(CLOCK_MONOTONIC, &end);
		/* the request's time counts from its connection */
		metrics_request(&w->service->metrics, (double)(end.tv_sec - item->opened.tv_sec) +
							      (end.tv_nsec - item->opened.tv_nsec) / 1e9);
		request_free(item);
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

/* A descriptor that becomes readable when SIGINT, SIGTERM or SIGHUP (read
 * the networks file again) arrives. The signals are blocked in every thread
 * started afterwards, so that only this descriptor sees them. Returns it,
 * or -1. SIGPIPE is ignored: an agent that goes away must not end the
 * service; and so is SIGXFSZ: a write past the file-size limit fails that
 * upload (EFBIG), as a full disk does. */
static int stop_signals(void)
{
	sigset_t set;

	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	if (pthread_sigmask(SIG_BLOCK, &set, NULL))
		return -1;
	return signalfd(-1, &set, SFD_CLOEXEC);
}

/* Binds the listening socket on master, says so, and prints its port on
 * standard output unless that is the journal. Returns 0, or -1 after
 * saying why. */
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
	/* the journal's first line of the service says it in words; the
	 * bare port is for a script that started the service on port 0 */
	say("listening on %s port %d for the agents' SOAP requests%s, database %s", s->address, port,
	    s->web ? " and the web view" : "", s->database);
	if (!log_is_journal(STDOUT_FILENO)) {
		printf("%d\n", port);
		fflush(stdout);
	}
	return 0;
}

/* The connections whose requests are still arriving, by slot; the epoll
 * data of a connection is its slot, of the listening socket and the stop
 * descriptor -1 and -2. */
struct arrivals {
	struct arrival **slots;
	int capacity, count;
	int epoll_fd;
};

/* Stops watching the request in slot i and forgets it. */
static void forget(struct arrivals *a, int i)
{
	epoll_ctl(a->epoll_fd, EPOLL_CTL_DEL, a->slots[i]->fd, NULL);
	a->slots[i] = NULL;
	a->count--;
}

/* Ends the arrival of the request in slot i as request_read or
 * request_check_time said: queued for a worker (ready) or closed at once
 * (gone); a request still waiting stays. */
static void settle(struct arrivals *a, int i, int outcome, struct metrics *m)
{
	struct arrival *r = a->slots[i];

	if (outcome == REQUEST_WAITING)
		return;
	forget(a, i);
	if (outcome == REQUEST_READY) {
		queue_put(r);
		return;
	}
	close(r->fd);
	request_free(r);
	m->connections_open--;
}

/* Accepts the connections waiting on the listening socket of master, up
 * to the limit of open ones, and starts reading their requests. */
static void accept_all(struct soap *master, struct arrivals *a, const struct settings *s, struct metrics *m)
{
	while (m->connections_open < s->max_connections && a->count < a->capacity) {
		struct sockaddr_storage address;
		socklen_t length = sizeof(address);
		char peer[64] = "";
		struct timespec now;
		struct epoll_event e;
		struct arrival *r;
		int fd = accept4(master->master, (struct sockaddr *)&address, &length, SOCK_NONBLOCK | SOCK_CLOEXEC), i;

		if (fd < 0) {
			if (errno == EMFILE || errno == ENFILE)
				say("accept: %s", strerror(errno));
			return;	/* none waiting, or it cannot be had now */
		}
		if (address.ss_family == AF_INET)
			inet_ntop(AF_INET, &((struct sockaddr_in *)&address)->sin_addr, peer, sizeof(peer));
		else if (address.ss_family == AF_INET6)
			inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&address)->sin6_addr, peer, sizeof(peer));
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (!(r = request_new(fd, peer, &now))) {
			close(fd);
			continue;
		}
		for (i = 0; a->slots[i]; i++)
			;
		e.events = EPOLLIN | EPOLLRDHUP;
		e.data.u64 = (uint64_t)i;
		if (epoll_ctl(a->epoll_fd, EPOLL_CTL_ADD, fd, &e)) {
			close(fd);
			request_free(r);
			continue;
		}
		a->slots[i] = r;
		a->count++;
		m->connections_open++;
		/* the request may have come with the connection */
		settle(a, i, request_read(r, s, &now), m);
	}
}

/* Watches the listening socket for connections while fewer than the limit
 * are open. Returns whether it is now watched. */
static int watch_listener(struct arrivals *a, int fd, int watch, int watched)
{
	struct epoll_event e;

	if (watch == watched)
		return watched;
	e.events = EPOLLIN;
	e.data.u64 = (uint64_t)-1;
	epoll_ctl(a->epoll_fd, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &e);
	return watch;
}

/* Looks at the time limits of every request still arriving at now. */
static void check_times(struct arrivals *a, const struct settings *s, struct metrics *m, int stopping)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	for (int i = 0; i < a->capacity; i++)
		if (a->slots[i])
			settle(a, i, request_check_time(a->slots[i], s, &now, stopping), m);
}

/* Takes the signal waiting on stop_fd. Returns whether it was SIGHUP; any
 * other is a stop. */
static int hangup(int stop_fd)
{
	struct signalfd_siginfo info;

	if (read(stop_fd, &info, sizeof(info)) != (ssize_t)sizeof(info))
		return 0;
	return info.ssi_signo == SIGHUP;
}

/* Accepts connections on master and reads their requests into the queue
 * until a stop signal comes on stop_fd; then takes the connections already
 * waiting, closes the listening socket (new agents are refused from there
 * on) and reads what is still arriving. Returns when every accepted request
 * is queued or closed. */
static void accept_loop(struct soap *master, int stop_fd, struct metrics *m)
{
	const struct settings *s = settings_of(master);
	struct arrivals a = { NULL, s->max_connections, 0, epoll_create1(EPOLL_CLOEXEC) };
	struct epoll_event e, events[64];
	struct timespec last_check, now;
	int stopping = 0, listening = 0;

	a.slots = (struct arrival **)calloc((size_t)a.capacity, sizeof(struct arrival *));
	e.events = EPOLLIN;
	e.data.u64 = (uint64_t)-2;
	if (a.epoll_fd < 0 || !a.slots || epoll_ctl(a.epoll_fd, EPOLL_CTL_ADD, stop_fd, &e) ||
	    fcntl(master->master, F_SETFL, fcntl(master->master, F_GETFL) | O_NONBLOCK)) {
		say("cannot watch connections: %s", a.slots ? strerror(errno) : "out of memory");
		free(a.slots);
		if (a.epoll_fd >= 0)
			close(a.epoll_fd);
		return;
	}
	clock_gettime(CLOCK_MONOTONIC, &last_check);
	while (!stopping || a.count) {
		int n;

		if (!stopping)
			listening = watch_listener(&a, master->master, m->connections_open < s->max_connections, listening);
		n = epoll_wait(a.epoll_fd, events, 64, TICK_MS);
		if (n < 0 && errno != EINTR) {
			say("epoll_wait: %s", strerror(errno));
			break;
		}
		clock_gettime(CLOCK_MONOTONIC, &now);
		for (int k = 0; k < n; k++) {
			uint64_t slot = events[k].data.u64;

			if (slot == (uint64_t)-2 && hangup(stop_fd))
				networks_reload();
			else if (slot == (uint64_t)-2 && !stopping) {
				stopping = 1;
				sd_notify(0, "STOPPING=1");
				say("stopping");
				accept_all(master, &a, s, m);
				listening = watch_listener(&a, master->master, 0, listening);
				close(master->master);	/* new connections are refused from here on */
				master->master = SOAP_INVALID_SOCKET;
			} else if (slot == (uint64_t)-1 && !stopping)
				accept_all(master, &a, s, m);
			else if (slot < (uint64_t)a.capacity && a.slots[slot])
				settle(&a, (int)slot, request_read(a.slots[slot], s, &now), m);
		}
		if ((now.tv_sec - last_check.tv_sec) * 1000 + (now.tv_nsec - last_check.tv_nsec) / 1000000 >= TICK_MS) {
			check_times(&a, s, m, stopping);
			last_check = now;
		}
	}
	for (int i = 0; i < a.capacity; i++)
		if (a.slots[i]) {
			close(a.slots[i]->fd);
			request_free(a.slots[i]);
			m->connections_open--;
		}
	free(a.slots);
	close(a.epoll_fd);
}

/* Lets the process have a descriptor for every connection allowed: raises
 * the soft limit of open files as far as the hard one allows. Returns 0, or
 * -1 after saying why. */
static int allow_connections(const struct settings *s)
{
	struct rlimit files;
	rlim_t need = (rlim_t)s->max_connections + SPARE_FILES + (rlim_t)s->threads;

	if (getrlimit(RLIMIT_NOFILE, &files))
		return 0;
	if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < need) {
		files.rlim_cur = files.rlim_max == RLIM_INFINITY || files.rlim_max >= need ? need : files.rlim_max;
		setrlimit(RLIMIT_NOFILE, &files);
		if (files.rlim_cur < need) {
			say("cannot start: %d connections need %llu open files, and this process may have %llu (ulimit -n)",
			    s->max_connections, (unsigned long long)need, (unsigned long long)files.rlim_max);
			return -1;
		}
	}
	return 0;
}

/* Serves the service, whose store is open, until SIGINT or SIGTERM. Returns
 * the exit status: 0 after a stop, 1 when the service could not start. */
int server_run(struct service *service)
{
	const struct settings *s = &service->settings;
	struct worker *workers = NULL, main_worker = { service, NULL, 0, "", NULL, 0, 0, 0 };
	struct soap *master = NULL;
	int stop_fd, started = 0, status = 1, all = s->threads + page_workers(s->threads);

	if (allow_connections(s))
		return 1;
	if ((stop_fd = stop_signals()) < 0) {
		say("cannot start: cannot watch the stop signals: %s", strerror(errno));
		goto out;
	}
	master = soap_new();
	workers = (struct worker *)calloc((size_t)all, sizeof(struct worker));
	if (!master || !workers || queue_init(s->max_connections)) {
		say("cannot start: out of memory");
		goto out;
	}
	master->user = &main_worker;
	master->accept_timeout = 1;
	serve_init(master);
	if (listen_on(master, s))
		goto out;
	for (int i = 0; i < all; i++) {
		workers[i].service = service;
		workers[i].pages = i >= s->threads;
	}
	started = start_workers(master, workers, all);
	if (started < all) {
		say("cannot start %d worker threads", all);
		stop_workers(workers, started);
		goto out;
	}
	sd_notify(0, "READY=1");
	accept_loop(master, stop_fd, &service->metrics);
	if (soap_valid_socket(master->master)) {
		close(master->master);
		master->master = SOAP_INVALID_SOCKET;
	}
	stop_workers(workers, started);
	status = 0;
out:
	if (master) {
		/* a failed bind leaves a fault record, a C++ object */
		soap_destroy(master);
		soap_end(master);
		soap_free(master);
	}
	free(workers);
	free(queue.items);
	if (stop_fd >= 0)
		close(stop_fd);
	return status;
}
