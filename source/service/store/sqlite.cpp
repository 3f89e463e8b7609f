/*
 * The uploads, kept in SQLite. The journal is a write-ahead log and every
 * commit reaches the disk before the agent is told "Success".
 *
 *   uploads      one row per stored document: when it first and last
 *                arrived, the agent's address, size, SHA-256, the document
 *                byte for byte, its machine key, how many times it arrived
 *                and whether it differs from its machine's upload before
 *   fields       the field values of each upload (upload, name, value)
 *   field_names  the names listings show, in order, and whether their
 *                values have versions
 *   value_sets   the distinct sets of values of one field that machines
 *                have, by field name and digest, with their machines
 *   set_values   the values of each set (with its version, and as a
 *                number when it is one), which filters and counts read
 *   machine_sets each machine's set of each field, of its latest upload
 *   machine_count  the number of machines, kept by triggers
 *   search_values  every distinct value of the sets, and every machine
 *                key under the name "", with search_index: their trigrams
 *                (FTS5), which a search (q=) reads first
 *   machines     one row per machine key: first and last seen, uploads
 *                received, its latest upload
 *   days         per day (UTC, "2026-12-17"): uploads received, repeats
 *                counted, and machines that uploaded
 *   dictionaries the zstd dictionaries that documents are packed with
 *                (packing.h), by id: when made, size, SHA-256, content
 *   probe        one row that the health check writes
 *   schema_version  the layout's version; older layouts are brought up to
 *                date when the service opens the database
 *
 * One connection writes for every worker; the lock of store.cpp keeps it to
 * one operation at a time, so that a transaction is never shared and an
 * error message read after a failure is that operation's. The service
 * reads on connections of their own (readers, store_type.h): the
 * write-ahead log lets them read while the writer commits, each seeing the
 * database as of its read's start, and a progress handler stops a read at
 * its deadline. Every value from outside is bound to
 * a placeholder; the only SQL put together here is the number of field
 * joins.
 */
#include "document.h"
#include "log.h"
#include "sql.h"
#include "store_type.h"
#include "walk.h"
#include "when.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

enum { SCHEMA_VERSION = 9 };
enum { REINDEX_BATCH = 100 };	/* uploads reindexed per transaction */
enum { PAGE_SIZE = 16384 };
enum { WAIT_MS = 5000 };	/* how long a command waits for the service's commit */
enum { PRUNE_PAUSE_MS = 100 };	/* between two batches of a prune */	/* bytes of a page of a new database */

enum { KEPT_MAX = 32 };		/* statements kept prepared */
enum { PROGRESS_STEPS = 10000 };	/* virtual machine steps between two looks at a read's deadline */

/* A statement that every upload runs, prepared once. */
struct kept_statement {
	const char *sql;		/* its text, told apart by its address */
	sqlite3_stmt *stmt;
};

struct sqlite_data {
	sqlite3 *db;
	char *path;
	struct unpacker *unpacker;
	int reader;			/* a connection for reads alone */
	long long deadline_ms;		/* of a reader's reads; 0: none */
	long long deadline;		/* monotonic ms: the read under way stops; 0: none */
	int stopped;			/* the last read was stopped at its deadline */
	struct kept_statement kept[KEPT_MAX];
	int nkept;
	struct checkpointer *checkpointer;	/* the serving writer's, or NULL */
};

/* In serving, the log is copied into the database by a thread of its own,
 * on a connection of its own, once a commit has left it CHECKPOINT_PAGES
 * long, as SQLite would, but not in that commit: while a long read (an
 * export) holds its view, the log grows, and the upload whose commit
 * passed the mark would wait for the copy of all of it and the flush of
 * the database file. A copy takes no lock that the writer needs. */
enum { CHECKPOINT_PAGES = 1000 };

struct checkpointer {
	sqlite3 *db;
	pthread_t thread;
	pthread_mutex_t lock;
	pthread_cond_t wake;
	int due;			/* a commit left the log long */
	int stop;
};

/* The statements that bring a layout one version up, the first from
 * nothing. */
static const char *const layout_1[] = {
	"CREATE TABLE IF NOT EXISTS uploads ("
	" id INTEGER PRIMARY KEY,"
	" received TEXT NOT NULL,"	/* UTC, ISO 8601 with milliseconds */
	" peer TEXT NOT NULL,"
	" size INTEGER NOT NULL,"
	" sha256 TEXT NOT NULL,"
	" document BLOB NOT NULL)",
	NULL,
};

/* Marks each upload whose document differs from its machine's upload
 * before. */
static const char recompute_changed[] =
	"UPDATE uploads SET changed = COALESCE((SELECT p.sha256 <> uploads.sha256 FROM uploads p"
	" WHERE p.machine = uploads.machine AND p.id < uploads.id ORDER BY p.id DESC LIMIT 1), 0)";

static const char *const layout_2[] = {
	"ALTER TABLE uploads ADD COLUMN machine TEXT NOT NULL DEFAULT ''",
	"ALTER TABLE uploads ADD COLUMN count INTEGER NOT NULL DEFAULT 1",
	"ALTER TABLE uploads ADD COLUMN last_received TEXT NOT NULL DEFAULT ''",
	"ALTER TABLE uploads ADD COLUMN changed INTEGER NOT NULL DEFAULT 0",
	/* the uploads kept so far were told apart by the agent's address */
	"UPDATE uploads SET machine = peer, last_received = received",
	"CREATE INDEX uploads_machine ON uploads (machine, id)",
	"CREATE INDEX uploads_last_received ON uploads (last_received)",
	recompute_changed,
	"CREATE TABLE fields (upload INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL,"
	" PRIMARY KEY (upload, name))",
	"CREATE INDEX fields_value ON fields (name, value)",
	"CREATE TABLE field_names (position INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
	"CREATE TABLE machines (machine TEXT PRIMARY KEY, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
	" uploads INTEGER NOT NULL, latest INTEGER NOT NULL)",
	"CREATE INDEX machines_last_seen ON machines (last_seen)",
	"INSERT INTO machines (machine, first_seen, last_seen, uploads, latest)"
	" SELECT machine, MIN(received), MAX(last_received), SUM(count), MAX(id) FROM uploads GROUP BY machine",
	"CREATE TABLE probe (id INTEGER PRIMARY KEY, checked TEXT NOT NULL)",
	"INSERT INTO probe (id, checked) VALUES (1, '')",
	NULL,
};

/* The days of the uploads kept so far are known only at their first and
 * last arrival: the repeats in between count on the day of the last. */
static const char *const layout_3[] = {
	"CREATE TABLE days (day TEXT PRIMARY KEY, uploads INTEGER NOT NULL, machines INTEGER NOT NULL)",
	"INSERT INTO days (day, uploads, machines)"
	" SELECT day, SUM(n), COUNT(DISTINCT machine) FROM"
	" (SELECT substr(received, 1, 10) AS day, 1 AS n, machine FROM uploads"
	" UNION ALL SELECT substr(last_received, 1, 10), count - 1, machine FROM uploads WHERE count > 1)"
	" GROUP BY day",
	NULL,
};

/* Documents packed (packing.h): a row says how its document is kept. The
 * rows kept so far stay raw until the compress command packs them; adding
 * a column with a constant default rewrites no row, so the layout changes
 * at once however large the database. */
static const char *const layout_4[] = {
	"ALTER TABLE uploads ADD COLUMN compression INTEGER NOT NULL DEFAULT 0",
	"ALTER TABLE uploads ADD COLUMN dictionary INTEGER",
	"CREATE TABLE dictionaries (id INTEGER PRIMARY KEY, created TEXT NOT NULL, size INTEGER NOT NULL,"
	" sha256 TEXT NOT NULL, content BLOB NOT NULL)",
	NULL,
};

/* Every value of the machines' current fields; those kept so far were one
 * value each, which reindex takes anew with all their values. */
static const char *const layout_5[] = {
	"CREATE TABLE machine_values (machine TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,"
	" value TEXT NOT NULL, version TEXT, number REAL, PRIMARY KEY (machine, position))",
	"CREATE INDEX machine_values_value ON machine_values (name, value, version, machine)",
	"ALTER TABLE field_names ADD COLUMN versioned INTEGER NOT NULL DEFAULT 0",
	"INSERT INTO machine_values (machine, position, name, value, number)"
	" SELECT m.machine, ROW_NUMBER() OVER (PARTITION BY m.machine ORDER BY f.name), f.name, f.value,"
	" inventory_number(f.value) FROM machines m JOIN fields f ON f.upload = m.latest WHERE f.value <> ''",
	NULL,
};

/* The values of the machines' fields kept once per distinct set of values
 * of a field (a fleet installed from few images has few distinct package
 * lists), each set with its machines counted, so that a count of every
 * machine reads the sets and not the machines, and the machines are
 * counted as they come and go. The machines' values kept so far become
 * sets as they are (sets_from_machine_values). And the orders of the
 * machines page, each with its ties by key, so that a page after a cursor
 * seeks in an index instead of sorting every machine. */
static const char *const layout_6[] = {
	"CREATE TABLE value_sets (id INTEGER PRIMARY KEY, name TEXT NOT NULL, digest TEXT NOT NULL,"
	" machines INTEGER NOT NULL, UNIQUE (name, digest))",
	"CREATE TABLE set_values (value_set INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,"
	" value TEXT NOT NULL, version TEXT, number REAL, PRIMARY KEY (value_set, position)) WITHOUT ROWID",
	"CREATE INDEX set_values_value ON set_values (name, value, version, value_set)",
	"CREATE TABLE machine_sets (machine TEXT NOT NULL, name TEXT NOT NULL, value_set INTEGER NOT NULL,"
	" position INTEGER NOT NULL, PRIMARY KEY (machine, name)) WITHOUT ROWID",
	"CREATE INDEX machine_sets_set ON machine_sets (value_set, machine)",
	"CREATE TABLE machine_count (machines INTEGER NOT NULL)",
	"INSERT INTO machine_count (machines) SELECT count(*) FROM machines",
	"CREATE TRIGGER machine_counted AFTER INSERT ON machines BEGIN"
	" UPDATE machine_count SET machines = machines + 1; END",
	"CREATE TRIGGER machine_uncounted AFTER DELETE ON machines BEGIN"
	" UPDATE machine_count SET machines = machines - 1; END",
	"DROP INDEX IF EXISTS machines_last_seen",
	"CREATE INDEX IF NOT EXISTS machines_seen_by_key ON machines (last_seen, machine)",
	"CREATE INDEX IF NOT EXISTS machines_first_seen ON machines (first_seen, machine)",
	"CREATE INDEX IF NOT EXISTS machines_uploads ON machines (uploads, machine)",
	NULL,
};

/* Marks the machines whose latest upload brought a new document, received
 * once so far: read from the uploads once here, kept by each upload after. */
static const char mark_changed[] =
	"UPDATE machines SET changed = 1 WHERE EXISTS (SELECT 1 FROM uploads u WHERE u.id = machines.latest"
	" AND u.count = 1 AND u.changed)";

/* Whether each machine's latest document is new, kept on the machine, so
 * that a page reads no upload and the order by it has its index. The
 * column comes with a constant default, rewriting no row; the update
 * writes only the machines marked. */
static const char *const layout_7[] = {
	"ALTER TABLE machines ADD COLUMN changed INTEGER NOT NULL DEFAULT 0",
	mark_changed,
	"CREATE INDEX machines_changed ON machines (changed, machine)",
	NULL,
};

/* Each field's machines in key order with their sets, which a count
 * under filters that let most machines through walks (walk.h) rather
 * than searching the table once per machine. */
