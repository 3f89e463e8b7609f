/*
 * The uploads, kept in a PostgreSQL database through libpq, for several
 * service instances on one database server. The tables are those of the
 * SQLite store (sqlite.cpp), in the same layout version:
 *
 *   uploads, fields, field_names, machines, value_sets, set_values,
 *   machine_sets, days, probe,
 *   schema_version
 *
 * The location is a libpq connection URI ("postgresql://user@host:port/db")
 * read by libpq itself, so its environment (PGHOST, PGPASSFILE, ...) and
 * ~/.pgpass apply. A URI that holds a password is refused: it would stand
 * on the command line and in the log.
 *
 * One connection writes for every worker of the process; the lock of
 * store.cpp keeps it to one operation at a time. The service reads on a
 * small pool of connections of their own (readers, store_type.h), whose
 * statements the server stops at the read deadline (statement_timeout). When the connection is lost, the operation under way
 * fails (its agent gets a Fault, its transaction never committed or its
 * outcome unknown, never a false "Success") and the next operations open it
 * again, no more often than a back-off that doubles up to BACKOFF_MAX_MS.
 * Meanwhile they fail at once with the reason, which /healthz shows.
 *
 * Text columns sort and compare by bytes (COLLATE "C"), as SQLite does, so
 * that listings come in the same order whatever the database's locale.
 * Every value from outside is a parameter; the only SQL put together here
 * is the number of field joins and the placeholders' numbers.
 */
#include "document.h"
#include "log.h"
#include "sql.h"
#include "store_type.h"
#include "walk.h"
#include "when.h"

#include <libpq-fe.h>
#include <libxml/xmlstring.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

enum { SCHEMA_VERSION = 10 };
enum { REINDEX_BATCH = 100 };
enum { EXPORT_FIRST = 100 };
enum { BACKOFF_FIRST_MS = 100, BACKOFF_MAX_MS = 5000 };

/* The advisory lock that the instances starting at once take in turn while
 * the layout is checked and made ("inventor" in ASCII). */
static const char migration_lock[] = "7596553485364031346";
/* held by the instance that builds an index without holding back writes
 * (layout 9's, the search's), apart from the migration's: a build waits
 * for every transaction under way, another instance's migration among
 * them */
static const char index_lock[] = "7596553485364031347";

struct pg_data {
	PGconn *conn;
	char *uri;
	struct unpacker *unpacker;
	long long retry_at;		/* monotonic ms: no new connection before */
	int backoff;			/* ms: the wait after the next failed attempt */
	char down[256];			/* why there is no connection; "" while there is */
	int reader;			/* a connection for reads alone */
	long long deadline_ms;		/* of a reader's statements; 0: none */
	int stopped;			/* the last read was stopped at its deadline */
};

/* The SQLSTATE of a statement that the server stopped at statement_timeout
 * (or that was cancelled). */
static const char query_canceled[] = "57014";

/* The layout of a new database. PostgreSQL stores begin at version 3, the
 * layout SQLite stores reached when the days came; later versions add
 * their steps (layout_4 on) in migrate(). PostgreSQL keeps the documents
 * without compressing them itself (STORAGE EXTERNAL): the service packs
 * them before they come (layout_5). */
static const char *const layout_3[] = {
	"CREATE TABLE uploads ("
	" id BIGSERIAL PRIMARY KEY,"
	" received TEXT COLLATE \"C\" NOT NULL,"
	" peer TEXT COLLATE \"C\" NOT NULL,"
	" size BIGINT NOT NULL,"
	" sha256 TEXT COLLATE \"C\" NOT NULL,"
	" document BYTEA NOT NULL,"
	" machine TEXT COLLATE \"C\" NOT NULL,"
	" count BIGINT NOT NULL DEFAULT 1,"
	" last_received TEXT COLLATE \"C\" NOT NULL,"
	" changed INTEGER NOT NULL DEFAULT 0)",
	"ALTER TABLE uploads ALTER COLUMN document SET STORAGE EXTERNAL",
	"CREATE INDEX uploads_machine ON uploads (machine, id)",
	"CREATE INDEX uploads_last_received ON uploads (last_received)",
	"CREATE TABLE fields (upload BIGINT NOT NULL, name TEXT COLLATE \"C\" NOT NULL,"
	" value TEXT COLLATE \"C\" NOT NULL, PRIMARY KEY (upload, name))",
	"CREATE INDEX fields_value ON fields (name, value)",
	"CREATE TABLE field_names (position INTEGER PRIMARY KEY, name TEXT COLLATE \"C\" NOT NULL UNIQUE)",
	"CREATE TABLE machines (machine TEXT COLLATE \"C\" PRIMARY KEY, first_seen TEXT COLLATE \"C\" NOT NULL,"
	" last_seen TEXT COLLATE \"C\" NOT NULL, uploads BIGINT NOT NULL, latest BIGINT NOT NULL)",
	"CREATE INDEX machines_last_seen ON machines (last_seen)",
	"CREATE TABLE days (day TEXT COLLATE \"C\" PRIMARY KEY, uploads BIGINT NOT NULL, machines BIGINT NOT NULL)",
	"CREATE TABLE probe (id INTEGER PRIMARY KEY, checked TEXT NOT NULL)",
	"INSERT INTO probe (id, checked) VALUES (1, '')",
	"CREATE TABLE schema_version (version INTEGER NOT NULL)",
	"INSERT INTO schema_version (version) VALUES (3)",
	NULL,
};

/* Version 4 adds the function that keeps one upload in one call, so that
 * an upload costs one statement on the server instead of six. It does the
 * repeat rule, the new row with its fields and the machine's row, in a
 * subtransaction of its own (the EXCEPTION block), so that an upload that
 * fails leaves the others of its group: it returns the upload's day,
 * whether it is its machine's first upload that day, and why it failed
 * (NULL when it did not). The machine's row is locked first, as
 * everywhere, and the days are left to the group's end. */
static const char *const layout_4[] = {
	"CREATE FUNCTION inventory_keep_upload(p_machine TEXT, p_now TEXT, p_peer TEXT, p_size BIGINT,"
	" p_sha256 TEXT, p_document BYTEA, p_names TEXT[], p_values TEXT[],"
	" OUT day TEXT, OUT new_day INTEGER, OUT failure TEXT) LANGUAGE plpgsql AS $$\n"
	"DECLARE\n"
	" latest_id BIGINT; latest_sha256 TEXT; seen TEXT; known BOOLEAN; new_id BIGINT;\n"
	"BEGIN\n"
	" day := substr(p_now, 1, 10);\n"
	" new_day := 0;\n"
	" BEGIN\n"
	"  SELECT m.latest, u.sha256, m.last_seen INTO latest_id, latest_sha256, seen"
	"   FROM machines m JOIN uploads u ON u.id = m.latest WHERE m.machine = p_machine FOR UPDATE OF m;\n"
	"  known := FOUND;\n"
	"  IF NOT known OR substr(seen, 1, 10) <> day THEN new_day := 1; END IF;\n"
	"  IF known AND latest_sha256 = p_sha256 THEN\n"
	"   UPDATE uploads SET count = count + 1, last_received = p_now WHERE id = latest_id;\n"
	"   UPDATE machines SET last_seen = p_now, uploads = uploads + 1 WHERE machine = p_machine;\n"
	"  ELSE\n"
	"   INSERT INTO uploads (received, peer, size, sha256, document, machine, count, last_received, changed)"
	"    VALUES (p_now, p_peer, p_size, p_sha256, p_document, p_machine, 1, p_now, known::int) RETURNING id INTO new_id;\n"
	"   INSERT INTO fields (upload, name, value) SELECT new_id, f.name, f.value"
	"    FROM unnest(p_names, p_values) AS f (name, value);\n"
	"   INSERT INTO machines (machine, first_seen, last_seen, uploads, latest) VALUES (p_machine, p_now, p_now, 1, new_id)"
	"    ON CONFLICT (machine) DO UPDATE SET last_seen = excluded.last_seen,"
	"    uploads = machines.uploads + 1, latest = excluded.latest;\n"
	"  END IF;\n"
	" EXCEPTION WHEN OTHERS THEN\n"
	"  new_day := 0;\n"
	"  failure := SQLERRM;\n"
	" END;\n"
	"END\n"
	"$$",
	"UPDATE schema_version SET version = 4",
	NULL,
};

/* Version 5 packs documents (packing.h): a row says how its document is
 * kept, the rows kept so far staying raw until the compress command packs
 * them (a column added with a constant default rewrites no row, so the
 * change is at once), and the dictionaries are kept by id. The function
 * gains the two values; the one of version 4 stays, so that an instance
 * not yet updated goes on storing raw documents meanwhile. */
static const char *const layout_5[] = {
	"ALTER TABLE uploads ADD COLUMN compression INTEGER NOT NULL DEFAULT 0",
	"ALTER TABLE uploads ADD COLUMN dictionary BIGINT",
	"CREATE TABLE dictionaries (id BIGSERIAL PRIMARY KEY, created TEXT COLLATE \"C\" NOT NULL, size BIGINT NOT NULL,"
	" sha256 TEXT COLLATE \"C\" NOT NULL, content BYTEA NOT NULL)",
	"CREATE FUNCTION inventory_keep_upload(p_machine TEXT, p_now TEXT, p_peer TEXT, p_size BIGINT,"
	" p_sha256 TEXT, p_document BYTEA, p_names TEXT[], p_values TEXT[], p_compression INTEGER, p_dictionary BIGINT,"
	" OUT day TEXT, OUT new_day INTEGER, OUT failure TEXT) LANGUAGE plpgsql AS $$\n"
	"DECLARE\n"
	" latest_id BIGINT; latest_sha256 TEXT; seen TEXT; known BOOLEAN; new_id BIGINT;\n"
	"BEGIN\n"
	" day := substr(p_now, 1, 10);\n"
	" new_day := 0;\n"
	" BEGIN\n"
	"  SELECT m.latest, u.sha256, m.last_seen INTO latest_id, latest_sha256, seen"
	"   FROM machines m JOIN uploads u ON u.id = m.latest WHERE m.machine = p_machine FOR UPDATE OF m;\n"
	"  known := FOUND;\n"
	"  IF NOT known OR substr(seen, 1, 10) <> day THEN new_day := 1; END IF;\n"
	"  IF known AND latest_sha256 = p_sha256 THEN\n"
	"   UPDATE uploads SET count = count + 1, last_received = p_now WHERE id = latest_id;\n"
	"   UPDATE machines SET last_seen = p_now, uploads = uploads + 1 WHERE machine = p_machine;\n"
	"  ELSE\n"
	"   INSERT INTO uploads (received, peer, size, sha256, document, machine, count, last_received, changed,"
	"    compression, dictionary) VALUES (p_now, p_peer, p_size, p_sha256, p_document, p_machine, 1, p_now,"
	"    known::int, p_compression, NULLIF(p_dictionary, 0)) RETURNING id INTO new_id;\n"
	"   INSERT INTO fields (upload, name, value) SELECT new_id, f.name, f.value"
	"    FROM unnest(p_names, p_values) AS f (name, value);\n"
	"   INSERT INTO machines (machine, first_seen, last_seen, uploads, latest) VALUES (p_machine, p_now, p_now, 1, new_id)"
	"    ON CONFLICT (machine) DO UPDATE SET last_seen = excluded.last_seen,"
	"    uploads = machines.uploads + 1, latest = excluded.latest;\n"
	"  END IF;\n"
	" EXCEPTION WHEN OTHERS THEN\n"
	"  new_day := 0;\n"
	"  failure := SQLERRM;\n"
	" END;\n"
	"END\n"
	"$$",
	"UPDATE schema_version SET version = 5",
	NULL,
};

/* Version 6 keeps every value of the machines' current fields, as the
 * SQLite store's layout 4 does, and the function that replaces a machine's
 * values when an upload brought a new document: called after
 * inventory_keep_upload in the same statement, with that call's failure,
 * it finds the machine's latest upload to be this document counted once
 * only when the upload made a new row. The values kept so far were one
 * value each; reindex takes them anew with all their values. */
static const char *const layout_6[] = {
	"CREATE TABLE machine_values (machine TEXT COLLATE \"C\" NOT NULL, position INTEGER NOT NULL,"
	" name TEXT COLLATE \"C\" NOT NULL, value TEXT COLLATE \"C\" NOT NULL, version TEXT COLLATE \"C\","
	" number DOUBLE PRECISION, PRIMARY KEY (machine, position))",
	"CREATE INDEX machine_values_value ON machine_values (name, value, version, machine)",
	"ALTER TABLE field_names ADD COLUMN versioned INTEGER NOT NULL DEFAULT 0",
	"CREATE FUNCTION inventory_number(p_value TEXT) RETURNS DOUBLE PRECISION LANGUAGE sql IMMUTABLE AS"
	" $$ SELECT CASE WHEN p_value ~ '^-?[0-9]+([.][0-9]+)?$' THEN p_value::DOUBLE PRECISION END $$",
	"INSERT INTO machine_values (machine, position, name, value, number)"
	" SELECT m.machine, ROW_NUMBER() OVER (PARTITION BY m.machine ORDER BY f.name), f.name, f.value,"
	" inventory_number(f.value) FROM machines m JOIN fields f ON f.upload = m.latest WHERE f.value <> ''",
	"CREATE FUNCTION inventory_keep_values(p_failure TEXT, p_machine TEXT, p_sha256 TEXT, p_names TEXT[],"
	" p_values TEXT[], p_versions TEXT[]) RETURNS VOID LANGUAGE plpgsql AS $$\n"
	"BEGIN\n"
	" IF p_failure IS NOT NULL OR NOT EXISTS (SELECT 1 FROM machines m JOIN uploads u ON u.id = m.latest"
	"  WHERE m.machine = p_machine AND u.sha256 = p_sha256 AND u.count = 1) THEN RETURN; END IF;\n"
	" DELETE FROM machine_values WHERE machine = p_machine;\n"
	" INSERT INTO machine_values (machine, position, name, value, version, number)"
	"  SELECT p_machine, v.position, v.name, v.value, v.version, inventory_number(v.value)"
	"  FROM unnest(p_names, p_values, p_versions) WITH ORDINALITY AS v (name, value, version, position);\n"
	"END\n"
	"$$",
	"UPDATE schema_version SET version = 6",
	NULL,
};

