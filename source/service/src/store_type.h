/*
 * What a store implementation fills in: its table of operations, called by
 * the dispatch in store.cpp. Each operation has the contract of the store.h
 * function of the same name, on the implementation's own data.
 */
#ifndef STORE_TYPE_H
#define STORE_TYPE_H

#include "store.h"

struct store_type {
	const char *name;
	/* Returns the implementation's data for the store at location, or
	 * NULL after saying why. */
	void *(*open)(const char *location, int create);
	int (*upload)(void *data, const struct upload *upload);
	int (*each_upload)(void *data, upload_row_fn row, void *arg);
	void (*close)(void *data);
};

/* store_sqlite.cpp: a file path. */
extern const struct store_type sqlite_store;

#endif