static const char *const layout_8[] = {
	"CREATE INDEX machine_sets_walk ON machine_sets (name, machine, value_set)",
	NULL,
};

/* Every distinct value of the sets, and every machine key under the name
 * "", with an index of their trigrams (SQLite's FTS5), which a search
 * reads to learn which machines may hold its text (sql.h). Triggers add a
 * value when a set first holds it and a key when its machine first comes,
 * whatever writes them. A value whose sets are gone stays: it names no
 * machine. */
static const char *const layout_9[] = {
	"CREATE TABLE search_values (id INTEGER PRIMARY KEY, name TEXT NOT NULL, value TEXT NOT NULL,"
	" UNIQUE (name, value))",
	"INSERT INTO search_values (name, value) SELECT DISTINCT name, value FROM set_values",
	"INSERT INTO search_values (name, value) SELECT '', machine FROM machines",
	"CREATE VIRTUAL TABLE search_index USING fts5(value, content='search_values', content_rowid='id',"
	" tokenize='trigram', detail='none')",
	"INSERT INTO search_index (search_index) VALUES ('rebuild')",
	"CREATE TRIGGER search_value_came AFTER INSERT ON search_values BEGIN"
	" INSERT INTO search_index (rowid, value) VALUES (new.id, new.value); END",
	"CREATE TRIGGER search_value_went AFTER DELETE ON search_values BEGIN"
	" INSERT INTO search_index (search_index, rowid, value) VALUES ('delete', old.id, old.value); END",
	"CREATE TRIGGER set_value_searched AFTER INSERT ON set_values BEGIN"
	" INSERT INTO search_values (name, value) SELECT new.name, new.value WHERE NOT EXISTS"
	" (SELECT 1 FROM search_values WHERE name = new.name AND value = new.value); END",
	"CREATE TRIGGER machine_searched AFTER INSERT ON machines BEGIN"
	" INSERT INTO search_values (name, value) SELECT '', new.machine WHERE NOT EXISTS"
	" (SELECT 1 FROM search_values WHERE name = '' AND value = new.machine); END",
	NULL,
};

static const char *const *const layouts[SCHEMA_VERSION] = { layout_1, layout_2, layout_3, layout_4, layout_5,
							    layout_6, layout_7, layout_8, layout_9 };

/* Counts the machines of each set of values anew, after the machines were
 * rebuilt, and drops the sets and values of machines that are no more. */
static const char recount_sets[] =
	"DELETE FROM machine_sets WHERE machine NOT IN (SELECT machine FROM machines);"
	"UPDATE value_sets SET machines = (SELECT count(*) FROM machine_sets s WHERE s.value_set = value_sets.id);"
	"DELETE FROM set_values WHERE value_set IN (SELECT id FROM value_sets WHERE machines = 0);"
	"DELETE FROM value_sets WHERE machines = 0";

/* Rebuilds the machines from the uploads, after their keys changed. */
static const char rebuild_machines[] =
	"DELETE FROM machines;"
	"INSERT INTO machines (machine, first_seen, last_seen, uploads, latest)"
	" SELECT machine, MIN(received), MAX(last_received), SUM(count), MAX(id) FROM uploads GROUP BY machine";

/* A value for a placeholder: text (NULL binds NULL), integer, real or
 * blob. */
struct bound {
	char kind;
	const char *text;
	long long integer;
	const void *blob;
	size_t size;
	double real;
};

static struct bound text(const char *t)
{
	return { 't', t, 0, NULL, 0, 0 };
}

static struct bound integer(long long n)
{
	return { 'i', NULL, n, NULL, 0, 0 };
}

static struct bound blob(const void *b, size_t size)
{
	return { 'b', NULL, 0, b, size, 0 };
}

static struct bound real(double r)
{
	return { 'r', NULL, 0, NULL, 0, r };
}

/* Says on standard error that what failed, with SQLite's reason. */
static void complain(sqlite3 *db, const char *what)
{
	say("%s: %s", what, sqlite3_errmsg(db));
}

/* The text of column n of s, or NULL. */
static const char *column_text(sqlite3_stmt *s, int n)
{
	return (const char *)sqlite3_column_text(s, n);
}

/* Binds values to the placeholders of s in order. Returns SQLite's result
 * code. The values must live as long as the statement's run. */
static int bind_values(sqlite3_stmt *s, std::initializer_list<struct bound> values)
{
	int rc = SQLITE_OK, n = 0;

	for (const auto &v : values) {
		if (rc != SQLITE_OK)
			break;
		n++;
		if (v.kind == 'i')
			rc = sqlite3_bind_int64(s, n, v.integer);
		else if (v.kind == 'b')
			rc = sqlite3_bind_blob64(s, n, v.blob, v.size, SQLITE_STATIC);
		else if (v.kind == 'r')
			rc = sqlite3_bind_double(s, n, v.real);
		else if (v.text)
			rc = sqlite3_bind_text(s, n, v.text, -1, SQLITE_STATIC);
		else
			rc = sqlite3_bind_null(s, n);
	}
	return rc;
}

/* Prepares sql and binds values to its placeholders in order. Returns the
 * statement, or NULL after saying why. */
static sqlite3_stmt *prepare(sqlite3 *db, const std::string &sql, std::initializer_list<struct bound> values)
{
	sqlite3_stmt *s = NULL;
	int rc;

	rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, NULL);
	if (rc == SQLITE_OK)
		rc = bind_values(s, values);
	if (rc == SQLITE_OK)
		return s;
	complain(db, "cannot prepare a statement");
	sqlite3_finalize(s);
	return NULL;
}

/* The kept statement for sql (a text that lives as long as the program),
 * prepared the first time, with values bound. Returns it, or NULL after
 * saying why. Once run, it goes back with put_back. */
static sqlite3_stmt *kept_statement(struct sqlite_data *data, const char *sql,
				    std::initializer_list<struct bound> values)
{
	struct kept_statement *k = data->kept;

	while (k < data->kept + data->nkept && k->sql != sql)
		k++;
	if (k == data->kept + data->nkept) {
		if (data->nkept == KEPT_MAX) {
			say("cannot keep more than %d statements prepared", KEPT_MAX);
			return NULL;
		}
		if (sqlite3_prepare_v3(data->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &k->stmt, NULL) != SQLITE_OK) {
			complain(data->db, "cannot prepare a statement");
			sqlite3_finalize(k->stmt);
			return NULL;
		}
		k->sql = sql;
		data->nkept++;
	}
	if (bind_values(k->stmt, values) != SQLITE_OK) {
		complain(data->db, "cannot bind a value");
		sqlite3_clear_bindings(k->stmt);
		return NULL;
	}
	return k->stmt;
}

/* Makes the kept statement s ready for its next run. */
static void put_back(sqlite3_stmt *s)
{
	sqlite3_reset(s);
	sqlite3_clear_bindings(s);
}

/* Runs the kept statement for sql with values to its end. Returns 0, or -1
 * after saying why. */
static int run_kept(struct sqlite_data *data, const char *sql, std::initializer_list<struct bound> values = {})
{
	sqlite3_stmt *s = kept_statement(data, sql, values);
	int rc;

	if (!s)
		return -1;
	while ((rc = sqlite3_step(s)) == SQLITE_ROW)
		;
	if (rc != SQLITE_DONE)
		complain(data->db, sql);
	put_back(s);
	return rc == SQLITE_DONE ? 0 : -1;
}

/* Runs sql with values to its end. Returns 0, or -1 after saying why. */
static int run(sqlite3 *db, const std::string &sql, std::initializer_list<struct bound> values = {})
{
	sqlite3_stmt *s = prepare(db, sql, values);
	int rc;

	if (!s)
		return -1;
	while ((rc = sqlite3_step(s)) == SQLITE_ROW)
		;
	sqlite3_finalize(s);
	if (rc == SQLITE_DONE)
		return 0;
	complain(db, sql.c_str());
	return -1;
}

/* Runs sql (several statements, no values). Returns 0, or -1 after saying
 * why. */
static int run_script(sqlite3 *db, const char *sql)
{
	char *message = NULL;

	if (sqlite3_exec(db, sql, NULL, NULL, &message) == SQLITE_OK)
		return 0;
	say("%s: %s", sql, message ? message : sqlite3_errmsg(db));
	sqlite3_free(message);
	return -1;
}

/* The integer in the first column of the first row of sql, into *n.
 * Returns 0, 1 when there is no row, or -1 after saying why. */
static int first_integer(sqlite3 *db, const std::string &sql, std::initializer_list<struct bound> values,
			 long long *n)
{
	sqlite3_stmt *s = prepare(db, sql, values);
	int rc;

	if (!s)
		return -1;
	rc = sqlite3_step(s);
	if (rc == SQLITE_ROW)
		*n = sqlite3_column_int64(s, 0);
	sqlite3_finalize(s);
	if (rc == SQLITE_ROW || rc == SQLITE_DONE)
		return rc == SQLITE_ROW ? 0 : 1;
	complain(db, sql.c_str());
	return -1;
}

/* Ends the transaction: commits it when ok, else rolls it back. Returns 0
 * once committed, else -1. */
static int finish(sqlite3 *db, int ok)
{
	if (ok && !run(db, "COMMIT"))
		return 0;
	sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
	return -1;
}

/* The version of the database's layout into *version: 0 for an empty
 * database, 1 for one from before versions were kept. Returns 0, or -1. */
static int layout_version(sqlite3 *db, long long *version)
{
	long long tables = 0;
	int rc;

	if (first_integer(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'",
			  {}, &tables) < 0)
		return -1;
	if (tables) {
		rc = first_integer(db, "SELECT version FROM schema_version", {}, version);
		return rc < 0 ? -1 : 0;
	}
	if (first_integer(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'uploads'", {},
			  &tables) < 0)
		return -1;
	*version = tables ? 1 : 0;
	return 0;
}

static int sets_from_machine_values(sqlite3 *db);

/* Brings the database's layout up to SCHEMA_VERSION in one transaction,
 * which a second service starting at the same time waits for. Returns 0,
 * or -1 after saying why. */
static int migrate(sqlite3 *db, const char *path)
{
	long long version = 0;
	int ok;

	if (run(db, "BEGIN IMMEDIATE"))
		return -1;
	ok = !layout_version(db, &version);
	if (ok && version > SCHEMA_VERSION) {
		say("database %s has layout %lld, newer than this service's %d", path,
			version, SCHEMA_VERSION);
		ok = 0;
	}
	if (ok && version < SCHEMA_VERSION) {
		if (version)
			say("database %s: bringing its layout from version %lld to %d",
				path, version, SCHEMA_VERSION);
		for (long long v = version; ok && v < SCHEMA_VERSION; v++) {
			for (const char *const *sql = layouts[v]; ok && *sql; sql++)
				ok = !run(db, *sql);
			if (ok && v == 5)
				ok = !sets_from_machine_values(db);
		}
		ok = ok && !run(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)") &&
		     !run(db, "DELETE FROM schema_version") &&
		     !run(db, "INSERT INTO schema_version (version) VALUES (?)", { integer(SCHEMA_VERSION) });
	}
	return finish(db, ok);
}

/* inventory_number(value): the value as a number when it is one as
 * filters compare them (value_number), else NULL. */
static void number_function(sqlite3_context *context, int argc, sqlite3_value **argv)
{
	const char *value = (const char *)sqlite3_value_text(argv[0]);
	double n;

	(void)argc;
	if (value && value_number(value, &n))
		sqlite3_result_double(context, n);
	else
		sqlite3_result_null(context);
}

/* inventory_entry(value, version): the value's entry in the digest of its
 * set (set_entry). */
