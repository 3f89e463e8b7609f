/*
 * What the service counts while it runs, written in the Prometheus text
 * format for /metrics.
 */
#ifndef METRICS_H
#define METRICS_H

#include <atomic>
#include <stdio.h>

enum upload_result { UPLOAD_SUCCESS, UPLOAD_REFUSED, UPLOAD_FAULT, UPLOAD_REFUSED_NETWORK, UPLOAD_RESULTS };

enum { DURATION_BUCKETS = 12 };

/* Requests refused before their envelope was read, one count per reason of
 * enum refusal (arrival.h), in its order; its first, ACCEPTED, is none. */
enum { REQUEST_REFUSALS = 11 };

struct metrics {
	std::atomic<unsigned long long> uploads[UPLOAD_RESULTS];
	std::atomic<unsigned long long> received_bytes;		/* of inventory documents */
	std::atomic<long long> connections_open;
	std::atomic<unsigned long long> duration_buckets[DURATION_BUCKETS];	/* requests per bucket, not cumulative */
	std::atomic<unsigned long long> duration_microseconds;
	std::atomic<unsigned long long> refusals[REQUEST_REFUSALS];
};

/* What the database tells at the time of a scrape; -1 when unknown. */
struct store_figures {
	long long database_bytes;
	long long machines;
	long long machines_stale;	/* not seen within --stale-after */
};

void metrics_upload(struct metrics *m, enum upload_result result, unsigned long long bytes);
void metrics_request(struct metrics *m, double seconds);
void metrics_refusal(struct metrics *m, int reason);
void metrics_write(const struct metrics *m, const struct store_figures *figures, FILE *out);

#endif
