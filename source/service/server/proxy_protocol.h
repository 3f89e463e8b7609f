/*
 * The PROXY protocol (versions 1 and 2) that a load balancer such as
 * HAProxy puts before a connection's bytes to tell the client's own
 * address. It is believed from the trusted proxies alone; from any other
 * address a PROXY header is refused.
 */
#ifndef PROXY_PROTOCOL_H
#define PROXY_PROTOCOL_H

#include <stddef.h>

struct arrival;
struct proxies;
struct settings;

/* What proxy_arrival found at the start of a connection. */
enum proxy_outcome {
	PROXY_WAITING,			/* too few bytes yet to tell */
	PROXY_DONE,			/* no header, or one taken: the request follows */
	PROXY_REFUSED,			/* refused (the arrival's refusal says why) */
};

struct proxies *proxies_parse(const char *list, char *why, size_t why_size);
void proxies_free(struct proxies *p);
int proxies_count(const struct proxies *p);
int proxy_arrival(struct arrival *r, const struct settings *s);

#endif