static void entry_function(sqlite3_context *context, int argc, sqlite3_value **argv)
{
	const char *value = (const char *)sqlite3_value_text(argv[0]);
	const char *version = (const char *)sqlite3_value_text(argv[1]);
	std::string entry = set_entry(value ? value : "", version);

	(void)argc;
	sqlite3_result_text(context, entry.data(), (int)entry.size(), SQLITE_TRANSIENT);
}

/* inventory_digest(entries): the digest of a set of values (set_digest). */
static void digest_function(sqlite3_context *context, int argc, sqlite3_value **argv)
{
	const char *entries = (const char *)sqlite3_value_text(argv[0]);
	std::string digest = set_digest(entries ? std::string(entries, (size_t)sqlite3_value_bytes(argv[0])) : "");

	(void)argc;
	sqlite3_result_text(context, digest.data(), (int)digest.size(), SQLITE_TRANSIENT);
}

/* Adds the service's own SQL functions to db. Returns 0, or -1 after
 * saying why. */
static int add_functions(sqlite3 *db)
{
	static const struct {
		const char *name;
		int arguments;
		void (*function)(sqlite3_context *, int, sqlite3_value **);
	} functions[] = {
		{ "inventory_number", 1, number_function },
		{ "inventory_entry", 2, entry_function },
		{ "inventory_digest", 1, digest_function },
	};
	size_t i = 0;

	while (i < sizeof(functions) / sizeof(functions[0]) &&
	       sqlite3_create_function(db, functions[i].name, functions[i].arguments,
				       SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL, functions[i].function, NULL,
				       NULL) == SQLITE_OK)
		i++;
	if (i == sizeof(functions) / sizeof(functions[0]))
		return 0;
	complain(db, "cannot add the SQL functions");
	return -1;
}

/* Says why the database at path could not be opened on db: a missing
 * directory by its name, as SQLite's own text does not tell it. */
static void say_why_not_opened(sqlite3 *db, const char *path)
{
	std::string dir = path;
	size_t slash = dir.rfind('/');
	struct stat st;

	dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
	if (stat(dir.c_str(), &st) && errno == ENOENT)
		say("cannot open database %s: its directory %s does not exist (create it, owned by the service's user)",
		    path, dir.c_str());
	else
		say("cannot open database %s: %s", path, db ? sqlite3_errmsg(db) : "out of memory");
}

/* The checkpointer's thread: a passive checkpoint each time it is due,
 * until stopped. Returns NULL. */
static void *checkpoint_loop(void *arg)
{
	struct checkpointer *c = (struct checkpointer *)arg;

	pthread_mutex_lock(&c->lock);
	for (;;) {
		while (!c->due && !c->stop)
			pthread_cond_wait(&c->wake, &c->lock);
		if (c->stop)
			break;
		c->due = 0;
		pthread_mutex_unlock(&c->lock);
		/* busy when a command holds the log: the next commit asks again */
		sqlite3_wal_checkpoint_v2(c->db, NULL, SQLITE_CHECKPOINT_PASSIVE, NULL, NULL);
		pthread_mutex_lock(&c->lock);
	}
	pthread_mutex_unlock(&c->lock);
	return NULL;
}

/* After each commit of the writer (SQLite's log hook): wakes the
 * checkpointer arg once the log is CHECKPOINT_PAGES long. Returns
 * SQLITE_OK. */
static int log_grown(void *arg, sqlite3 *db, const char *name, int pages)
{
	struct checkpointer *c = (struct checkpointer *)arg;

	(void)db;
	(void)name;
	if (pages < CHECKPOINT_PAGES)
		return SQLITE_OK;
	pthread_mutex_lock(&c->lock);
	c->due = 1;
	pthread_cond_signal(&c->wake);
	pthread_mutex_unlock(&c->lock);
	return SQLITE_OK;
}

/* Starts the checkpointer of the database at path, whose writer db no
 * longer copies the log itself. Returns it, or NULL after saying why. */
static struct checkpointer *checkpointer_start(sqlite3 *writer, const char *path)
{
	struct checkpointer *c = (struct checkpointer *)calloc(1, sizeof(*c));

	if (!c) {
		say("cannot open database %s: out of memory", path);
		return NULL;
	}
	pthread_mutex_init(&c->lock, NULL);
	pthread_cond_init(&c->wake, NULL);
	if (sqlite3_open_v2(path, &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, NULL) != SQLITE_OK) {
		say_why_not_opened(c->db, path);
	} else if (!run(c->db, "PRAGMA synchronous=FULL")) {
		/* the thread takes no signal: the stop signals are for the
		 * main thread to read */
		sigset_t all, before;
		sigfillset(&all);
		pthread_sigmask(SIG_BLOCK, &all, &before);
		int failed = pthread_create(&c->thread, NULL, checkpoint_loop, c);
		pthread_sigmask(SIG_SETMASK, &before, NULL);
		if (!failed) {
			/* in place of SQLite's own checkpoint in the commit */
			sqlite3_wal_hook(writer, log_grown, c);
			return c;
		}
		say("cannot open database %s: cannot start its checkpointer", path);
	}
	sqlite3_close(c->db);
	free(c);
	return NULL;
}

/* Stops the checkpointer c of writer and closes its connection. */
static void checkpointer_stop(struct checkpointer *c, sqlite3 *writer)
{
	if (!c)
		return;
	sqlite3_wal_hook(writer, NULL, NULL);
	pthread_mutex_lock(&c->lock);
	c->stop = 1;
	pthread_cond_signal(&c->wake);
	pthread_mutex_unlock(&c->lock);
	pthread_join(c->thread, NULL);
	sqlite3_close(c->db);
	free(c);
}

/* Opens the database at path in mode. Returns the store's data, or NULL
 * after saying why. */
static void *sqlite_open(const char *path, enum store_mode mode)
{
	static const int flags[] = { SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE,
				     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE };
	struct sqlite_data *data = NULL;
	sqlite3 *db = NULL;
	long long version = 0;

	/* SQLite's counts of its memory take one lock for every connection's
	 * every allocation: a page worker, of lower priority, that held it
	 * would hold up the uploads. Before SQLite's first use, else a no-op. */
	sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
	if (sqlite3_open_v2(path, &db, flags[mode] | SQLITE_OPEN_FULLMUTEX, NULL) != SQLITE_OK) {
		say_why_not_opened(db, path);
		goto fail;
	}
	/* A command may meet the service in the middle of a commit; it
	 * waits rather than fails. */
	sqlite3_busy_timeout(db, WAIT_MS);
	if (add_functions(db))
		goto fail;
	/* A new database gets pages of PAGE_SIZE bytes: a document of 100 KiB
	 * is then seven pages written to the log rather than twenty-five, each
	 * page two writes. An existing database keeps its own. */
	if (mode == STORE_SERVE && run(db, "PRAGMA page_size=" + std::to_string(PAGE_SIZE)))
		goto fail;
	if (mode == STORE_SERVE && (run(db, "PRAGMA journal_mode=WAL") || run(db, "PRAGMA synchronous=FULL")))
		goto fail;
	if (mode != STORE_READ && migrate(db, path))
		goto fail;
	if (mode == STORE_READ) {
		if (layout_version(db, &version))
			goto fail;
		if (version != SCHEMA_VERSION) {
			say("database %s has layout %lld, this service reads %d: start the service on it once, or run "
			    "reindex, to bring it up to date",
			    path, version, SCHEMA_VERSION);
			goto fail;
		}
	}
	data = (struct sqlite_data *)calloc(1, sizeof(*data));
	if (!data || !(data->path = strdup(path))) {
		say("cannot open database %s: out of memory", path);
		goto fail;
	}
	if (!(data->unpacker = unpacker_new()))
		goto fail;
	if (mode == STORE_SERVE && !(data->checkpointer = checkpointer_start(db, path)))
		goto fail;
	data->db = db;
	return data;
fail:
	if (data)
		free(data->path);
	free(data);
	sqlite3_close(db);
	return NULL;
}

/* Counts one upload on the day of now, and one machine more when it is
 * the machine's first upload that day. Returns 0, or -1 after saying why. */
static int count_day(struct sqlite_data *data, const char *now, int new_machine)
{
	std::string day(now, 10);

	return run_kept(data, "INSERT INTO days (day, uploads, machines) VALUES (?, 1, ?) ON CONFLICT (day) DO UPDATE"
		       " SET uploads = days.uploads + 1, machines = days.machines + excluded.machines",
		   { text(day.c_str()), integer(new_machine) });
}

/* The id of the set of field name whose values have digest, made with
 * the values when there is none yet, into *id. Returns 0, or -1 after
 * saying why. */
static int value_set_of(struct sqlite_data *data, const char *name, const std::string &digest,
			const struct value_list *values, long long *id)
{
	sqlite3_stmt *s = kept_statement(data, "SELECT id FROM value_sets WHERE name = ? AND digest = ?",
					 { text(name), text(digest.c_str()) });
	int rc;
	double n;

	if (!s)
		return -1;
	rc = sqlite3_step(s);
	if (rc == SQLITE_ROW)
		*id = sqlite3_column_int64(s, 0);
	else if (rc != SQLITE_DONE)
		complain(data->db, "cannot read the sets of values");
	put_back(s);
	if (rc != SQLITE_DONE)
		return rc == SQLITE_ROW ? 0 : -1;
	if (run_kept(data, "INSERT INTO value_sets (name, digest, machines) VALUES (?, ?, 0)",
		     { text(name), text(digest.c_str()) }))
		return -1;
	*id = sqlite3_last_insert_rowid(data->db);
	for (int k = 0; k < values->count; k++) {
		const char *value = values->values[k];
		if (run_kept(data, "INSERT INTO set_values (value_set, position, name, value, version, number)"
				   " VALUES (?, ?, ?, ?, ?, ?)",
			     { integer(*id), integer(k + 1), text(name), text(value), text(values->versions[k]),
			       value_number(value, &n) ? real(n) : text(NULL) }))
			return -1;
	}
	return 0;
}

/* Counts the machines of set id up or down by change; a set left without
 * machines goes, with its values. Returns 0, or -1 after saying why. */
static int count_set(struct sqlite_data *data, long long id, int change)
{
	if (run_kept(data, "UPDATE value_sets SET machines = machines + ? WHERE id = ?",
		     { integer(change), integer(id) }))
		return -1;
	if (change > 0)
		return 0;
	return run_kept(data, "DELETE FROM set_values WHERE value_set = ?1"
			      " AND (SELECT machines FROM value_sets WHERE id = ?1) <= 0",
			{ integer(id) }) ||
	       run_kept(data, "DELETE FROM value_sets WHERE id = ? AND machines <= 0", { integer(id) });
}

/* Points machine's field name (the position-th of the fields) from set
 * before to set id (0: none), counting the set it left and the one it
 * joins. Returns 0, or -1 after saying why. */
static int point_machine(struct sqlite_data *data, const char *machine, const char *name, int position,
			 long long before, long long id)
{
	if (before == id && id)
		return run_kept(data, "UPDATE machine_sets SET position = ? WHERE machine = ? AND name = ? AND position <> ?",
				{ integer(position), text(machine), text(name), integer(position) });
	if (before && (count_set(data, before, -1) ||
		       run_kept(data, "DELETE FROM machine_sets WHERE machine = ? AND name = ?",
				{ text(machine), text(name) })))
		return -1;
	if (!id)
		return 0;
	return count_set(data, id, 1) ||
	       run_kept(data, "INSERT INTO machine_sets (machine, name, value_set, position) VALUES (?, ?, ?, ?)",
			{ text(machine), text(name), integer(id), integer(position) });
}