/* Version 7 keeps the values once per distinct set of values of a field,
 * as the SQLite store's layout 6 does, each set with its machines counted;
 * the machines' values kept so far become sets as they are. The function
 * that keeps a machine's values keeps its sets from then on, for an
 * instance not yet updated as well. A set's count changes under its row's
 * lock, taken in the order of the ids where they are known beforehand, and
 * a set left without machines goes at once: an upload that takes it
 * meanwhile waits for that and makes it anew (ON CONFLICT). Triggers
 * count the machines as they come and go, once a statement (a row updated
 * as often as rows come would grow a chain of versions in one
 * transaction), and leave the count's row alone when none came. And the
 * orders of the machines page get their indexes, as the SQLite store's
 * layout 6 does. */
static const char *const layout_7[] = {
	"CREATE TABLE value_sets (id BIGSERIAL PRIMARY KEY, name TEXT COLLATE \"C\" NOT NULL,"
	" digest TEXT COLLATE \"C\" NOT NULL, machines BIGINT NOT NULL, UNIQUE (name, digest))",
	"CREATE TABLE set_values (value_set BIGINT NOT NULL, position INTEGER NOT NULL,"
	" name TEXT COLLATE \"C\" NOT NULL, value TEXT COLLATE \"C\" NOT NULL, version TEXT COLLATE \"C\","
	" number DOUBLE PRECISION, PRIMARY KEY (value_set, position))",
	"CREATE INDEX set_values_value ON set_values (name, value, version, value_set)",
	"CREATE TABLE machine_sets (machine TEXT COLLATE \"C\" NOT NULL, name TEXT COLLATE \"C\" NOT NULL,"
	" value_set BIGINT NOT NULL, position INTEGER NOT NULL, PRIMARY KEY (machine, name))",
	"CREATE INDEX machine_sets_set ON machine_sets (value_set, machine)",
	"CREATE TABLE machine_count (machines BIGINT NOT NULL)",
	"INSERT INTO machine_count (machines) SELECT count(*) FROM machines",
	"CREATE FUNCTION inventory_count_machines() RETURNS TRIGGER LANGUAGE plpgsql AS $$\n"
	"DECLARE n BIGINT;\n"
	"BEGIN\n"
	" IF TG_OP = 'INSERT' THEN SELECT count(*) INTO n FROM came; ELSE SELECT -count(*) INTO n FROM went; END IF;\n"
	" IF n <> 0 THEN UPDATE machine_count SET machines = machines + n; END IF;\n"
	" RETURN NULL;\n"
	"END\n"
	"$$",
	"CREATE TRIGGER machine_counted AFTER INSERT ON machines REFERENCING NEW TABLE AS came"
	" FOR EACH STATEMENT EXECUTE FUNCTION inventory_count_machines()",
	"CREATE TRIGGER machine_uncounted AFTER DELETE ON machines REFERENCING OLD TABLE AS went"
	" FOR EACH STATEMENT EXECUTE FUNCTION inventory_count_machines()",
	"CREATE FUNCTION inventory_digest(p_values TEXT[], p_versions TEXT[]) RETURNS TEXT LANGUAGE sql IMMUTABLE AS"
	" $$ SELECT encode(sha256(convert_to(COALESCE(string_agg(v.value || COALESCE(chr(31) || v.version, '')"
	" || chr(30), '' ORDER BY v.position), ''), 'UTF8')), 'hex')"
	" FROM unnest(p_values, p_versions) WITH ORDINALITY AS v (value, version, position) $$",
	"CREATE FUNCTION inventory_leave_set(p_set BIGINT) RETURNS VOID LANGUAGE plpgsql AS $$\n"
	"DECLARE left_machines BIGINT;\n"
	"BEGIN\n"
	" UPDATE value_sets SET machines = machines - 1 WHERE id = p_set RETURNING machines INTO left_machines;\n"
	" IF left_machines <= 0 THEN\n"
	"  DELETE FROM set_values WHERE value_set = p_set;\n"
	"  DELETE FROM value_sets WHERE id = p_set;\n"
	" END IF;\n"
	"END\n"
	"$$",
	"CREATE FUNCTION inventory_join_set(p_name TEXT, p_digest TEXT, p_values TEXT[], p_versions TEXT[])"
	" RETURNS BIGINT LANGUAGE plpgsql AS $$\n"
	"DECLARE set_id BIGINT; made BOOLEAN;\n"
	"BEGIN\n"
	" INSERT INTO value_sets (name, digest, machines) VALUES (p_name, p_digest, 1)"
	"  ON CONFLICT (name, digest) DO UPDATE SET machines = value_sets.machines + 1"
	"  RETURNING id, (xmax = 0) INTO set_id, made;\n"
	" IF made THEN\n"
	"  INSERT INTO set_values (value_set, position, name, value, version, number)"
	"   SELECT set_id, v.position, p_name, v.value, v.version, inventory_number(v.value)"
	"   FROM unnest(p_values, p_versions) WITH ORDINALITY AS v (value, version, position);\n"
	" END IF;\n"
	" RETURN set_id;\n"
	"END\n"
	"$$",
	"CREATE FUNCTION inventory_keep_sets(p_machine TEXT, p_names TEXT[], p_values TEXT[], p_versions TEXT[])"
	" RETURNS VOID LANGUAGE plpgsql AS $$\n"
	"DECLARE f RECORD; before BIGINT; before_digest TEXT; new_digest TEXT; known BIGINT; set_id BIGINT;"
	" place INTEGER := 0;\n"
	"BEGIN\n"
	" FOR f IN SELECT v.name, MIN(v.position) AS first, array_agg(v.value ORDER BY v.position) AS vals,"
	"  array_agg(v.version ORDER BY v.position) AS vers"
	"  FROM unnest(p_names, p_values, p_versions) WITH ORDINALITY AS v (name, value, version, position)"
	"  GROUP BY v.name ORDER BY first LOOP\n"
	"  place := place + 1;\n"
	"  before := NULL; before_digest := NULL; new_digest := inventory_digest(f.vals, f.vers);\n"
	"  SELECT s.value_set, k.digest INTO before, before_digest FROM machine_sets s JOIN value_sets k"
	"   ON k.id = s.value_set WHERE s.machine = p_machine AND s.name = f.name;\n"
	"  IF before_digest = new_digest THEN\n"
	"   UPDATE machine_sets SET position = place WHERE machine = p_machine AND name = f.name AND position <> place;\n"
	"   CONTINUE;\n"
	"  END IF;\n"
	"  SELECT k.id INTO known FROM value_sets k WHERE k.name = f.name AND k.digest = new_digest;\n"
	"  IF before IS NOT NULL AND (known IS NULL OR known > before) THEN PERFORM inventory_leave_set(before); END IF;\n"
	"  set_id := inventory_join_set(f.name, new_digest, f.vals, f.vers);\n"
	"  IF before IS NOT NULL AND NOT (known IS NULL OR known > before) THEN PERFORM inventory_leave_set(before); END IF;\n"
	"  INSERT INTO machine_sets (machine, name, value_set, position) VALUES (p_machine, f.name, set_id, place)"
	"   ON CONFLICT (machine, name) DO UPDATE SET value_set = excluded.value_set, position = excluded.position;\n"
	" END LOOP;\n"
	" FOR f IN WITH gone AS (DELETE FROM machine_sets WHERE machine = p_machine AND name <> ALL(p_names)"
	"  RETURNING value_set) SELECT value_set FROM gone ORDER BY 1 LOOP\n"
	"  PERFORM inventory_leave_set(f.value_set);\n"
	" END LOOP;\n"
	"END\n"
	"$$",
	"CREATE TEMP TABLE machine_digests ON COMMIT DROP AS SELECT machine, name, MIN(position) AS position,"
	" inventory_digest(array_agg(value ORDER BY position), array_agg(version ORDER BY position)) AS digest"
	" FROM machine_values GROUP BY machine, name",
	"INSERT INTO value_sets (name, digest, machines) SELECT name, digest, count(*) FROM machine_digests"
	" GROUP BY name, digest",
	"INSERT INTO machine_sets (machine, name, value_set, position) SELECT d.machine, d.name, k.id,"
	" ROW_NUMBER() OVER (PARTITION BY d.machine ORDER BY d.position)"
	" FROM machine_digests d JOIN value_sets k ON k.name = d.name AND k.digest = d.digest",
	"INSERT INTO set_values (value_set, position, name, value, version, number)"
	" SELECT s.value_set, ROW_NUMBER() OVER (PARTITION BY s.value_set ORDER BY v.position), v.name, v.value,"
	" v.version, v.number FROM (SELECT DISTINCT ON (value_set) value_set, machine, name FROM machine_sets"
	" ORDER BY value_set, machine) s JOIN machine_values v ON v.machine = s.machine AND v.name = s.name",
	"DROP TABLE machine_values",
	"CREATE OR REPLACE FUNCTION inventory_keep_values(p_failure TEXT, p_machine TEXT, p_sha256 TEXT,"
	" p_names TEXT[], p_values TEXT[], p_versions TEXT[]) RETURNS VOID LANGUAGE plpgsql AS $$\n"
	"BEGIN\n"
	" IF p_failure IS NOT NULL OR NOT EXISTS (SELECT 1 FROM machines m JOIN uploads u ON u.id = m.latest"
	"  WHERE m.machine = p_machine AND u.sha256 = p_sha256 AND u.count = 1) THEN RETURN; END IF;\n"
	" PERFORM inventory_keep_sets(p_machine, p_names, p_values, p_versions);\n"
	"END\n"
	"$$",
	"DROP INDEX IF EXISTS machines_last_seen",
	"CREATE INDEX IF NOT EXISTS machines_seen_by_key ON machines (last_seen, machine)",
	"CREATE INDEX IF NOT EXISTS machines_first_seen ON machines (first_seen, machine)",
	"CREATE INDEX IF NOT EXISTS machines_uploads ON machines (uploads, machine)",
	"UPDATE schema_version SET version = 7",
	NULL,
};

/* Version 8 keeps on each machine whether its latest upload brought a new
 * document, received once so far, so that a page reads no upload and the
 * order by it has its index. A trigger keeps it from the latest upload
 * whenever a machine's row is written, after that upload's own row: so
 * for every instance, one not yet updated as well, and for the machines
 * rebuilt by reindex. The column comes with a constant default, rewriting
 * no row; the update writes only the machines marked. */
static const char *const layout_8[] = {
	"ALTER TABLE machines ADD COLUMN changed INTEGER NOT NULL DEFAULT 0",
	"UPDATE machines m SET changed = 1 FROM uploads u WHERE u.id = m.latest AND u.count = 1 AND u.changed <> 0",
	"CREATE INDEX machines_changed ON machines (changed, machine)",
	"CREATE FUNCTION inventory_mark_changed() RETURNS TRIGGER LANGUAGE plpgsql AS $$\n"
	"BEGIN\n"
	" NEW.changed := COALESCE((SELECT (u.count = 1 AND u.changed <> 0)::int FROM uploads u"
	"  WHERE u.id = NEW.latest), 0);\n"
	" RETURN NEW;\n"
	"END\n"
	"$$",
	"CREATE TRIGGER machine_changed BEFORE INSERT OR UPDATE ON machines FOR EACH ROW"
	" EXECUTE FUNCTION inventory_mark_changed()",
	"UPDATE schema_version SET version = 8",
	NULL,
};

/* Version 10 keeps every distinct value of the sets, and every machine key
 * under the name "", which a search reads first (sql.h) by an index of
 * their trigrams (pg_trgm, add_search_index). Triggers add them as sets and
 * machines come, whatever instance writes them, once a statement and in
 * the order of the values, so that two uploads that bring the same new
 * values wait for each other rather than lock each other out. A value
 * whose sets are gone stays: it names no machine. The columns compare as
 * the fields' do, so that a value holds a text exactly when a field's
 * text made of it does. */
