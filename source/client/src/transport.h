/*
 * The agent's set-up of the SOAP runtime: the per-context state and the
 * hooks, the exchange of a call, the connect step with interface binding and
 * the fault report.
 */
#ifndef TRANSPORT_H
#define TRANSPORT_H

#include <stdsoap2.h>
#include <stdio.h>
#include <time.h>

struct ifreq;
struct sockaddr;

/* Error code of a connect step that could not use the named interface. */
enum { INTERFACE_ERROR = 50 };

/* Default endpoint of a call made without one; the host is a build setting. */
#ifndef DEFAULT_SERVICE_HOST
#define DEFAULT_SERVICE_HOST "localhost"
#endif
#define DEFAULT_ENDPOINT "http://" DEFAULT_SERVICE_HOST ":8888/axis/Tamrel"

/* What the agent keeps per SOAP context, in its one plugin. */
struct agent_state {
	/* the connect step (connect.cpp) */
	char *device;				/* interface to bind (-n), or NULL */
	int interface_failed;			/* the last connect could not use it */
	/* the reading of answers (exchange.cpp) */
	int (*http_parse)(struct soap *soap);	/* the runtime's reader of the HTTP head */
	char status_line[SOAP_TMPLEN];		/* of the last answer */
	int parse_error;			/* the runtime reader's own failure, or 0 */
	const char *bare_return;		/* named return element being read, or NULL */
	int bare_taken;				/* it came under a prefix and was taken */
	char *bare_text;			/* its text then (in the context), or NULL */
	char **learned;				/* namespace URIs learned from answers, per row */
	size_t rows;
};

/* transport.cpp */
struct soap *transport_new(void);
int transport_install(struct soap *soap);
struct agent_state *agent_state_of(struct soap *soap);
void forget_learned(struct agent_state *s);
int transport_set_device(struct soap *soap, const char *name);
const char *transport_device(struct soap *soap);
void transport_note_interface_failure(struct soap *soap);
void transport_clear_interface_failure(struct soap *soap);
int transport_interface_failed(struct soap *soap, int code);

/* exchange.cpp */
/* What tells one operation from another: its element names and the
 * generated serializers of its request and answer structures (calls.cpp). */
struct operation {
	const char *request_tag;
	const char *answer_tag;
	const char *return_tag;	/* the return element's name; NULL: the first child */
	void (*serialize)(struct soap *soap, const void *request);
	int (*put)(struct soap *soap, const void *request, const char *tag);
	void *(*get)(struct soap *soap, const char *tag);
};
int call(struct soap *soap, const char *endpoint, const char *action, const struct operation *op,
	 const void *request, void **answer, char **prefixed_text);
int post_header(struct soap *soap, const char *key, const char *value);
int parse_http(struct soap *soap);

/* connect.cpp */
int tcp_connect(struct soap *soap, const char *endpoint, const char *host, int port);
struct connect_syscalls {
	int (*socket)(int, int, int);
	int (*interface_address)(int, struct ifreq *);
	int (*bind)(int, const struct sockaddr *, unsigned int);
	int (*setsockopt)(int, int, int, const void *, unsigned int);
	int (*connect)(int, const struct sockaddr *, unsigned int);
	int (*getsockopt)(int, int, int, void *, unsigned int *);
	int (*wait_writable)(int, const struct timespec *);
};
extern struct connect_syscalls connect_syscalls;

/* fault.cpp */
void fault_texts(struct soap *soap, const char **code, const char **string);
void print_fault(struct soap *soap, FILE *fd);

#endif
