/*
 * The agent's set-up of the SOAP runtime: the per-context state and the
 * hooks, the exchange of a call, the connect step with interface binding and
 * the fault report.
 */
#ifndef TRANSPORT_H
#define TRANSPORT_H

#include "contract.h"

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

/* The bounds of the exchange under way (bounds.cpp). Deadlines are in
 * milliseconds of the monotonic clock: 0 not yet started, -1 none. */
struct bounds {
	unsigned long long request_length;	/* the body's, from the head */
	long long send_by, answer_by;
	long long send_ms;			/* the time that the sending may take */
	unsigned long long received;		/* bytes of the answer so far */
	/* the answer's heads, line by line */
	size_t head_bytes, header_lines, interim_heads, line_length;
	int status_line;			/* the line under way is a status line */
	int interim;				/* the head under way is an interim one */
	char status[16];			/* the start of its status line */
	int in_body;
	/* the answer's body, as far as its tags, values and references go */
	int xml, back;				/* the scanner's state, and where a reference returns */
	char quote;
	unsigned attributes;			/* of the element under way */
	char reference[8];			/* the reference under way, as the runtime reads it */
	int reference_length;
	int markup_length;			/* bytes of "<![" or "]]>" seen */
	unsigned utf8_due;			/* bytes still due of a UTF-8 sequence */
	int utf8_started;			/* its first continuation byte is due */
	unsigned long utf8_code;		/* its character so far */
	/* a bound met: the call's error code and fault string */
	int error;
	char text[128];
};

/* What the agent keeps per SOAP context, in its one plugin. */
struct agent_state {
	/* the connect step (connect.cpp) */
	char *device;				/* interface to bind (-n), or NULL */
	int interface_failed;			/* the last connect could not use it */
	/* the reading of answers (exchange.cpp) */
	int (*http_parse)(struct soap *soap);	/* the runtime's reader of the HTTP head */
	/* the runtime's writer of the request head, and the URL it writes for */
	int (*runtime_post)(struct soap *soap, const char *endpoint, const char *host, int port, const char *path,
			    const char *action, ULONG64 count);
	const char *request_url;
	char status_line[SOAP_TMPLEN];		/* of the last answer */
	int parse_error;			/* the runtime reader's own failure, or 0 */
	const char *bare_return;		/* named return element being read, or NULL */
	int bare_taken;				/* it came under a prefix and was taken */
	char *bare_text;			/* its text then (in the context), or NULL */
	char **learned;				/* namespace URIs learned from answers, per row */
	size_t rows;
	/* the bounds of an exchange (bounds.cpp) */
	int (*runtime_send)(struct soap *soap, const char *s, size_t n);
	size_t (*runtime_recv)(struct soap *soap, char *s, size_t n);
	struct bounds bounds;
	/* the sending of a request (text.cpp) */
	struct known_text known;		/* the upload's document, or none */
};

/* transport.cpp */
struct soap *transport_new(void);
int transport_install(struct soap *soap);
struct agent_state *agent_state_of(struct soap *soap);
void forget_learned(struct agent_state *s);
int transport_set_device(struct soap *soap, const char *name);
const char *transport_device(struct soap *soap);
void transport_note_interface_failure(struct soap *soap);
void transport_know_text(struct soap *soap, const char *text, size_t length);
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
int post_request(struct soap *soap, const char *endpoint, const char *host, int port, const char *path,
		 const char *action, ULONG64 count);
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

/* bounds.cpp */
void reset_bounds(struct agent_state *s);
void note_request_length(struct agent_state *s, const char *value);
int bounded_send(struct soap *soap, const char *s, size_t n);
size_t bounded_recv(struct soap *soap, char *s, size_t n);
int report_bound(struct soap *soap);

/* fault.cpp */
const char *shown(struct soap *soap, const char *s);
void fault_texts(struct soap *soap, const char **code, const char **string);
void print_fault(struct soap *soap, FILE *fd);

#endif