static const char *const layout_10[] = {
	"CREATE TABLE search_values (name TEXT COLLATE \"C\" NOT NULL, value TEXT COLLATE \"C\" NOT NULL,"
	" PRIMARY KEY (name, value))",
	"INSERT INTO search_values (name, value) SELECT DISTINCT name, value FROM set_values",
	"INSERT INTO search_values (name, value) SELECT '', machine FROM machines",
	"CREATE FUNCTION inventory_search_values() RETURNS TRIGGER LANGUAGE plpgsql AS $$\n"
	"BEGIN\n"
	" IF TG_TABLE_NAME = 'machines' THEN\n"
	"  INSERT INTO search_values (name, value) SELECT '', machine FROM came ORDER BY machine"
	" ON CONFLICT DO NOTHING;\n"
	" ELSE\n"
	"  INSERT INTO search_values (name, value) SELECT DISTINCT name, value FROM came ORDER BY name, value"
	" ON CONFLICT DO NOTHING;\n"
	" END IF;\n"
	" RETURN NULL;\n"
	"END\n"
	"$$",
	"CREATE TRIGGER set_value_searched AFTER INSERT ON set_values REFERENCING NEW TABLE AS came"
	" FOR EACH STATEMENT EXECUTE FUNCTION inventory_search_values()",
	"CREATE TRIGGER machine_searched AFTER INSERT ON machines REFERENCING NEW TABLE AS came"
	" FOR EACH STATEMENT EXECUTE FUNCTION inventory_search_values()",
	NULL,
};

/* Counts the machines of each set of values anew, after the machines were
 * rebuilt, and drops the sets and values of machines that are no more. */
static const char *const recount_sets[] = {
	"DELETE FROM machine_sets WHERE machine NOT IN (SELECT machine FROM machines)",
	"UPDATE value_sets SET machines = (SELECT count(*) FROM machine_sets s WHERE s.value_set = value_sets.id)",
	"DELETE FROM set_values WHERE value_set IN (SELECT id FROM value_sets WHERE machines = 0)",
	"DELETE FROM value_sets WHERE machines = 0",
	NULL,
};

static const char recompute_changed[] =
	"UPDATE uploads SET changed = COALESCE((SELECT (p.sha256 <> uploads.sha256)::int FROM uploads p"
	" WHERE p.machine = uploads.machine AND p.id < uploads.id ORDER BY p.id DESC LIMIT 1), 0)";

static const char *const rebuild_machines[] = {
	"DELETE FROM machines",
	"INSERT INTO machines (machine, first_seen, last_seen, uploads, latest)"
	" SELECT machine, MIN(received), MAX(last_received), SUM(count), MAX(id) FROM uploads GROUP BY machine",
	NULL,
};

/* A parameter: text (NULL: SQL NULL) or bytes. */
struct param {
	const char *value;
	int length;
	int binary;
};

static struct param text(const char *t)
{
	return { t, 0, 0 };
}

/* Milliseconds of the monotonic clock. */
static long long monotonic_ms(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The first line of libpq's message, without its "ERROR:  " and line end,
 * into out. */
static void first_line(const char *message, char *out, size_t size)
{
	size_t n;

	if (!message || !*message)
		message = "unknown error";
	if (!strncmp(message, "ERROR:  ", 8))
		message += 8;
	n = strcspn(message, "\n");
	snprintf(out, size, "%.*s", (int)n, message);
}

/* Why res (or the connection) failed: the server's primary message, else
 * libpq's. */
static void reason(struct pg_data *data, const PGresult *res, char *out, size_t size)
{
	const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : NULL;

	first_line(primary ? primary : PQerrorMessage(data->conn), out, size);
}

/* Closes the connection after saying what failed, with libpq's reason
 * (kept in data->down for /healthz); the next operation opens a new one at
 * once. */
static void drop_connection(struct pg_data *data, const char *what)
{
	first_line(PQerrorMessage(data->conn), data->down, sizeof(data->down));
	say("%s: %s", what, data->down);
	PQfinish(data->conn);
	data->conn = NULL;
	data->retry_at = 0;	/* the first new attempt at once */
	data->backoff = BACKOFF_FIRST_MS;
}

/* Marks the connection gone when it is, so that the next operation opens it
 * again. Returns whether it was gone. */
static int note_lost(struct pg_data *data)
{
	if (!data->conn || PQstatus(data->conn) == CONNECTION_OK)
		return 0;
	drop_connection(data, "database connection lost");
	return 1;
}

/* Makes every commit on conn wait for its flush to the disk at least:
 * synchronous_commit off or local (which a role or the server may set)
 * becomes on, a stronger setting (on, remote_apply) stays, and
 * remote_write, which waits for no standby's disk, becomes on too. An
 * upload is answered only once it is durable. Returns 0, or -1. */
static int commits_flushed(PGconn *conn)
{
	PGresult *res = PQexec(conn, "SELECT set_config('synchronous_commit', 'on', false)"
				     " WHERE current_setting('synchronous_commit') IN ('off', 'local', 'remote_write')");
	int ok = PQresultStatus(res) == PGRES_TUPLES_OK;

	PQclear(res);
	return ok ? 0 : -1;
}

/* Opens a connection to data->uri. Returns it, or NULL with the reason in
 * data->down. */
static PGconn *connect_to(struct pg_data *data)
{
	/* The URI's own settings override these, which come first. */
	static const char *const keys[] = { "application_name", "connect_timeout", "keepalives_idle",
					    "keepalives_interval", "keepalives_count", "dbname", NULL };
	const char *values[] = { "inventory-service", "5", "10", "5", "3", data->uri, NULL };
	PGconn *conn = PQconnectdbParams(keys, values, 1);
	PGresult *res;

	if (!conn) {
		snprintf(data->down, sizeof(data->down), "out of memory");
		return NULL;
	}
	if (PQstatus(conn) == CONNECTION_OK) {
		/* a lock held elsewhere fails an operation rather than hangs it */
		std::string set = "SET lock_timeout = '5s'";
		/* a page's query that the planner thinks costly (a search,
		 * a count) would spend 100 to 150 ms compiling itself first,
		 * more than most pages take to read */
		if (data->reader)
			set += "; SET statement_timeout = " + std::to_string(data->deadline_ms) + "; SET jit = off";
		res = PQexec(conn, set.c_str());
		if (PQresultStatus(res) == PGRES_COMMAND_OK && !commits_flushed(conn)) {
			PQclear(res);
			data->down[0] = '\0';
			return conn;
		}
		PQclear(res);
	}
	first_line(PQerrorMessage(conn), data->down, sizeof(data->down));
	PQfinish(conn);
	return NULL;
}

/* Makes sure there is a connection, opening one when the back-off allows.
 * Returns 0, or -1 after saying why (the reason also in data->down). */
static int usable(struct pg_data *data)
{
	long long now = monotonic_ms();

	if (data->conn && !note_lost(data))
		return 0;
	if (now < data->retry_at) {
		say("database is down: %s", data->down);
		return -1;
	}
	data->conn = connect_to(data);
	if (data->conn) {
		if (data->backoff)
			say("database connection open again");
		data->backoff = 0;
		return 0;
	}
	data->retry_at = now + data->backoff;
	data->backoff = std::min(std::max(data->backoff * 2, (int)BACKOFF_FIRST_MS), (int)BACKOFF_MAX_MS);
	say("database is down: %s", data->down);
	return -1;
}

/* Makes sure there is a connection for the next operation (store_type.h).
 * Returns 0, or -1 after saying why, with the reason in why when why_size
 * is not 0. */
static int pg_ready(void *store, char *why, size_t why_size)
{
	struct pg_data *data = (struct pg_data *)store;

	data->stopped = 0;
	if (!usable(data))
		return 0;
	if (why_size)
		snprintf(why, why_size, "database is down: %s", data->down);
	return -1;
}

/* Runs sql with params; binary asks for the rows in binary form. Returns the
 * result when it is one of success, else NULL after saying that what failed
 * and why. */
static PGresult *query(struct pg_data *data, const char *what, const std::string &sql,
		       const std::vector<struct param> &params = {}, int binary = 0)
{
	std::vector<const char *> values;
	std::vector<int> lengths, formats;
	PGresult *res;
	char why[256];

	for (const auto &p : params) {
		values.push_back(p.value);
		lengths.push_back(p.length);
		formats.push_back(p.binary);
	}
	res = PQexecParams(data->conn, sql.c_str(), (int)params.size(), NULL, values.data(), lengths.data(),
			   formats.data(), binary);
	if (PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK)
		return res;
	reason(data, res, why, sizeof(why));
	if (res && PQresultErrorField(res, PG_DIAG_SQLSTATE) &&
	    !strcmp(PQresultErrorField(res, PG_DIAG_SQLSTATE), query_canceled))
		data->stopped = 1;
	PQclear(res);
	if (!note_lost(data))
		say("%s: %s", what, why);
	return NULL;
}

/* Runs sql with params for its effect. Returns 0, or -1 after saying why. */
static int run(struct pg_data *data, const std::string &sql, const std::vector<struct param> &params = {})
{
	PGresult *res = query(data, sql.c_str(), sql, params);

	PQclear(res);
	return res ? 0 : -1;
}

/* The integer in the first column of the first row of sql, into *n.
 * Returns 0, 1 when there is no row, or -1 after saying why. */
static int first_integer(struct pg_data *data, const std::string &sql, const std::vector<struct param> &params,
			 long long *n)
{
	PGresult *res = query(data, sql.c_str(), sql, params);
	int rc;

	if (!res)
		return -1;
	rc = PQntuples(res) ? 0 : 1;
	if (!rc)
		*n = atoll(PQgetvalue(res, 0, 0));
	PQclear(res);
	return rc;
}

/* Ends the transaction: commits it when ok, else rolls it back. Returns 0
 * once committed, else -1. */
static int finish(struct pg_data *data, int ok)
{
	PGresult *res;
	int committed;

	if (ok) {
		/* COMMIT of a transaction that failed rolls it back and says
		 * so only in its command tag */
		res = query(data, "cannot commit", "COMMIT");
		committed = res && !strcmp(PQcmdStatus(res), "COMMIT");
		PQclear(res);
		if (committed)
			return 0;
	}
	if (data->conn)
		PQclear(PQexec(data->conn, "ROLLBACK"));
	return -1;
}

/* The version of the database's layout into *version, 0 when it has none.
 * Returns 0, or -1. */
static int layout_version(struct pg_data *data, long long *version)
{
	long long exists = 0;

	if (first_integer(data, "SELECT (to_regclass('schema_version') IS NOT NULL)::int", {}, &exists) < 0)
		return -1;
	*version = 0;
	if (!exists)
		return 0;
	return first_integer(data, "SELECT version FROM schema_version", {}, version) < 0 ? -1 : 0;
}

/* Takes the lock of index builds: waits as long as another instance
 * builds, by trying again rather than by waiting on the lock, since a
 * build waits for every transaction under way, the wait for a lock among
 * them. Returns 0, or -1. */
static int take_index_lock(struct pg_data *data)
{
	long long held = 0;

	while (!held) {
		if (first_integer(data, "SELECT pg_try_advisory_lock($1)::int", { text(index_lock) }, &held) < 0)
			return -1;
		if (!held)
			usleep(100000);
	}
	return 0;
}

/* Whether index is valid, into *valid: 1, 0 when a build that stopped
 * left it invalid, -1 when there is none. Returns 0, or -1. */
static int index_state(struct pg_data *data, const char *index, long long *valid)
{
	return first_integer(data,
			     "SELECT COALESCE((SELECT indisvalid::int FROM pg_index"
			     " WHERE indexrelid = to_regclass($1)), -1)",
			     { text(index) }, valid) < 0
		       ? -1
		       : 0;
}

/* Builds index by create (CREATE INDEX CONCURRENTLY IF NOT EXISTS ...),
 * without holding back writes, so that instances of an older version go
 * on storing uploads meanwhile; one left invalid by a build that stopped
 * is dropped first. The caller holds the lock of index builds. Returns 0,
 * or -1 after saying why. */
static int build_index(struct pg_data *data, const char *index, const char *create)
{
	long long valid = -1;

	if (index_state(data, index, &valid))
		return -1;
	if (valid == 0 && run(data, std::string("DROP INDEX CONCURRENTLY ") + index))
		return -1;
	return valid == 1 ? 0 : run(data, create);
}

/* Version 9 adds each field's machines in key order with their sets,
 * which a count under filters that let most machines through walks
 * (walk.h), built by build_index. Returns 0, or -1 after saying why. */
static int add_walk_index(struct pg_data *data)
{
	long long version = 0;
	int ok;

	if (take_index_lock(data))
		return -1;
	ok = !layout_version(data, &version);
	if (ok && version < 9)
		ok = !build_index(data, "machine_sets_walk",
				  "CREATE INDEX CONCURRENTLY IF NOT EXISTS machine_sets_walk"
				  " ON machine_sets (name, machine, value_set)") &&
		     !run(data, "UPDATE schema_version SET version = 9");
	if (run(data, "SELECT pg_advisory_unlock($1)", { text(index_lock) }))
		ok = 0;
	return ok ? 0 : -1;
}

/* The index of the trigrams of the values that a search reads (layout
 * 10), built by build_index whenever the service starts without it. It
 * needs the extension pg_trgm, which the database's owner may create:
 * without it the service says so and serves, its searches reading every
 * machine. Returns 0, or -1 after saying why. */
static int add_search_index(struct pg_data *data)
{
	long long valid = -1;
	int ok;

	if (index_state(data, "search_values_trigrams", &valid))
		return -1;
	if (valid == 1)
		return 0;
	if (take_index_lock(data))
		return -1;
	if (run(data, "CREATE EXTENSION IF NOT EXISTS pg_trgm")) {
		say("searches read every machine until the extension pg_trgm is made in the database"
		    " (CREATE EXTENSION pg_trgm, by its owner) and the service is started again");
		ok = 1;
	} else
		ok = !build_index(data, "search_values_trigrams",
				  "CREATE INDEX CONCURRENTLY IF NOT EXISTS search_values_trigrams"
				  " ON search_values USING gin (value gin_trgm_ops)");
	if (run(data, "SELECT pg_advisory_unlock($1)", { text(index_lock) }))
		ok = 0;
	return ok ? 0 : -1;
}

/* Makes the layout when the database has none, or brings an older one up
 * to date, under an advisory lock that a second instance starting at the
 * same time waits for. Returns 0, or -1 after saying why. */
static int migrate(struct pg_data *data)
{
	long long version = 0, absent = 0;
	int ok;

	if (run(data, "BEGIN"))
		return -1;
	ok = !run(data, "SELECT pg_advisory_xact_lock($1)", { text(migration_lock) }) &&
	     !layout_version(data, &version);
	if (ok && version > SCHEMA_VERSION) {
		say("the database has layout %lld, newer than this service's %d", version, SCHEMA_VERSION);
		ok = 0;
	}
	if (ok && version == 0)
		for (const char *const *sql = layout_3; ok && *sql; sql++)
			ok = !run(data, *sql);
	if (ok && version < 4)
		for (const char *const *sql = layout_4; ok && *sql; sql++)
			ok = !run(data, *sql);
	if (ok && version < 5)
		for (const char *const *sql = layout_5; ok && *sql; sql++)
			ok = !run(data, *sql);
	if (ok && version < 6)
		for (const char *const *sql = layout_6; ok && *sql; sql++)
			ok = !run(data, *sql);
	if (ok && version < 7)
		for (const char *const *sql = layout_7; ok && *sql; sql++)
			ok = !run(data, *sql);
	if (ok && version < 8)
		for (const char *const *sql = layout_8; ok && *sql; sql++)
			ok = !run(data, *sql);
	/* apart from its index, which add_search_index builds; once, though
	 * the version comes after layout 9's index */
	if (ok && version < 10)
		ok = first_integer(data, "SELECT (to_regclass('search_values') IS NULL)::int", {}, &absent) >= 0;
	if (ok && absent)
		for (const char *const *sql = layout_10; ok && *sql; sql++)
			ok = !run(data, *sql);
	if (finish(data, ok))
		return -1;
	if (version < 9 && add_walk_index(data))
		return -1;
	if (version < 10 && run(data, "UPDATE schema_version SET version = 10 WHERE version = 9"))
		return -1;
	return add_search_index(data);
}

/* Whether the libpq URI names a password. Returns 1 when it does, 0 when it
 * does not, -1 when libpq cannot read it (with the reason said). */
static int holds_password(const char *uri)
{
	char *error = NULL;
	PQconninfoOption *options = PQconninfoParse(uri, &error);
	int found = 0;

	if (!options) {
		say("cannot read the database URI: %s", error ? error : "out of memory");
		PQfreemem(error);
		return -1;
	}
	for (PQconninfoOption *o = options; o->keyword; o++)
		if (!strcmp(o->keyword, "password") && o->val && *o->val)
			found = 1;
	PQconninfoFree(options);
	return found;
}

/* Opens the database that uri names in mode. Returns the store's data, or
 * NULL after saying why. */
static void *pg_open(const char *uri, enum store_mode mode)
{
	struct pg_data *data;
	long long version = 0;
	int has;

	has = holds_password(uri);
	if (has) {
		if (has > 0)
			say("the database URI holds a password, which would show on the command line and in the log:"
			    " give it in the password file (PGPASSFILE or ~/.pgpass) instead");
		return NULL;
	}
	data = (struct pg_data *)calloc(1, sizeof(*data));
	if (!data || !(data->uri = strdup(uri)) || !(data->unpacker = unpacker_new())) {
		say("cannot open database %s: out of memory", uri);
		if (data)
			free(data->uri);
		free(data);
		return NULL;
	}
	data->conn = connect_to(data);
	if (!data->conn) {
		say("cannot open database %s: %s", uri, data->down);
		goto fail;
	}
	if (mode != STORE_READ && migrate(data))
		goto fail;
	if (mode == STORE_READ) {
		if (layout_version(data, &version))
			goto fail;
		if (version != SCHEMA_VERSION) {
			say("database %s has layout %lld, this service reads %d: start the service on it once to make"
			    " its layout",
			    uri, version, SCHEMA_VERSION);
			goto fail;
		}
	}
	return data;
fail:
	PQfinish(data->conn);
	unpacker_free(data->unpacker);
	free(data->uri);
	free(data);
	return NULL;
}

/* The uploads and new machines of a group, by day, counted once the
 * machines are locked: the day's row is locked last, so that two instances
 * never each hold what the other waits for. */
typedef std::map<std::string, std::pair<long long, long long>> day_counts;

/* Adds the counts of a group to the days. Returns 0, or -1 after saying
 * why. */
static int count_days(struct pg_data *data, const day_counts &days)
{
	for (const auto &d : days) {
		std::string uploads = std::to_string(d.second.first), machines = std::to_string(d.second.second);
		if (run(data, "INSERT INTO days (day, uploads, machines) VALUES ($1, $2, $3) ON CONFLICT (day) DO UPDATE"
			      " SET uploads = days.uploads + excluded.uploads, machines = days.machines + excluded.machines",
			{ text(d.first.c_str()), text(uploads.c_str()), text(machines.c_str()) }))
			return -1;
	}
	return 0;
}

/* The texts as an array parameter: each in double quotes, its quotes and
 * backslashes escaped with a backslash. */
static std::string text_array(const struct upload *u, int names)
{
	std::string array = "{";

	for (int i = 0; i < u->nfields; i++) {
		const char *t = names ? u->fields[i].name : u->fields[i].value;
		array += i ? ",\"" : "\"";
		for (; *t; t++) {
			if (*t == '"' || *t == '\\')
				array += '\\';
			array += *t;
		}
		array += '"';
	}
	return array + "}";
}

/* The texts as an array parameter, as text_array writes them; NULL stands
 * for SQL NULL. */
static std::string array_of(const std::vector<const char *> &texts)
{
	std::string array = "{";

	for (size_t i = 0; i < texts.size(); i++) {
		array += i ? "," : "";
		if (!texts[i]) {
			array += "NULL";
			continue;
		}
		array += '"';
		for (const char *t = texts[i]; *t; t++) {
			if (*t == '"' || *t == '\\')
				array += '\\';
			array += *t;
		}
		array += '"';
	}
	return array + "}";
}

/* Every value of u's fields as three array parameters: the fields' names,
 * the values and their versions, one element per value. */
static void value_arrays(const struct upload *u, std::string *names, std::string *values, std::string *versions)
{
	std::vector<const char *> n, v, r;

	for (int i = 0; u->lists && i < u->nfields; i++)
		for (int k = 0; k < u->lists[i].count; k++) {
			n.push_back(u->fields[i].name);
			v.push_back(u->lists[i].values[k]);
			r.push_back(u->lists[i].versions[k]);
		}
	*names = array_of(n);
	*values = array_of(v);
	*versions = array_of(r);
}

static const char keep_call[] =
	"SELECT day, new_day, failure, inventory_keep_values(failure, $1, $5, $11, $12, $13)"
	" FROM inventory_keep_upload($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";

/* Sends the call of inventory_keep_upload that keeps upload u: counted on
 * its machine's latest upload when the document is the same, else a new
 * row with its fields. Returns 1 when sent, 0 when it could not be. */
static int send_upload(struct pg_data *data, const struct upload *u, const struct packed *p)
{
	std::string now = time_text(u->received ? u->received : when_now());
	std::string size = std::to_string((long long)u->size);
	std::string names = text_array(u, 1), values = text_array(u, 0), value_names, all_values, versions;
	std::string compression = std::to_string(p->compression), dictionary = std::to_string(p->dictionary);
	value_arrays(u, &value_names, &all_values, &versions);
	const char *texts[] = { u->machine,	    now.c_str(),	   u->peer,	       size.c_str(),
				u->sha256,	    p->bytes.data(),	   names.c_str(),      values.c_str(),
				compression.c_str(), dictionary.c_str(), value_names.c_str(), all_values.c_str(),
				versions.c_str() };
	int lengths[] = { 0, 0, 0, 0, 0, (int)p->bytes.size(), 0, 0, 0, 0, 0, 0, 0 };
	int formats[] = { 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0 };

	/* libpq copies the parameters into its buffer here */
	return PQsendQueryParams(data->conn, keep_call, 13, NULL, texts, lengths, formats, 0);
}

/* The outcome of a call that sent an upload, from its result res: sets
 * *day to the upload's day and *new_day to whether it is its machine's
 * first that day. Returns 0 when kept; 1 when the upload failed and the
 * transaction goes on without it; -1 when the call failed and the
 * transaction with it. Says why it failed. */
static int upload_outcome(struct pg_data *data, const PGresult *res, std::string *day, int *new_day)
{
	char why[256];

	if (PQresultStatus(res) == PGRES_PIPELINE_ABORTED)
		return -1;	/* an earlier call failed: said then */
	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
		reason(data, res, why, sizeof(why));
		if (PQstatus(data->conn) == CONNECTION_OK)
			say("cannot store an upload: %s", why);
		return -1;
	}
	if (!PQgetisnull(res, 0, 2)) {
		say("cannot store an upload: %s", PQgetvalue(res, 0, 2));
		return 1;
	}
	*day = PQgetvalue(res, 0, 0);
	*new_day = atoi(PQgetvalue(res, 0, 1));
	return 0;
}

