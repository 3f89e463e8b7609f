/*
 * The store's entry points: the URI picks an implementation, and every call
 * goes through that implementation's table of operations.
 *
 * Uploads are committed in groups. A worker with an upload queues it; when
 * no commit is under way it takes every queued upload (up to BATCH_MAX)
 * and commits them in one transaction, one flush to the disk for all, while
 * the uploads that arrive meanwhile queue for the next. Each worker returns
 * only once the commit that holds its upload is over, with that upload's
 * own result: an upload is never answered before it is durable, and a
 * single upload alone waits for no one.
 *
 * An implementation serves one operation at a time: every call to it
 * holds the store's lock, once the implementation says it is ready.
 */
#include "log.h"
#include "store_type.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { BATCH_MAX = 64 };

/* An upload waiting for its commit. */
struct waiting {
	const struct upload *upload;
	int done;
	int result;
	struct waiting *next;
};

struct store {
	const struct store_type *type;
	void *data;			/* the implementation's own */
	pthread_mutex_t lock;		/* over the queue */
	pthread_mutex_t serial;		/* one operation of the implementation at a time */
	pthread_cond_t committed;
	struct waiting *head, **tail;
	int committing;			/* a worker is committing a group */
	int upload_failed;		/* an upload of the last group was not stored */
	int probe_failed;		/* the last check failed */
};

/* The implementation for uri, and in *location what it opens: a libpq URI
 * ("postgresql://..." or "postgres://...") is PostgreSQL; "sqlite:PATH" and
 * any other text, a path, are SQLite. */
static const struct store_type *type_of(const char *uri, const char **location)
{
	*location = uri;
	if (!strncmp(uri, "postgresql://", 13) || !strncmp(uri, "postgres://", 11))
		return &postgres_store;
	if (!strncmp(uri, "sqlite:", 7))
		*location = uri + 7;
	return &sqlite_store;
}

/* Opens the store that uri names (store.h). Returns it, or NULL after saying
 * why. */
struct store *store_open(const char *uri, enum store_mode mode)
{
	struct store *store = (struct store *)calloc(1, sizeof(*store));
	const char *location;

	if (!store) {
		say("cannot open database %s: out of memory", uri);
		return NULL;
	}
	store->type = type_of(uri, &location);
	store->data = store->type->open(location, mode);
	if (!store->data) {
		free(store);
		return NULL;
	}
	pthread_mutex_init(&store->lock, NULL);
	pthread_mutex_init(&store->serial, NULL);
	pthread_cond_init(&store->committed, NULL);
	store->tail = &store->head;
	return store;
}

/* Calls op with the implementation's data, alone, once the implementation
 * is ready (why as for store_type's ready). Returns op's return, or -1. */
template <typename F> static int serially(struct store *store, F op, char *why = NULL, size_t why_size = 0)
{
	int rc = -1;

	pthread_mutex_lock(&store->serial);
	if (!store->type->ready || !store->type->ready(store->data, why, why_size))
		rc = op(store->data);
	pthread_mutex_unlock(&store->serial);
	return rc;
}

/* Calls op with the implementation's data and the field names, alone, as
 * serially does. Returns op's return, or -1. */
template <typename F> static int with_names(struct store *store, F op)
{
	return serially(store, [&](void *data) {
		struct field_names names;
		return store->type->field_names(data, &names) ? -1 : op(data, &names);
	});
}

/* Commits the queued uploads, up to BATCH_MAX, as one group and marks them
 * done with their results; called with the queue locked, which it leaves
 * while the group commits. */
static void commit_group(struct store *store)
{
	const struct upload *uploads[BATCH_MAX];
	struct waiting *group[BATCH_MAX];
	int results[BATCH_MAX], n = 0;

	for (int &r : results)
		r = -1;

	while (store->head && n < BATCH_MAX) {
		group[n] = store->head;
		uploads[n++] = store->head->upload;
		store->head = store->head->next;
	}
	if (!store->head)
		store->tail = &store->head;
	store->committing = 1;
	pthread_mutex_unlock(&store->lock);
	serially(store, [&](void *data) { return store->type->upload_batch(data, uploads, n, results); });
	pthread_mutex_lock(&store->lock);
	store->upload_failed = 0;
	for (int i = 0; i < n; i++) {
		group[i]->result = results[i];
		group[i]->done = 1;
		store->upload_failed |= results[i] != 0;
	}
	store->committing = 0;
	pthread_cond_broadcast(&store->committed);
}

/* Keeps one upload in the next group commit (store.h). Returns 0 once it is
 * durable, else -1. */
int store_upload(struct store *store, const struct upload *upload)
{
	struct waiting me = { upload, 0, -1, NULL };

	pthread_mutex_lock(&store->lock);
	*store->tail = &me;
	store->tail = &me.next;
	while (!me.done) {
		if (!store->committing)
			commit_group(store);
		else
			pthread_cond_wait(&store->committed, &store->lock);
	}
	pthread_mutex_unlock(&store->lock);
	return me.result;
}

/* Each operation below goes to the implementation; store.h says what it
 * returns. */

int store_set_field_names(struct store *store, const struct fields *fields)
{
	return serially(store, [&](void *data) { return store->type->set_field_names(data, fields); });
}

int store_field_names(struct store *store, struct field_names *names)
{
	return serially(store, [&](void *data) { return store->type->field_names(data, names); });
}