/* Makes the nfields lists of values (of the fields named names) machine's
 * current values, in the open transaction: each field's values are a set,
 * kept once for every machine that has the same. Returns 0, or -1 after
 * saying why. */
static int keep_sets(struct sqlite_data *data, const char *machine, int nfields, const char *const *names,
		     const struct value_list *lists)
{
	sqlite3_stmt *s = kept_statement(data, "SELECT name, value_set FROM machine_sets WHERE machine = ?",
					 { text(machine) });
	std::vector<std::pair<std::string, long long>> before;	/* the machine's sets by name; gone once kept */
	int rc;

	if (!s)
		return -1;
	while ((rc = sqlite3_step(s)) == SQLITE_ROW)
		before.emplace_back(column_text(s, 0), sqlite3_column_int64(s, 1));
	if (rc != SQLITE_DONE)
		complain(data->db, "cannot read the sets of values");
	put_back(s);
	if (rc != SQLITE_DONE)
		return -1;
	for (int i = 0; i < nfields; i++) {
		long long id = 0, was = 0;
		if (lists[i].count) {
			std::string entries;
			for (int k = 0; k < lists[i].count; k++)
				entries += set_entry(lists[i].values[k], lists[i].versions[k]);
			if (value_set_of(data, names[i], set_digest(entries), &lists[i], &id))
				return -1;
		}
		for (auto &b : before)
			if (b.first == names[i]) {
				was = b.second;
				b.first.clear();
			}
		if (point_machine(data, machine, names[i], i + 1, was, id))
			return -1;
	}
	for (const auto &b : before)
		if (!b.first.empty() && point_machine(data, machine, b.first.c_str(), 0, b.second, 0))
			return -1;
	return 0;
}

/* Makes the values of u's fields its machine's current values, in the
 * open transaction. Returns 0, or -1 after saying why. */
static int keep_values(struct sqlite_data *data, const struct upload *u)
{
	const char *names[FIELDS_MAX];

	for (int i = 0; i < u->nfields; i++)
		names[i] = u->fields[i].name;
	if (!u->lists)
		return keep_sets(data, u->machine, 0, names, NULL);
	return keep_sets(data, u->machine, u->nfields, names, u->lists);
}

/* Makes sets of the machines' values of the layout before sets
 * (machine_values), in the open transaction of the layout's change, and
 * drops them. Returns 0, or -1 after saying why. */
static int sets_from_machine_values(sqlite3 *db)
{
	struct sqlite_data data;
	sqlite3_stmt *s = prepare(db, "SELECT machine, name, value, version FROM machine_values"
				      " ORDER BY machine, position", {});
	std::string machine;
	std::vector<std::string> names;
	std::vector<std::vector<std::string>> values, versions;
	std::vector<std::vector<int>> versioned;
	int rc = s ? 0 : -1;

	memset(&data, 0, sizeof(data));
	data.db = db;
	/* the values of one machine at a time, in the order of its fields */
	auto keep = [&]() {
		std::vector<struct value_list> lists(names.size());
		std::vector<std::vector<char *>> v(names.size()), w(names.size());
		std::vector<const char *> n;
		for (size_t i = 0; i < names.size(); i++) {
			for (size_t k = 0; k < values[i].size(); k++) {
				v[i].push_back(&values[i][k][0]);
				w[i].push_back(versioned[i][k] ? &versions[i][k][0] : NULL);
			}
			lists[i] = { v[i].data(), w[i].data(), (int)values[i].size() };
			n.push_back(names[i].c_str());
		}
		int failed = !machine.empty() && keep_sets(&data, machine.c_str(), (int)names.size(), n.data(),
							   lists.data());
		names.clear();
		values.clear();
		versions.clear();
		versioned.clear();
		return failed;
	};
	int step = SQLITE_DONE;
	while (!rc && (step = sqlite3_step(s)) == SQLITE_ROW) {
		const char *name = column_text(s, 1), *version = column_text(s, 3);
		size_t i;
		if (machine != column_text(s, 0)) {
			rc = keep();
			machine = column_text(s, 0);
		}
		for (i = 0; i < names.size() && names[i] != name; i++)
			;
		if (i == names.size()) {
			names.push_back(name);
			values.emplace_back();
			versions.emplace_back();
			versioned.emplace_back();
		}
		values[i].push_back(column_text(s, 2));
		versions[i].push_back(version ? version : "");
		versioned[i].push_back(version != NULL);
	}
	if (!rc && step == SQLITE_DONE)
		rc = keep();
	else if (!rc) {
		complain(db, "cannot read the machines' values");
		rc = -1;
	}
	sqlite3_finalize(s);
	for (int i = 0; i < data.nkept; i++)
		sqlite3_finalize(data.kept[i].stmt);
	return rc || run(db, "DROP TABLE machine_values") ? -1 : 0;
}

/* Keeps the upload in the open transaction: counted on its machine's
 * latest upload when the document is the same, else a new row with its
 * fields. Returns 0, or -1 after saying why. */
static int keep_upload(struct sqlite_data *data, const struct upload *u, const struct packed *p)
{
	std::string now = time_text(u->received ? u->received : when_now());
	sqlite3_stmt *s = kept_statement(data, "SELECT m.latest, u.sha256, m.last_seen FROM machines m"
				      " JOIN uploads u ON u.id = m.latest WHERE m.machine = ?",
				  { text(u->machine) });
	long long latest = 0, id;
	int known = 0, same = 0, new_day = 1, rc;

	if (!s)
		return -1;
	rc = sqlite3_step(s);
	if (rc == SQLITE_ROW) {
		known = 1;
		latest = sqlite3_column_int64(s, 0);
		same = !strcmp((const char *)sqlite3_column_text(s, 1), u->sha256);
		/* times are ISO 8601 in UTC: the day is their first ten bytes */
		new_day = strncmp((const char *)sqlite3_column_text(s, 2), now.c_str(), 10) != 0;
	}
	if (rc != SQLITE_ROW && rc != SQLITE_DONE)
		complain(data->db, "cannot read the machine's latest upload");
	put_back(s);
	if (rc != SQLITE_ROW && rc != SQLITE_DONE)
		return -1;
	if (count_day(data, now.c_str(), new_day))
		return -1;
	if (same)
		return run_kept(data, "UPDATE uploads SET count = count + 1, last_received = ? WHERE id = ?",
				{ text(now.c_str()), integer(latest) }) ||
		       run_kept(data,
				"UPDATE machines SET last_seen = ?, uploads = uploads + 1, changed = 0 WHERE machine = ?",
				{ text(now.c_str()), text(u->machine) });
	if (run_kept(data, "INSERT INTO uploads (received, peer, size, sha256, document, machine, count, last_received,"
		    " changed, compression, dictionary) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, NULLIF(?, 0))",
		{ text(now.c_str()), text(u->peer), integer((long long)u->size), text(u->sha256),
		  blob(p->bytes.data(), p->bytes.size()), text(u->machine), text(now.c_str()), integer(known),
		  integer(p->compression), integer(p->dictionary) }))
		return -1;
	id = sqlite3_last_insert_rowid(data->db);
	for (int i = 0; i < u->nfields; i++)
		if (run_kept(data, "INSERT INTO fields (upload, name, value) VALUES (?, ?, ?)",
			{ integer(id), text(u->fields[i].name), text(u->fields[i].value) }))
			return -1;
	return run_kept(data, "INSERT INTO machines (machine, first_seen, last_seen, uploads, latest, changed)"
		       " VALUES (?, ?, ?, 1, ?, ?) ON CONFLICT (machine) DO UPDATE SET last_seen = excluded.last_seen,"
		       " uploads = machines.uploads + 1, latest = excluded.latest, changed = excluded.changed",
		   { text(u->machine), text(now.c_str()), text(now.c_str()), integer(id), integer(known) }) ||
	       keep_values(data, u);
}

/* Whether the database file that data was opened from is gone from its
 * path (removed, or replaced by another file): what is written from then
 * on goes to a file that nobody will open again. Says so when it is. */
static int database_moved(struct sqlite_data *data)
{
	int moved = 0;

	if (sqlite3_file_control(data->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved)
		return 0;
	say("database %s was removed or replaced while the service ran: nothing is stored until the service is"
	    " restarted on it",
	    data->path);
	return 1;
}

/* Keeps the n uploads in one transaction, each under a savepoint so that
 * one that fails leaves the others, and commits them with one flush. Sets
 * results[i] to 0 for each upload committed, -1 for the others. Returns 0
 * when the transaction committed, else -1. */
static int sqlite_upload_batch(void *store, const struct upload *const *uploads, const struct packed *const *packed,
			       int n, int *results)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	int rc = -1, ok = 1;

	for (int i = 0; i < n; i++)
		results[i] = -1;
	if (!database_moved(data) && !run_kept(data, "BEGIN IMMEDIATE")) {
		for (int i = 0; ok && i < n; i++) {
			ok = !run_kept(data, "SAVEPOINT upload");
			if (ok && !keep_upload(data, uploads[i], packed[i]) && !run_kept(data, "RELEASE upload"))
				results[i] = 0;
			else if (ok)
				ok = !run_kept(data, "ROLLBACK TO upload") && !run_kept(data, "RELEASE upload");
		}
		rc = finish(data->db, ok);
	}
	if (rc) {
		for (int i = 0; i < n; i++)
			results[i] = -1;
		say("cannot store %d uploads", n);
	}
	return rc;
}

/* Reads the field names in order into *names. Returns 0, or -1. */
static int read_field_names(sqlite3 *db, struct field_names *names)
{
	sqlite3_stmt *s = prepare(db, "SELECT name, versioned FROM field_names ORDER BY position", {});
	int rc;

	names->count = 0;
	if (!s)
		return -1;
	while ((rc = sqlite3_step(s)) == SQLITE_ROW && names->count < FIELDS_MAX) {
		names->versioned[names->count] = sqlite3_column_int(s, 1);
		snprintf(names->name[names->count++], sizeof(names->name[0]), "%s",
			 (const char *)sqlite3_column_text(s, 0));
	}
	sqlite3_finalize(s);
	if (rc == SQLITE_ROW || rc == SQLITE_DONE)
		return 0;
	complain(db, "cannot read the field names");
	return -1;
}

/* Writes names as the field names in the open transaction. Returns 0, or
 * -1. */
static int write_field_names(sqlite3 *db, const struct field_names *names)
{
	if (run(db, "DELETE FROM field_names"))
		return -1;
	for (int i = 0; i < names->count; i++)
		if (run(db, "INSERT INTO field_names (position, name, versioned) VALUES (?, ?, ?)",
			{ integer(i + 1), text(names->name[i]), integer(names->versioned[i]) }))
			return -1;
	return 0;
}

/* Makes the settings' fields the first field names; the names kept before
 * that are not among them follow, as their values stay with old uploads.
 * Returns 0, or -1. */
static int sqlite_set_field_names(void *store, const struct fields *fields)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	struct field_names before, after;
	int rc = -1;

	field_names_of(fields, &after);
	if (!run(data->db, "BEGIN IMMEDIATE")) {
		int ok = !read_field_names(data->db, &before);
		if (ok)
			add_other_names(fields, &before, &after);
		rc = finish(data->db, ok && !write_field_names(data->db, &after));
	}
	return rc;
}

static int sqlite_field_names(void *store, struct field_names *names)
{
	return read_field_names(((struct sqlite_data *)store)->db, names);
}

/* The joins that bring the value of each field name to the row of the
 * upload whose id is upload_id, as columns f0.value, f1.value, ...; each
 * takes the name from a placeholder. */