/* Notes an upload kept: its result and its day's counts. */
static void count_upload(day_counts *days, const std::string &day, int new_day, int *result)
{
	*result = 0;
	(*days)[day].first++;
	(*days)[day].second += new_day;
}

/* Begins a transaction and keeps the uploads in order in it, all sent at
 * once in libpq's pipeline mode: one round trip for the group. Sets
 * results and days for the uploads kept. Returns 0 when every call ran
 * (the transaction is open); 1 when one failed as a whole and with it the
 * transaction, which is rolled back; -1 when the connection is lost. */
static int keep_pipelined(struct pg_data *data, const struct upload *const *uploads,
			  const struct packed *const *packed, const std::vector<int> &order,
			  int *results, day_counts *days)
{
	PGconn *c = data->conn;
	PGresult *res;
	int sent, ok = 1, synced = 0;

	sent = PQenterPipelineMode(c) && PQsendQueryParams(c, "BEGIN", 0, NULL, NULL, NULL, NULL, 0);
	for (size_t k = 0; sent && k < order.size(); k++)
		sent = send_upload(data, uploads[order[k]], packed[order[k]]);
	sent = sent && PQpipelineSync(c);
	/* each statement's result comes followed by a NULL, then the sync's */
	for (size_t k = 0; sent && k <= order.size() && PQstatus(c) == CONNECTION_OK; k++) {
		std::string day;
		int new_day = 0, kept;
		res = PQgetResult(c);
		if (!k) {
			ok = PQresultStatus(res) == PGRES_COMMAND_OK;
		} else {
			kept = upload_outcome(data, res, &day, &new_day);
			if (!kept)
				count_upload(days, day, new_day, &results[order[k - 1]]);
			ok = ok && kept >= 0;
		}
		PQclear(res);
		PQclear(PQgetResult(c));
	}
	if (sent && PQstatus(c) == CONNECTION_OK) {
		res = PQgetResult(c);
		synced = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
		PQclear(res);
	}
	if (!synced || !PQexitPipelineMode(c)) {
		/* in a state not known: the next operation opens a new
		 * connection, and the transaction goes with this one */
		if (!note_lost(data))
			drop_connection(data, "cannot store uploads");
		return -1;
	}
	if (ok)
		return 0;
	PQclear(PQexec(c, "ROLLBACK"));
	return note_lost(data) ? -1 : 1;
}

/* Begins a transaction and keeps the uploads in order in it, one call at a
 * time, each between a savepoint and its release, so that a call that
 * fails as a whole leaves the others. Sets results and days for the uploads
 * kept. Returns 0 (the transaction is open), or -1. */
static int keep_guarded(struct pg_data *data, const struct upload *const *uploads,
			  const struct packed *const *packed, const std::vector<int> &order,
			int *results, day_counts *days)
{
	int ok = !run(data, "BEGIN");

	for (size_t k = 0; ok && k < order.size(); k++) {
		std::string day;
		int new_day = 0, kept = -1;
		PGresult *res;
		ok = !run(data, "SAVEPOINT upload");
		if (ok && send_upload(data, uploads[order[k]], packed[order[k]])) {
			res = PQgetResult(data->conn);
			kept = upload_outcome(data, res, &day, &new_day);
			PQclear(res);
			while ((res = PQgetResult(data->conn)))
				PQclear(res);
		}
		if (ok && !kept)
			count_upload(days, day, new_day, &results[order[k]]);
		ok = ok && !note_lost(data) && !run(data, kept >= 0 ? "RELEASE SAVEPOINT upload" : "ROLLBACK TO SAVEPOINT upload");
	}
	return ok ? 0 : -1;
}

