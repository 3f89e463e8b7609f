/*
 * The store of the uploads, as the rest of the service sees it: opened by a
 * URI, then given uploads to keep and asked what it holds. What lies behind
 * it (SQLite, or PostgreSQL for several instances on one database) is the
 * business of store.cpp and the implementations.
 *
 * An upload is kept with its machine key and the values of its fields. An
 * upload whose document is the same (same SHA-256) as its machine's latest
 * is not copied again: that stored upload counts one more and its last
 * received time moves on. Besides the uploads the store keeps one row per
 * machine (its first and last time seen, its uploads, its latest upload)
 * and the names of the fields in the order of the settings, and counts the
 * uploads and the machines seen per day (UTC).
 *
 * Times are milliseconds since the epoch (when.h) when given, and ISO 8601
 * texts in UTC with milliseconds when read.
 *
 * Every function may be called from several threads at once on the same
 * store: an implementation serializes what needs it. Each says why it failed
 * on standard error, so that callers only decide what the failure means.
 */
#ifndef STORE_H
#define STORE_H

#include "fields.h"
#include "filter.h"

#include <limits.h>
#include <stddef.h>

struct store;

/* A time that a filter or a plan leaves open: any time is let through.
 * (Zero is a time like any other: the epoch.) */
#define NO_TIME LLONG_MIN

/* How a store is opened. */
enum store_mode {
	STORE_READ,		/* must exist; read only */
	STORE_WRITE,		/* must exist; brought up to the current layout */
	STORE_SERVE,		/* made when missing, brought up to date, ready for uploads */
};

/* One field's value as an upload carries it. */
struct field_value {
	const char *name;
	const char *value;
};

/* One accepted inventory document and what is kept beside it. */
struct upload {
	const char *peer;		/* the agent's address */
	const char *document;		/* the document's bytes */
	size_t size;
	const char *sha256;		/* of the document, hexadecimal */
	const char *machine;		/* the machine key */
	const struct field_value *fields;
	int nfields;
	const struct value_list *lists;	/* every value of each of the fields; NULL: none */
	long long received;		/* when it arrived */
};

/* The field names that listings show, in order, and whether each field's
 * values have versions. */
struct field_names {
	char name[FIELDS_MAX][FIELD_NAME_MAX + 1];
	int versioned[FIELDS_MAX];
	int count;
};

/* One stored upload as a listing shows it: all but the document. The
 * texts live until the next row is read. */
struct upload_row {
	long long id;
	const char *received;		/* when it first arrived */
	const char *peer;
	long long size;
	const char *sha256;
	const char *machine;
	long long count;		/* times it arrived: repeats are counted, not copied */
	const char *last_received;	/* when it last arrived */
	int changed;			/* its document differs from its machine's upload before */
	const char *const *fields;	/* the values of the listing's field names; NULL: not taken */
};

/* Which uploads a listing shows; a member left NULL or NO_TIME does not
 * restrict. An upload is between since and until when it arrived (first
 * or last) in that time. */
struct upload_filter {
	const char *machine;
	long long since, until;
};

/* One machine as the machines listing shows it. */
struct machine_row {
	const char *machine;		/* its key */
	const char *first_seen, *last_seen;
	long long uploads;		/* uploads received, repeats counted */
	long long latest;		/* the id of its latest stored upload */
	int changed;			/* its latest document differs from the one before */
	const char *const *fields;	/* of its latest upload */
};

/* The schools a reader may see: the machines whose field inep holds one of
 * these INEPs. A scope given as NULL lets every machine through. */
struct scope {
	const char *const *ineps;
	int count;
};

/* Which machines: NO_TIME for all, else those not seen since that time;
 * and those that every one of the nfilters filters lets through, and
 * whose key or a field value holds contains. */
struct machine_filter {
	long long not_seen_since;
	const struct filter *filters;
	int nfilters;
	const char *contains;		/* as in machine_query; NULL: any */
	const struct scope *scope;	/* as in machine_query */
};

