/*
 * The SQL text and helpers that both back ends share (sql.h).
 */
#include "sql.h"
#include "document.h"
#include "when.h"

#include <libxml/xmlstring.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

const char upload_columns[] =
	"u.id, u.received, u.peer, u.size, u.sha256, u.machine, u.count, u.last_received, u.changed";

/* The sort column of each order of a page of machines, one row per value
 * of enum machine_order in its order; NULL for a field's, which is not
 * fixed. */
static constexpr struct {
	enum machine_order order;
	const char *column;
} sort_columns[] = {
	{ ORDER_MACHINE, "m.machine" }, { ORDER_FIELD, NULL },	    { ORDER_FIRST_SEEN, "m.first_seen" },
	{ ORDER_LAST_SEEN, "m.last_seen" }, { ORDER_UPLOADS, "m.uploads" }, { ORDER_CHANGED, "m.changed" },
};

/* Whether the rows of sort_columns follow enum machine_order, one each. */
static constexpr bool sort_columns_in_order()
{
	for (size_t i = 0; i < sizeof(sort_columns) / sizeof(sort_columns[0]); i++)
		if (sort_columns[i].order != (enum machine_order)i)
			return false;
	return sizeof(sort_columns) / sizeof(sort_columns[0]) == ORDER_CHANGED + 1;
}
static_assert(sort_columns_in_order(), "sort_columns must have one row per machine_order, in its order");

std::string time_text(long long ms)
{
	char t[WHEN_TEXT];

	when_format(ms, t);
	return t;
}

std::string containing(const char *text)
{
	std::string pattern = "%";

	for (const char *c = text; *c; c++) {
		if (*c == '%' || *c == '_' || *c == '\\')
			pattern += '\\';
		pattern += *c;
	}
	return pattern + "%";
}

int search_indexable(const char *text)
{
	/* a text not in UTF-8 is left to LIKE's own reading of it */
	return strlen(text) >= 3 && !strpbrk(text, " %_\\") && xmlCheckUTF8((const xmlChar *)text);
}

/* The distinct values that hold text, as a subquery's rows h (name,
 * value), at most limit of them (0: all), its pattern given to bind. */
static std::string search_hits(const char *text, long long limit, const struct sql_dialect *d,
			       const sql_binder &bind)
{
	std::string sql = "h AS MATERIALIZED (" + std::string(d->search_hits) + bind(containing(text));

	if (limit > 0)
		sql += " LIMIT " + std::to_string(limit);
	return sql + ")";
}

std::string search_breadth(const char *text, const struct sql_dialect *d, const sql_binder &bind)
{
	const std::string most = std::to_string(SEARCH_BY_INDEX);

	return "WITH " + search_hits(text, SEARCH_BY_INDEX + 1, d, bind) +
	       ", x AS MATERIALIZED (SELECT s.value_set FROM h JOIN set_values s ON s.name = h.name"
	       " AND s.value = h.value LIMIT " + std::to_string(SEARCH_BY_INDEX + 1) +
	       ") SELECT CASE WHEN (SELECT count(*) FROM h) > " + most + " OR (SELECT count(*) FROM x) > " + most +
	       " THEN -1 ELSE (SELECT count(*) FROM h WHERE h.name = '') + (SELECT CAST(COALESCE(SUM(k.machines), 0)"
	       " AS BIGINT) FROM value_sets k WHERE k.id IN (SELECT value_set FROM x)) END";
}

int search_by_index(long long machines)
{
	return machines >= 0 && machines <= SEARCH_BY_INDEX;
}

std::string search_sql(const char *text, int by_index, const struct sql_dialect *d, const sql_binder &bind)
{
	std::string sql, key, value;

	if (by_index)
		sql = " AND m.machine" + std::string(d->among) + "WITH " + search_hits(text, 0, d, bind) +
		      " SELECT ms.machine FROM h JOIN set_values s ON s.name = h.name AND s.value = h.value"
		      " JOIN machine_sets ms ON ms.value_set = s.value_set UNION SELECT h.value FROM h"
		      " WHERE h.name = ''" + d->among_end;
	/* the index only names those that may match: each is tested still,
	 * its fields one machine at a time (d->each_row) where the server
	 * would read every field of every machine first */
	key = bind(containing(text));
	value = bind(containing(text));
	return sql + " AND (m.machine" + d->like + key + " ESCAPE '\\' OR EXISTS (SELECT 1 FROM fields c" +
	       " WHERE c.upload = m.latest AND c.value" + d->like + value + " ESCAPE '\\'" + d->each_row + "))";
}