/* Keeps the uploads in order in one transaction and commits them together,
 * the days last; guarded takes them one at a time (keep_guarded), else all
 * at once (keep_pipelined). Each upload is its own subtransaction on the
 * server, so that one that fails leaves the others. Sets results[i] to 0
 * for each upload committed. Returns 0 when the transaction committed; 1
 * when a call failed unguarded and nothing was committed (the group may be
 * tried again guarded); else -1. */
static int keep_group(struct pg_data *data, const struct upload *const *uploads,
			  const struct packed *const *packed, const std::vector<int> &order,
		      int guarded, int *results)
{
	day_counts days;
	int rc = guarded ? keep_guarded(data, uploads, packed, order, results, &days)
			 : keep_pipelined(data, uploads, packed, order, results, &days);

	if (rc > 0 || !data->conn)
		return rc ? rc : -1;
	return finish(data, !rc && !count_days(data, days) ? 1 : 0);
}

/* Keeps the n uploads in one transaction, each on its own so that one that
 * fails leaves the others, and commits them together. They are taken in
 * the order of their machine keys, the order in which every instance locks
 * machines, and the days come last, so that two instances never wait for
 * each other. Sets results[i] to 0 for each upload committed, -1 for the
 * others. Returns 0 when the transaction committed, else -1. */
static int pg_upload_batch(void *store, const struct upload *const *uploads, const struct packed *const *packed, int n,
			   int *results)
{
	struct pg_data *data = (struct pg_data *)store;
	std::vector<int> order((size_t)n);
	int rc = -1;

	for (int i = 0; i < n; i++) {
		order[(size_t)i] = i;
		results[i] = -1;
	}
	std::stable_sort(order.begin(), order.end(),
			 [&](int a, int b) { return strcmp(uploads[a]->machine, uploads[b]->machine) < 0; });
	rc = keep_group(data, uploads, packed, order, 0, results);
	if (rc > 0) {
		for (int i = 0; i < n; i++)
			results[i] = -1;
		rc = keep_group(data, uploads, packed, order, 1, results);
	}
	if (rc)
		for (int i = 0; i < n; i++)
			results[i] = -1;
	return rc;
}

/* Reads the field names in order into *names. Returns 0, or -1. */
static int read_field_names(struct pg_data *data, struct field_names *names)
{
	PGresult *res = query(data, "cannot read the field names",
			      "SELECT name, versioned FROM field_names ORDER BY position");

	names->count = 0;
	if (!res)
		return -1;
	for (int r = 0; r < PQntuples(res) && names->count < FIELDS_MAX; r++) {
		names->versioned[names->count] = atoi(PQgetvalue(res, r, 1));
		snprintf(names->name[names->count++], sizeof(names->name[0]), "%s", PQgetvalue(res, r, 0));
	}
	PQclear(res);
	return 0;
}

/* Writes names as the field names in the open transaction. Returns 0, or
 * -1. */
static int write_field_names(struct pg_data *data, const struct field_names *names)
{
	if (run(data, "DELETE FROM field_names"))
		return -1;
	for (int i = 0; i < names->count; i++) {
		std::string position = std::to_string(i + 1), versioned = std::to_string(names->versioned[i]);
		if (run(data, "INSERT INTO field_names (position, name, versioned) VALUES ($1, $2, $3)",
			{ text(position.c_str()), text(names->name[i]), text(versioned.c_str()) }))
			return -1;
	}
	return 0;
}

/* Makes the settings' fields the first field names; the names kept before
 * that are not among them follow. The table is locked, so that instances
 * starting at once write it in turn. Returns 0, or -1. */
static int pg_set_field_names(void *store, const struct fields *fields)
{
	struct pg_data *data = (struct pg_data *)store;
	struct field_names before, after;
	int rc = -1;

	field_names_of(fields, &after);
	if (!run(data, "BEGIN")) {
		int ok = !run(data, "LOCK TABLE field_names IN EXCLUSIVE MODE") && !read_field_names(data, &before);
		if (ok)
			add_other_names(fields, &before, &after);
		rc = finish(data, ok && !write_field_names(data, &after));
	}
	return rc;
}

static int pg_field_names(void *store, struct field_names *names)
{
	return read_field_names((struct pg_data *)store, names);
}

/* A statement being put together with its parameters, numbered in order. */
struct statement {
	std::string sql;
	std::vector<struct param> params;

	/* Adds a placeholder for value to the SQL. */
	void add(const char *value)
	{
		params.push_back(text(value));
		sql += "$" + std::to_string(params.size());
	}
};

/* A binder that gives each value a placeholder of s, the value's text kept
 * in texts, which must not move meanwhile. */
static sql_binder binder_of(struct statement *s, std::deque<std::string> *texts)
{
	return [s, texts](const std::string &value) {
		texts->push_back(value);
		s->params.push_back(text(texts->back().c_str()));
		return "$" + std::to_string(s->params.size());
	};
}

/* Adds the joins that bring the value of each field name to the row of the
 * upload whose id is upload_id, as columns f0.value, f1.value, ... */
static void field_joins(struct statement *s, const struct field_names *names, const char *upload_id)
{
	for (int i = 0; i < names->count; i++) {
		std::string f = "f" + std::to_string(i);
		s->sql += " LEFT JOIN fields " + f + " ON " + f + ".upload = " + upload_id + " AND " + f + ".name = ";
		s->add(names->name[i]);
	}
}

/* The text of row r, column c of res, or NULL for SQL NULL. */
static const char *value_at(const PGresult *res, int r, int c)
{
	return PQgetisnull(res, r, c) ? NULL : PQgetvalue(res, r, c);
}

/* Row r of res, as sql.h reads it. */
struct pg_row {
	const PGresult *res;
	int r;

	const char *text(int c) const
	{
		return value_at(res, r, c);
	}
	long long integer(int c) const
	{
		return atoll(PQgetvalue(res, r, c));
	}
};

/* What PostgreSQL writes in its own way (sql.h): NULL placed as SQLite
 * places it, a filter's subquery as an array made once (a narrow filter's
 * few machines, found then by the machines' key; a wide one's sets of
 * values), and a wide filter's test kept apart (OFFSET 0) so that it runs
 * on each machine read, a page stopping at its last. */
static const struct sql_dialect dialect = {
	" NULLS FIRST", " DESC NULLS LAST", " ILIKE ", "", " = ANY (ARRAY(", "))", " OFFSET 0",
	"SELECT v.name, v.value FROM search_values v WHERE v.value ILIKE ",
};

/* How a query reads the machines it chooses: a page its first rows, a
 * count every one. */
enum reading { FIRST_ROWS, EVERY_ROW };

/* The same for a query that reads every machine chosen (a count): a wide
 * filter is then best joined to the machines, as the server would. */
static const struct sql_dialect every_row_dialect = [] {
	struct sql_dialect d = dialect;
	d.each_row = "";
	return d;
}();

/* Calls each with res and each of its rows in turn, then clears res.
 * Returns 0, the first non-zero return of each, or -1 when res is NULL (its
 * query failed and said why). */
template <typename F> static int each_row(PGresult *res, F each)
{
	int rc = 0;

	if (!res)
		return -1;
	for (int r = 0; !rc && r < PQntuples(res); r++)
		rc = each(res, r);
	PQclear(res);
	return rc;
}

/* Runs sql with params and calls each with every row as it comes (libpq's
 * single-row mode), so that a listing of any length never sits whole in
 * memory; after a non-zero return of each, the rest is read and dropped.
 * Returns 0, the first non-zero return of each, or -1 after saying that
 * what failed and why. */
template <typename F>
static int each_row_as_it_comes(struct pg_data *data, const char *what, const std::string &sql,
				const std::vector<struct param> &params, F each)
{
	std::vector<const char *> values;
	std::vector<int> lengths, formats;
	PGresult *res;
	char why[256] = "";
	int rc = 0, failed = 0;

	for (const auto &p : params) {
		values.push_back(p.value);
		lengths.push_back(p.length);
		formats.push_back(p.binary);
	}
	if (!PQsendQueryParams(data->conn, sql.c_str(), (int)params.size(), NULL, values.data(), lengths.data(),
			       formats.data(), 0) ||
	    !PQsetSingleRowMode(data->conn)) {
		reason(data, NULL, why, sizeof(why));
		if (!note_lost(data))
			say("%s: %s", what, why);
		while ((res = PQgetResult(data->conn)))
			PQclear(res);
		return -1;
	}
	while ((res = PQgetResult(data->conn))) {
		ExecStatusType status = PQresultStatus(res);
		if (status == PGRES_SINGLE_TUPLE && !rc && !failed)
			rc = each(res, 0);
		else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && !failed) {
			failed = 1;
			reason(data, res, why, sizeof(why));
			if (PQresultErrorField(res, PG_DIAG_SQLSTATE) &&
			    !strcmp(PQresultErrorField(res, PG_DIAG_SQLSTATE), query_canceled))
				data->stopped = 1;
		}
		PQclear(res);
	}
	if (failed) {
		if (!note_lost(data))
			say("%s: %s", what, why);
		return -1;
	}
	return rc;
}

/* What each of the n filters reaches, into reach (one per filter): for
 * those that compare versions, the distinct versions of the package's
 * name, read by the index of names and values, compared here in Debian's
 * order with libapt-pkg; and whether it lets many machines through, added
 * up from the sets of values it takes. Returns 0, or -1. */
static int reach_of_filters(struct pg_data *data, const struct filter *filters, int n,
			    std::vector<struct filter_reach> &reach)
{
	reach.assign((size_t)n, {});
	for (int i = 0; i < n; i++) {
		const struct filter *f = &filters[i];
		std::deque<std::string> texts;
		struct statement breadth;
		long long machines = 0;
		if (f->op == FILTER_VERSION &&
		    each_row(query(data, "cannot read the versions",
				   "SELECT DISTINCT version FROM set_values WHERE name = $1 AND value = $2"
				   " AND version IS NOT NULL",
				   { text(f->field), text(f->value) }),
			     [&](PGresult *res, int r) {
				     if (filter_version_matches(f, PQgetvalue(res, r, 0)))
					     reach[(size_t)i].versions.push_back(PQgetvalue(res, r, 0));
				     return 0;
			     }))
			return -1;
		breadth.sql = filter_breadth(f, n, &reach[(size_t)i], &dialect, binder_of(&breadth, &texts));
		if (breadth.sql.empty()) {
			note_breadth(f, n, -1, &reach[(size_t)i]);
			continue;
		}
		if (first_integer(data, breadth.sql, breadth.params, &machines) < 0)
			return -1;
		note_breadth(f, n, machines, &reach[(size_t)i]);
	}
	drive_by_narrowest(reach);
	return 0;
}

/* Whether the search for text (NULL or "": none) reads the machines that
 * the index of values names first (sql.h), into *by_index. Returns 0, or
 * -1. */
static int search_reach(struct pg_data *data, const char *text, int *by_index)
{
	std::deque<std::string> texts;
	struct statement breadth;
	long long machines = -1;

	*by_index = 0;
	if (!text || !search_indexable(text))
		return 0;
	breadth.sql = search_breadth(text, &dialect, binder_of(&breadth, &texts));
	if (first_integer(data, breadth.sql, breadth.params, &machines) < 0)
		return -1;
	*by_index = search_by_index(machines);
	return 0;
}

/* What the filters and the search of q reach: reach_of_filters into reach,
 * search_reach into *by_index. Returns 0, or -1. */
static int reach_of_query(struct pg_data *data, const struct machine_query *q,
			  std::vector<struct filter_reach> &reach, int *by_index)
{
	if (reach_of_filters(data, q->filters, q->nfilters, reach))
		return -1;
	return search_reach(data, q->contains, by_index);
}

/* Adds the conditions of the n filters to s, with versions from
 * reach_of_filters; the texts their placeholders take live in texts,
 * which must not move meanwhile. */
static void filter_conditions(struct statement *s, const struct filter *filters, int n,
			      const std::vector<struct filter_reach> &versions, std::deque<std::string> &texts,
			      enum reading reading)
{
	s->sql += filters_sql(filters, n, versions, reading == EVERY_ROW ? &every_row_dialect : &dialect,
			      binder_of(s, &texts));
}

/* Runs the statement s. Returns its result, or NULL after saying that what
 * failed. */
static PGresult *query_rows(struct pg_data *data, const char *what, const struct statement *s)
{
	return query(data, what, s->sql, s->params);
}

/* Runs the machine listing s, calling row for each machine row (machine
 * columns and the fields of names) as it comes. Returns 0, row's non-zero
 * return, or -1. */
static int list_machines(struct pg_data *data, const struct statement *s, const struct field_names *names,
			 machine_row_fn row, void *arg)
{
	const char *values[FIELDS_MAX];

	return each_row_as_it_comes(data, "cannot list the machines", s->sql, s->params, [&](PGresult *res, int r) {
		struct machine_row m;
		machine_at(pg_row{ res, r }, names->count, values, &m);
		return row(arg, &m);
	});
}

/* Calls row for every upload that filter lets through, oldest first.
 * Returns 0, row's non-zero return, or -1. */
