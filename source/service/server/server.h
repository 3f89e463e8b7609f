/*
 * The serving of the inventory contract, as the program sees it: the
 * settings that the command line makes, what every worker shares, and the
 * loop that serves until a stop signal. How a request arrives (arrival.h),
 * how a worker answers it (worker.h) and the operations stay inside the
 * server.
 */
#ifndef SERVER_H
#define SERVER_H

#include "fields.h"
#include "metrics.h"

struct soap;
struct store;

/* What the command line sets; read-only once the service runs. */
struct settings {
	const char *address;		/* address to listen on */
	int port;			/* 0: any free port */
	const char *database;		/* where the uploads are kept (store_open) */
	const char *read_database;	/* or NULL: a standby that the web view reads */
	const char *version;		/* current agent version */
	const char *version_file;	/* or NULL: when set, its first word is the version */
	const char *link;		/* update link */
	int threads;			/* worker threads */
	int timeout;			/* longest silence of a connection, seconds */
	int request_time;		/* longest arrival of a request, seconds */
	int min_rate;			/* slowest arrival, bytes a second, after timeout seconds */
	int max_connections;		/* connections open at once */
	unsigned long long max_request;	/* largest request body accepted, bytes */
	struct fields fields;		/* taken from every document; one may be the machine key */
	int web;			/* serve the web view */
	long long stale_after;		/* ms: a machine not seen for longer stands out */
	long long page_deadline;	/* ms: a read of the store for a page stops */
	const char *web_users;		/* or NULL: the users file of the web view */
	struct proxies *trusted_proxies;	/* or NULL: whose PROXY headers are believed (proxy_protocol.h) */
	const char *networks;		/* or NULL: the networks file (networks.h) */
	int accept_without_inep;	/* with networks: a document with no INEP is kept */
	const char *settings_file;	/* or NULL: the settings file read (--settings) */
	int refuse_plain_logins;	/* web logins only over TLS through a trusted proxy, or from loopback */
};

/* Answers a GET that is none of the server's own (/healthz, /metrics) on
 * soap, whose path is soap->path, for the client at peer, which reached a
 * trusted proxy over TLS when tls is 1. Returns SOAP_OK once it has sent
 * an answer, else the runtime's error code. */
typedef int (*get_fn)(struct soap *soap, const char *peer, int tls, void *arg);

/* What every worker shares: the settings, the open store, the counters and
 * the pages beside the contract. */
struct service {
	struct settings settings;
	struct store *store;
	struct metrics metrics;
	get_fn pages;			/* or NULL: every other GET is refused */
	void *pages_arg;
};

/* Serves the service, whose store is open, until SIGINT or SIGTERM. Returns
 * the exit status: 0 after a stop, 1 when the service could not start. */
int server_run(struct service *service);

#endif
