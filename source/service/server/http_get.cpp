/*
 * The HTTP GET side of the service's port. The SOAP endpoint takes POST
 * only; a GET is answered here, outside the contract:
 *
 *   /healthz   200 "ok" when the store can be read and written now, else
 *              503 with the reason
 *   /metrics   the service's counters in the Prometheus text format
 *
 * With --web, every other GET goes to the pages that the program gave the
 * server (the web view); without it, it is refused with "405 Method Not
 * Allowed". All answer where the service listens, loopback only by default.
 */
#include "soapH.h"
#include "worker.h"
#include "store.h"
#include "when.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Sends an answer with HTTP status (200, 503, ...), content type and body
 * of length bytes. Returns SOAP_OK once sent, else the error code. */
static int answer(struct soap *soap, int status, const char *type, const char *body, size_t length)
{
	soap->http_content = type;
	/* the runtime holds the body whole and announces its length */
	if (soap_response(soap, status == 200 ? SOAP_FILE : SOAP_FILE + status) || soap_send_raw(soap, body, length) ||
	    soap_end_send(soap))
		return soap_closesock(soap);
	return SOAP_OK;
}

/* /healthz: whether the store can be read and written now. */
static int answer_health(struct soap *soap)
{
	char why[512], body[600];

	if (!store_check(worker_of(soap)->service->store, why, sizeof(why)))
		return answer(soap, 200, "text/plain; charset=utf-8", "ok\n", 3);
	snprintf(body, sizeof(body), "%s\n", why);
	return answer(soap, 503, "text/plain; charset=utf-8", body, strlen(body));
}

/* The machines of service not seen within --stale-after, or -1 when the
 * store cannot tell. */
static long long stale_machines(struct service *service)
{
	struct machine_query query = {};
	long long total = -1;

	query.not_seen_since = when_now() - service->settings.stale_after;
	if (store_machine_page(service->store, &query, NULL, NULL, &total))	/* the total alone */
		return -1;
	return total;
}

/* /metrics: the counters, and the store's size and machines. */
static int answer_metrics(struct soap *soap)
{
	struct service *service = worker_of(soap)->service;
	struct store_size size;
	struct store_figures figures = { -1, -1, -1 };
	char *text = NULL;
	size_t length = 0;
	FILE *out = open_memstream(&text, &length);
	int rc;

	if (!out)
		return soap->error = SOAP_EOM;
	if (!store_size(service->store, &size))
		figures = { size.database_bytes, size.machines, stale_machines(service) };
	metrics_write(&service->metrics, &figures, out);
	if (fclose(out)) {
		free(text);
		return soap->error = SOAP_EOM;
	}
	rc = answer(soap, 200, "text/plain; version=0.0.4; charset=utf-8", text, length);
	free(text);
	return rc;
}

/* Answers the GET request on soap, whose path is soap->path. Returns SOAP_OK
 * once it has sent an answer (the runtime then ends the request), or an
 * error code that serve_connection answers: SOAP_GET_METHOD, a SOAP Fault
 * with HTTP status 405, for every other path when the web view is off. */
int serve_get(struct soap *soap)
{
	static const struct {
		const char *path;
		int (*answer)(struct soap *soap);
	} pages[] = { { "/healthz", answer_health }, { "/metrics", answer_metrics } };
	size_t n = strcspn(soap->path, "?");
	struct worker *w = worker_of(soap);

	for (const auto &p : pages)
		if (strlen(p.path) == n && !strncmp(soap->path, p.path, n))
			return p.answer(soap);
	if (w->service->pages)
		return w->service->pages(soap, w->peer, w->tls, w->service->pages_arg);
	return SOAP_GET_METHOD;
}
