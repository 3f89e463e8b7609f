/*
 * inventory-service: the reference server of the inventory contract. The
 * declarations that its source files share.
 */
#ifndef SERVICE_H
#define SERVICE_H

#include <pthread.h>
#include <stddef.h>

struct soap;
struct sqlite3;

/* What the command line sets; read-only once the service runs. */
struct settings {
	const char *address;		/* address to listen on */
	int port;			/* 0: any free port */
	const char *database;		/* SQLite file of the uploads */
	const char *version;		/* current agent version */
	const char *version_file;	/* or NULL: when set, its first word is the version */
	const char *link;		/* update link */
	int threads;			/* worker threads */
	int timeout;			/* send and receive time-out of a connection, seconds */
	unsigned long long max_request;	/* largest request body accepted, bytes */
};

/* What every worker shares: the settings and the one database connection,
 * which a lock keeps to one upload at a time. */
struct service {
	struct settings settings;
	struct sqlite3 *db;
	pthread_mutex_t db_lock;
};

/* A worker's own part, reachable from its SOAP context (soap->user). */
struct worker {
	struct service *service;
	struct soap *soap;
	pthread_t thread;
	char peer[64];			/* address of the agent being served */
};

/* serve.cpp */
struct worker *worker_of(struct soap *soap);
const struct settings *settings_of(struct soap *soap);
void serve_limits(struct soap *soap);
int serve_connection(struct soap *soap);

/* document.cpp */
int document_check(const char *doc, size_t size, char *why, size_t why_size);
void document_sha256(const char *doc, size_t size, char hex[65]);

/* store.cpp */
struct sqlite3 *store_open(const char *path, int create);
int store_upload(struct sqlite3 *db, const char *peer, const char *doc, size_t size, const char *sha256);
int store_list(struct sqlite3 *db);
void store_close(struct sqlite3 *db);

#endif