static std::string field_joins(int count, const char *upload_id)
{
	std::string sql;

	for (int i = 0; i < count; i++) {
		std::string f = "f" + std::to_string(i);
		sql += " LEFT JOIN fields " + f + " ON " + f + ".upload = " + upload_id + " AND " + f + ".name = ?";
	}
	return sql;
}

/* Binds the field names to the placeholders from index first on. Returns
 * SQLite's result. */
static int bind_names(sqlite3_stmt *s, int first, const struct field_names *names)
{
	int rc = SQLITE_OK;

	for (int i = 0; rc == SQLITE_OK && i < names->count; i++)
		rc = sqlite3_bind_text(s, first + i, names->name[i], -1, SQLITE_STATIC);
	return rc;
}


/* Steps through the rows of s, calling each with them; s is finalized.
 * Returns 0, the first non-zero return of each, or -1 after saying that
 * what failed. */
template <typename F> static int each_row(sqlite3 *db, sqlite3_stmt *s, const char *what, F each)
{
	int rc, stopped = 0;

	while ((rc = sqlite3_step(s)) == SQLITE_ROW && !(stopped = each(s)))
		;
	sqlite3_finalize(s);
	if (stopped)
		return stopped;
	if (rc == SQLITE_DONE)
		return 0;
	complain(db, what);
	return -1;
}

/* A row of a statement, as sql.h reads it. */
struct sqlite_row {
	sqlite3_stmt *s;

	const char *text(int c) const
	{
		return column_text(s, c);
	}
	long long integer(int c) const
	{
		return sqlite3_column_int64(s, c);
	}
};

/* What SQLite writes in its own way (sql.h). */
static const struct sql_dialect dialect = {
	"", " DESC", " LIKE ", " INDEXED BY set_values_value", " IN (", ")", "",
	/* in this order: the planner would otherwise test every key found by
	 * name against the text */
	"SELECT v.name, v.value FROM search_index i CROSS JOIN search_values v ON v.id = i.rowid WHERE i.value LIKE ",
};

static sqlite3_stmt *prepare_texts(sqlite3 *db, const std::string &sql, const std::vector<std::string> &texts,
				   const char *what);
static int integer_of(sqlite3 *db, const std::string &sql, const std::vector<std::string> &texts, const char *what,
		      long long *n);

/* A binder that gives each value a placeholder "?", SQLite numbering them
 * in turn, the value's text kept in texts. */
static sql_binder binder_of(std::vector<std::string> *texts)
{
	return [texts](const std::string &value) {
		texts->push_back(value);
		return std::string("?");
	};
}

/* What each of the n filters reaches, into reach (one per filter): for
 * those that compare versions, the distinct versions of the package's
 * name, read by the index of names and values, compared here in Debian's
 * order; and whether it lets many machines through, added up from the
 * sets of values it takes. Returns 0, or -1. */
static int reach_of_filters(sqlite3 *db, const struct filter *filters, int n, std::vector<struct filter_reach> &reach)
{
	reach.assign((size_t)n, {});
	for (int i = 0; i < n; i++) {
		const struct filter *f = &filters[i];
		std::vector<std::string> texts;
		std::string sql;
		long long machines = 0;
		sqlite3_stmt *s;
		if (f->op == FILTER_VERSION) {
			s = prepare(db, "SELECT DISTINCT version FROM set_values WHERE name = ? AND value = ?"
					" AND version IS NOT NULL",
				    { text(f->field), text(f->value) });
			if (!s || each_row(db, s, "cannot read the versions", [&](sqlite3_stmt *at) {
				    if (filter_version_matches(f, column_text(at, 0)))
					    reach[(size_t)i].versions.push_back(column_text(at, 0));
				    return 0;
			    }))
				return -1;
		}
		sql = filter_breadth(f, n, &reach[(size_t)i], &dialect, binder_of(&texts));
		if (sql.empty()) {
			note_breadth(f, n, -1, &reach[(size_t)i]);
			continue;
		}
		if (integer_of(db, sql, texts, "cannot count the machines of a filter", &machines))
			return -1;
		note_breadth(f, n, machines, &reach[(size_t)i]);
	}
	drive_by_narrowest(reach);
	return 0;
}

/* Whether the search for text (NULL or "": none) reads the machines that
 * the index of values names first (sql.h), into *by_index. Returns 0, or
 * -1. */
static int search_reach(sqlite3 *db, const char *text, int *by_index)
{
	std::vector<std::string> texts;
	long long machines;

	*by_index = 0;
	if (!text || !search_indexable(text))
		return 0;
	if (integer_of(db, search_breadth(text, &dialect, binder_of(&texts)), texts, "cannot search the values",
		       &machines))
		return -1;
	*by_index = search_by_index(machines);
	return 0;
}

/* What the filters and the search of q reach: reach_of_filters into reach,
 * search_reach into *by_index. Returns 0, or -1. */
static int reach_of_query(sqlite3 *db, const struct machine_query *q, std::vector<struct filter_reach> &reach,
			  int *by_index)
{
	if (reach_of_filters(db, q->filters, q->nfilters, reach))
		return -1;
	return search_reach(db, q->contains, by_index);
}

/* The conditions of the n filters, with versions from reach_of_filters,
 * each value's text added to texts. */
static std::string filter_conditions(const struct filter *filters, int n,
				     const std::vector<struct filter_reach> &versions, std::vector<std::string> &texts)
{
	return filters_sql(filters, n, versions, &dialect, binder_of(&texts));
}

/* Binds texts to the placeholders of s from index first on. Returns
 * SQLite's result. The texts must live as long as the statement. */
static int bind_texts(sqlite3_stmt *s, int first, const std::vector<std::string> &texts)
{
	int rc = SQLITE_OK;

	for (size_t i = 0; rc == SQLITE_OK && i < texts.size(); i++)
		rc = sqlite3_bind_text(s, first + (int)i, texts[i].c_str(), -1, SQLITE_STATIC);
	return rc;
}

/* Prepares the listing sql with the field names bound to its first
 * placeholders and texts to the next. Returns the statement, or NULL after
 * saying that what failed. */
static sqlite3_stmt *prepare_listing(sqlite3 *db, const std::string &sql, const struct field_names *names,
				     const std::vector<std::string> &texts, const char *what)
{
	sqlite3_stmt *s = prepare(db, sql, {});

	if (!s)
		return NULL;
	if (bind_names(s, 1, names) == SQLITE_OK && bind_texts(s, names->count + 1, texts) == SQLITE_OK)
		return s;
	complain(db, what);
	sqlite3_finalize(s);
	return NULL;
}

/* Calls row for each machine row of s (machine columns and the fields of
 * names), then finalizes s. Returns 0, row's non-zero return, or -1. */
static int each_machine_row(sqlite3 *db, sqlite3_stmt *s, const struct field_names *names, machine_row_fn row,
			    void *arg)
{
	const char *values[FIELDS_MAX];

	return each_row(db, s, "cannot list the machines", [&](sqlite3_stmt *at) {
		struct machine_row r;
		machine_at(sqlite_row{ at }, names->count, values, &r);
		return row(arg, &r);
	});
}

/* Calls row for every upload that filter lets through, oldest first.
 * Returns 0, row's non-zero return, or -1. */
static int sqlite_each_upload(void *store, const struct field_names *names, const struct upload_filter *filter,
			      upload_row_fn row, void *arg)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::vector<std::string> texts;
	const char *values[FIELDS_MAX];
	std::string sql = std::string("SELECT ") + upload_columns + field_columns(names->count) + " FROM uploads u" +
			  field_joins(names->count, "u.id") + " WHERE 1 = 1";
	sqlite3_stmt *s;

	if (filter->machine) {
		sql += " AND u.machine = ?";
		texts.push_back(filter->machine);
	}
	if (filter->since != NO_TIME) {
		sql += " AND u.last_received >= ?";
		texts.push_back(time_text(filter->since));
	}
	if (filter->until != NO_TIME) {
		sql += " AND u.received <= ?";
		texts.push_back(time_text(filter->until));
	}
	sql += " ORDER BY u.id";
	s = prepare_listing(data->db, sql, names, texts, "cannot list the uploads");
	if (!s)
		return -1;
	return each_row(data->db, s, "cannot list the uploads", [&](sqlite3_stmt *at) {
		struct upload_row r;
		upload_at(sqlite_row{ at }, names->count, values, &r);
		return row(arg, &r);
	});
}

/* The WHERE clause of a machine query on machines m, with the versions
 * its filters let through and its search by_index or not, and the texts
 * for its placeholders in order into texts. */
static std::string machine_where(const struct machine_query *q, const std::vector<struct filter_reach> &versions,
				 int by_index, std::vector<std::string> &texts);

/* Calls row for every machine that filter lets through, by key. Returns 0,
 * row's non-zero return, or -1. */
static int sqlite_each_machine(void *store, const struct field_names *names, const struct machine_filter *filter,
			       machine_row_fn row, void *arg)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::vector<std::string> texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	struct machine_query q;
	sqlite3_stmt *s;

	memset(&q, 0, sizeof(q));
	q.not_seen_since = filter->not_seen_since;
	q.filters = filter->filters;
	q.nfilters = filter->nfilters;
	q.contains = filter->contains;
	q.scope = filter->scope;
	if (reach_of_query(data->db, &q, versions, &by_index))
		return -1;
	s = prepare_listing(data->db,
			    machines_select(names->count) + field_joins(names->count, "m.latest") +
				    machine_where(&q, versions, by_index, texts) + " ORDER BY m.machine",
			    names, texts, "cannot list the machines");
	return s ? each_machine_row(data->db, s, names, row, arg) : -1;
}

/* The WHERE clause of a machine query on machines m, with the versions
 * its filters let through and its search by_index or not, and the texts
 * for its placeholders in order into texts. */
static std::string machine_where(const struct machine_query *q, const std::vector<struct filter_reach> &versions,
				 int by_index, std::vector<std::string> &texts)
{
	std::string sql = " WHERE 1 = 1";

	if (q->machine) {
		sql += " AND m.machine = ?";
		texts.push_back(q->machine);
	}
	if (q->after) {
		sql += " AND m.machine > ?";
		texts.push_back(q->after);
	}
	if (q->not_seen_since != NO_TIME) {
		sql += " AND m.last_seen < ?";
		texts.push_back(time_text(q->not_seen_since));
	}
	if (q->contains && *q->contains)
		sql += search_sql(q->contains, by_index, &dialect, binder_of(&texts));
	/* apart: the placeholders are numbered in the order of the text */
	sql += filter_conditions(q->filters, q->nfilters, versions, texts);
	return sql + scope_sql(q->scope, &dialect, binder_of(&texts));
}

/* The reads of keys_from_sets (sql.h) on db. */
static struct set_reads set_reads_of(sqlite3 *db)
{
	struct set_reads r;

	r.binder = binder_of;
	r.integer = [db](const std::string &sql, const std::vector<std::string> &texts, long long *n) {
		return integer_of(db, sql, texts, "cannot read the sets", n);
	};
	r.rows = [db](const std::string &sql, const std::vector<std::string> &texts,
		      const std::function<int(const char *, const char *)> &row) {
		sqlite3_stmt *s = prepare_texts(db, sql, texts, "cannot read the sets");
		if (!s)
			return -1;
		return each_row(db, s, "cannot read the sets",
				[&](sqlite3_stmt *at) { return row(column_text(at, 0), column_text(at, 1)); });
	};
	return r;
}

/* Calls row for one page of the machines that query lets through; *total
 * is how many it lets through. Returns 0, row's non-zero return, or -1. */
