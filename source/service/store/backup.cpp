/*
 * The commands that keep a SQLite database safe: "backup FILE" makes a
 * consistent copy while the service goes on taking uploads, "verify FILE"
 * checks such a copy. A PostgreSQL database is copied with pg_dump and
 * pg_restore instead (inventory-service(8), BACKUPS).
 *
 * The copy is made with SQLite's online backup API in one step: one read
 * transaction sees the database as of its start, and in WAL mode that
 * holds up no writer. It goes to a file beside FILE that takes FILE's name
 * only once it is whole and on disk, so FILE is always a complete copy, the
 * new one or the one before.
 */
#include "backup.h"
#include "document.h"
#include "log.h"
#include "packing.h"

#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

enum { BUSY_MS = 10000 };	/* longest wait for a lock of the service's */


/* Reads the command's words: its name, then FILE, or --help (help printed).
 * Returns FILE, or NULL with *status set. */
static const char *file_word(int argc, char **argv, const char *help, int *status)
{
	if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
		fprintf(stderr, "USAGE: inventory-service [OPTION]... %s FILE\n\n%s", argv[0], help);
		*status = 0;
		return NULL;
	}
	if (argc != 2 || argv[1][0] == '-' || !argv[1][0]) {
		*status = command_error("%s takes one word, FILE (%s --help tells more).", argv[0], argv[0]);
		return NULL;
	}
	return argv[1];
}

/* The SQLite file that the database setting names, or NULL after saying
 * that it is no SQLite database. */
static const char *sqlite_path(const char *database)
{
	if (!strncmp(database, "postgresql://", 13) || !strncmp(database, "postgres://", 11)) {
		command_error("backup copies a SQLite database; for PostgreSQL, use pg_dump and pg_restore "
		     "(inventory-service(8), BACKUPS).");
		return NULL;
	}
	return strncmp(database, "sqlite:", 7) ? database : database + 7;
}

/* Flushes the file at path, and the directory that holds it, to disk.
 * Returns 0, or -1 with errno set. */