void field_names_of(const struct fields *fields, struct field_names *names)
{
	names->count = 0;
	for (int i = 0; i < fields->count; i++) {
		names->versioned[names->count] = fields->items[i].version != NULL;
		snprintf(names->name[names->count++], sizeof(names->name[0]), "%s", fields->items[i].name);
	}
}

void add_other_names(const struct fields *fields, const struct field_names *before, struct field_names *names)
{
	for (int i = 0; i < before->count && names->count < FIELDS_MAX; i++)
		if (fields_find(fields, before->name[i]) < 0) {
			names->versioned[names->count] = before->versioned[i];
			snprintf(names->name[names->count++], sizeof(names->name[0]), "%s", before->name[i]);
		}
}

std::string field_columns(int count)
{
	std::string sql;

	for (int i = 0; i < count; i++)
		sql += ", f" + std::to_string(i) + ".value";
	return sql;
}

std::string machines_select(int nfields)
{
	return "SELECT m.machine, m.first_seen, m.last_seen, m.uploads, m.latest, m.changed" + field_columns(nfields) +
	       " FROM machines m";
}

int sorted_by_field(const struct machine_query *q, int nfields)
{
	return q->order == ORDER_FIELD && q->field >= 0 && q->field < nfields;
}

std::string sorted_keys_head(const struct machine_query *q, const char *name, const struct sql_dialect *d,
			     const sql_binder &bind)
{
	std::string f = "f" + std::to_string(q->field);

	return " WHERE m.machine" + std::string(d->among) + "SELECT m.machine FROM machines m LEFT JOIN fields " + f +
	       " ON " + f + ".upload = m.latest AND " + f + ".name = " + bind(name);
}

static int chosen_by_filters_alone(const struct machine_query *q);

/* Whether q's page may take its keys from the sets (keys_from_sets), as
 * far as q alone tells. */
static int sorted_from_sets(const struct machine_query *q, const struct field_names *names)
{
	return sorted_by_field(q, names->count) && !names->versioned[q->field] && !q->nfilters &&
	       chosen_by_filters_alone(q) && !q->offset && q->limit > 0 && (!q->from || q->from->value);
}

/* Whether every machine has a value of field name: a machine without one
 * sorts as none, apart from the sets, first going up and last going down.
 * Of a field of few sets, the sets' kept counts tell how many have one;
 * else their machines are counted. Returns 1, 0, or -1. */
static int every_machine_has(const char *name, const struct set_reads *reads)
{
	std::vector<std::string> values;
	long long all = 0, with = 0;

	if (reads->integer("SELECT machines FROM machine_count", {}, &all) < 0)
		return -1;
	sql_binder bind = reads->binder(&values);
	std::string sql = "SELECT CASE WHEN count(*) <= 1000 THEN SUM(machines) ELSE -1 END FROM"
			  " (SELECT machines FROM value_sets WHERE name = " + bind(name) + " LIMIT 1001) AS k";
	if (reads->integer(sql, values, &with) < 0)
		return -1;
	if (with < 0) {
		values.clear();
		sql = "SELECT count(*) FROM machine_sets WHERE name = " + bind(name);
		if (reads->integer(sql, values, &with) < 0)
			return -1;
	}
	return with == all;
}

/* The query of the values of field name with their sets, in q's order,
 * from q's cursor on, a page's length and one of them. */