static int sqlite_machine_page(void *store, const struct field_names *names, const struct machine_query *query,
			       machine_row_fn row, void *arg, long long *total)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::vector<std::string> texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	std::string where, order;
	int keys_first = sorted_by_field(query, names->count);
	sqlite3_stmt *s;

	if (reach_of_query(data->db, query, versions, &by_index))
		return -1;
	where = machine_where(query, versions, by_index, texts);
	if (total && !total_from_reach(query, versions, total)) {
		if (integer_of(data->db, bounded_count(where, query->count_bound), texts, "cannot count the machines",
			       total))
			return -1;
	}
	if (!row)
		return 0;
	order = machine_order_by(query, names->count, &dialect);
	std::vector<std::string> keys;
	int from_sets = 0;
	if (keys_first) {
		struct set_reads reads = set_reads_of(data->db);
		if ((from_sets = keys_from_sets(query, names, &dialect, &reads, keys)) < 0)
			return -1;
	}
	if (from_sets) {
		where += among_keys(keys, binder_of(&texts));
		keys_first = 0;
	}
	if (keys_first) {
		/* its placeholder stands before those of the WHERE clause */
		std::vector<std::string> name;
		where = sorted_keys_head(query, names->name[query->field], &dialect, binder_of(&name)) + where;
		texts.insert(texts.begin(), name.begin(), name.end());
	}
	where += keyset_sql(query, names->count, binder_of(&texts)) + order + " LIMIT ? OFFSET ?";
	if (keys_first)
		where += dialect.among_end + order;
	s = prepare_listing(data->db, machines_select(names->count) + field_joins(names->count, "m.latest") + where,
			    names, texts, "cannot list the machines");
	if (!s)
		return -1;
	if (sqlite3_bind_int64(s, names->count + (int)texts.size() + 1, query->limit ? query->limit : -1) != SQLITE_OK ||
	    sqlite3_bind_int64(s, names->count + (int)texts.size() + 2, query->offset) != SQLITE_OK) {
		complain(data->db, "cannot list the machines");
		sqlite3_finalize(s);
		return -1;
	}
	return each_machine_row(data->db, s, names, row, arg);
}

/* Prepares sql with texts bound to its placeholders in order. Returns the
 * statement, or NULL after saying that what failed. */
static sqlite3_stmt *prepare_texts(sqlite3 *db, const std::string &sql, const std::vector<std::string> &texts,
				   const char *what)
{
	sqlite3_stmt *s = prepare(db, sql, {});

	if (s && bind_texts(s, 1, texts) == SQLITE_OK)
		return s;
	complain(db, what);
	sqlite3_finalize(s);
	return NULL;
}

/* The integer of the first row of sql, its placeholders taking texts,
 * into *n (NULL as 0). Returns 0, or -1 after saying what failed. */
static int integer_of(sqlite3 *db, const std::string &sql, const std::vector<std::string> &texts, const char *what,
		      long long *n)
{
	sqlite3_stmt *s = prepare_texts(db, sql, texts, what);

	if (!s)
		return -1;
	if (sqlite3_step(s) != SQLITE_ROW) {
		complain(db, what);
		sqlite3_finalize(s);
		return -1;
	}
	*n = sqlite3_column_int64(s, 0);
	sqlite3_finalize(s);
	return 0;
}

/* Calls row for each school of the machines that query lets through.
 * Returns 0, row's non-zero return, or -1. */
static int sqlite_each_school(void *store, const struct machine_query *query, const struct school_range *range,
			      long long seen_since, long long stale_before, school_row_fn row, void *arg)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::vector<std::string> texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	std::string sql;
	sqlite3_stmt *s;

	if (reach_of_query(data->db, query, versions, &by_index))
		return -1;
	sql = schools_head(seen_since, stale_before, schools_in_order(query, range, versions), &dialect,
			   binder_of(&texts));
	sql += machine_where(query, versions, by_index, texts);
	sql += schools_range_end(range, binder_of(&texts));
	s = prepare_texts(data->db, sql, texts, "cannot list the schools");
	if (!s)
		return -1;
	return each_row(data->db, s, "cannot list the schools", [&](sqlite3_stmt *at) {
		struct school_row r = { column_text(at, 0),	       column_text(at, 1),
					sqlite3_column_int64(at, 2), sqlite3_column_int64(at, 3),
					sqlite3_column_int64(at, 4), column_text(at, 5) };
		return row(arg, &r);
	});
}

/* The next row of a walk's statement (walk.h): a machine's key and set,
 * or a value and its set. */
static int next_machine_set(void *arg, const char **key, size_t *size, long long *set)
{
	sqlite3_stmt *s = (sqlite3_stmt *)arg;
	int rc = sqlite3_step(s);

	if (rc == SQLITE_ROW) {
		*key = column_text(s, 0);
		*size = (size_t)sqlite3_column_bytes(s, 0);
		*set = sqlite3_column_int64(s, 1);
		return 1;
	}
	if (rc == SQLITE_DONE)
		return 0;
	complain(sqlite3_db_handle(s), "cannot walk the sets in order");
	return -1;
}

static int next_value_set(void *arg, const char **value, long long *set)
{
	size_t size;

	return next_machine_set(arg, value, &size, set);
}

/* Reads the sets that each filter of q lets through into filters, each
 * walking its field's walk of of_filter. Returns 0, or -1. */
static int read_walked_sets(sqlite3 *db, const struct machine_query *q, const std::vector<struct filter_reach> &reach,
			    const std::vector<size_t> &of_filter, std::vector<struct walked_filter> &filters)
{
	for (int i = 0; i < q->nfilters; i++) {
		std::vector<std::string> texts;
		std::string sql = walked_sets_sql(&q->filters[i], &reach[(size_t)i], &dialect, binder_of(&texts));
		filters.push_back(walked_filter_of(&q->filters[i], of_filter[(size_t)i]));
		if (sql.empty())
			continue;
		sqlite3_stmt *s = prepare_texts(db, sql, texts, "cannot read the sets of a filter");
		struct walked_filter *f = &filters.back();
		if (!s || each_row(db, s, "cannot read the sets of a filter", [&](sqlite3_stmt *at) {
			    f->sets.insert(sqlite3_column_int64(at, 0));
			    return 0;
		    }))
			return -1;
	}
	return 0;
}

/* The count query made by walking its fields (walk.h): calls row for each
 * value, then for the machines without one; says how many values there are
 * into query->values. Returns 0, row's non-zero return, or -1. */
static int count_by_walk(sqlite3 *db, const struct count_query *query, const std::vector<struct filter_reach> &reach,
			 count_row_fn row, void *arg)
{
	std::vector<std::string> fields;
	std::vector<size_t> of_filter;
	std::vector<struct walked_filter> filters;
	std::vector<struct field_walk> walks;
	std::vector<sqlite3_stmt *> statements;
	std::unordered_map<long long, long long> per_set;
	long long none = 0;
	int rc = 0;

	walked_fields(query, fields, of_filter);
	if (read_walked_sets(db, query->machines, reach, of_filter, filters))
		return -1;
	for (const std::string &field : fields) {
		sqlite3_stmt *s = prepare(db, "SELECT machine, value_set FROM machine_sets INDEXED BY machine_sets_walk"
					      " WHERE name = ? ORDER BY machine",
					  { text(field.c_str()) });
		if (!s)
			rc = -1;
		statements.push_back(s);
		walks.push_back({ next_machine_set, s });
	}
	if (!rc)
		rc = walk_count(walks, driving_walk(filters, reach), filters, &per_set, &none);
	for (sqlite3_stmt *s : statements)
		sqlite3_finalize(s);
	if (rc)
		return -1;
	sqlite3_stmt *s = query->versions_of
				  ? prepare(db, "SELECT COALESCE(version, ''), value_set FROM set_values INDEXED BY"
						" set_values_value WHERE name = ? AND value = ? ORDER BY version",
					    { text(query->field), text(query->versions_of) })
				  : prepare(db, "SELECT value, value_set FROM set_values INDEXED BY set_values_value"
						" WHERE name = ? ORDER BY value",
					    { text(query->field) });
	struct value_walk walk = { next_value_set, s };
	if (!s)
		return -1;
	rc = walk_rows(&walk, per_set, none, query, row, arg);
	sqlite3_finalize(s);
	return rc;
}

/* Calls row for each value that the machines of query have, then for the
 * machines without one. Returns 0, row's non-zero return, or -1. */
static int sqlite_count(void *store, const struct count_query *query, count_row_fn row, void *arg)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::vector<std::string> texts, none_texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	sql_binder bind = binder_of(&texts);
	std::string sql;
	sqlite3_stmt *s;
	long long none = 0;
	int rc;

	if (reach_of_query(data->db, query->machines, versions, &by_index))
		return -1;
	if (counted_by_walk(query, versions))
		return count_by_walk(data->db, query, versions, row, arg);
	if (machines_unrestricted(query->machines))
		sql = count_of_sets(query, &dialect, bind);
	else {
		sql = count_head(query, bind);
		sql += machine_where(query->machines, versions, by_index, texts) + count_end(query);
	}
	s = prepare_texts(data->db, sql, texts, "cannot count the machines");
	rc = s ? each_row(data->db, s, "cannot count the machines", [&](sqlite3_stmt *at) {
		struct count_row r = { column_text(at, 0), sqlite3_column_int64(at, 1) };
		return row(arg, &r);
	})
	       : -1;
	if (rc)
		return rc;
	texts.clear();
	if (machines_unrestricted(query->machines))
		sql = counted_of_sets(query, bind);
	else {
		sql = "SELECT count(*) FROM machines m" + machine_where(query->machines, versions, by_index, texts);
		sql += count_none(query, &dialect, bind);
	}
	if (integer_of(data->db, sql, texts, "cannot count the machines", &none))
		return -1;
	if (none) {
		struct count_row r = { "", none };
		return row(arg, &r);
	}
	return 0;
}

/* How many values sqlite_count gives for query without its limit, into
 * *values. Returns 0, or -1. */
static int sqlite_count_values(void *store, const struct count_query *query, long long *values)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::vector<std::string> texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	sql_binder bind = binder_of(&texts);
	std::string sql;

	if (reach_of_query(data->db, query->machines, versions, &by_index))
		return -1;
	if (counted_by_walk(query, versions)) {
		struct count_query all = *query;
		all.limit = 1;
		all.values = values;
		return count_by_walk(data->db, &all, versions, [](void *, const struct count_row *) { return 0; }, NULL);
	}
	if (machines_unrestricted(query->machines))
		sql = count_values_of_sets(query, &dialect, bind);
	else {
		sql = count_head(query, bind);
		sql = count_values_of(sql + machine_where(query->machines, versions, by_index, texts));
	}
	return integer_of(data->db, sql, texts, "cannot count the values", values);
}

/* Calls row for each current value of machine. Returns 0, row's non-zero
 * return, or -1. */
static int sqlite_machine_values(void *store, const char *machine, value_row_fn row, void *arg)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	sqlite3_stmt *s = prepare(data->db, "SELECT v.name, v.value, v.version FROM machine_sets s"
					    " JOIN set_values v ON v.value_set = s.value_set WHERE s.machine = ?"
					    " ORDER BY s.position, v.position",
				  { text(machine) });

	if (!s)
		return -1;
	return each_row(data->db, s, "cannot read the machine's values", [&](sqlite3_stmt *at) {
		struct value_row v = { column_text(at, 0), column_text(at, 1), column_text(at, 2) };
		return row(arg, &v);
	});
}

