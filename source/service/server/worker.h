/*
 * A worker of the server and the serving of one connection on its SOAP
 * context (connection.cpp): what the operations (operations.cpp) and the
 * answers to a GET (http_get.cpp) reach through the context. Inside the
 * server only.
 */
#ifndef WORKER_H
#define WORKER_H

#include "arrival.h"
#include "server.h"

#include <pthread.h>
#include <stddef.h>

/* A worker's own part, reachable from its SOAP context (soap->user). */
struct worker {
	struct service *service;
	struct soap *soap;
	pthread_t thread;
	char peer[64];			/* address of the agent being served */
	struct arrival *request;	/* the request being served */
	size_t at;			/* bytes of it given to the runtime */
	int tls;			/* it reached the trusted proxy over TLS */
	int pages;			/* it serves pages alone, behind the others */
};

/* connection.cpp */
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
void serve_pages_behind(void);

/* http_get.cpp */
int serve_get(struct soap *soap);

#endif
