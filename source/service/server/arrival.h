/*
 * The arrival of a request on a connection, read without blocking by the
 * accepting thread (arrival.cpp), then handed whole, or refused, to a
 * worker. Inside the server only.
 */
#ifndef ARRIVAL_H
#define ARRIVAL_H

#include "server.h"

#include <stddef.h>
#include <time.h>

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
	MARKUP_FLOOD,			/* arrived whole, with more elements, or attributes
					 * on one, than a worker reads (connection.cpp) */
	PROXY_UNTRUSTED,		/* a PROXY header from an address not trusted */
	PROXY_BAD,			/* a PROXY header that cannot be read */
};

enum { DRAIN_MAX = 1 << 20 };		/* bytes of a refused body read and thrown away */

/* What request_read and request_check_time tell. */
enum { REQUEST_WAITING, REQUEST_READY, REQUEST_GONE };

/* A request as it arrives on a connection, then as a worker serves it: its
 * bytes are the head and the body as framed. */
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
	int proxy_read;			/* a PROXY header has been looked for */
	int tls;			/* a trusted proxy's header says the client came over TLS */
	struct timespec opened, last;	/* when it connected, when bytes last came */
};

struct arrival *request_new(int fd, const char *peer, const struct timespec *now);
void request_free(struct arrival *r);
int request_read(struct arrival *r, const struct settings *s, const struct timespec *now);
int request_check_time(struct arrival *r, const struct settings *s, const struct timespec *now, int stopping);

#endif