/* Calls row for the stored uploads of machine, newest first, one page of
 * them; *total is how many it has. Returns 0, row's non-zero return, or
 * -1. */
static int sqlite_machine_uploads(void *store, const char *machine, long long limit, long long offset,
				  upload_row_fn row, void *arg, long long *total)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	sqlite3_stmt *s;
	int rc = -1;

	if (first_integer(data->db, "SELECT count(*) FROM uploads WHERE machine = ?", { text(machine) }, total))
		goto out;
	s = prepare(data->db,
		    std::string("SELECT ") + upload_columns + " FROM uploads u WHERE u.machine = ?"
							       " ORDER BY u.id DESC LIMIT ? OFFSET ?",
		    { text(machine), integer(limit ? limit : -1), integer(offset) });
	rc = s ? each_row(data->db, s, "cannot list the machine's uploads", [&](sqlite3_stmt *at) {
		struct upload_row r;
		upload_at(sqlite_row{ at }, 0, NULL, &r);
		r.fields = NULL;
		return row(arg, &r);
	})
	       : -1;
out:
	return rc;
}

/* Calls row for each day with uploads from the day of since on. Returns 0,
 * row's non-zero return, or -1. */
static int sqlite_each_day(void *store, long long since, day_row_fn row, void *arg)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::string day = time_text(since).substr(0, 10);
	sqlite3_stmt *s;
	int rc = -1;

	s = prepare(data->db, "SELECT day, uploads, machines FROM days WHERE day >= ? ORDER BY day",
		    { text(day.c_str()) });
	if (s)
		rc = each_row(data->db, s, "cannot count the uploads per day", [&](sqlite3_stmt *at) {
			struct day_row r = { column_text(at, 0), sqlite3_column_int64(at, 1),
					     sqlite3_column_int64(at, 2) };
			return row(arg, &r);
		});
	return rc;
}

/* Reads the bytes of dictionary id of the database db into *bytes
 * (dictionary_fn). Returns 0, 1 when there is none, or -1. */
static int dictionary_bytes(void *db, long long id, std::string *bytes)
{
	sqlite3_stmt *s = prepare((sqlite3 *)db, "SELECT content FROM dictionaries WHERE id = ?", { integer(id) });
	int rc;

	if (!s)
		return -1;
	rc = sqlite3_step(s);
	if (rc == SQLITE_ROW)
		bytes->assign((const char *)sqlite3_column_blob(s, 0), (size_t)sqlite3_column_bytes(s, 0));
	else if (rc != SQLITE_DONE)
		complain((sqlite3 *)db, "cannot read a dictionary");
	sqlite3_finalize(s);
	return rc == SQLITE_ROW ? 0 : rc == SQLITE_DONE ? 1 : -1;
}

/* The columns that unpack_at reads, in its order. */
#define PACKED_COLUMNS "document, compression, dictionary, size, sha256"

/* The document of upload id from the row of s, whose columns from first
 * on are PACKED_COLUMNS, into *doc and *size (unpack_document). Returns 0,
 * or -1 after saying why. */
static int unpack_at(struct sqlite_data *data, sqlite3_stmt *s, int first, long long id, char **doc, size_t *size)
{
	struct stored_row row = { id,
				  sqlite3_column_blob(s, first),
				  (size_t)sqlite3_column_bytes(s, first),
				  sqlite3_column_int(s, first + 1),
				  sqlite3_column_int64(s, first + 2),
				  sqlite3_column_int64(s, first + 3),
				  column_text(s, first + 4) };

	return unpack_document(data->unpacker, dictionary_bytes, data->db, &row, doc, size);
}

/* Reads upload id into *doc. Returns 0, 1 when there is none, or -1. */
static int sqlite_document(void *store, long long id, struct stored_document *doc)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	sqlite3_stmt *s;
	int rc = -1;

	memset(doc, 0, sizeof(*doc));
	s = prepare(data->db, "SELECT machine, received, " PACKED_COLUMNS " FROM uploads WHERE id = ?", { integer(id) });
	if (s) {
		rc = sqlite3_step(s);
		if (rc == SQLITE_ROW) {
			doc->id = id;
			snprintf(doc->machine, sizeof(doc->machine), "%s", column_text(s, 0));
			snprintf(doc->received, sizeof(doc->received), "%s", column_text(s, 1));
			rc = unpack_at(data, s, 2, id, &doc->document, &doc->size);
		} else if (rc == SQLITE_DONE) {
			rc = 1;
		} else {
			complain(data->db, "cannot read an upload");
			rc = -1;
		}
		sqlite3_finalize(s);
	}
	return rc;
}

static int sqlite_latest(void *store, const char *machine, long long *id)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	int rc;

	rc = first_integer(data->db, "SELECT latest FROM machines WHERE machine = ?", { text(machine) }, id);
	return rc;
}

/* The bytes of the database at path: its file and its write-ahead log. */
static long long database_bytes(const char *path)
{
	std::string wal = std::string(path) + "-wal";
	struct stat st;
	long long bytes = 0;

	if (!stat(path, &st))
		bytes += st.st_size;
	if (!stat(wal.c_str(), &st))
		bytes += st.st_size;
	return bytes;
}

/* The ids of the uploads that plan names, oldest first, into ids; with
 * plan->dry_run, calls row for each and counts it in *result as well. It
 * only reads, so the service goes on storing meanwhile. Returns 0, row's
 * non-zero return, or -1. */
static int choose_pruned(sqlite3 *db, const struct prune_plan *plan, const std::string &cutoff,
			 std::vector<long long> &ids, upload_row_fn row, void *arg, struct prune_result *result)
{
	/* a real prune needs only the ids */
	const char *columns = "id, received, peer, size, sha256, machine, count, last_received, changed";
	sqlite3_stmt *s;
	int rc;

	if (run(db, "BEGIN"))
		return -1;
	s = prepare(db,
		    std::string("SELECT ") + (plan->dry_run ? columns : "id") +
			    " FROM (SELECT id, received, peer, size, sha256, machine, count, last_received, changed,"
			    " ROW_NUMBER() OVER (PARTITION BY machine ORDER BY id DESC) AS newer FROM uploads) u"
			    " WHERE newer > ? AND last_received < ? ORDER BY id",
		    { integer(plan->keep), text(cutoff.c_str()) });
	rc = s ? each_row(db, s, "cannot choose the uploads to remove", [&](sqlite3_stmt *at) {
		struct upload_row r;
		ids.push_back(sqlite3_column_int64(at, 0));
		if (!plan->dry_run)
			return 0;
		upload_at(sqlite_row{ at }, 0, NULL, &r);
		result->uploads++;
		result->bytes += r.size;
		return row(arg, &r);
	})
	       : -1;
	finish(db, 0);
	return rc;
}

/* Removes, in one transaction, those of the n uploads ids that are still
 * last received before cutoff (an upload of the same document since the
 * choice spares one), with their fields and, with orphans, the machines
 * left without uploads; copies what goes into gone. Returns 0, or -1 and
 * nothing goes. */
static int prune_batch(struct sqlite_data *data, const long long *ids, size_t n, const std::string &cutoff,
		       int orphans, std::vector<struct pruned_upload> &gone)
{
	sqlite3 *db = data->db;
	size_t first = gone.size();
	long long left;
	int ok = !run(db, "BEGIN IMMEDIATE");

	for (size_t i = 0; ok && i < n; i++) {
		size_t before = gone.size();
		sqlite3_stmt *s = prepare(db,
					  "DELETE FROM uploads WHERE id = ? AND last_received < ? RETURNING id, received,"
					  " peer, size, sha256, machine, count, last_received, changed",
					  { integer(ids[i]), text(cutoff.c_str()) });
		ok = s && !each_row(db, s, "cannot remove an upload", [&](sqlite3_stmt *at) {
			struct upload_row r;
			upload_at(sqlite_row{ at }, 0, NULL, &r);
			gone.push_back(pruned_copy(&r));
			return 0;
		});
		if (ok && gone.size() > before)
			ok = !run(db, "DELETE FROM fields WHERE upload = ?", { integer(ids[i]) });
	}
	for (size_t i = first; ok && orphans && i < gone.size(); i++) {
		const char *machine = gone[i].machine.c_str();
		ok = !run(db, "DELETE FROM machines WHERE machine = ? AND NOT EXISTS"
			      " (SELECT 1 FROM uploads u WHERE u.machine = machines.machine)",
			  { text(machine) }) &&
		     first_integer(db, "SELECT count(*) FROM machines WHERE machine = ?", { text(machine) }, &left) == 0;
		if (ok && !left)
			ok = !keep_sets(data, machine, 0, NULL, NULL);
	}
	if (finish(db, ok)) {
		gone.resize(first);
		return -1;
	}
	return 0;
}

/* Removes the uploads that plan names, in batches that hold the writer a
 * short while each, calling row for each after its batch; the space of what
 * went is reused by the uploads that follow. Returns 0, row's non-zero
 * return, or -1. */
static int sqlite_prune(void *store, const struct prune_plan *plan, upload_row_fn row, void *arg,
			struct prune_result *result)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::string cutoff = plan->older_than != NO_TIME ? time_text(plan->older_than) : "9999-12-31T23:59:59.999Z";
	std::vector<struct pruned_upload> gone;
	std::vector<long long> ids;
	size_t batch = PRUNE_BATCH_FIRST, n;
	long long began;
	int rc;

	memset(result, 0, sizeof(*result));
	result->database_before = database_bytes(data->path);
	rc = choose_pruned(data->db, plan, cutoff, ids, row, arg, result);
	for (size_t at = 0; !rc && !plan->dry_run && at < ids.size(); at += n) {
		n = ids.size() - at < batch ? ids.size() - at : batch;
		gone.clear();
		began = elapsed_clock();
		rc = prune_batch(data, &ids[at], n, cutoff, !plan->keep, gone);
		batch = next_prune_batch(batch, elapsed_clock() - began);
		if (!rc)
			rc = tell_pruned(gone, row, arg, result);
		/* A writer that waits for the lock sleeps between its tries, up
		 * to 100 ms: taking the lock again at once would starve it. */
		if (!rc && at + n < ids.size())
			usleep(PRUNE_PAUSE_MS * 1000);
	}
	/* The log goes back into the database without waiting for anyone;
	 * then it is emptied if the readers allow it at once, for the writer
	 * waits while this waits. */
	if (!plan->dry_run && !run(data->db, "PRAGMA wal_checkpoint(PASSIVE)")) {
		sqlite3_busy_timeout(data->db, PRUNE_BATCH_MS);
		run(data->db, "PRAGMA wal_checkpoint(TRUNCATE)");
		sqlite3_busy_timeout(data->db, WAIT_MS);
	}
	result->database_after = database_bytes(data->path);
	return rc;
}

/* Up to REINDEX_BATCH upload ids after the id after, into ids. Returns 0,
 * or -1. */
static int next_ids(sqlite3 *db, long long after, std::vector<long long> &ids)
{
	sqlite3_stmt *s = prepare(db, "SELECT id FROM uploads WHERE id > ? ORDER BY id LIMIT ?",
				  { integer(after), integer(REINDEX_BATCH) });

	ids.clear();
	if (!s)
		return -1;
	return each_row(db, s, "cannot read the uploads", [&](sqlite3_stmt *at) {
		ids.push_back(sqlite3_column_int64(at, 0));
		return 0;
	});
}

/* Takes upload id's machine key and fields anew with compute, in the open
 * transaction; its values become its machine's current values, which the
 * uploads in the order of their ids leave to the latest. Returns 0,
 * compute's non-zero return, or -1. */