/* A stored document with what identifies it. */
struct stored_document {
	long long id;
	char *document;			/* allocated; free() it */
	size_t size;
	char machine[256];
	char received[32];
};

/* What a prune removes, or would. */
struct prune_plan {
	long long keep;			/* uploads kept per machine; 0: no limit */
	long long older_than;		/* only uploads last received before this time; NO_TIME: any age */
	int dry_run;
};

struct prune_result {
	long long uploads;		/* stored uploads removed */
	long long bytes;		/* of their documents */
	long long database_before, database_after;	/* bytes of the database */
};

/* What the figures of /metrics ask of the store. */
struct store_size {
	long long database_bytes;
	long long machines;
};

/* Called once per row; a non-zero return stops the listing and is passed
 * on. */
typedef int (*upload_row_fn)(void *arg, const struct upload_row *row);
typedef int (*machine_row_fn)(void *arg, const struct machine_row *row);

/* Called by reindex for each stored document: sets its machine key and
 * field values in *upload (document, size, peer given) and returns 0, or
 * non-zero to stop. What it sets lives until the next call. */
typedef int (*reindex_fn)(void *arg, struct upload *upload);

/* Opens the store that uri names in mode: a file path or "sqlite:PATH" for
 * SQLite, a libpq URI "postgresql://..." for PostgreSQL. Returns it, or NULL
 * after saying why. */
struct store *store_open(const char *uri, enum store_mode mode);

/* Keeps one upload, or counts it on its machine's latest when the document
 * is the same; uploads made at once share a commit. Returns 0 once it is
 * durable (it survives a crash from here on), else -1 after saying why; a
 * failed upload leaves nothing. */
int store_upload(struct store *store, const struct upload *upload);

/* Makes the names of fields the listings' field names, in their order;
 * names kept from earlier settings follow. Returns 0, or -1. */
int store_set_field_names(struct store *store, const struct fields *fields);

/* The listings' field names into *names. Returns 0, or -1. */
int store_field_names(struct store *store, struct field_names *names);

/* Calls row for every stored upload that filter lets through, oldest
 * first, with the values of the fields that store_field_names gives.
 * Returns 0, the first non-zero return of row, or -1. */
int store_each_upload(struct store *store, const struct upload_filter *filter, upload_row_fn row, void *arg);

/* Calls row for every machine that filter lets through, by key. Returns
 * 0, the first non-zero return of row, or -1. */
int store_each_machine(struct store *store, const struct machine_filter *filter, machine_row_fn row, void *arg);

/* Reads the stored upload id into *doc. Returns 0, 1 when there is no such
 * upload, or -1. */
int store_document(struct store *store, long long id, struct stored_document *doc);

/* The id of the latest stored upload of machine into *id. Returns 0, 1
 * when there is no such machine, or -1. */
int store_latest(struct store *store, const char *machine, long long *id);

/* Removes the uploads that plan names: of each machine, those past its
 * newest plan->keep, and last received before plan->older_than; calls row
 * for each (which may stop it). It goes in short batches, each a
 * transaction of its own, while the service goes on storing; the space of
 * what went is then free for new uploads. With plan->dry_run, only calls
 * row. Returns 0, row's non-zero return, or -1; a failed batch removes
 * nothing, the batches before it stay done. */
int store_prune(struct store *store, const struct prune_plan *plan, upload_row_fn row, void *arg,
		struct prune_result *result);

/* Takes the machine key and the fields of every stored upload anew with
 * compute, under the settings fields, which become the listings' field
 * names. Returns 0, compute's non-zero return, or -1. */
int store_reindex(struct store *store, const struct fields *fields, reindex_fn compute, void *arg);

/* Whether the store can be read and written now. Returns 0, or -1 with the
 * reason in why. */
int store_check(struct store *store, char *why, size_t why_size);

/* The size of the database and the number of machines into *size.
 * Returns 0, or -1. */
int store_size(struct store *store, struct store_size *size);

