/*
 * What the service counts while it runs, written in the Prometheus text
 * format for /metrics.
 */
#ifndef METRICS_H
#define METRICS_H

#include <atomic>
#include <stdio.h>

enum upload_result { UPLOAD_SUCCESS, UPLOAD_REFUSED, UPLOAD_FAULT, UPLOAD_RESULTS };

enum { DURATION_BUCKETS = 12 };

struct metrics {
	std::atomic<unsigned long long> uploads[UPLOAD_RESULTS];
	std::atomic<unsigned long long> received_bytes;		/* of inventory documents */
	std::atomic<long long> connections_open;
	std::atomic<unsigned long long> duration_buckets[DURATION_BUCKETS];	/* requests per bucket, not cumulative */
	std::atomic<unsigned long long> duration_microseconds;
};

/* What the database tells at the time of a scrape; -1 when unknown. */
struct store_figures {
	long long database_bytes;
	long long machines;
};

void metrics_upload(struct metrics *m, enum upload_result result, unsigned long long bytes);
void metrics_request(struct metrics *m, double seconds);
void metrics_write(const struct metrics *m, const struct store_figures *figures, FILE *out);

#endif
