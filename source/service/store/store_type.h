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

#include "packing.h"
#include "store.h"

#include <string>
#include <vector>

/* A stored document that a compress command packs anew. */
struct repacked {
	long long id;
	struct packed packed;
};

struct store_type {
	const char *name;
	/* Returns the implementation's data for the store at location, or
	 * NULL after saying why. */
	void *(*open)(const char *location, enum store_mode mode);
	/* Makes the store ready for the next operation (a connection, say).
	 * Returns 0, or -1 after saying why, with the reason in why when
	 * why_size is not 0. NULL: always ready. */
	int (*ready)(void *data, char *why, size_t why_size);
	/* Keeps the n uploads, each with its document as packed[i] gives it,
	 * and commits them in one transaction, each kept or left whole on its
	 * own. Sets results[i] to 0 for each upload that is durable, -1 for the
	 * others. Returns 0 when the transaction committed, else -1 (every
	 * result -1). */
	int (*upload_batch)(void *data, const struct upload *const *uploads, const struct packed *const *packed, int n,
			    int *results);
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
	/* total NULL: the rows alone, not counted */
	int (*machine_page)(void *data, const struct field_names *names, const struct machine_query *query,
			    machine_row_fn row, void *arg, long long *total);
	int (*machine_uploads)(void *data, const char *machine, long long limit, long long offset,
			       upload_row_fn row, void *arg, long long *total);
	int (*each_day)(void *data, long long since, day_row_fn row, void *arg);
	/* The packing of documents (packing.h). dictionary reads dictionary
	 * *id into *bytes, the newest when *id is 0 (its id then into *id):
	 * returns 0, 1 when there is none, or -1. add_dictionary keeps bytes
	 * as a new dictionary, its id into *id: returns 0, or -1. raw_documents
	 * reads up to limit stored documents kept raw, of ids above after, in
	 * the order of their ids: returns 0, or -1. repack stores the rows'
	 * documents packed anew, each only while its row is still raw, and
	 * counts those into *done: returns 0, or -1 and none changed.
	 * sample_documents reads up to max documents (of DICTIONARY_SAMPLE_BYTES
	 * in all), the latest of as many machines: returns 0, or -1. */
	int (*dictionary)(void *data, long long *id, std::string *bytes);
	int (*add_dictionary)(void *data, const std::string &bytes, long long *id);
	int (*raw_documents)(void *data, long long after, int limit, std::vector<struct repacked> *rows);
	int (*repack)(void *data, const std::vector<struct repacked> &rows, long long *done);
	int (*sample_documents)(void *data, int max, std::vector<std::string> *samples);
	/* Connections for reads alone, so that a long read never holds what
	 * the writer needs (NULL: the store reads on its one connection, in
	 * turn with the rest). open_reader returns the data of a new one, or
	 * NULL after saying why; the read operations (field_names,
	 * each_upload, each_machine, document, latest, size, machine_page,
	 * machine_uploads, each_day, each_school, count, machine_values) are
	 * then called with it, ready before each. A read that runs past
	 * deadline_ms milliseconds from its ready (0: no limit) is stopped and
	 * fails; timed_out says whether the last read was stopped so.
	 * close_reader closes it. */
	void *(*open_reader)(void *data, long long deadline_ms);
	int (*timed_out)(void *reader);
	void (*close_reader)(void *reader);
	/* The fleet's questions, added after the web view's reads. */
	int (*each_school)(void *data, const struct machine_query *query, const struct school_range *range,
			   long long seen_since, long long stale_before,
			   school_row_fn row, void *arg);
	int (*count)(void *data, const struct count_query *query, count_row_fn row, void *arg);
	int (*count_values)(void *data, const struct count_query *query, long long *values);
	int (*machine_values)(void *data, const char *machine, value_row_fn row, void *arg);
};

/* sqlite.cpp: a file path. */
extern const struct store_type sqlite_store;

/* postgres.cpp: a libpq connection URI. */
extern const struct store_type postgres_store;

#endif