static std::string set_values_in_order(const struct machine_query *q, const char *name, const struct sql_dialect *d,
				       const sql_binder &bind)
{
	std::string sql = "SELECT value, value_set FROM set_values" + std::string(d->values_index) +
			  " WHERE name = " + bind(name);

	if (q->from)
		sql += (q->descending ? " AND value <= " : " AND value >= ") + bind(q->from->value);
	sql += q->descending ? " ORDER BY value DESC, value_set DESC" : " ORDER BY value, value_set";
	return sql + " LIMIT " + std::to_string(q->limit + 1);
}

/* The query of the machines of set in q's order, after the key after
 * (NULL: from the first), at most limit of them. */
static std::string set_machines_in_order(const struct machine_query *q, const std::string &set, const char *after,
					 long long limit, const sql_binder &bind)
{
	std::string sql = "SELECT machine, value_set FROM machine_sets WHERE value_set = " + bind(set);

	if (after)
		sql += (q->descending ? " AND machine < " : " AND machine > ") + bind(after);
	sql += q->descending ? " ORDER BY machine DESC" : " ORDER BY machine";
	return sql + " LIMIT " + std::to_string(limit);
}

/* Adds the machines of set, one of the values in q's order, to keys, those
 * after q's cursor when value is the cursor's. Returns 1 when set holds
 * value alone, 0 when it holds more (a machine shows them joined, which
 * the sets do not order), or -1. */
static int add_set_machines(const struct machine_query *q, const char *value, const char *set,
			    const struct set_reads *reads, std::vector<std::string> &keys)
{
	std::vector<std::string> values;
	sql_binder bind = reads->binder(&values);
	long long held = 0;

	if (reads->integer("SELECT count(*) FROM set_values WHERE value_set = " + bind(set), values, &held) < 0)
		return -1;
	if (held != 1)
		return 0;
	values.clear();
	const char *after = q->from && !strcmp(value, q->from->value) ? q->from->key : NULL;
	std::string sql = set_machines_in_order(q, set, after, q->limit - (long long)keys.size(), bind);
	return reads->rows(sql, values, [&](const char *machine, const char *) {
		keys.push_back(machine);
		return 0;
	}) ? -1 : 1;
}

int keys_from_sets(const struct machine_query *q, const struct field_names *names, const struct sql_dialect *d,
		   const struct set_reads *reads, std::vector<std::string> &keys)
{
	const char *name = names->name[q->field];
	std::vector<std::string> values;
	std::string last;
	long long seen = 0;
	int rc;

	if (!sorted_from_sets(q, names))
		return 0;
	rc = every_machine_has(name, reads);
	if (rc <= 0)
		return rc;
	std::string sql = set_values_in_order(q, name, d, reads->binder(&values));
	int stopped = reads->rows(sql, values, [&](const char *value, const char *set) {
		/* one set to a value, or the field has several values to a
		 * machine */
		if (seen++ && last == value) {
			rc = 0;
			return 1;
		}
		last = value;
		rc = add_set_machines(q, value, set, reads, keys);
		return rc != 1 || (long long)keys.size() >= q->limit ? 1 : 0;
	});
	if (stopped < 0)
		return -1;
	/* sets without machines left too few for the page: it sorts */
	if (rc == 1 && (long long)keys.size() < q->limit && seen > q->limit)
		return 0;
	return rc;
}

std::string among_keys(const std::vector<std::string> &keys, const sql_binder &bind)
{
	std::string sql;

	if (keys.empty())
		return " AND 1 = 0";
	for (const std::string &k : keys)
		sql += (sql.empty() ? " AND m.machine IN (" : ", ") + bind(k);
	return sql + ")";
}

/* The column that q sorts by with nfields field columns. */
static std::string sort_column(const struct machine_query *q, int nfields)
{
	if (sorted_by_field(q, nfields))
		return "f" + std::to_string(q->field) + ".value";
	if (q->order > ORDER_FIELD && q->order <= ORDER_CHANGED)
		return sort_columns[q->order].column;
	return "m.machine";
}

std::string machine_order_by(const struct machine_query *q, int nfields, const struct sql_dialect *d)
{
	/* going down, ties go down too: the exact reverse of going up, which
	 * one index on (column, key) serves both ways */
	std::string column = sort_column(q, nfields);
	/* NULL's place said only for a field's column, which alone has them:
	 * PostgreSQL's index on a column holds it in the plain order */
	const char *direction = column[0] != 'f' ? (q->descending ? " DESC" : "")
						 : q->descending ? d->descending : d->ascending;

	return " ORDER BY " + column + direction + (q->descending ? ", m.machine DESC" : ", m.machine");
}

