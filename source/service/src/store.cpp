/*
 * The uploads, kept in SQLite: one row per accepted document with the time it
 * arrived, the agent's address, its size, its SHA-256 and the document
 * itself, byte for byte. The journal is a write-ahead log and every commit
 * reaches the disk before the agent is told "Success".
 */
#include "service.h"

#include <sqlite3.h>
#include <stdio.h>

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
 * Returns the connection, or NULL after saying why. */
sqlite3 *store_open(const char *path, int create)
{
	int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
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
	return db;
}

/* Stores one upload and commits it. Returns 0 once the row is committed,
 * else -1 after saying why; a failed upload leaves no row. */
int store_upload(sqlite3 *db, const char *peer, const char *doc, size_t size, const char *sha256)
{
	static const char sql[] =
		"INSERT INTO uploads (received, peer, size, sha256, document)"
		" VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?, ?, ?, ?)";
	sqlite3_stmt *insert = NULL;
	int rc;

	rc = sqlite3_prepare_v2(db, sql, -1, &insert, NULL);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_text(insert, 1, peer, -1, SQLITE_STATIC);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(insert, 2, (sqlite3_int64)size);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_text(insert, 3, sha256, -1, SQLITE_STATIC);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_blob64(insert, 4, doc, size, SQLITE_STATIC);
	/* One statement outside a transaction is its own transaction: done
	 * means committed. */
	if (rc == SQLITE_OK)
		rc = sqlite3_step(insert);
	sqlite3_finalize(insert);
	if (rc == SQLITE_DONE)
		return 0;
	fprintf(stderr, "inventory-service: cannot store an upload: %s\n", sqlite3_errmsg(db));
	return -1;
}

/* Prints one line per stored upload on standard output, oldest first, under
 * a line of column names; the documents themselves are left out. Returns 0,
 * or -1 after saying why. */
int store_list(sqlite3 *db)
{
	static const char sql[] = "SELECT id, received, peer, size, sha256 FROM uploads ORDER BY id";
	sqlite3_stmt *select = NULL;
	int rc;

	if (sqlite3_prepare_v2(db, sql, -1, &select, NULL) != SQLITE_OK) {
		fprintf(stderr, "inventory-service: cannot list the uploads: %s\n", sqlite3_errmsg(db));
		return -1;
	}
	printf("id\treceived\tpeer\tsize\tsha256\n");
	while ((rc = sqlite3_step(select)) == SQLITE_ROW)
		printf("%lld\t%s\t%s\t%lld\t%s\n", (long long)sqlite3_column_int64(select, 0),
		       (const char *)sqlite3_column_text(select, 1), (const char *)sqlite3_column_text(select, 2),
		       (long long)sqlite3_column_int64(select, 3), (const char *)sqlite3_column_text(select, 4));
	sqlite3_finalize(select);
	if (rc != SQLITE_DONE) {
		fprintf(stderr, "inventory-service: cannot list the uploads: %s\n", sqlite3_errmsg(db));
		return -1;
	}
	return 0;
}

/* Closes the database. */
void store_close(sqlite3 *db)
{
	sqlite3_close(db);
}
