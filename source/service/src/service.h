/*
 * inventory-service: the reference server of the inventory contract. The
 * declarations that its source files share; the store has its own header
 * (store.h).
 */
#ifndef SERVICE_H
#define SERVICE_H

#include "fields.h"
#include "metrics.h"
#include "table.h"

#include <pthread.h>
#include <stddef.h>

struct soap;
struct store;
struct users;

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
	struct fields fields;		/* taken from every document; one may be the machine key */
	int web;			/* serve the web view */
	long long stale_after;		/* ms: a machine not seen for longer stands out */
	const char *web_users;		/* or NULL: the users file of the web view */
};

/* What every worker shares: the settings, the open store and the
 * counters. */
struct service {
	struct settings settings;
	struct store *store;
	struct metrics metrics;
	struct users *users;		/* or NULL: the web view asks no login */
};

/* A worker's own part, reachable from its SOAP context (soap->user). */
struct worker {
	struct service *service;
	struct soap *soap;
	pthread_t thread;
	char peer[64];			/* address of the agent being served */
};

/* A command of the program, run instead of serving: "inventory-service
 * [OPTION]... NAME [ARGUMENT]...". */
struct command {
	const char *name;
	const char *help;		/* one line for the help text */
	/* Returns the exit status; argv[0] is the command's name. */
	int (*run)(const struct settings *s, int argc, char **argv);
};

/* commands.cpp */
extern const struct command commands[];	/* ends with a row without a name */
struct machine_filter;
int machines_table(struct store *store, const struct machine_filter *filter, enum table_format format, FILE *out);

/* daemon.cpp */
int serve(struct service *service);

/* serve.cpp */
struct worker *worker_of(struct soap *soap);
const struct settings *settings_of(struct soap *soap);
void serve_init(struct soap *soap);
int serve_connection(struct soap *soap);

/* http_get.cpp */
int serve_get(struct soap *soap);

/* web.cpp */
int web_get(struct soap *soap);

/* document.cpp */
int document_check(const char *doc, size_t size, const struct fields *fields, struct field_values *values, char *why,
		   size_t why_size);
void document_sha256(const char *doc, size_t size, char hex[65]);
struct upload;
struct field_value;
void upload_describe(struct upload *u, const struct fields *f, const struct field_values *values,
		     struct field_value *pairs);

#endif