std::string keyset_sql(const struct machine_query *q, int nfields, const sql_binder &bind)
{
	const struct page_cursor *c = q->from;
	std::string column = sort_column(q, nfields), sql, after = q->descending ? " < " : " > ";
	/* only a field's column may be NULL; the counts compare as numbers */
	int nullable = column[0] == 'f', number = q->order == ORDER_UPLOADS || q->order == ORDER_CHANGED;
	/* each placeholder bound where it stands, as SQLite numbers them in turn */
	auto value = [&]() { return number ? "CAST(" + bind(c->value) + " AS BIGINT)" : bind(c->value); };

	if (!c)
		return "";
	if (column == "m.machine")
		return " AND m.machine " + std::string(q->descending ? "< " : "> ") + bind(c->key);
	if (!c->value) {
		/* NULLs come first going up, last going down (sql_dialect) */
		if (!nullable)
			return " AND 1 = 0";
		if (q->descending)
			return " AND " + column + " IS NULL AND m.machine < " + bind(c->key);
		return " AND (" + column + " IS NOT NULL OR m.machine > " + bind(c->key) + ")";
	}
	/* the range alone first, so that an index on the column seeks to it */
	sql = "(" + column + (q->descending ? " <= " : " >= ") + value();
	sql += " AND (" + column + (q->descending ? " < " : " > ") + value();
	sql += " OR m.machine" + after + bind(c->key) + "))";
	if (q->descending && nullable)
		return " AND (" + sql + " OR " + column + " IS NULL)";
	return " AND " + sql;
}

std::string bounded_count(const std::string &where, long long bound)
{
	if (bound <= 0)
		return "SELECT count(*) FROM machines m" + where;
	return "SELECT count(*) FROM (SELECT 1 FROM machines m" + where + " LIMIT " + std::to_string(bound + 1) +
	       ") b";
}

size_t next_prune_batch(size_t batch, long long elapsed)
{
	if (elapsed > PRUNE_BATCH_MS && batch > 1)
		return batch / 2;
	if (elapsed < PRUNE_BATCH_MS / 2 && batch < PRUNE_BATCH_MAX)
		return batch * 2;
	return batch;
}

