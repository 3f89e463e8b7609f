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
#include <time.h>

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
	int timeout;			/* longest silence of a connection, seconds */
	int request_time;		/* longest arrival of a request, seconds */
	int min_rate;			/* slowest arrival, bytes a second, after timeout seconds */
	int max_connections;		/* connections open at once */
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

/* Why a request is refused before its envelope is read. */
enum refusal {
	ACCEPTED,			/* not refused */
	TOO_LARGE,			/* its body runs past --max-size */
	HEAD_TOO_LARGE,			/* its HTTP head runs past 64 KiB */
	INCOMPLETE,			/* it ended or went silent before its end */
	TOO_SLOW,			/* it took too long, or came too slowly */
	PAST_END,			/* bytes came after the end that it framed */
	BAD_HEAD,			/* its framing cannot be read */
	NO_MEMORY,			/* no memory to hold it */
};

enum { DRAIN_MAX = 1 << 20 };		/* bytes of a refused body read and thrown away */

/* What request_read and request_check_time tell. */
enum { REQUEST_WAITING, REQUEST_READY, REQUEST_GONE };

/* A request as it arrives on a connection (receive.cpp), then as a worker
 * serves it: its bytes are the head and the body as framed. */
struct arrival {
	int fd;
	char peer[64];			/* the client's address */
	char *bytes;			/* head and body as received (not kept once refused) */
	size_t size, capacity;
	size_t head;			/* bytes of the head, 0 until it has come */
	size_t scanned;			/* bytes looked through for the head's end */
	enum refusal refusal;
	/* the reading of the frame */
	int stage;
	unsigned long long left;	/* bytes left of the body or the chunk */
	unsigned long long body;	/* body bytes announced so far */
	unsigned long long received;	/* bytes received, frame and all */
	unsigned long long drained;	/* bytes of a refused body thrown away */
	char line[1024];		/* a chunk's size line */
	size_t line_size, trailer;
	int chunked;			/* the body came in chunks */
	struct timespec opened, last;	/* when it connected, when bytes last came */
};

/* A worker's own part, reachable from its SOAP context (soap->user). */
struct worker {
	struct service *service;
	struct soap *soap;
	pthread_t thread;
	char peer[64];			/* address of the agent being served */
	struct arrival *request;	/* the request being served */
	size_t at;			/* bytes of it given to the runtime */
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

/* receive.cpp */
struct arrival *request_new(int fd, const char *peer, const struct timespec *now);
void request_free(struct arrival *r);
int request_read(struct arrival *r, const struct settings *s, const struct timespec *now);
int request_check_time(struct arrival *r, const struct settings *s, const struct timespec *now, int stopping);

/* serve.cpp */
struct worker *worker_of(struct soap *soap);
const struct settings *settings_of(struct soap *soap);
void serve_init(struct soap *soap);
int serve_connection(struct soap *soap);

/* cors.cpp */
void cors_init(struct soap *soap);
int post_not_xml(const struct arrival *r);

/* lanes.cpp */
int request_is_page(const struct arrival *r);
int page_workers(int threads);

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
