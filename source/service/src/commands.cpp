/*
 * The commands of the program that look into the store instead of serving:
 * "inventory-service [OPTION]... NAME", one row each in the table below.
 */
#include "service.h"
#include "store.h"

#include <stdio.h>

/* Prints one upload as a tab-separated line, the column names before the
 * first. Returns 0. */
static int print_upload(void *arg, const struct upload_row *r)
{
	int *lines = (int *)arg;

	if (!(*lines)++)
		printf("id\treceived\tpeer\tsize\tsha256\n");
	printf("%lld\t%s\t%s\t%lld\t%s\n", r->id, r->received, r->peer, r->size, r->sha256);
	return 0;
}

/* Prints one line per stored upload on standard output, oldest first, under
 * a line of column names; the documents themselves are left out. Returns the
 * exit status: 0, or 1 when the store cannot be read. */
static int list_uploads(const struct settings *s)
{
	struct store *store = store_open(s->database, 0);
	int lines = 0, rc;

	if (!store)
		return 1;
	rc = store_each_upload(store, print_upload, &lines);
	if (!rc && !lines)
		printf("id\treceived\tpeer\tsize\tsha256\n");
	store_close(store);
	return rc ? 1 : 0;
}

const struct command commands[] = {
	{ "list", "Print the stored uploads and exit", list_uploads },
	{ NULL, NULL, NULL },
};