/* How a page of machines is ordered; ties go by key, in the same
 * direction (descending is the exact reverse of ascending). */
enum machine_order {
	ORDER_MACHINE,			/* by key */
	ORDER_FIELD,			/* by the value of field names[field] */
	ORDER_FIRST_SEEN,
	ORDER_LAST_SEEN,
	ORDER_UPLOADS,
	ORDER_CHANGED,
};

/* Where a page of machines starts: after the row of this key whose sort
 * value was value (NULL: it had none, or the order is by key). */
struct page_cursor {
	const char *value;
	const char *key;
};

/* The most machines a page counts: past it a page says "more than". */
enum { COUNT_BOUND = 10000 };

/* One page of the machines. A member left 0 (or NULL), and a time left
 * NO_TIME, does not restrict. */
struct machine_query {
	const char *machine;		/* only the machine of this key */
	const char *contains;		/* only machines whose key, or a field value of
					 * their latest upload, holds this text (ASCII case
					 * ignored) */
	long long not_seen_since;	/* only machines last seen before this time */
	const struct filter *filters;	/* only machines that each of these lets through */
	int nfilters;
	const struct scope *scope;	/* only machines of these schools; NULL: every one */
	const char *after;		/* only machines whose key comes after this one */
	enum machine_order order;
	int field;			/* ORDER_FIELD: its index among the field names */
	int descending;
	long long limit, offset;	/* at most limit rows (0: all), after offset rows */
	const struct page_cursor *from;	/* only the machines after this one in the order:
					 * the rows of the page after one that ended there */
	long long count_bound;		/* the total counts at most this many machines and
					 * one more (0: every one) */
};

/* Uploads and machines seen on one day (UTC). */
struct day_row {
	const char *day;		/* "2026-12-17" */
	long long uploads;		/* arrivals, repeats counted */
	long long machines;		/* machines that uploaded that day */
};

typedef int (*day_row_fn)(void *arg, const struct day_row *row);

/* Calls row for the machines that query lets through, in its order, with
 * the values of the fields that store_field_names gives; *total is the
 * number of machines the query lets through before limit, offset and
 * from, up to its count_bound and one. With row NULL, only *total is
 * found, no machine listed. Returns 0, the first non-zero return of row,
 * or -1. */
int store_machine_page(struct store *store, const struct machine_query *query, machine_row_fn row, void *arg,
		       long long *total);

/* Calls row for the stored uploads of machine, newest first, at most limit
 * (0: all) after offset; the rows carry no fields. *total is the number of
 * its stored uploads. Returns 0, the first non-zero return of row, or -1. */
int store_machine_uploads(struct store *store, const char *machine, long long limit, long long offset,
			  upload_row_fn row, void *arg, long long *total);

/* Calls row for each day from the day of since on, oldest first; days
 * without an upload are left out. Returns 0, the first non-zero return of
 * row, or -1. */
int store_each_day(struct store *store, long long since, day_row_fn row, void *arg);

/* One school: the machines whose field inep holds its INEP ("" for the
 * machines without one). */
struct school_row {
	const char *inep;
	const char *label;		/* the first label of its machines in byte order, or "" */
	long long machines;
	long long seen;			/* of them, seen at seen_since or later */
	long long stale;		/* of them, last seen before stale_before */
	const char *last_seen;		/* the last upload of any of them */
};

typedef int (*school_row_fn)(void *arg, const struct school_row *row);

/* A page of schools: those whose INEP comes after after ("": from the
 * first), at most limit of them (0: all); or, when after is NULL, the
 * machines without an INEP alone. */
struct school_range {
	const char *after;
	long long limit;
};

/* Calls row for each school of the machines that query's filters and
 * scope let through (its order, limit and offset unused), by INEP, those
 * that range gives (NULL: every school, the machines without an INEP
 * first). Returns 0, the first non-zero return of row, or -1. */
int store_each_school(struct store *store, const struct machine_query *query, const struct school_range *range,
		      long long seen_since, long long stale_before, school_row_fn row, void *arg);