static int sync_path(const char *path, int directory)
{
	int fd = open(path, (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC), rc;

	if (fd < 0)
		return -1;
	rc = fsync(fd);
	close(fd);
	return rc;
}

/* Copies the database at from into the new file at to, in one step of the
 * online backup, and makes the copy a database of one file (no write-ahead
 * log). Returns 0, or 1 after saying why. */
static int copy_database(const char *from, const char *to)
{
	sqlite3 *source = NULL, *copy = NULL;
	sqlite3_backup *b;
	int rc = SQLITE_ERROR;

	if (sqlite3_open_v2(from, &source, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
		command_error("database %s cannot be opened: %s", from, sqlite3_errmsg(source));
		sqlite3_close(source);
		return 1;
	}
	sqlite3_busy_timeout(source, BUSY_MS);
	if (sqlite3_open_v2(to, &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK) {
		command_error("%s cannot be made: %s", to, sqlite3_errmsg(copy));
		sqlite3_close(copy);
		sqlite3_close(source);
		return 1;
	}
	if ((b = sqlite3_backup_init(copy, "main", source, "main"))) {
		/* a lock of the service's is waited for, then tried again */
		for (int waited = 0; (rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED;
		     waited += 100) {
			if (waited >= BUSY_MS)
				break;
			sqlite3_sleep(100);
		}
		sqlite3_backup_finish(b);
	}
	if (rc != SQLITE_DONE)
		command_error("database %s cannot be copied: %s", from,
		     b ? sqlite3_errstr(rc) : sqlite3_errmsg(copy));
	else if (sqlite3_exec(copy, "PRAGMA journal_mode=DELETE", NULL, NULL, NULL) != SQLITE_OK) {
		command_error("%s cannot be finished: %s", to, sqlite3_errmsg(copy));
		rc = SQLITE_ERROR;
	}
	sqlite3_close(copy);
	sqlite3_close(source);
	return rc == SQLITE_DONE ? 0 : 1;
}

static const char backup_help[] =
	"Copies the SQLite database (--database) to FILE while the service goes on: the copy is the database as\n"
	"it stood when the copy began, and FILE is replaced only once the copy is whole and on disk. Check it with\n"
	"verify FILE. For PostgreSQL, use pg_dump (inventory-service(8), BACKUPS).\n";

/* backup FILE. Returns the exit status. */
int backup_database(const char *database, int argc, char **argv)
{
	const char *file, *from;
	std::string temporary, directory, path;
	int status = 1, fd;

	if (!(file = file_word(argc, argv, backup_help, &status)) || !(from = sqlite_path(database)))
		return status;
	if (access(from, R_OK))
		return command_error("database %s cannot be read: %s", from, strerror(errno));
	temporary = std::string(file) + ".XXXXXX";
	if ((fd = mkstemp(&temporary[0])) < 0)
		return command_error("%s cannot be made: %s", temporary.c_str(), strerror(errno));
	close(fd);
	status = copy_database(from, temporary.c_str());
	path = file;
	directory = dirname(&path[0]);
	if (!status && (sync_path(temporary.c_str(), 0) || rename(temporary.c_str(), file) ||
			sync_path(directory.c_str(), 1)))
		status = command_error("%s cannot be written: %s", file, strerror(errno));
	if (status)
		unlink(temporary.c_str());
	else
		printf("%s: a copy of %s\n", file, from);
	return status;
}

/* Reads the bytes of dictionary id of the database db into *bytes
 * (dictionary_fn). Returns 0, 1 when there is none, or -1. */
static int dictionary_bytes(void *db, long long id, std::string *bytes)
{
	sqlite3_stmt *st = NULL;
	int rc = SQLITE_ERROR;

	if (sqlite3_prepare_v2((sqlite3 *)db, "SELECT content FROM dictionaries WHERE id = ?", -1, &st, NULL) == SQLITE_OK &&
	    sqlite3_bind_int64(st, 1, id) == SQLITE_OK)
		rc = sqlite3_step(st);
	if (rc == SQLITE_ROW)
		bytes->assign((const char *)sqlite3_column_blob(st, 0), (size_t)sqlite3_column_bytes(st, 0));
	else if (rc != SQLITE_DONE)
		say("cannot read dictionary %lld: %s", id, sqlite3_errmsg((sqlite3 *)db));
	sqlite3_finalize(st);
	return rc == SQLITE_ROW ? 0 : rc == SQLITE_DONE ? 1 : -1;
}

/* The uploads' documents as their rows keep them; a copy of a layout from
 * before packing has every document raw. */
static const char *const document_queries[] = {
	"SELECT id, sha256, document, compression, dictionary, size FROM uploads ORDER BY id",
	"SELECT id, sha256, document, 0, NULL, size FROM uploads ORDER BY id",
};

/* Checks every stored document of the database db against the SHA-256 of
 * its row, unpacked when packed, saying each that differs or cannot be
 * unpacked on standard error. Returns the number checked into *checked and
 * the number that differ into *bad; 0, or -1 after saying why the
 * documents cannot be read. */
static int check_documents(sqlite3 *db, const char *file, long long *checked, long long *bad)
{
	struct unpacker *unpacker = unpacker_new();
	sqlite3_stmt *st = NULL;
	char hex[65];
	int rc = SQLITE_ERROR;

	*checked = *bad = 0;
	for (const char *sql : document_queries)
		if (!st && sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK)
			st = NULL;
	if (!st || !unpacker) {
		command_error("%s: its uploads cannot be read: %s", file, sqlite3_errmsg(db));
		unpacker_free(unpacker);
		return -1;
	}
	while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
		const char *row = (const char *)sqlite3_column_text(st, 1);
		struct stored_row stored = { sqlite3_column_int64(st, 0),	 sqlite3_column_blob(st, 2),
					     (size_t)sqlite3_column_bytes(st, 2), sqlite3_column_int(st, 3),
					     sqlite3_column_int64(st, 4),	 sqlite3_column_int64(st, 5),
					     row };
		char *doc = NULL;
		size_t size = 0;

		(*checked)++;
		if (unpack_document(unpacker, dictionary_bytes, db, &stored, &doc, &size)) {
			fprintf(stderr, "%s: upload %lld: its document cannot be unpacked\n", file, stored.upload);
			(*bad)++;
			continue;
		}
		document_sha256(doc, size, hex);
		free(doc);
		if (!row || strcmp(hex, row)) {
			fprintf(stderr, "%s: upload %lld: its document's SHA-256 is %s, its row says %s\n", file,
				stored.upload, hex, row ? row : "nothing");
			(*bad)++;
		}
	}
	unpacker_free(unpacker);
	if (rc != SQLITE_DONE)
		command_error("%s: its uploads cannot be read: %s", file, sqlite3_errmsg(db));
	sqlite3_finalize(st);
	return rc == SQLITE_DONE ? 0 : -1;
}

/* Runs SQLite's integrity check on db, saying each problem it finds on
 * standard error. Returns the number of problems, or -1 when it cannot
 * run. */
static long long check_integrity(sqlite3 *db, const char *file)
{
	sqlite3_stmt *st = NULL;
	long long problems = 0;
	int rc;

	if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, NULL) != SQLITE_OK) {
		command_error("%s is no SQLite database that can be read: %s", file, sqlite3_errmsg(db));
		return -1;
	}
	while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
		const char *line = (const char *)sqlite3_column_text(st, 0);
		if (line && strcmp(line, "ok")) {
			fprintf(stderr, "%s: %s\n", file, line);
			problems++;
		}
	}
	if (rc != SQLITE_DONE) {
		command_error("%s is no SQLite database that can be read: %s", file, sqlite3_errmsg(db));
		problems = -1;
	}
	sqlite3_finalize(st);
	return problems;
}

static const char verify_help[] =
	"Checks FILE, a copy made by backup (or a database the service is not using): SQLite's integrity check,\n"
	"then every stored document against the SHA-256 kept in its row. Says each problem on standard error and\n"
	"ends with status 1 when there is one; says how many documents it checked and ends with 0 when all is\n"
	"well.\n";

/* verify FILE. Returns the exit status. */
int verify_backup(int argc, char **argv)
{
	const char *file;
	sqlite3 *db = NULL;
	long long problems, checked = 0, bad = 0;
	int status = 1;

	if (!(file = file_word(argc, argv, verify_help, &status)))
		return status;
	if (access(file, R_OK))
		return command_error("%s cannot be read: %s", file, strerror(errno));
	if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
		status = command_error("%s cannot be opened: %s", file, sqlite3_errmsg(db));
		sqlite3_close(db);
		return status;
	}
	problems = check_integrity(db, file);
	if (problems == 0 && !check_documents(db, file, &checked, &bad) && !bad) {
		printf("%s: intact; %lld documents, each matching its SHA-256\n", file, checked);
		status = 0;
	} else if (problems > 0)
		status = command_error("%s fails SQLite's integrity check: %lld problems", file, problems);
	else if (bad)
		status = command_error("%s: %lld of %lld documents differ from their SHA-256", file, bad, checked);
	sqlite3_close(db);
	return status;
}