static int pg_each_upload(void *store, const struct field_names *names, const struct upload_filter *filter,
			  upload_row_fn row, void *arg)
{
	struct pg_data *data = (struct pg_data *)store;
	struct statement s;
	std::string since, until;
	const char *values[FIELDS_MAX];

	s.sql = std::string("SELECT ") + upload_columns + field_columns(names->count) + " FROM uploads u";
	field_joins(&s, names, "u.id");
	s.sql += " WHERE true";
	if (filter->machine) {
		s.sql += " AND u.machine = ";
		s.add(filter->machine);
	}
	if (filter->since != NO_TIME) {
		since = time_text(filter->since);
		s.sql += " AND u.last_received >= ";
		s.add(since.c_str());
	}
	if (filter->until != NO_TIME) {
		until = time_text(filter->until);
		s.sql += " AND u.received <= ";
		s.add(until.c_str());
	}
	s.sql += " ORDER BY u.id";
	return each_row_as_it_comes(data, "cannot list the uploads", s.sql, s.params, [&](PGresult *res, int r) {
		struct upload_row u;
		upload_at(pg_row{ res, r }, names->count, values, &u);
		return row(arg, &u);
	});
}

static void machine_where(struct statement *s, const struct machine_query *q,
			  const std::vector<struct filter_reach> &versions, int by_index, std::deque<std::string> &texts,
			  enum reading reading = FIRST_ROWS);

/* One part of a listing by key: the caller's row and what the part saw. */
struct export_batch {
	machine_row_fn row;
	void *arg;
	std::string *last;		/* the key of the part's last machine */
	long long rows;
};

/* Passes m on to the caller, noting its key. */
static int batch_row(void *arg, const struct machine_row *m)
{
	struct export_batch *batch = (struct export_batch *)arg;

	batch->rows++;
	*batch->last = m->machine;
	return batch->row(batch->arg, m);
}

/* Calls row for every machine that filter lets through, by key. Returns 0,
 * row's non-zero return, or -1. */
static int pg_each_machine(void *store, const struct field_names *names, const struct machine_filter *filter,
			   machine_row_fn row, void *arg)
{
	struct pg_data *data = (struct pg_data *)store;
	struct statement s;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	std::deque<std::string> texts;
	struct machine_query q;

	memset(&q, 0, sizeof(q));
	q.not_seen_since = filter->not_seen_since;
	q.filters = filter->filters;
	q.nfilters = filter->nfilters;
	q.contains = filter->contains;
	q.scope = filter->scope;
	if (reach_of_query(data, &q, versions, &by_index))
		return -1;
	/* the first rows by the index of keys, sent at once; then the rest in
	 * one query, which the server plans for all of them: joined and
	 * sorted whole, several times faster than row by row through the
	 * index, though its first row comes only when the sort is done */
	std::string last;
	for (int first = 1;; first = 0) {
		struct export_batch batch = { row, arg, &last, 0 };
		int rc;
		s = statement();
		texts.clear();
		q.after = first ? NULL : last.c_str();
		s.sql = machines_select(names->count);
		field_joins(&s, names, "m.latest");
		machine_where(&s, &q, versions, by_index, texts, first ? FIRST_ROWS : EVERY_ROW);
		s.sql += " ORDER BY m.machine";
		if (first)
			s.sql += " LIMIT " + std::to_string(EXPORT_FIRST);
		rc = list_machines(data, &s, names, batch_row, &batch);
		if (rc || !first || batch.rows < EXPORT_FIRST)
			return rc;
	}
}

/* Adds the WHERE clause of a machine query on machines m to s, with the
 * versions its filters let through, for a query that reads as reading says;
 * the texts its placeholders take live in texts, which must not move
 * meanwhile. */
static void machine_where(struct statement *s, const struct machine_query *q,
			  const std::vector<struct filter_reach> &versions, int by_index, std::deque<std::string> &texts,
			  enum reading reading)
{
	s->sql += " WHERE true";
	if (q->machine) {
		s->sql += " AND m.machine = ";
		s->add(q->machine);
	}
	if (q->after) {
		s->sql += " AND m.machine > ";
		s->add(q->after);
	}
	if (q->not_seen_since != NO_TIME) {
		texts.push_back(time_text(q->not_seen_since));
		s->sql += " AND m.last_seen < ";
		s->add(texts.back().c_str());
	}
	if (q->contains && *q->contains && !xmlCheckUTF8((const xmlChar *)q->contains)) {
		/* PostgreSQL takes texts in UTF-8 only, and every stored value
		 * is: a filter that is not finds nothing, as on SQLite */
		s->sql += " AND false";
	} else if (q->contains && *q->contains) {
		s->sql += search_sql(q->contains, by_index, reading == EVERY_ROW ? &every_row_dialect : &dialect,
				     binder_of(s, &texts));
	}
	filter_conditions(s, q->filters, q->nfilters, versions, texts, reading);
	s->sql += scope_sql(q->scope, &dialect, binder_of(s, &texts));
}

/* The reads of keys_from_sets (sql.h) on data. */
static struct set_reads set_reads_of(struct pg_data *data)
{
	struct set_reads r;
	auto params_of = [](const std::vector<std::string> &values) {
		std::vector<struct param> params;
		for (const std::string &v : values)
			params.push_back(text(v.c_str()));
		return params;
	};

	r.binder = [](std::vector<std::string> *values) -> sql_binder {
		return [values](const std::string &value) {
			values->push_back(value);
			return "$" + std::to_string(values->size());
		};
	};
	r.integer = [data, params_of](const std::string &sql, const std::vector<std::string> &values, long long *n) {
		return first_integer(data, sql, params_of(values), n) ? -1 : 0;
	};
	r.rows = [data, params_of](const std::string &sql, const std::vector<std::string> &values,
				   const std::function<int(const char *, const char *)> &row) {
		return each_row(query(data, "cannot read the sets", sql, params_of(values)), [&](PGresult *res, int i) {
			return row(PQgetvalue(res, i, 0), PQgetvalue(res, i, 1));
		});
	};
	return r;
}

/* Calls row for one page of the machines that query lets through; *total
 * is how many it lets through. Returns 0, row's non-zero return, or -1. */
static int pg_machine_page(void *store, const struct field_names *names, const struct machine_query *q,
			   machine_row_fn row, void *arg, long long *total)
{
	struct pg_data *data = (struct pg_data *)store;
	struct statement count, s;
	std::deque<std::string> texts, count_texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	std::string limit = std::to_string(q->limit), offset = std::to_string(q->offset);
	std::string order = machine_order_by(q, names->count, &dialect);
	int keys_first = sorted_by_field(q, names->count);

	if (reach_of_query(data, q, versions, &by_index))
		return -1;
	if (total && !total_from_reach(q, versions, total)) {
		machine_where(&count, q, versions, by_index, count_texts);
		count.sql = bounded_count(count.sql, q->count_bound);
		if (first_integer(data, count.sql, count.params, total) < 0)
			return -1;
	}
	if (!row)
		return 0;
	std::vector<std::string> keys;
	int from_sets = 0;
	if (keys_first) {
		struct set_reads reads = set_reads_of(data);
		if ((from_sets = keys_from_sets(q, names, &dialect, &reads, keys)) < 0)
			return -1;
	}
	keys_first = keys_first && !from_sets;
	s.sql = machines_select(names->count);
	field_joins(&s, names, "m.latest");
	if (keys_first)
		s.sql += sorted_keys_head(q, names->name[q->field], &dialect, binder_of(&s, &texts));
	machine_where(&s, q, versions, by_index, texts);
	if (from_sets)
		s.sql += among_keys(keys, binder_of(&s, &texts));
	s.sql += keyset_sql(q, names->count, binder_of(&s, &texts));
	s.sql += order + " LIMIT ";
	s.add(q->limit ? limit.c_str() : NULL);	/* NULL: no limit */
	s.sql += " OFFSET ";
	s.add(offset.c_str());
	if (keys_first)
		s.sql += dialect.among_end + order;
	return list_machines(data, &s, names, row, arg);
}

/* Calls row for each school of the machines that query lets through.
 * Returns 0, row's non-zero return, or -1. */
static int pg_each_school(void *store, const struct machine_query *query, const struct school_range *range,
			  long long seen_since, long long stale_before, school_row_fn row, void *arg)
{
	struct pg_data *data = (struct pg_data *)store;
	struct statement s;
	std::deque<std::string> texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;

	sql_binder bind = binder_of(&s, &texts);
	int each;

	if (reach_of_query(data, query, versions, &by_index))
		return -1;
	each = schools_in_order(query, range, versions);
	s.sql = each ? schools_each_head(seen_since, stale_before, range, bind)
		     : schools_head(seen_since, stale_before, 0, &dialect, bind);
	machine_where(&s, query, versions, by_index, texts);
	s.sql += each ? schools_each_end(range, bind) : schools_range_end(range, bind);
	return each_row(query_rows(data, "cannot list the schools", &s), [&](PGresult *res, int r) {
		struct school_row school = { PQgetvalue(res, r, 0),	   PQgetvalue(res, r, 1),
					     atoll(PQgetvalue(res, r, 2)), atoll(PQgetvalue(res, r, 3)),
					     atoll(PQgetvalue(res, r, 4)), PQgetvalue(res, r, 5) };
		return row(arg, &school);
	});
}

/* Reads the sets that each filter of q lets through into filters, each
 * walking its field's walk of of_filter. Returns 0, or -1. */
static int read_walked_sets(struct pg_data *data, const struct machine_query *q,
			    const std::vector<struct filter_reach> &reach, const std::vector<size_t> &of_filter,
			    std::vector<struct walked_filter> &filters)
{
	for (int i = 0; i < q->nfilters; i++) {
		struct statement s;
		std::deque<std::string> texts;
		s.sql = walked_sets_sql(&q->filters[i], &reach[(size_t)i], &dialect, binder_of(&s, &texts));
		filters.push_back(walked_filter_of(&q->filters[i], of_filter[(size_t)i]));
		if (s.sql.empty())
			continue;
		struct walked_filter *f = &filters.back();
		if (each_row(query_rows(data, "cannot read the sets of a filter", &s), [&](PGresult *res, int r) {
			    f->sets.insert(atoll(PQgetvalue(res, r, 0)));
			    return 0;
		    }))
			return -1;
	}
	return 0;
}

/* The planner would hash one field's machines whole and probe it with the
 * other's; read in key order from their index, the machines merge in a
 * third of the time, so the walk's query is planned with merges alone. */
static const char *const merge_only[] = {
	"SET LOCAL enable_hashjoin = off",
	"SET LOCAL enable_nestloop = off",
	"SET LOCAL max_parallel_workers_per_gather = 0",
	"SET LOCAL jit = off",
	NULL,
};

/* Runs the walk's query s in a transaction of its own, planned with
 * merges alone, counting its rows into per_set and *none. Returns 0, or
 * -1. */
static int run_walk(struct pg_data *data, const struct statement *s, std::unordered_map<long long, long long> *per_set,
		    long long *none)
{
	int ok = !run(data, "BEGIN");
	PGresult *res = NULL;

	for (const char *const *sql = merge_only; ok && *sql; sql++)
		ok = !run(data, *sql);
	if (ok)
		res = query_rows(data, "cannot count the machines", s);
	if (run(data, res ? "COMMIT" : "ROLLBACK") || !res) {
		PQclear(res);
		return -1;
	}
	return each_row(res, [&](PGresult *r, int i) {
		if (PQgetisnull(r, i, 0))
			*none += atoll(PQgetvalue(r, i, 1));
		else
			(*per_set)[atoll(PQgetvalue(r, i, 0))] += atoll(PQgetvalue(r, i, 1));
		return 0;
	});
}

/* The rows of a result as a walk of values (walk.h). */
struct result_walk {
	PGresult *res;
	int row;
};

static int next_result_value(void *arg, const char **value, long long *set)
{
	struct result_walk *w = (struct result_walk *)arg;

	if (w->row >= PQntuples(w->res))
		return 0;
	*value = PQgetvalue(w->res, w->row, 0);
	*set = atoll(PQgetvalue(w->res, w->row, 1));
	w->row++;
	return 1;
}

/* The count query made by walking its fields (walk.h), the server merging
 * them: calls row for each value, then for the machines without one; says
 * how many values there are into query->values. Returns 0, row's non-zero
 * return, or -1. */
static int count_by_walk(struct pg_data *data, const struct count_query *query,
			 const std::vector<struct filter_reach> &reach, count_row_fn row, void *arg)
{
	std::vector<std::string> fields;
	std::vector<size_t> of_filter;
	std::vector<struct walked_filter> filters;
	std::unordered_map<long long, long long> per_set;
	std::unordered_set<long long> counted;
	std::deque<std::string> texts;
	struct statement s, v;
	long long none = 0;
	int rc;

	walked_fields(query, fields, of_filter);
	if (read_walked_sets(data, query->machines, reach, of_filter, filters))
		return -1;
	s.sql = walk_sql(fields, filters, driving_walk(filters, reach), binder_of(&s, &texts));
	if (run_walk(data, &s, &per_set, &none))
		return -1;
	/* the values of the sets counted, in their order */
	sql_binder bind = binder_of(&v, &texts);
	for (const auto &p : per_set)
		counted.insert(p.first);
	if (query->versions_of) {
		v.sql = "SELECT COALESCE(version, ''), value_set FROM set_values WHERE name = " + bind(query->field);
		v.sql += " AND value = " + bind(query->versions_of);
	} else
		v.sql = "SELECT value, value_set FROM set_values WHERE name = " + bind(query->field);
	v.sql += " AND value_set = ANY (" + bind(set_array(counted)) + "::bigint[]) ORDER BY 1";
	struct result_walk at = { query_rows(data, "cannot read the values of the sets", &v), 0 };
	struct value_walk walk = { next_result_value, &at };
	if (!at.res)
		return -1;
	rc = walk_rows(&walk, per_set, none, query, row, arg);
	PQclear(at.res);
	return rc;
}