long long elapsed_clock(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

struct pruned_upload pruned_copy(const struct upload_row *r)
{
	return { r->id, r->size, r->count, r->changed, r->received, r->peer, r->sha256, r->machine, r->last_received };
}

int tell_pruned(const std::vector<struct pruned_upload> &gone, upload_row_fn row, void *arg,
		struct prune_result *result)
{
	int rc = 0;

	for (const struct pruned_upload &g : gone) {
		struct upload_row r;
		memset(&r, 0, sizeof(r));
		r.id = g.id;
		r.received = g.received.c_str();
		r.peer = g.peer.c_str();
		r.size = g.size;
		r.sha256 = g.sha256.c_str();
		r.machine = g.machine.c_str();
		r.count = g.count;
		r.last_received = g.last_received.c_str();
		r.changed = g.changed;
		result->uploads++;
		result->bytes += g.size;
		if (!rc)
			rc = row(arg, &r);
	}
	return rc;
}

/* The machines that have a value of field name that cond (on set_values
 * v) lets through, as a query: machine_sets point each machine to the set
 * of values of each of its fields, shared by every machine with the same
 * values. */
static std::string having_value(const std::string &name, const std::string &cond, const struct sql_dialect *d)
{
	return "SELECT s.machine FROM machine_sets s WHERE s.value_set IN (SELECT v.value_set FROM set_values v" +
	       std::string(d->values_index) + " WHERE v.name = " + name + cond + ")";
}

/* The condition that machine m is among those of having_value. */
static std::string among_having(const std::string &name, const std::string &cond, const struct sql_dialect *d)
{
	return " AND m.machine" + std::string(d->among) + having_value(name, cond, d) + d->among_end;
}

/* The machines that have no value of field name, m being the machine. */
static std::string lacking(const std::string &name)
{
	return " AND NOT EXISTS (SELECT 1 FROM machine_sets s WHERE s.machine = m.machine AND s.name = " + name + ")";
}

/* The condition on a value v of f's field that f asks for, " AND ...",
 * its values given to bind after those before it. */
static std::string value_condition(const struct filter *f, const struct filter_reach *reach,
				   const struct sql_dialect *d, const sql_binder &bind)
{
	std::string cond;

	switch (f->op) {
	case FILTER_EQUAL:
	case FILTER_NOT_EQUAL: return " AND v.value = " + bind(f->value);
	case FILTER_CONTAINS: return " AND v.value" + std::string(d->like) + bind(containing(f->value)) + " ESCAPE '\\'";
	case FILTER_BELOW: return " AND v.number < " + bind(f->value);
	case FILTER_ABOVE: return " AND v.number > " + bind(f->value);
	case FILTER_VERSION:
		cond = " AND v.value = " + bind(f->value) + " AND v.version IN (";
		for (size_t i = 0; i < reach->versions.size(); i++)
			cond += (i ? ", " : "") + bind(reach->versions[i]);
		return cond + ")";
	default: return "";
	}
}

/* Whether f is a filter on the time last seen. */
static int on_seen(const struct filter *f)
{
	return f->op == FILTER_SEEN_SINCE || f->op == FILTER_SEEN_BEFORE;
}

/* The condition " column >= time" or " column < time" of a seen filter f. */
static std::string seen_condition(const struct filter *f, const char *column, const sql_binder &bind)
{
	return std::string(" ") + column + (f->op == FILTER_SEEN_SINCE ? " >= " : " < ") + bind(time_text(f->time));
}

/* Whether filter f tests values of its field that the field has. */
static int on_values(const struct filter *f)
{
	return !on_seen(f) && !((f->op == FILTER_EQUAL || f->op == FILTER_NOT_EQUAL) && !f->value[0]);
}

/* How far the index of times counts a seen filter, one of nfilters: as
 * far as wide alone; among several, as far as it may drive the others. */
static long long seen_counted_to(int nfilters)
{
	return nfilters > 1 ? DRIVING_FILTER : WIDE_FILTER;
}

std::string filter_breadth(const struct filter *f, int nfilters, const struct filter_reach *reach,
			   const struct sql_dialect *d, const sql_binder &bind)
{
	std::string sql;

	if (on_seen(f))
		return "SELECT count(*) FROM (SELECT 1 FROM machines WHERE" + seen_condition(f, "last_seen", bind) +
		       " LIMIT " + std::to_string(seen_counted_to(nfilters)) + ") AS k";
	if (!on_values(f) || f->op == FILTER_NOT_EQUAL)
		return "";
	if (f->op == FILTER_VERSION && reach->versions.empty())
		return "SELECT 0";
	/* the sets looked up one by one, which PostgreSQL's planner would
	 * rather join to all the sets */
	sql = "SELECT COALESCE(SUM(k.machines), 0) FROM value_sets k WHERE k.id" + std::string(d->among) +
	      "SELECT v.value_set FROM set_values v" + d->values_index + " WHERE v.name = " + bind(f->field);
	return sql + value_condition(f, reach, d, bind) + d->among_end;
}

void note_breadth(const struct filter *f, int nfilters, long long machines, struct filter_reach *reach)
{
	reach->wide = machines < 0 || machines >= WIDE_FILTER;
	reach->machines = on_seen(f) && machines >= seen_counted_to(nfilters) ? -1 : machines;
}

void drive_by_narrowest(std::vector<struct filter_reach> &reach)
{
	struct filter_reach *narrowest = NULL;

	if (reach.size() < 2)
		return;
	for (struct filter_reach &r : reach) {
		if (!r.wide)
			return;
		if (r.machines >= 0 && r.machines <= DRIVING_FILTER && (!narrowest || r.machines < narrowest->machines))
			narrowest = &r;
	}
	if (narrowest)
		narrowest->wide = 0;
}

/* Whether q chooses its machines by its filters alone (or lets every one
 * through when it has none). */
static int chosen_by_filters_alone(const struct machine_query *q)
{
	return !q->machine && !q->after && !(q->contains && *q->contains) && q->not_seen_since == NO_TIME &&
	       !q->scope;
}

int total_from_reach(const struct machine_query *q, const std::vector<struct filter_reach> &reach, long long *total)
{
	if (q->nfilters != 1 || reach.size() != 1 || reach[0].machines < 0 || !chosen_by_filters_alone(q))
		return 0;
	*total = q->count_bound > 0 && reach[0].machines > q->count_bound ? q->count_bound + 1 : reach[0].machines;
	return 1;
}

/* The condition of one filter f, with what reach says of it. A filter that
 * lets few machines through finds them by the index of values; one that
 * lets many through is tested on each machine the query reads, so that a
 * page in the order of the machines stops at its last row. */
static std::string filter_sql(const struct filter *f, const struct filter_reach *reach,
			      const struct sql_dialect *d, const sql_binder &bind)
{
	std::string sql;

	switch (f->op) {
	case FILTER_SEEN_SINCE:
	case FILTER_SEEN_BEFORE:
		if (reach->wide)
			return " AND" + seen_condition(f, "m.last_seen", bind);
		return " AND m.machine" + std::string(d->among) + "SELECT machine FROM machines WHERE" +
		       seen_condition(f, "last_seen", bind) + d->among_end;
	case FILTER_VERSION:
		if (reach->versions.empty())
			return " AND 1 = 0";
		break;
	default: break;
	}
	if (!f->value[0] && f->op == FILTER_EQUAL)
		return lacking(bind(f->field));
	if (!f->value[0] && f->op == FILTER_NOT_EQUAL)
		return " AND m.machine IN (SELECT s.machine FROM machine_sets s WHERE s.name = " + bind(f->field) + ")";
	if (!reach->wide && f->op != FILTER_NOT_EQUAL) {
		std::string name = bind(f->field);
		return among_having(name, value_condition(f, reach, d, bind), d);
	}
	sql = f->op == FILTER_NOT_EQUAL ? " AND NOT EXISTS" : " AND EXISTS";
	sql += " (SELECT 1 FROM machine_sets s WHERE s.machine = m.machine AND s.name = " + bind(f->field);
	sql += " AND s.value_set" + std::string(d->among) + "SELECT v.value_set FROM set_values v" + d->values_index +
	       " WHERE v.name = " + bind(f->field);
	return sql + value_condition(f, reach, d, bind) + d->among_end + d->each_row + ")";
}

std::string filters_sql(const struct filter *filters, int n, const std::vector<struct filter_reach> &versions,
			const struct sql_dialect *d, const sql_binder &bind)
{
	std::string sql;

	for (int i = 0; i < n; i++)
		sql += filter_sql(&filters[i], &versions[(size_t)i], d, bind);
	return sql;
}

std::string scope_sql(const struct scope *scope, const struct sql_dialect *d, const sql_binder &bind)
{
	std::string name, in;

	if (!scope)
		return "";
	if (!scope->count)
		return " AND 1 = 0";
	name = bind("inep");
	in = " AND v.value IN (";
	for (int i = 0; i < scope->count; i++)
		in += (i ? ", " : "") + bind(scope->ineps[i]);
	return among_having(name, in + ")", d);
}

int schools_in_order(const struct machine_query *q, const struct school_range *range,
		     const std::vector<struct filter_reach> &reach)
{
	if (!range || !range->after || q->machine || q->scope || (q->contains && *q->contains))
		return 0;
	for (const struct filter_reach &r : reach)
		if (!r.wide)
			return 0;
	return 1;
}

/* The columns of a school from its machines m and their labels l: label,
 * machines, seen, stale and last seen. */
static std::string school_columns(long long seen_since, long long stale_before, const sql_binder &bind)
{
	std::string sql = "COALESCE(MIN(l.value), ''), count(*), SUM(CASE WHEN m.last_seen >= " +
			  bind(time_text(seen_since));
	sql += " THEN 1 ELSE 0 END), SUM(CASE WHEN m.last_seen < " + bind(time_text(stale_before));
	return sql + " THEN 1 ELSE 0 END), MAX(m.last_seen)";
}

/* The joins that bring the labels l of the machines m. */
static std::string label_joins(const sql_binder &bind)
{
	std::string sql = " LEFT JOIN machine_sets sl ON sl.machine = m.machine AND sl.name = " + bind("label");
	return sql + " LEFT JOIN set_values l ON l.value_set = sl.value_set";
}

std::string schools_head(long long seen_since, long long stale_before, int in_order, const struct sql_dialect *d,
			 const sql_binder &bind)
{
	std::string sql = "SELECT COALESCE(v.value, ''), " + school_columns(seen_since, stale_before, bind);
	if (in_order)
		/* from the schools in the order of the index of values, so
		 * that a page stops after its last school */
		sql += std::string(" FROM set_values v") + d->values_index +
		       " JOIN machine_sets si ON si.value_set = v.value_set JOIN machines m ON m.machine = si.machine";
	else {
		sql += " FROM machines m LEFT JOIN machine_sets si ON si.machine = m.machine AND si.name = " + bind("inep");
		sql += " LEFT JOIN set_values v ON v.value_set = si.value_set";
	}
	return sql + label_joins(bind);
}

std::string schools_each_head(long long seen_since, long long stale_before, const struct school_range *range,
			      const sql_binder &bind)
{
	std::string sql = "SELECT v.value, a.* FROM (SELECT DISTINCT value FROM set_values WHERE name = " + bind("inep");
	sql += " AND value > " + bind(range->after);
	sql += " ORDER BY value) v CROSS JOIN LATERAL (SELECT " + school_columns(seen_since, stale_before, bind);
	sql += " FROM set_values i JOIN machine_sets si ON si.value_set = i.value_set"
	       " JOIN machines m ON m.machine = si.machine";
	return sql + label_joins(bind);
}

std::string schools_each_end(const struct school_range *range, const sql_binder &bind)
{
	std::string sql = " AND i.name = " + bind("inep");
	sql += " AND i.value = v.value) AS a (label, machines, seen, stale, last_seen)";
	sql += " WHERE a.machines > 0 ORDER BY v.value";
	return range->limit > 0 ? sql + " LIMIT " + std::to_string(range->limit) : sql;
}

const char schools_end[] = " GROUP BY COALESCE(v.value, '') ORDER BY 1";

int machines_unrestricted(const struct machine_query *q)
{
	return !q->nfilters && chosen_by_filters_alone(q);
}

std::string schools_range_end(const struct school_range *range, const sql_binder &bind)
{
	if (!range)
		return schools_end;
	if (!range->after)
		return std::string(" AND v.value IS NULL") + schools_end;
	/* grouped by the value itself, in the order of the index of values */
	std::string sql = " AND v.name = " + bind("inep");
	sql += " AND v.value > " + bind(range->after) + " GROUP BY v.value ORDER BY v.value";
	return range->limit > 0 ? sql + " LIMIT " + std::to_string(range->limit) : sql;
}

std::string count_head(const struct count_query *q, const sql_binder &bind)
{
	std::string sql = std::string("SELECT ") + (q->versions_of ? "COALESCE(v.version, '')" : "v.value") +
			  ", count(DISTINCT m.machine) FROM machines m JOIN machine_sets s ON s.machine = m.machine"
			  " AND s.name = " + bind(q->field);
	sql += " JOIN set_values v ON v.value_set = s.value_set";
	if (q->versions_of)
		sql += " AND v.value = " + bind(q->versions_of);
	return sql;
}

std::string count_end(const struct count_query *q)
{
	return " GROUP BY 1 ORDER BY 1" + (q->limit > 0 ? " LIMIT " + std::to_string(q->limit) : "");
}

std::string count_values_of(const std::string &count)
{
	return "SELECT count(*) FROM (" + count + " GROUP BY 1) AS c";
}

std::string count_none(const struct count_query *q, const struct sql_dialect *d, const sql_binder &bind)
{
	std::string name = bind(q->field);

	if (!q->versions_of)
		return lacking(name);
	return " AND m.machine NOT IN (" + having_value(name, " AND v.value = " + bind(q->versions_of), d) + ")";
}

int counted_by_walk(const struct count_query *q, const std::vector<struct filter_reach> &reach)
{
	const struct machine_query *m = q->machines;
	int driven = 0;

	if (!m->nfilters || !chosen_by_filters_alone(m) || reach.size() != (size_t)m->nfilters)
		return 0;
	for (int i = 0; i < m->nfilters; i++) {
		const struct filter *f = &m->filters[i];
		if (on_seen(f) || !reach[(size_t)i].wide)
			return 0;
		if (f->op == FILTER_NOT_EQUAL ? !f->value[0] : on_values(f))
			driven = 1;
	}
	return driven;
}

std::string walked_sets_sql(const struct filter *f, const struct filter_reach *reach, const struct sql_dialect *d,
			    const sql_binder &bind)
{
	if (!on_values(f))
		return "";
	std::string sql = "SELECT DISTINCT v.value_set FROM set_values v" + std::string(d->values_index) +
			  " WHERE v.name = " + bind(f->field);
	return sql + value_condition(f, reach, d, bind);
}

std::string count_of_sets(const struct count_query *q, const struct sql_dialect *d, const sql_binder &bind)
{
	if (q->limit > 0 && !q->versions_of) {
		/* value by value in the order of the index, so that the query
		 * stops at its limit: each value's sets summed apart */
		std::string sql = "SELECT x.value, (SELECT COALESCE(SUM(k.machines), 0) FROM value_sets k WHERE k.id IN"
				  " (SELECT value_set FROM set_values" + std::string(d->values_index) +
				  " WHERE name = " + bind(q->field);
		sql += " AND value = x.value)) FROM set_values x" + std::string(d->values_index) +
		       " WHERE x.name = " + bind(q->field);
		return sql + " GROUP BY x.value ORDER BY x.value LIMIT " + std::to_string(q->limit);
	}
	std::string sql = std::string("SELECT ") + (q->versions_of ? "COALESCE(v.version, '')" : "v.value") +
			  ", SUM(k.machines) FROM (SELECT DISTINCT value_set, " +
			  (q->versions_of ? "version" : "value") + " FROM set_values" + d->values_index +
			  " WHERE name = " + bind(q->field);
	if (q->versions_of)
		sql += " AND value = " + bind(q->versions_of);
	return sql + ") v JOIN value_sets k ON k.id = v.value_set WHERE k.machines > 0" + count_end(q);
}

std::string count_values_of_sets(const struct count_query *q, const struct sql_dialect *d, const sql_binder &bind)
{
	std::string sql = std::string("SELECT count(DISTINCT ") +
			  (q->versions_of ? "COALESCE(version, '')" : "value") + ") FROM set_values" +
			  d->values_index + " WHERE name = " + bind(q->field);
	return q->versions_of ? sql + " AND value = " + bind(q->versions_of) : sql;
}

std::string counted_of_sets(const struct count_query *q, const sql_binder &bind)
{
	std::string sql = "SELECT (SELECT machines FROM machine_count) - COALESCE((SELECT SUM(k.machines)"
			  " FROM value_sets k WHERE k.name = " + bind(q->field);
	if (q->versions_of) {
		sql += " AND k.id IN (SELECT value_set FROM set_values WHERE name = " + bind(q->field);
		sql += " AND value = " + bind(q->versions_of) + ")";
	}
	return sql + "), 0)";
}

/* Unit and record separators cannot stand in an XML document, so the
 * entries of two different sets never read the same. */
std::string set_entry(const char *value, const char *version)
{
	std::string entry = value;

	if (version)
		entry += std::string("\x1f") + version;
	return entry + "\x1e";
}

std::string set_digest(const std::string &entries)
{
	char hex[65];

	document_sha256(entries.data(), entries.size(), hex);
	return hex;
}
