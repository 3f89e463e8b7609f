/*
 * The service's counters, kept with atomic operations by the workers, and
 * their text for a Prometheus scrape. Every name is prefixed inventory_.
 */
#include "metrics.h"

/* Upper bounds of the request duration buckets, in seconds; the last bucket
 * (+Inf) holds the rest. */
static const double duration_bounds[DURATION_BUCKETS - 1] = { 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
							       0.1,   0.25,   0.5,   1,    5 };

static const char *const result_names[UPLOAD_RESULTS] = { "success", "refused", "fault", "refused_network" };

/* In the order of enum refusal (arrival.h); its first, ACCEPTED, is no
 * refusal and is not counted. */
static const char *const refusal_names[REQUEST_REFUSALS] = {
	NULL,	   "too_large", "head_too_large", "incomplete",	     "too_slow", "past_end",
	"bad_framing", "no_memory", "markup",	  "proxy_untrusted", "proxy_bad",
};

/* Counts one upload with its result and the bytes of its document. */
void metrics_upload(struct metrics *m, enum upload_result result, unsigned long long bytes)
{
	m->uploads[result]++;
	m->received_bytes += bytes;
}

/* Counts one request that took seconds to serve. */
void metrics_request(struct metrics *m, double seconds)
{
	int bucket = 0;

	while (bucket < DURATION_BUCKETS - 1 && seconds > duration_bounds[bucket])
		bucket++;
	m->duration_buckets[bucket]++;
	m->duration_microseconds += (unsigned long long)(seconds * 1e6 + 0.5);
}

/* Counts one request refused before its envelope was read, for reason
 * (an enum refusal). */
void metrics_refusal(struct metrics *m, int reason)
{
	if (reason >= 0 && reason < REQUEST_REFUSALS)
		m->refusals[reason]++;
}

/* Writes the heading of one metric. */
static void put_heading(FILE *out, const char *name, const char *type, const char *help)
{
	fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

/* Writes every metric in the Prometheus text format (version 0.0.4) on out.
 * A figure the database could not give (-1) is left out. */
void metrics_write(const struct metrics *m, const struct store_figures *figures, FILE *out)
{
	unsigned long long cumulative = 0;

	put_heading(out, "inventory_uploads_total", "counter", "Inventory uploads answered, by result.");
	for (int r = 0; r < UPLOAD_RESULTS; r++)
		fprintf(out, "inventory_uploads_total{result=\"%s\"} %llu\n", result_names[r], m->uploads[r].load());

	put_heading(out, "inventory_request_duration_seconds", "histogram",
		    "Time to serve one request, from taking its connection to closing it.");
	for (int b = 0; b < DURATION_BUCKETS; b++) {
		cumulative += m->duration_buckets[b].load();
		if (b < DURATION_BUCKETS - 1)
			fprintf(out, "inventory_request_duration_seconds_bucket{le=\"%g\"} %llu\n", duration_bounds[b],
				cumulative);
		else
			fprintf(out, "inventory_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n", cumulative);
	}
	fprintf(out, "inventory_request_duration_seconds_sum %.6f\n", m->duration_microseconds.load() / 1e6);
	fprintf(out, "inventory_request_duration_seconds_count %llu\n", cumulative);

	put_heading(out, "inventory_requests_refused_total", "counter",
		    "Requests refused before they were read as SOAP messages, by reason.");
	for (int r = 1; r < REQUEST_REFUSALS; r++)
		fprintf(out, "inventory_requests_refused_total{reason=\"%s\"} %llu\n", refusal_names[r],
			m->refusals[r].load());

	put_heading(out, "inventory_received_bytes_total", "counter", "Bytes of inventory documents received.");
	fprintf(out, "inventory_received_bytes_total %llu\n", m->received_bytes.load());

	if (figures->database_bytes >= 0) {
		put_heading(out, "inventory_database_bytes", "gauge", "Size of the database.");
		fprintf(out, "inventory_database_bytes %lld\n", figures->database_bytes);
	}
	if (figures->machines >= 0) {
		put_heading(out, "inventory_machines", "gauge", "Machines with at least one stored upload.");
		fprintf(out, "inventory_machines %lld\n", figures->machines);
	}
	if (figures->machines_stale >= 0) {
		put_heading(out, "inventory_machines_stale", "gauge", "Machines not seen within --stale-after.");
		fprintf(out, "inventory_machines_stale %lld\n", figures->machines_stale);
	}
	put_heading(out, "inventory_connections_open", "gauge", "Connections accepted and not yet closed.");
	fprintf(out, "inventory_connections_open %lld\n", m->connections_open.load());
}