/* Calls row for each value that the machines of query have, then for the
 * machines without one. Returns 0, row's non-zero return, or -1. */
static int pg_count(void *store, const struct count_query *query, count_row_fn row, void *arg)
{
	struct pg_data *data = (struct pg_data *)store;
	struct statement s, none;
	std::deque<std::string> texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	long long without = 0;
	int rc;

	if (reach_of_query(data, query->machines, versions, &by_index))
		return -1;
	if (counted_by_walk(query, versions))
		return count_by_walk(data, query, versions, row, arg);
	sql_binder bind = binder_of(&s, &texts);
	if (machines_unrestricted(query->machines))
		s.sql = count_of_sets(query, &dialect, bind);
	else {
		s.sql = count_head(query, bind);
		machine_where(&s, query->machines, versions, by_index, texts, EVERY_ROW);
		s.sql += count_end(query);
	}
	rc = each_row(query_rows(data, "cannot count the machines", &s), [&](PGresult *res, int r) {
		struct count_row c = { PQgetvalue(res, r, 0), atoll(PQgetvalue(res, r, 1)) };
		return row(arg, &c);
	});
	if (rc)
		return rc;
	sql_binder bind_none = binder_of(&none, &texts);
	if (machines_unrestricted(query->machines))
		none.sql = counted_of_sets(query, bind_none);
	else {
		none.sql = "SELECT count(*) FROM machines m";
		machine_where(&none, query->machines, versions, by_index, texts, EVERY_ROW);
		none.sql += count_none(query, &dialect, bind_none);
	}
	if (first_integer(data, none.sql, none.params, &without) < 0)
		return -1;
	if (without) {
		struct count_row c = { "", without };
		return row(arg, &c);
	}
	return 0;
}

/* How many values pg_count gives for query without its limit, into
 * *values. Returns 0, or -1. */
static int pg_count_values(void *store, const struct count_query *query, long long *values)
{
	struct pg_data *data = (struct pg_data *)store;
	struct statement s;
	std::deque<std::string> texts;
	std::vector<struct filter_reach> versions;
	int by_index = 0;
	sql_binder bind = binder_of(&s, &texts);

	if (reach_of_query(data, query->machines, versions, &by_index))
		return -1;
	if (counted_by_walk(query, versions)) {
		struct count_query all = *query;
		all.limit = 1;
		all.values = values;
		return count_by_walk(data, &all, versions, [](void *, const struct count_row *) { return 0; }, NULL);
	}
	if (machines_unrestricted(query->machines))
		s.sql = count_values_of_sets(query, &dialect, bind);
	else {
		s.sql = count_head(query, bind);
		machine_where(&s, query->machines, versions, by_index, texts, EVERY_ROW);
		s.sql = count_values_of(s.sql);
	}
	return first_integer(data, s.sql, s.params, values) < 0 ? -1 : 0;
}

/* Calls row for each current value of machine. Returns 0, row's non-zero
 * return, or -1. */
static int pg_machine_values(void *store, const char *machine, value_row_fn row, void *arg)
{
	struct pg_data *data = (struct pg_data *)store;

	return each_row(query(data, "cannot read the machine's values",
			      "SELECT v.name, v.value, v.version FROM machine_sets s JOIN set_values v"
			      " ON v.value_set = s.value_set WHERE s.machine = $1 ORDER BY s.position, v.position",
			      { text(machine) }),
			[&](PGresult *res, int r) {
				struct value_row v = { PQgetvalue(res, r, 0), PQgetvalue(res, r, 1), value_at(res, r, 2) };
				return row(arg, &v);
			});
}

/* Calls row for the stored uploads of machine, newest first, one page of
 * them; *total is how many it has. Returns 0, row's non-zero return, or
 * -1. */
static int pg_machine_uploads(void *store, const char *machine, long long limit, long long offset,
			      upload_row_fn row, void *arg, long long *total)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string most = std::to_string(limit), skip = std::to_string(offset);
	int rc = -1;

	if (first_integer(data, "SELECT count(*) FROM uploads WHERE machine = $1", { text(machine) }, total) < 0)
		goto out;
	rc = each_row(query(data, "cannot list the machine's uploads",
			    std::string("SELECT ") + upload_columns +
				    " FROM uploads u WHERE u.machine = $1 ORDER BY u.id DESC LIMIT $2 OFFSET $3",
			    { text(machine), text(limit ? most.c_str() : NULL), text(skip.c_str()) }),
		      [&](PGresult *res, int r) {
			      struct upload_row u;
			      upload_at(pg_row{ res, r }, 0, NULL, &u);
			      u.fields = NULL;
			      return row(arg, &u);
		      });
out:
	return rc;
}

/* Calls row for each day with uploads from the day of since on. Returns 0,
 * row's non-zero return, or -1. */
static int pg_each_day(void *store, long long since, day_row_fn row, void *arg)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string day = time_text(since).substr(0, 10);

	return each_row(query(data, "cannot count the uploads per day",
			      "SELECT day, uploads, machines FROM days WHERE day >= $1 ORDER BY day", { text(day.c_str()) }),
			[&](PGresult *res, int r) {
				struct day_row d = { PQgetvalue(res, r, 0), atoll(PQgetvalue(res, r, 1)),
						     atoll(PQgetvalue(res, r, 2)) };
				return row(arg, &d);
			});
}

/* The binary form of a bytea parameter: its bytes. */
static struct param bytes_param(const std::string &b)
{
	return { b.data(), (int)b.size(), 1 };
}

/* Reads the bytes of dictionary id into *bytes (dictionary_fn). Returns 0,
 * 1 when there is none, or -1. */
static int dictionary_bytes(void *store, long long id, std::string *bytes)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string key = std::to_string(id);
	PGresult *res = query(data, "cannot read a dictionary", "SELECT content FROM dictionaries WHERE id = $1",
			      { text(key.c_str()) }, 1);
	int rc = -1;

	if (res && PQntuples(res)) {
		bytes->assign(PQgetvalue(res, 0, 0), (size_t)PQgetlength(res, 0, 0));
		rc = 0;
	} else if (res) {
		rc = 1;
	}
	PQclear(res);
	return rc;
}

/* The columns that unpack_at reads, in its order, all texts so that a
 * result in binary form has them as their bytes. */
#define PACKED_COLUMNS "document, compression::text, COALESCE(dictionary, 0)::text, size::text, sha256"

/* The text of row r, column c of a result in binary form, as a string. */
static std::string binary_text(const PGresult *res, int r, int c)
{
	return std::string(PQgetvalue(res, r, c), (size_t)PQgetlength(res, r, c));
}

/* The document of upload id from row r of res (in binary form), whose
 * columns from first on are PACKED_COLUMNS, into *doc and *size
 * (unpack_document). Returns 0, or -1 after saying why. */
static int unpack_at(struct pg_data *data, const PGresult *res, int r, int first, long long id, char **doc,
		     size_t *size)
{
	std::string sha256 = binary_text(res, r, first + 4);
	struct stored_row row = { id,
				  PQgetvalue(res, r, first),
				  (size_t)PQgetlength(res, r, first),
				  atoi(binary_text(res, r, first + 1).c_str()),
				  atoll(binary_text(res, r, first + 2).c_str()),
				  atoll(binary_text(res, r, first + 3).c_str()),
				  sha256.c_str() };

	return unpack_document(data->unpacker, dictionary_bytes, data, &row, doc, size);
}

/* Reads upload id into *doc. Returns 0, 1 when there is none, or -1. */
static int pg_document(void *store, long long id, struct stored_document *doc)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string key = std::to_string(id);
	PGresult *res;
	int rc = -1;

	memset(doc, 0, sizeof(*doc));
	/* in binary form the document comes as its bytes, unescaped */
	res = query(data, "cannot read an upload", "SELECT machine, received, " PACKED_COLUMNS " FROM uploads WHERE id = $1",
		    { text(key.c_str()) }, 1);
	if (res && !PQntuples(res)) {
		rc = 1;
	} else if (res) {
		doc->id = id;
		snprintf(doc->machine, sizeof(doc->machine), "%.*s", PQgetlength(res, 0, 0), PQgetvalue(res, 0, 0));
		snprintf(doc->received, sizeof(doc->received), "%.*s", PQgetlength(res, 0, 1), PQgetvalue(res, 0, 1));
		rc = unpack_at(data, res, 0, 2, id, &doc->document, &doc->size);
	}
	PQclear(res);
	return rc;
}

static int pg_latest(void *store, const char *machine, long long *id)
{
	return first_integer((struct pg_data *)store, "SELECT latest FROM machines WHERE machine = $1", { text(machine) },
			     id);
}

/* The bytes of the database on its server into *bytes. Returns 0, or -1. */
static int database_bytes(struct pg_data *data, long long *bytes)
{
	return first_integer(data, "SELECT pg_database_size(current_database())", {}, bytes) ? -1 : 0;
}

/* The ids of the uploads that plan names, oldest first, into ids; with
 * plan->dry_run, calls row for each and counts it in *result as well.
 * Returns 0, row's non-zero return, or -1. */
static int choose_pruned(struct pg_data *data, const struct prune_plan *plan, const std::string &cutoff,
			 std::vector<std::string> &ids, upload_row_fn row, void *arg, struct prune_result *result)
{
	/* a real prune needs only the ids */
	const char *columns = "id, received, peer, size, sha256, machine, count, last_received, changed";
	std::string keep = std::to_string(plan->keep);
	PGresult *res;
	int rc;

	res = query(data, "cannot choose the uploads to remove",
		    std::string("SELECT ") + (plan->dry_run ? columns : "id") +
			    " FROM (SELECT id, received, peer, size, sha256, machine, count, last_received, changed,"
			    " ROW_NUMBER() OVER (PARTITION BY machine ORDER BY id DESC) AS newer FROM uploads) u"
			    " WHERE newer > $1 AND last_received < $2 ORDER BY id",
		    { text(keep.c_str()), text(cutoff.c_str()) });
	rc = res ? 0 : -1;
	for (int r = 0; res && !rc && r < PQntuples(res); r++) {
		struct upload_row u;
		ids.push_back(PQgetvalue(res, r, 0));
		if (!plan->dry_run)
			continue;
		upload_at(pg_row{ res, r }, 0, NULL, &u);
		result->uploads++;
		result->bytes += u.size;
		rc = row(arg, &u);
	}
	PQclear(res);
	return rc;
}

/* Removes, in one transaction, those of the n uploads ids that are still
 * last received before cutoff (an upload of the same document since the
 * choice spares one), with their fields and, with orphans, the machines
 * left without uploads; copies what goes into gone. Their machines' rows
 * are locked first, as an upload locks its machine's, so that an upload of
 * one of them waits for the batch, or the batch for it. Returns 0, or -1
 * and nothing goes. */
static int prune_batch(struct pg_data *data, const std::string *ids, size_t n, const std::string &cutoff,
		       int orphans, std::vector<struct pruned_upload> &gone)
{
	std::string list = "{";	/* the ids (digits from the database) as an array */
	size_t first = gone.size();
	PGresult *res;
	int ok;

	for (size_t i = 0; i < n; i++)
		list += (i ? "," : "") + ids[i];
	list += "}";
	ok = !run(data, "BEGIN") &&
	     !run(data, "SELECT 1 FROM machines WHERE machine IN (SELECT machine FROM uploads WHERE id = ANY($1::BIGINT[]))"
			" ORDER BY machine FOR UPDATE",
		  { text(list.c_str()) }) &&
	     !run(data, "DELETE FROM fields WHERE upload IN"
			" (SELECT id FROM uploads WHERE id = ANY($1::BIGINT[]) AND last_received < $2)",
		  { text(list.c_str()), text(cutoff.c_str()) });
	res = ok ? query(data, "cannot remove the uploads",
			 "DELETE FROM uploads WHERE id = ANY($1::BIGINT[]) AND last_received < $2 RETURNING id,"
			 " received, peer, size, sha256, machine, count, last_received, changed",
			 { text(list.c_str()), text(cutoff.c_str()) })
		 : NULL;
	ok = res != NULL;
	for (int r = 0; res && r < PQntuples(res); r++) {
		struct upload_row u;
		upload_at(pg_row{ res, r }, 0, NULL, &u);
		gone.push_back(pruned_copy(&u));
	}
	PQclear(res);
	for (size_t i = first; ok && orphans && i < gone.size(); i++)
		ok = !run(data, "DELETE FROM machines WHERE machine = $1 AND NOT EXISTS"
				" (SELECT 1 FROM uploads u WHERE u.machine = machines.machine)",
			  { text(gone[i].machine.c_str()) }) &&
		     !run(data, "SELECT inventory_keep_sets($1, '{}', '{}', '{}')"
				" WHERE NOT EXISTS (SELECT 1 FROM machines m WHERE m.machine = $1)",
			  { text(gone[i].machine.c_str()) });
	if (finish(data, ok)) {
		gone.resize(first);
		return -1;
	}
	return 0;
}

/* Removes the uploads that plan names, in batches that hold their
 * machines a short while each, calling row for each after its batch; then
 * a plain VACUUM, which lets uploads go on, makes the space of what went
 * free for the uploads that follow. Returns 0, row's non-zero return, or
 * -1. */
