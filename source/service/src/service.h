/*
 * inventory-service: the reference server of the inventory contract. The
 * declarations that its source files share; the store has its own header
 * (store.h).
 */
#ifndef SERVICE_H
#define SERVICE_H

#include <pthread.h>
#include <stddef.h>

struct soap;
struct store;

/* What the command line sets; read-only once the service runs. */
struct settings {
	const char *address;		/* address to listen on */
	int port;			/* 0: any free port */
	const char *database;		/* where the uploads are kept (store_open) */
	const char *version;		/* current agent version */
	const char *version_file;	/* or NULL: when set, its first word is the version */
	const char *link;		/* update link */
	int threads;			/* worker threads */
	int timeout;			/* send and receive time-out of a connection, seconds */
	unsigned long long max_request;	/* largest request body accepted, bytes */
};

/* What every worker shares: the settings and the open store. */
struct service {
	struct settings settings;
	struct store *store;
};

/* A worker's own part, reachable from its SOAP context (soap->user). */
struct worker {
	struct service *service;
	struct soap *soap;
	pthread_t thread;
	char peer[64];			/* address of the agent being served */
};

/* A command of the program, run instead of serving: "inventory-service
 * [OPTION]... NAME". */
struct command {
	const char *name;
	const char *help;		/* one line for the help text */
	int (*run)(const struct settings *s);	/* returns the exit status */
};

/* commands.cpp */
extern const struct command commands[];	/* ends with a row without a name */

/* daemon.cpp */
int serve(struct service *service);

/* serve.cpp */
struct worker *worker_of(struct soap *soap);
const struct settings *settings_of(struct soap *soap);
void serve_init(struct soap *soap);
int serve_connection(struct soap *soap);

/* http_get.cpp */
int serve_get(struct soap *soap);

/* document.cpp */
int document_check(const char *doc, size_t size, char *why, size_t why_size);
void document_sha256(const char *doc, size_t size, char hex[65]);

#endif