/* What a count counts: the machines that query's filters and scope let
 * through, per value of field, or, with versions_of, per version of the
 * value versions_of of field (a package's name). */
struct count_query {
	const char *field;
	const char *versions_of;	/* or NULL */
	const struct machine_query *machines;
	long long limit;		/* at most this many values, then the line of
					 * the machines without one (0: every value) */
	long long *values;		/* or NULL: where store_count says how many
					 * values there are without the limit, as
					 * store_count_values would, or -1 when it
					 * cannot say without that */
};

/* Machines with one value: value "" holds those that have none. */
struct count_row {
	const char *value;
	long long machines;
};

typedef int (*count_row_fn)(void *arg, const struct count_row *row);

/* Calls row for each value (or version) that the machines have, by value,
 * then once with the value "" for the machines that have none, when there
 * are such. Returns 0, the first non-zero return of row, or -1. */
int store_count(struct store *store, const struct count_query *query, count_row_fn row, void *arg);

/* How many values (or versions) store_count gives for query without its
 * limit, into *values; the line of the machines without one is not
 * counted. Returns 0, or -1. */
int store_count_values(struct store *store, const struct count_query *query, long long *values);

/* One of a machine's current values. */
struct value_row {
	const char *name, *value;
	const char *version;		/* or NULL */
};

typedef int (*value_row_fn)(void *arg, const struct value_row *row);

/* Calls row for each current value of machine, in the order of its fields
 * and document. Returns 0, the first non-zero return of row, or -1. */
int store_machine_values(struct store *store, const char *machine, value_row_fn row, void *arg);


/* What store_compress did, so far or in all. */
struct compress_result {
	long long documents;		/* packed anew */
	long long bytes_before;		/* of their documents as they were kept */
	long long bytes_after;		/* as they are kept now */
};

/* Called after each batch of store_compress; a non-zero return stops it
 * and is passed on. */
typedef int (*compress_fn)(void *arg, const struct compress_result *so_far);

/* Packs every document kept raw (packing.h) with the newest dictionary, in
 * short batches, each a transaction of its own, while the service goes on
 * storing; stopped, it takes up again where it was, as only raw documents
 * are taken. Calls progress after each batch. Returns 0, progress's
 * non-zero return, or -1. */
int store_compress(struct store *store, compress_fn progress, void *arg, struct compress_result *result);

/* Trains a dictionary from the latest documents of up to
 * DICTIONARY_SAMPLES machines and keeps it as the newest, which the
 * uploads use from then on (a service takes it within
 * DICTIONARY_CHECK_MS). Its id, the number of documents it learned from
 * and its size into *id, *samples and *bytes. Returns 0, or -1. */
int store_train_dictionary(struct store *store, long long *id, long long *samples, long long *bytes);

/* Makes the reads of a serving store stop after ms milliseconds (0: no
 * limit); set before the store serves. A read so stopped fails, and
 * store_read_timed_out says so. */
void store_set_read_deadline(struct store *store, long long ms);

/* Whether the last read of the calling thread failed because it ran past
 * the read deadline. */
int store_read_timed_out(void);

/* How often a service looks for a new dictionary. */
enum { DICTIONARY_CHECK_MS = 10000 };

/* Makes the reads of store (field names, listings, pages, documents)
 * go to reader, a streaming standby of the same database, while reader can
 * be read; when it cannot, they go to store itself until it can again
 * (each change is said once). Uploads, checks and sizes stay on store,
 * which owns reader from here on. Returns 0, or -1 after saying why when
 * reader is not of store's kind (it is not owned then). */
int store_read_from(struct store *store, struct store *reader);

/* Closes the store, and its reader; NULL is allowed. */
void store_close(struct store *store);

/* Sets the machine key and the fields of u from the values of the fields
 * f, with pairs (FIELDS_MAX of them) to hold the fields. */
void upload_describe(struct upload *u, const struct fields *f, const struct field_values *values,
		     struct field_value *pairs);

#endif