int store_each_upload(struct store *store, const struct upload_filter *filter, upload_row_fn row, void *arg)
{
	return with_names(store, [&](void *data, const struct field_names *names) {
		return store->type->each_upload(data, names, filter, row, arg);
	});
}

int store_each_machine(struct store *store, const struct machine_filter *filter, machine_row_fn row, void *arg)
{
	return with_names(store, [&](void *data, const struct field_names *names) {
		return store->type->each_machine(data, names, filter, row, arg);
	});
}

int store_document(struct store *store, long long id, struct stored_document *doc)
{
	memset(doc, 0, sizeof(*doc));
	return serially(store, [&](void *data) { return store->type->document(data, id, doc); });
}

int store_latest(struct store *store, const char *machine, long long *id)
{
	return serially(store, [&](void *data) { return store->type->latest(data, machine, id); });
}

int store_prune(struct store *store, const struct prune_plan *plan, upload_row_fn row, void *arg,
		struct prune_result *result)
{
	memset(result, 0, sizeof(*result));
	return serially(store, [&](void *data) { return store->type->prune(data, plan, row, arg, result); });
}

int store_reindex(struct store *store, const struct fields *fields, reindex_fn compute, void *arg)
{
	return serially(store, [&](void *data) { return store->type->reindex(data, fields, compute, arg); });
}

/* The check of the store, and what the uploads met: a probe's write may
 * still fit where an upload's no longer does (a full disk), so an upload
 * that was not stored fails the check until one is stored again, or until
 * a check that failed (it saw the cause, such as a server down) passes. */
int store_check(struct store *store, char *why, size_t why_size)
{
	int rc = serially(
		store, [&](void *data) { return store->type->check(data, why, why_size); }, why, why_size);

	pthread_mutex_lock(&store->lock);
	if (rc)
		store->probe_failed = 1;
	else if (store->probe_failed)
		store->probe_failed = store->upload_failed = 0;
	else if (store->upload_failed) {
		snprintf(why, why_size, "the last upload could not be stored: the service's log says why");
		rc = -1;
	}
	pthread_mutex_unlock(&store->lock);
	return rc;
}

int store_size(struct store *store, struct store_size *size)
{
	return serially(store, [&](void *data) { return store->type->size(data, size); });
}

/* Says that the store cannot do what; returns -1. A store implemented
 * before the operation was added leaves it NULL. */
static int cannot(const struct store *store, const char *what)
{
	say("the %s store cannot %s", store->type->name, what);
	return -1;
}

int store_machine_page(struct store *store, const struct machine_query *query, machine_row_fn row, void *arg,
		       long long *total)
{
	if (!store->type->machine_page)
		return cannot(store, "list machines by page");
	return with_names(store, [&](void *data, const struct field_names *names) {
		return store->type->machine_page(data, names, query, row, arg, total);
	});
}

int store_machine_uploads(struct store *store, const char *machine, long long limit, long long offset,
			  upload_row_fn row, void *arg, long long *total)
{
	if (!store->type->machine_uploads)
		return cannot(store, "list a machine's uploads by page");
	return serially(store, [&](void *data) {
		return store->type->machine_uploads(data, machine, limit, offset, row, arg, total);
	});
}

int store_each_day(struct store *store, long long since, day_row_fn row, void *arg)
{
	if (!store->type->each_day)
		return cannot(store, "count the uploads per day");
	return serially(store, [&](void *data) { return store->type->each_day(data, since, row, arg); });
}

int store_each_school(struct store *store, const struct machine_query *query, long long seen_since,
		      long long stale_before, school_row_fn row, void *arg)
{
	if (!store->type->each_school)
		return cannot(store, "list the schools");
	return serially(store, [&](void *data) {
		return store->type->each_school(data, query, seen_since, stale_before, row, arg);
	});
}

int store_count(struct store *store, const struct count_query *query, count_row_fn row, void *arg)
{
	if (!store->type->count)
		return cannot(store, "count the machines");
	return serially(store, [&](void *data) { return store->type->count(data, query, row, arg); });
}

int store_machine_values(struct store *store, const char *machine, value_row_fn row, void *arg)
{
	if (!store->type->machine_values)
		return cannot(store, "read a machine's values");
	return serially(store, [&](void *data) { return store->type->machine_values(data, machine, row, arg); });
}

/* Closes the store; NULL is allowed. */
void store_close(struct store *store)
{
	if (!store)
		return;
	store->type->close(store->data);
	pthread_cond_destroy(&store->committed);
	pthread_mutex_destroy(&store->lock);
	pthread_mutex_destroy(&store->serial);
	free(store);
}

/* Sets the machine key and the fields of u from the values of the fields
 * f, with pairs (FIELDS_MAX of them) to hold the fields: the key is the key
 * field's value, or the agent's address (u->peer) when there is no key
 * field or the document left it empty. */
void upload_describe(struct upload *u, const struct fields *f, const struct field_values *values,
		     struct field_value *pairs)
{
	u->machine = u->peer;
	if (f->key >= 0 && f->key < values->count && values->value[f->key][0])
		u->machine = values->value[f->key];
	for (int i = 0; i < values->count; i++)
		pairs[i] = { f->items[i].name, values->value[i] };
	u->fields = pairs;
	u->nfields = values->count;
	u->lists = values->lists;
}
