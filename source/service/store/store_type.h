/*
 * What a store implementation fills in: its table of operations, called by
 * the dispatch in store.cpp. Each operation has the contract of the store.h
 * function of the same name, on the implementation's own data; uploads come
 * in groups (upload_batch), which store.cpp gathers. store.cpp calls one
 * operation at a time, once ready says the store can take it, and reads
 * the field names for the listings that show them.
 */
#ifndef STORE_TYPE_H
#define STORE_TYPE_H

#include "store.h"

struct store_type {
	const char *name;
	/* Returns the implementation's data for the store at location, or
	 * NULL after saying why. */
	void *(*open)(const char *location, enum store_mode mode);
	/* Makes the store ready for the next operation (a connection, say).
	 * Returns 0, or -1 after saying why, with the reason in why when
	 * why_size is not 0. NULL: always ready. */
	int (*ready)(void *data, char *why, size_t why_size);
	/* Keeps the n uploads and commits them in one transaction, each
	 * kept or left whole on its own. Sets results[i] to 0 for each upload
	 * that is durable, -1 for the others. Returns 0 when the transaction
	 * committed, else -1 (every result -1). */
	int (*upload_batch)(void *data, const struct upload *const *uploads, int n, int *results);
	int (*set_field_names)(void *data, const struct fields *fields);
	int (*field_names)(void *data, struct field_names *names);
	int (*each_upload)(void *data, const struct field_names *names, const struct upload_filter *filter,
			   upload_row_fn row, void *arg);
	int (*each_machine)(void *data, const struct field_names *names, const struct machine_filter *filter,
			    machine_row_fn row, void *arg);
	int (*document)(void *data, long long id, struct stored_document *doc);
	int (*latest)(void *data, const char *machine, long long *id);
	int (*prune)(void *data, const struct prune_plan *plan, upload_row_fn row, void *arg,
		     struct prune_result *result);
	int (*reindex)(void *data, const struct fields *fields, reindex_fn compute, void *arg);
	int (*check)(void *data, char *why, size_t why_size);
	int (*size)(void *data, struct store_size *size);
	void (*close)(void *data);
	/* The web view's reads, added after the rest: an implementation
	 * that leaves one NULL answers that it cannot (store.cpp). */
	int (*machine_page)(void *data, const struct field_names *names, const struct machine_query *query,
			    machine_row_fn row, void *arg, long long *total);
	int (*machine_uploads)(void *data, const char *machine, long long limit, long long offset,
			       upload_row_fn row, void *arg, long long *total);
	int (*each_day)(void *data, long long since, day_row_fn row, void *arg);
	/* The fleet's questions, added after the web view's reads. */
	int (*each_school)(void *data, const struct machine_query *query, long long seen_since, long long stale_before,
			   school_row_fn row, void *arg);
	int (*count)(void *data, const struct count_query *query, count_row_fn row, void *arg);
	int (*machine_values)(void *data, const char *machine, value_row_fn row, void *arg);
};

/* sqlite.cpp: a file path. */
extern const struct store_type sqlite_store;

/* postgres.cpp: a libpq connection URI. */
extern const struct store_type postgres_store;

#endif
