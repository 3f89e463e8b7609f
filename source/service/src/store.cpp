/*
 * The store's entry points: the URI picks an implementation, and every call
 * goes through that implementation's table of operations.
 */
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
struct store *store_open(const char *uri, int create)
{
	struct store *store = (struct store *)calloc(1, sizeof(*store));
	const char *location;

	if (!store) {
		fprintf(stderr, "inventory-service: cannot open database %s: out of memory\n", uri);
		return NULL;
	}
	store->type = type_of(uri, &location);
	store->data = store->type->open(location, create);
	if (!store->data) {
		free(store);
		return NULL;
	}
	return store;
}

/* Keeps one upload (store.h). Returns 0 once it is durable, else -1. */
int store_upload(struct store *store, const struct upload *upload)
{
	return store->type->upload(store->data, upload);
}

/* Calls row for every stored upload (store.h). Returns 0, row's non-zero
 * return, or -1. */
int store_each_upload(struct store *store, upload_row_fn row, void *arg)
{
	return store->type->each_upload(store->data, row, arg);
}

/* Closes the store; NULL is allowed. */
void store_close(struct store *store)
{
	if (!store)
		return;
	store->type->close(store->data);
	free(store);
}
