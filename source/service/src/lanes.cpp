/*
 * Pages and uploads share the workers, but pages never take them all: a
 * page (the web view, a diff that takes its time) is served by at most
 * page_workers() workers at once, so that uploads, the health probe and the
 * metrics always find one free, whatever the pages cost. What a request is
 * is read from its request line, before any worker has it.
 */
#include "service.h"

#include <string.h>

/* Whether the request r (its head arrived) is for a page: anything but a
 * POST, /healthz and /metrics. A refused request is none: its Fault is
 * quick to send. */
int request_is_page(const struct arrival *r)
{
	static const char *const quick[] = { "POST ", "GET /healthz ", "GET /healthz?", "GET /metrics ",
					     "GET /metrics?", "HEAD /healthz ", "HEAD /healthz?", "HEAD /metrics ",
					     "HEAD /metrics?" };

	if (r->refusal != ACCEPTED || !r->head)
		return 0;
	for (const char *q : quick)
		if (r->head >= strlen(q) && !strncmp(r->bytes, q, strlen(q)))
			return 0;
	return 1;
}

/* How many of threads workers may serve pages at once: half, at least one.
 * With a single worker a page may hold it; the diff's bound keeps that
 * short. */
int page_workers(int threads)
{
	return threads / 2 > 1 ? threads / 2 : 1;
}