static int pg_prune(void *store, const struct prune_plan *plan, upload_row_fn row, void *arg,
		    struct prune_result *result)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string cutoff = plan->older_than != NO_TIME ? time_text(plan->older_than) : "9999-12-31T23:59:59.999Z";
	std::vector<struct pruned_upload> gone;
	std::vector<std::string> ids;
	size_t batch = PRUNE_BATCH_FIRST, n;
	long long began;
	int rc;

	memset(result, 0, sizeof(*result));
	if (database_bytes(data, &result->database_before))
		return -1;
	rc = choose_pruned(data, plan, cutoff, ids, row, arg, result);
	for (size_t at = 0; !rc && !plan->dry_run && at < ids.size(); at += n) {
		n = ids.size() - at < batch ? ids.size() - at : batch;
		gone.clear();
		began = elapsed_clock();
		rc = prune_batch(data, &ids[at], n, cutoff, !plan->keep, gone);
		batch = next_prune_batch(batch, elapsed_clock() - began);
		if (!rc)
			rc = tell_pruned(gone, row, arg, result);
	}
	if (!plan->dry_run && result->uploads &&
	    (run(data, "VACUUM uploads") || run(data, "VACUUM fields") || run(data, "VACUUM machines")))
		rc = rc ? rc : -1;
	if (data->conn && database_bytes(data, &result->database_after))
		rc = rc ? rc : -1;
	return rc;
}

/* Makes the values of u's fields its machine's current values, in the
 * open transaction. Returns 0, or -1 after saying why. */
static int replace_values(struct pg_data *data, const struct upload *u)
{
	std::string names, values, versions;

	value_arrays(u, &names, &values, &versions);
	return run(data, "SELECT inventory_keep_sets($1, $2, $3, $4)",
		   { text(u->machine), text(names.c_str()), text(values.c_str()), text(versions.c_str()) });
}

/* Takes upload id's machine key and fields anew with compute, in the open
 * transaction; its values become its machine's current values, which the
 * uploads in the order of their ids leave to the latest. Returns 0,
 * compute's non-zero return, or -1. */
static int reindex_one(struct pg_data *data, const std::string &id, reindex_fn compute, void *arg)
{
	PGresult *res = query(data, "cannot read an upload", "SELECT peer, " PACKED_COLUMNS " FROM uploads WHERE id = $1",
			      { text(id.c_str()) }, 1);
	struct upload u;
	std::string peer;
	char *doc = NULL;
	int rc;

	if (!res)
		return -1;
	if (!PQntuples(res)) {
		PQclear(res);
		return 0;	/* gone since the ids were read */
	}
	/* the binary form of a text is its bytes; the document's are given
	 * with their length, and the peer's copied to end in a zero */
	peer.assign(PQgetvalue(res, 0, 0), (size_t)PQgetlength(res, 0, 0));
	memset(&u, 0, sizeof(u));
	u.peer = peer.c_str();
	rc = unpack_at(data, res, 0, 1, atoll(id.c_str()), &doc, &u.size);
	u.document = doc;
	if (!rc)
		rc = compute(arg, &u);
	if (!rc)
		rc = run(data, "UPDATE uploads SET machine = $1 WHERE id = $2", { text(u.machine), text(id.c_str()) }) ||
		     run(data, "DELETE FROM fields WHERE upload = $1", { text(id.c_str()) });
	for (int i = 0; !rc && i < u.nfields; i++)
		rc = run(data, "INSERT INTO fields (upload, name, value) VALUES ($1, $2, $3)",
			 { text(id.c_str()), text(u.fields[i].name), text(u.fields[i].value) });
	if (!rc)
		rc = replace_values(data, &u);
	PQclear(res);
	free(doc);
	return rc;
}

/* Takes every upload's machine key and fields anew, REINDEX_BATCH uploads
 * per transaction so that the service goes on storing meanwhile; then the
 * differences, the machines and the field names follow. Returns 0,
 * compute's non-zero return, or -1. */
static int pg_reindex(void *store, const struct fields *fields, reindex_fn compute, void *arg)
{
	struct pg_data *data = (struct pg_data *)store;
	std::vector<std::string> ids;
	struct field_names names;
	std::string after = "0", batch = std::to_string((int)REINDEX_BATCH);
	int rc = 0;

	field_names_of(fields, &names);
	while (!rc) {
		PGresult *res;
		if (run(data, "BEGIN")) {
			rc = -1;
			break;
		}
		res = query(data, "cannot read the uploads", "SELECT id FROM uploads WHERE id > $1 ORDER BY id LIMIT $2",
			    { text(after.c_str()), text(batch.c_str()) });
		ids.clear();
		for (int r = 0; res && r < PQntuples(res); r++)
			ids.push_back(PQgetvalue(res, r, 0));
		rc = res ? 0 : -1;
		PQclear(res);
		for (size_t i = 0; !rc && i < ids.size(); i++)
			rc = reindex_one(data, ids[i], compute, arg);
		if (finish(data, !rc))
			rc = rc ? rc : -1;
		if (ids.size() < REINDEX_BATCH)
			break;
		after = ids.back();
	}
	if (!rc && !run(data, "BEGIN")) {
		int ok = !run(data, recompute_changed);
		for (const char *const *sql = rebuild_machines; ok && *sql; sql++)
			ok = !run(data, *sql);
		for (const char *const *sql = recount_sets; ok && *sql; sql++)
			ok = !run(data, *sql);
		rc = finish(data, ok && !write_field_names(data, &names));
	}
	return rc;
}

/* Whether the database can be read and written: reads the machines and
 * writes the probe row in a transaction that is rolled back, so that a
 * probe costs no flush to the disk. Returns 0, or -1 with the reason in
 * why. */
static int pg_check(void *store, char *why, size_t why_size)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string now = time_text(when_now());
	const char *values[] = { now.c_str() };
	const char *failed = "database cannot be read";
	char message[256];
	PGresult *res;
	int rc = -1;

	/* the kept count: counting the machines would read them all */
	res = PQexec(data->conn, "SELECT machines FROM machine_count");
	if (PQresultStatus(res) == PGRES_TUPLES_OK) {
		PQclear(res);
		failed = "database cannot be written";
		res = PQexec(data->conn, "BEGIN");
		if (PQresultStatus(res) == PGRES_COMMAND_OK) {
			PQclear(res);
			res = PQexecParams(data->conn, "UPDATE probe SET checked = $1 WHERE id = 1", 1, NULL, values,
					   NULL, NULL, 0);
			rc = PQresultStatus(res) == PGRES_COMMAND_OK ? 0 : -1;
			PQclear(PQexec(data->conn, "ROLLBACK"));
		}
	}
	if (rc) {
		reason(data, res, message, sizeof(message));
		if (note_lost(data))
			snprintf(why, why_size, "database is down: %s", data->down);
		else
			snprintf(why, why_size, "%s: %s", failed, message);
	}
	PQclear(res);
	return rc;
}

static int pg_size(void *store, struct store_size *size)
{
	struct pg_data *data = (struct pg_data *)store;
	int rc = -1;

	if (!database_bytes(data, &size->database_bytes))
		rc = first_integer(data, "SELECT machines FROM machine_count", {}, &size->machines) < 0 ? -1 : 0;
	return rc;
}

/* Closes the connection and frees the store's data. */
static void pg_close(void *store)
{
	struct pg_data *data = (struct pg_data *)store;

	PQfinish(data->conn);
	unpacker_free(data->unpacker);
	free(data->uri);
	free(data);
}

/* Reads dictionary *id, or the newest when *id is 0, into *bytes. Returns
 * 0, 1 when there is none, or -1. */
static int pg_dictionary(void *store, long long *id, std::string *bytes)
{
	struct pg_data *data = (struct pg_data *)store;
	int rc;

	if (*id)
		return dictionary_bytes(data, *id, bytes);
	rc = first_integer(data, "SELECT id FROM dictionaries ORDER BY id DESC LIMIT 1", {}, id);
	return rc ? rc : dictionary_bytes(data, *id, bytes);
}

/* Keeps bytes as a new dictionary, its id into *id. Returns 0, or -1. */
static int pg_add_dictionary(void *store, const std::string &bytes, long long *id)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string now = time_text(when_now()), size = std::to_string(bytes.size());
	char hex[65];

	document_sha256(bytes.data(), bytes.size(), hex);
	return first_integer(data,
			     "INSERT INTO dictionaries (created, size, sha256, content) VALUES ($1, $2, $3, $4) RETURNING id",
			     { text(now.c_str()), text(size.c_str()), text(hex), bytes_param(bytes) }, id)
		       ? -1
		       : 0;
}

/* Up to limit raw documents of ids above after, in id order, into rows.
 * Returns 0, or -1. */
static int pg_raw_documents(void *store, long long after, int limit, std::vector<struct repacked> *rows)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string from = std::to_string(after), most = std::to_string(limit);

	return each_row(query(data, "cannot read the documents",
			      "SELECT id::text, document FROM uploads WHERE id > $1 AND compression = 0 ORDER BY id LIMIT $2",
			      { text(from.c_str()), text(most.c_str()) }, 1),
			[&](PGresult *res, int r) {
				rows->push_back({ atoll(binary_text(res, r, 0).c_str()),
						  { binary_text(res, r, 1), PACKED_RAW, 0 } });
				return 0;
			});
}

/* Stores the rows' documents packed anew, in one transaction, each only
 * while its row is still raw; counts those into *done. Returns 0, or -1. */
static int pg_repack(void *store, const std::vector<struct repacked> &rows, long long *done)
{
	struct pg_data *data = (struct pg_data *)store;
	int ok = !run(data, "BEGIN");

	*done = 0;
	for (size_t i = 0; ok && i < rows.size(); i++) {
		const struct packed *p = &rows[i].packed;
		std::string id = std::to_string(rows[i].id), compression = std::to_string(p->compression),
			    dictionary = std::to_string(p->dictionary);
		PGresult *res = query(data, "cannot pack a document",
				      "UPDATE uploads SET document = $1, compression = $2, dictionary = NULLIF($3::bigint, 0)"
				      " WHERE id = $4 AND compression = 0",
				      { bytes_param(p->bytes), text(compression.c_str()), text(dictionary.c_str()),
					text(id.c_str()) });
		ok = res != NULL;
		*done += ok ? atoll(PQcmdTuples(res)) : 0;
		PQclear(res);
	}
	if (finish(data, ok)) {
		*done = 0;
		return -1;
	}
	return 0;
}

/* The documents of the latest uploads of up to max machines taken at
 * random, DICTIONARY_SAMPLE_BYTES in all at most, into samples. Returns 0,
 * or -1. */
static int pg_sample_documents(void *store, int max, std::vector<std::string> *samples)
{
	struct pg_data *data = (struct pg_data *)store;
	std::string most = std::to_string(max);
	size_t total = 0;

	return each_row(query(data, "cannot read the documents",
			      "SELECT id::text, " PACKED_COLUMNS " FROM uploads WHERE id IN"
			      " (SELECT latest FROM machines ORDER BY random() LIMIT $1)",
			      { text(most.c_str()) }, 1),
			[&](PGresult *res, int r) {
				char *doc;
				size_t size;
				if (unpack_at(data, res, r, 1, atoll(binary_text(res, r, 0).c_str()), &doc, &size))
					return 0;	/* a damaged one is left out, and said */
				if (total + size <= DICTIONARY_SAMPLE_BYTES) {
					samples->emplace_back(doc, size);
					total += size;
				}
				free(doc);
				return 0;
			});
}

/* Opens a reader of the store's database, whose statements stop after
 * deadline_ms (0: never); its connection is made now, or by its first
 * read. Returns its data, or NULL after saying why. */
static void *pg_open_reader(void *store, long long deadline_ms)
{
	struct pg_data *writer = (struct pg_data *)store;
	struct pg_data *data = (struct pg_data *)calloc(1, sizeof(*data));

	if (!data || !(data->uri = strdup(writer->uri)) || !(data->unpacker = unpacker_new())) {
		say("cannot open a reader of the database: out of memory");
		if (data)
			free(data->uri);
		free(data);
		return NULL;
	}
	data->reader = 1;
	data->deadline_ms = deadline_ms;
	data->conn = connect_to(data);
	if (!data->conn) {
		data->retry_at = monotonic_ms() + BACKOFF_FIRST_MS;
		data->backoff = BACKOFF_FIRST_MS * 2;
	}
	return data;
}

/* Whether the last read of the reader was stopped at its deadline. */
static int pg_timed_out(void *store)
{
	return ((struct pg_data *)store)->stopped;
}

const struct store_type postgres_store = {
	"PostgreSQL",	 pg_open,	  pg_ready,	    pg_upload_batch, pg_set_field_names, pg_field_names,
	pg_each_upload,	 pg_each_machine, pg_document,	    pg_latest,	     pg_prune,		 pg_reindex,
	pg_check,	 pg_size,	  pg_close,	    pg_machine_page, pg_machine_uploads, pg_each_day,
	pg_dictionary,	 pg_add_dictionary, pg_raw_documents, pg_repack,     pg_sample_documents,
	pg_open_reader,	 pg_timed_out,	    pg_close,	    pg_each_school,  pg_count,		 pg_count_values, pg_machine_values,
};