static int reindex_one(struct sqlite_data *data, long long id, reindex_fn compute, void *arg)
{
	sqlite3 *db = data->db;
	sqlite3_stmt *s = prepare(db, "SELECT peer, " PACKED_COLUMNS " FROM uploads WHERE id = ?", { integer(id) });
	struct upload u;
	char *doc = NULL;
	int rc;

	if (!s)
		return -1;
	if (sqlite3_step(s) != SQLITE_ROW) {
		sqlite3_finalize(s);
		return 0;	/* gone since the ids were read */
	}
	memset(&u, 0, sizeof(u));
	u.peer = column_text(s, 0);
	rc = unpack_at(data, s, 1, id, &doc, &u.size);
	u.document = doc;
	if (!rc)
		rc = compute(arg, &u);
	if (!rc)
		rc = run(db, "UPDATE uploads SET machine = ? WHERE id = ?", { text(u.machine), integer(id) }) ||
		     run(db, "DELETE FROM fields WHERE upload = ?", { integer(id) });
	for (int i = 0; !rc && i < u.nfields; i++)
		rc = run(db, "INSERT INTO fields (upload, name, value) VALUES (?, ?, ?)",
			 { integer(id), text(u.fields[i].name), text(u.fields[i].value) });
	if (!rc)
		rc = keep_values(data, &u);
	sqlite3_finalize(s);
	free(doc);
	return rc;
}

/* Takes every upload's machine key and fields anew, REINDEX_BATCH uploads
 * per transaction so that the service goes on storing meanwhile; then the
 * differences, the machines and the field names follow. Returns 0,
 * compute's non-zero return, or -1. */
static int sqlite_reindex(void *store, const struct fields *fields, reindex_fn compute, void *arg)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::vector<long long> ids;
	struct field_names names;
	long long after = 0;
	int rc = 0;

	field_names_of(fields, &names);
	do {
		if (run(data->db, "BEGIN IMMEDIATE")) {
			rc = -1;
			break;
		}
		rc = next_ids(data->db, after, ids);
		for (size_t i = 0; !rc && i < ids.size(); i++)
			rc = reindex_one(data, ids[i], compute, arg);
		if (finish(data->db, !rc))
			rc = rc ? rc : -1;
		if (!ids.empty())
			after = ids.back();
	} while (!rc && ids.size() == REINDEX_BATCH);
	if (!rc && !run(data->db, "BEGIN IMMEDIATE")) {
		int ok = !run(data->db, recompute_changed) && !run_script(data->db, rebuild_machines) &&
			 !run(data->db, mark_changed) && !run_script(data->db, recount_sets) &&
			 !write_field_names(data->db, &names);
		rc = finish(data->db, ok);
	}
	return rc;
}

/* Whether the database can be read and written: reads the machines and
 * writes the probe row in a transaction that is rolled back, so that a
 * probe costs no flush to the disk. Returns 0, or -1 with the reason in
 * why. */
static int sqlite_check(void *store, char *why, size_t why_size)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::string now = time_text(when_now());
	long long machines;
	int rc = -1;

	if (database_moved(data))
		snprintf(why, why_size, "database %s was removed or replaced: restart the service", data->path);
	/* the kept count: counting the machines would read them all, on the writer */
	else if (first_integer(data->db, "SELECT machines FROM machine_count", {}, &machines) < 0)
		snprintf(why, why_size, "database cannot be read: %s", sqlite3_errmsg(data->db));
	else if (run(data->db, "BEGIN IMMEDIATE") ||
		 run(data->db, "UPDATE probe SET checked = ? WHERE id = 1", { text(now.c_str()) })) {
		snprintf(why, why_size, "database cannot be written: %s", sqlite3_errmsg(data->db));
		sqlite3_exec(data->db, "ROLLBACK", NULL, NULL, NULL);
	} else
		rc = sqlite3_exec(data->db, "ROLLBACK", NULL, NULL, NULL) == SQLITE_OK ? 0 : -1;
	return rc;
}

static int sqlite_size(void *store, struct store_size *size)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	int rc;

	size->database_bytes = database_bytes(data->path);
	rc = first_integer(data->db, "SELECT machines FROM machine_count", {}, &size->machines) < 0 ? -1 : 0;
	return rc;
}

/* Closes the database and frees the store's data. */
static void sqlite_close(void *store)
{
	struct sqlite_data *data = (struct sqlite_data *)store;

	checkpointer_stop(data->checkpointer, data->db);
	for (int i = 0; i < data->nkept; i++)
		sqlite3_finalize(data->kept[i].stmt);
	sqlite3_close(data->db);
	unpacker_free(data->unpacker);
	free(data->path);
	free(data);
}

/* Reads dictionary *id, or the newest when *id is 0, into *bytes. Returns
 * 0, 1 when there is none, or -1. */
static int sqlite_dictionary(void *store, long long *id, std::string *bytes)
{
	struct sqlite_data *data = (struct sqlite_data *)store;

	if (*id)
		return dictionary_bytes(data->db, *id, bytes);
	int rc = first_integer(data->db, "SELECT id FROM dictionaries ORDER BY id DESC LIMIT 1", {}, id);
	return rc ? rc : dictionary_bytes(data->db, *id, bytes);
}

/* Keeps bytes as a new dictionary, its id into *id. Returns 0, or -1. */
static int sqlite_add_dictionary(void *store, const std::string &bytes, long long *id)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	std::string now = time_text(when_now());
	char hex[65];

	document_sha256(bytes.data(), bytes.size(), hex);
	if (run(data->db, "INSERT INTO dictionaries (created, size, sha256, content) VALUES (?, ?, ?, ?)",
		{ text(now.c_str()), integer((long long)bytes.size()), text(hex), blob(bytes.data(), bytes.size()) }))
		return -1;
	*id = sqlite3_last_insert_rowid(data->db);
	return 0;
}

/* Up to limit raw documents of ids above after, in id order, into rows.
 * Returns 0, or -1. */
static int sqlite_raw_documents(void *store, long long after, int limit, std::vector<struct repacked> *rows)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	sqlite3_stmt *s = prepare(data->db,
				  "SELECT id, document FROM uploads WHERE id > ? AND compression = 0 ORDER BY id LIMIT ?",
				  { integer(after), integer(limit) });

	if (!s)
		return -1;
	return each_row(data->db, s, "cannot read the documents", [&](sqlite3_stmt *at) {
		rows->push_back({ sqlite3_column_int64(at, 0), { std::string((const char *)sqlite3_column_blob(at, 1),
									  (size_t)sqlite3_column_bytes(at, 1)),
								  PACKED_RAW, 0 } });
		return 0;
	});
}

/* Stores the rows' documents packed anew, in one transaction, each only
 * while its row is still raw; counts those into *done. Returns 0, or -1. */
static int sqlite_repack(void *store, const std::vector<struct repacked> &rows, long long *done)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	int ok = !run(data->db, "BEGIN IMMEDIATE");

	*done = 0;
	for (size_t i = 0; ok && i < rows.size(); i++) {
		const struct packed *p = &rows[i].packed;
		ok = !run(data->db,
			  "UPDATE uploads SET document = ?, compression = ?, dictionary = NULLIF(?, 0)"
			  " WHERE id = ? AND compression = 0",
			  { blob(p->bytes.data(), p->bytes.size()), integer(p->compression), integer(p->dictionary),
			    integer(rows[i].id) });
		*done += ok ? sqlite3_changes(data->db) : 0;
	}
	if (finish(data->db, ok)) {
		*done = 0;
		return -1;
	}
	return 0;
}

/* The documents of the latest uploads of up to max machines taken at
 * random, DICTIONARY_SAMPLE_BYTES in all at most, into samples. Returns 0,
 * or -1. */
static int sqlite_sample_documents(void *store, int max, std::vector<std::string> *samples)
{
	struct sqlite_data *data = (struct sqlite_data *)store;
	sqlite3_stmt *s = prepare(data->db,
				  "SELECT id, " PACKED_COLUMNS " FROM uploads WHERE id IN"
				  " (SELECT latest FROM machines ORDER BY random() LIMIT ?)",
				  { integer(max) });
	size_t total = 0;

	if (!s)
		return -1;
	return each_row(data->db, s, "cannot read the documents", [&](sqlite3_stmt *at) {
		char *doc;
		size_t size;
		if (unpack_at(data, at, 1, sqlite3_column_int64(at, 0), &doc, &size))
			return 0;	/* a damaged one is left out, and said */
		if (total + size <= DICTIONARY_SAMPLE_BYTES) {
			samples->emplace_back(doc, size);
			total += size;
		}
		free(doc);
		return 0;
	});
}

/* Stops the read under way on the reader arg once past its deadline
 * (SQLite's progress handler). Returns 1 to stop it. */
static int past_deadline(void *arg)
{
	struct sqlite_data *data = (struct sqlite_data *)arg;

	if (!data->deadline || elapsed_clock() < data->deadline)
		return 0;
	data->stopped = 1;
	return 1;
}

/* Opens a reader of the database of the store, whose reads stop after
 * deadline_ms (0: never). Returns its data, or NULL after saying why. */
static void *sqlite_open_reader(void *store, long long deadline_ms)
{
	struct sqlite_data *writer = (struct sqlite_data *)store;
	struct sqlite_data *data = (struct sqlite_data *)calloc(1, sizeof(*data));

	if (!data || !(data->path = strdup(writer->path)) || !(data->unpacker = unpacker_new())) {
		say("cannot open a reader of database %s: out of memory", writer->path);
		goto fail;
	}
	/* read-write, so that it may share the log's index with the writer;
	 * query_only keeps it to reads */
	if (sqlite3_open_v2(data->path, &data->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, NULL) != SQLITE_OK) {
		say_why_not_opened(data->db, data->path);
		goto fail;
	}
	sqlite3_busy_timeout(data->db, WAIT_MS);
	if (run(data->db, "PRAGMA query_only=1"))
		goto fail;
	data->reader = 1;
	data->deadline_ms = deadline_ms;
	sqlite3_progress_handler(data->db, PROGRESS_STEPS, past_deadline, data);
	return data;
fail:
	if (data) {
		sqlite3_close(data->db);
		unpacker_free(data->unpacker);
		free(data->path);
	}
	free(data);
	return NULL;
}

/* Makes the store ready for its next operation: on a reader, the read's
 * deadline starts now. Returns 0. */
static int sqlite_ready(void *store, char *why, size_t why_size)
{
	struct sqlite_data *data = (struct sqlite_data *)store;

	(void)why;
	(void)why_size;
	if (data->reader) {
		data->stopped = 0;
		data->deadline = data->deadline_ms ? elapsed_clock() + data->deadline_ms : 0;
	}
	return 0;
}

/* Whether the last read of the reader was stopped at its deadline. */
static int sqlite_timed_out(void *store)
{
	return ((struct sqlite_data *)store)->stopped;
}

const struct store_type sqlite_store = {
	"SQLite",	     sqlite_open,	  sqlite_ready,	     sqlite_upload_batch, sqlite_set_field_names,
	sqlite_field_names,  sqlite_each_upload,  sqlite_each_machine, sqlite_document,	  sqlite_latest,
	sqlite_prune,	     sqlite_reindex,	  sqlite_check,	     sqlite_size,	  sqlite_close,
	sqlite_machine_page, sqlite_machine_uploads, sqlite_each_day, sqlite_dictionary, sqlite_add_dictionary,
	sqlite_raw_documents, sqlite_repack,	  sqlite_sample_documents, sqlite_open_reader, sqlite_timed_out,
	sqlite_close,	     sqlite_each_school,  sqlite_count,	     sqlite_count_values, sqlite_machine_values,
};
