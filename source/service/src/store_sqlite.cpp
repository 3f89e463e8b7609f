/*
 * The uploads, kept in SQLite: one row per accepted document with the time it
 * arrived, the agent's address, its size, its SHA-256 and the document
 * itself, byte for byte. The journal is a write-ahead log and every commit
 * reaches the disk before the agent is told "Success".
 *
 * One connection serves every worker; a lock keeps it to one statement at a
 * time, so that an error message read after a failure is that statement's.
 */
#include "store_type.h"

#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

struct sqlite_data {
	sqlite3 *db;
	pthread_mutex_t lock;
};

static const char schema[] =
	"CREATE TABLE IF NOT EXISTS uploads ("
	" id INTEGER PRIMARY KEY,"
	" received TEXT NOT NULL,"	/* UTC, ISO 8601 with milliseconds */
	" peer TEXT NOT NULL,"
	" size INTEGER NOT NULL,"
	" sha256 TEXT NOT NULL,"
	" document BLOB NOT NULL)";

/* Runs one statement without results. Returns 0, or -1 after saying why. */
static int run(sqlite3 *db, const char *sql)
{
	char *message = NULL;

	if (sqlite3_exec(db, sql, NULL, NULL, &message) == SQLITE_OK)
		return 0;
	fprintf(stderr, "inventory-service: %s: %s\n", sql, message ? message : sqlite3_errmsg(db));
	sqlite3_free(message);
	return -1;
}

/* Opens the database at path: for the service (create set), made when
 * missing, in WAL mode with full syncing; for reading only otherwise.
 * Returns the store's data, or NULL after saying why. */
static void *sqlite_open(const char *path, int create)
{
	int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
	struct sqlite_data *data;
	sqlite3 *db = NULL;

	if (sqlite3_open_v2(path, &db, flags | SQLITE_OPEN_FULLMUTEX, NULL) != SQLITE_OK) {
		fprintf(stderr, "inventory-service: cannot open database %s: %s\n", path,
			db ? sqlite3_errmsg(db) : "out of memory");
		sqlite3_close(db);
		return NULL;
	}
	/* A reader such as "list" may meet the service in the middle of a
	 * commit; it waits rather than fails. */
	sqlite3_busy_timeout(db, 5000);
	if (create && (run(db, "PRAGMA journal_mode=WAL") || run(db, "PRAGMA synchronous=FULL") || run(db, schema))) {
		sqlite3_close(db);
		return NULL;
	}
	data = (struct sqlite_data *)calloc(1, sizeof(*data));
	if (!data) {
		fprintf(stderr, "inventory-service: cannot open database %s: out of memory\n", path);
		sqlite3_close(db);
		return NULL;
	}
	data->db = db;
	pthread_mutex_init(&data->lock, NULL);
	return data;
}

/* Inserts one upload, which commits it. Returns 0 once the row is
 * committed, else -1 after saying why; a failed upload leaves no row. */
static int sqlite_upload(void *store, const struct upload *upload)
{
	static const char sql[] =
		"INSERT INTO uploads (received, peer, size, sha256, document)"
		" VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?, ?, ?, ?)";
	struct sqlite_data *data = (struct sqlite_data *)store;
	sqlite3_stmt *insert = NULL;
	int rc;

	pthread_mutex_lock(&data->lock);
	rc = sqlite3_prepare_v2(data->db, sql, -1, &insert, NULL);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_text(insert, 1, upload->peer, -1, SQLITE_STATIC);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(insert, 2, (sqlite3_int64)upload->size);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_text(insert, 3, upload->sha256, -1, SQLITE_STATIC);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_blob64(insert, 4, upload->document, upload->size, SQLITE_STATIC);
	/* One statement outside a transaction is its own transaction: done
	 * means committed. */
	if (rc == SQLITE_OK)
		rc = sqlite3_step(insert);
	sqlite3_finalize(insert);
	if (rc != SQLITE_DONE)
		fprintf(stderr, "inventory-service: cannot store an upload: %s\n", sqlite3_errmsg(data->db));
	pthread_mutex_unlock(&data->lock);
	return rc == SQLITE_DONE ? 0 : -1;
}

/* The listing's columns of the row that select stands on, in *r. Returns r. */
static const struct upload_row *row_at(sqlite3_stmt *select, struct upload_row *r)
{
	r->id = sqlite3_column_int64(select, 0);
	r->received = (const char *)sqlite3_column_text(select, 1);
	r->peer = (const char *)sqlite3_column_text(select, 2);
	r->size = sqlite3_column_int64(select, 3);
	r->sha256 = (const char *)sqlite3_column_text(select, 4);
	return r;
}

/* Calls row for every stored upload, oldest first. Returns 0, the first
 * non-zero return of row, or -1 after saying why. */
static int sqlite_each_upload(void *store, upload_row_fn row, void *arg)
{
	static const char sql[] = "SELECT id, received, peer, size, sha256 FROM uploads ORDER BY id";
	struct sqlite_data *data = (struct sqlite_data *)store;
	sqlite3_stmt *select = NULL;
	struct upload_row r;
	int rc, stopped = 0;

	pthread_mutex_lock(&data->lock);
	rc = sqlite3_prepare_v2(data->db, sql, -1, &select, NULL);
	if (rc == SQLITE_OK)
		while ((rc = sqlite3_step(select)) == SQLITE_ROW && !(stopped = row(arg, row_at(select, &r))))
			;
	sqlite3_finalize(select);
	if (!stopped && rc != SQLITE_DONE)
		fprintf(stderr, "inventory-service: cannot list the uploads: %s\n", sqlite3_errmsg(data->db));
	pthread_mutex_unlock(&data->lock);
	if (stopped)
		return stopped;
	return rc == SQLITE_DONE ? 0 : -1;
}

/* Closes the database and frees the store's data. */
static void sqlite_close(void *store)
{
	struct sqlite_data *data = (struct sqlite_data *)store;

	sqlite3_close(data->db);
	pthread_mutex_destroy(&data->lock);
	free(data);
}

const struct store_type sqlite_store = {
	"SQLite", sqlite_open, sqlite_upload, sqlite_each_upload, sqlite_close,
};
