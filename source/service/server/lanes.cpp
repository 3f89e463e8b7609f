/*
 * Pages and uploads have workers of their own: a page (the web view, an
 * export, a diff that takes its time) is served by one of page_workers()
 * workers, so that uploads, the health probe and the metrics always find
 * one of theirs free, whatever the pages cost. The page workers run at a
 * lower priority, so that on a machine of few cores the pages take the
 * time that uploads leave, not the uploads' own. What a request is is read
 * from its request line, before any worker has it.
 */
#include "log.h"
#include "worker.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { PAGE_NICE = 10 };	/* the page workers' niceness: a tenth of the CPU of a worker at 0 */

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

/* How many workers serve pages beside the threads workers of the rest:
 * half as many, at least one. */
int page_workers(int threads)
{
	return threads / 2 > 1 ? threads / 2 : 1;
}

/* Lowers the calling thread's priority to PAGE_NICE (Linux gives each
 * thread its own niceness). A thread may always lower its own; one that
 * cannot goes on as it is. */
void serve_pages_behind(void)
{
	if (setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), PAGE_NICE))
		say("the page workers run at the priority of the others: %s", strerror(errno));
}
