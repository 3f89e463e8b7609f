/*
 * The store of the uploads, as the rest of the service sees it: opened by a
 * URI, then given uploads to keep and asked what it holds. What lies behind
 * it (SQLite today) is the business of store.cpp and the implementations.
 *
 * Every function may be called from several threads at once on the same
 * store: an implementation serializes what needs it. Each says why it failed
 * on standard error, so that callers only decide what the failure means.
 */
#ifndef STORE_H
#define STORE_H

#include <stddef.h>

struct store;

/* One accepted inventory document and what is kept beside it. */
struct upload {
	const char *peer;		/* the agent's address */
	const char *document;		/* the document's bytes */
	size_t size;
	const char *sha256;		/* of the document, hexadecimal */
};

/* One stored upload as a listing shows it: all but the document. The
 * texts live until the next row is read. */
struct upload_row {
	long long id;
	const char *received;		/* UTC, ISO 8601 with milliseconds */
	const char *peer;
	long long size;
	const char *sha256;
};

/* Called once per row; a non-zero return stops the listing and is passed
 * on. */
typedef int (*upload_row_fn)(void *arg, const struct upload_row *row);

/* Opens the store that uri names (a file path: SQLite): for the service
 * (create set), made when missing and ready to take uploads; for reading
 * only otherwise. Returns it, or NULL after saying why. */
struct store *store_open(const char *uri, int create);

/* Keeps one upload. Returns 0 once it is durable (it survives a crash from
 * here on), else -1 after saying why; a failed upload leaves nothing. */
int store_upload(struct store *store, const struct upload *upload);

/* Calls row for every stored upload, oldest first. Returns 0, the first
 * non-zero return of row, or -1 after saying why the store could not be
 * read. */
int store_each_upload(struct store *store, upload_row_fn row, void *arg);

/* Closes the store; NULL is allowed. */
void store_close(struct store *store);

#endif
