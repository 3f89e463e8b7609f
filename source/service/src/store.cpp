/*
 * The store's entry points: the URI picks an implementation, and every call
 * goes through that implementation's table of operations.
 */
#include "log.h"
#include "store_type.h"

#include <stdio.h>
#include <stdlib.h>

struct store {
	const struct store_type *type;
	void *data;			/* the implementation's own */
};

/* The implementation for uri, and in *location what it opens. Only SQLite
 * exists: every URI is the path of its file. */
static const struct store_type *type_of(const char *uri, const char **location)
{
	*location = uri;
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
	return store;
}

/* Each operation below goes to the implementation; store.h says what it
 * returns. */
int store_upload(struct store *store, const struct upload *upload)
{
	return store->type->upload(store->data, upload);
}

int store_set_field_names(struct store *store, const struct fields *fields)
{
	return store->type->set_field_names(store->data, fields);
}

int store_field_names(struct store *store, struct field_names *names)
{
	return store->type->field_names(store->data, names);
}

int store_each_upload(struct store *store, const struct upload_filter *filter, upload_row_fn row, void *arg)
{
	return store->type->each_upload(store->data, filter, row, arg);
}

int store_each_machine(struct store *store, const struct machine_filter *filter, machine_row_fn row, void *arg)
{
	return store->type->each_machine(store->data, filter, row, arg);
}

int store_document(struct store *store, long long id, struct stored_document *doc)
{
	return store->type->document(store->data, id, doc);
}

int store_latest(struct store *store, const char *machine, long long *id)
{
	return store->type->latest(store->data, machine, id);
}

int store_prune(struct store *store, const struct prune_plan *plan, upload_row_fn row, void *arg,
		struct prune_result *result)
{
	return store->type->prune(store->data, plan, row, arg, result);
}

int store_reindex(struct store *store, const struct fields *fields, reindex_fn compute, void *arg)
{
	return store->type->reindex(store->data, fields, compute, arg);
}

int store_check(struct store *store, char *why, size_t why_size)
{
	return store->type->check(store->data, why, why_size);
}

int store_size(struct store *store, struct store_size *size)
{
	return store->type->size(store->data, size);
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
	return store->type->machine_page(store->data, query, row, arg, total);
}

int store_machine_uploads(struct store *store, const char *machine, long long limit, long long offset,
			  upload_row_fn row, void *arg, long long *total)
{
	if (!store->type->machine_uploads)
		return cannot(store, "list a machine's uploads by page");
	return store->type->machine_uploads(store->data, machine, limit, offset, row, arg, total);
}

int store_each_day(struct store *store, long long since, day_row_fn row, void *arg)
{
	if (!store->type->each_day)
		return cannot(store, "count the uploads per day");
	return store->type->each_day(store->data, since, row, arg);
}

/* Closes the store; NULL is allowed. */
void store_close(struct store *store)
{
	if (!store)
		return;
	store->type->close(store->data);
	free(store);
}
