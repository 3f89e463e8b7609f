/*
 * What the two back ends (sqlite.cpp, postgres.cpp) share of their SQL: the
 * times as stored, the columns of an upload and of a machine and the
 * reading of them from a row, the LIKE pattern of a search, the ORDER BY of
 * a page of machines. Where their SQL differs, a back end says so in its
 * dialect. Only fixed texts and numbers go into the SQL made here; every
 * value from outside is a parameter.
 */
#ifndef SQL_H
#define SQL_H

#include "store.h"

#include <functional>
#include <string>
#include <vector>

/* How a back end writes what the other writes otherwise. */
struct sql_dialect {
	const char *ascending;		/* after an ORDER BY column: SQLite's place of NULL, first */
	const char *descending;		/* the same going down: NULL last */
	const char *like;		/* LIKE that ignores ASCII case */
	const char *values_index;	/* after set_values: its index of names and values,
					 * which SQLite's planner would pass over for a
					 * name alone, the names being few */
	const char *among;		/* opens a test of a column against the rows of
					 * a filter's subquery, " IN (": PostgreSQL's
					 * planner, guessing their number badly, would
					 * join every machine to them */
	const char *among_end;		/* closes it */
	const char *each_row;		/* ends a subquery to be run for each row read,
					 * which PostgreSQL would otherwise join to all
					 * the machines before a page's first row */
	const char *search_hits;	/* opens the query of the distinct values
					 * (name, value) that hold a LIKE pattern, ASCII
					 * case ignored, by the index of their trigrams;
					 * the pattern's placeholder follows */
};

/* Gives each value a placeholder: adds it to the statement's values and
 * returns the placeholder's text. */
typedef std::function<std::string(const std::string &value)> sql_binder;

/* What a back end learns of a filter before the query: the stored versions
 * that it lets through when it compares versions, and whether it lets
 * through so many machines (WIDE_FILTER or more) that each machine is
 * better tested against it than looked up by it. */
struct filter_reach {
	std::vector<std::string> versions;
	int wide;
	long long machines;		/* how many machines it lets through, when
					 * counted exactly beforehand; else -1 */
};

/* A filter that lets DRIVING_FILTER machines through or fewer may still
 * find them by its index when it is the narrowest of several wide ones
 * (drive_by_narrowest). */
enum { WIDE_FILTER = 5000, DRIVING_FILTER = 50000 };

/* The query of how many machines filter f, one of nfilters, lets through,
 * from the sets of values that its values are in (for seen, from the index
 * of times, only as far as it matters: WIDE_FILTER alone, DRIVING_FILTER
 * among several), its values given to bind; "" for a filter whose breadth
 * is not known beforehand (the absence of a value, !=), which is taken as
 * wide. */
std::string filter_breadth(const struct filter *f, int nfilters, const struct filter_reach *reach,
			   const struct sql_dialect *d, const sql_binder &bind);

/* Notes in reach what the query of filter_breadth found for f, one of
 * nfilters: machines; or, with -1, that f has no such query. */
void note_breadth(const struct filter *f, int nfilters, long long machines, struct filter_reach *reach);

/* When every one of several filters is wide, makes the one that lets
 * fewest machines through find them by its index, each then tested
 * against the others, if they are DRIVING_FILTER or fewer: filters that
 * few machines pass together would otherwise have the query read every
 * machine in search of them. */
void drive_by_narrowest(std::vector<struct filter_reach> &reach);

/* Whether the number of machines that q lets through is known from what
 * reach says of its filters, without a query: when q has one filter,
 * counted exactly, and nothing else chooses. Then *total is that number,
 * up to q's count_bound and one. */
int total_from_reach(const struct machine_query *q, const std::vector<struct filter_reach> &reach, long long *total);

/* The conditions of the filters on machines m (m.machine, m.last_seen),
 * each " AND ...", every value given to bind; reach[i] is what the back end
 * learnt of filter i. */
std::string filters_sql(const struct filter *filters, int n, const std::vector<struct filter_reach> &versions,
			const struct sql_dialect *d, const sql_binder &bind);

/* Whether a page of schools after range's INEP is best read from the
 * schools in their order: when q chooses machines by no narrow filter (a
 * narrow one finds its few machines first). */
int schools_in_order(const struct machine_query *q, const struct school_range *range,
		     const std::vector<struct filter_reach> &reach);

/* The start of the schools' query, up to its FROM and joins, read from the
 * schools in their order when in_order, its values given to bind (the
 * WHERE of the machines and schools_range_end follow). */
std::string schools_head(long long seen_since, long long stale_before, int in_order, const struct sql_dialect *d,
			 const sql_binder &bind);
extern const char schools_end[];

/* The same for PostgreSQL, whose planner would group every machine before
 * the first school: the schools after range's INEP in order, each school's
 * machines counted apart, so that a page stops after its last school (the
 * WHERE of the machines and schools_each_end follow). */
std::string schools_each_head(long long seen_since, long long stale_before, const struct school_range *range,
			      const sql_binder &bind);
std::string schools_each_end(const struct school_range *range, const sql_binder &bind);

/* What follows the WHERE of the machines in the schools' query for range
 * (store_each_school): schools_end for NULL, else the range's condition,
 * order and limit. */
std::string schools_range_end(const struct school_range *range, const sql_binder &bind);

/* The start of a count's query (the WHERE of the machines and count_end
 * follow), its end (grouping, order and q's limit), and the query of the
 * number of values of a count made of head and WHERE; and the query of the
 * machines without a value, after the WHERE of the machines. */
std::string count_head(const struct count_query *q, const sql_binder &bind);
std::string count_end(const struct count_query *q);
std::string count_values_of(const std::string &count);
std::string count_none(const struct count_query *q, const struct sql_dialect *d, const sql_binder &bind);

/* Whether q lets every machine through: a count of all machines reads the
 * sets of values with their machines kept counted (count_of_sets), not
 * every machine. */
int machines_unrestricted(const struct machine_query *q);

/* Whether count q is best made by walking its fields' machines in key
 * order (walk.h): its machines chosen by filters alone, each on a field's
 * values and each wide (reach), at least one of them passing only
 * machines with a value, by which the walk goes. */
int counted_by_walk(const struct count_query *q, const std::vector<struct filter_reach> &reach);

/* The query of the sets of f's field that hold a value f asks for, one
 * per row, its values given to bind ("" when no set can: f asks for the
 * absence or presence of a value); reach is what the back end learnt of f. */
std::string walked_sets_sql(const struct filter *f, const struct filter_reach *reach, const struct sql_dialect *d,
			    const sql_binder &bind);

/* The whole query of a count of every machine from the sets of values; the
 * query of the number of machines without a value; and that of the number
 * of values. */
std::string count_of_sets(const struct count_query *q, const struct sql_dialect *d, const sql_binder &bind);
std::string counted_of_sets(const struct count_query *q, const sql_binder &bind);
std::string count_values_of_sets(const struct count_query *q, const struct sql_dialect *d, const sql_binder &bind);

/* The digest that names a set of values of one field: the SHA-256 of their
 * entries (set_entry) in order, in hexadecimal. */
std::string set_entry(const char *value, const char *version);
std::string set_digest(const std::string &entries);

/* The condition that keeps machines m to scope (NULL: none), " AND ...",
 * every value given to bind. */
std::string scope_sql(const struct scope *scope, const struct sql_dialect *d, const sql_binder &bind);

/* The columns of an upload row, u being the uploads table: id, received,
 * peer, size, sha256, machine, count, last_received, changed. */
extern const char upload_columns[];

/* The stored time of ms: ISO 8601 in UTC, with milliseconds. */
std::string time_text(long long ms);

/* A search (q=) chooses the machines whose key, or the text that a field
 * of their latest upload shows (its values joined by spaces), holds a
 * text, ASCII case ignored. Every distinct value of the sets, and every
 * key under the name "", is kept with an index of its trigrams: when the
 * text is UTF-8 of three bytes or more, with no space (a match then lies
 * within one value, never across the space that joins two) nor LIKE's own
 * signs, the machines of the values that hold it are the only ones that
 * may match, and are read first. When they are more than SEARCH_BY_INDEX,
 * a page in key order finds its rows soonest by testing each machine in
 * turn. */
enum { SEARCH_BY_INDEX = DRIVING_FILTER };

/* Whether text can be searched by the index of trigrams. */
int search_indexable(const char *text);

/* The query of how many machines the values that hold text name (keys
 * counted one each, a set's values by its machines), -1 when they are
 * more than SEARCH_BY_INDEX, its values given to bind; text must be
 * indexable. It reads at most about SEARCH_BY_INDEX values and sets. */
std::string search_breadth(const char *text, const struct sql_dialect *d, const sql_binder &bind);

/* Whether the machines that search_breadth counted, machines, are few
 * enough to be read first. */
int search_by_index(long long machines);

/* The condition, " AND ...", that keeps machines m to those whose key or
 * latest upload's field holds text; by_index when the machines named by
 * the values are to be read first (search_breadth found them few). Every
 * value given to bind. */
std::string search_sql(const char *text, int by_index, const struct sql_dialect *d, const sql_binder &bind);

/* The text as a LIKE pattern that finds it anywhere: its %, _ and
 * backslashes escaped with a backslash. */
std::string containing(const char *text);

/* The names of fields in their order into *names. */
void field_names_of(const struct fields *fields, struct field_names *names);

/* Adds to *names the names of before that fields does not name, in their
 * order, while there is room: their values stay with old uploads. */
void add_other_names(const struct fields *fields, const struct field_names *before, struct field_names *names);

/* The columns f0.value, f1.value, ... for count fields. */
std::string field_columns(int count);

/* "SELECT" with the machine columns (machine, first_seen, last_seen,
 * uploads, latest, changed) and nfields field columns, "FROM" machines m;
 * the joins of the fields follow. */
std::string machines_select(int nfields);

/* The ORDER BY clause of a machine query with nfields field columns; ties
 * go by key, down when the order goes down. */
std::string machine_order_by(const struct machine_query *q, int nfields, const struct sql_dialect *d);

/* Whether q's page is sorted by a field's column: no index gives that
 * order, so the page's keys are chosen first, reading the sorted field
 * alone of each machine, and the other columns are read for those keys. */
int sorted_by_field(const struct machine_query *q, int nfields);

/* The reads that keys_from_sets asks of a back end: each runs sql, its
 * placeholders made by binder, with the values the binder took; integer
 * gives the first column of the first row (NULL as 0), rows each row's
 * two first columns, until row returns non-zero. Each returns 0, row's
 * non-zero return, or -1 after saying why. */
struct set_reads {
	std::function<sql_binder(std::vector<std::string> *values)> binder;
	std::function<int(const std::string &sql, const std::vector<std::string> &values, long long *n)> integer;
	std::function<int(const std::string &sql, const std::vector<std::string> &values,
			  const std::function<int(const char *, const char *)> &row)>
		rows;
};

/* For q's page sorted by a field, the keys of the page in its order, into
 * keys, taken from the field's values in order and each value's set's
 * machines by key, by their indexes, rather than by sorting every machine;
 * d says how reads' back end writes. Only when nothing else chooses the
 * machines, the page starts at the first or at a cursor with a value, and
 * every machine has one value of the field, which has no versions. Returns
 * 1 when so made, 0 when the page is not such (it then sorts), or -1. */
int keys_from_sets(const struct machine_query *q, const struct field_names *names, const struct sql_dialect *d,
		   const struct set_reads *reads, std::vector<std::string> &keys);

/* The condition, " AND ...", that keeps machines m to keys (none when
 * keys is empty: the page of keys_from_sets reads its rows by key), every
 * key given to bind. */
std::string among_keys(const std::vector<std::string> &keys, const sql_binder &bind);

/* For such a page, " WHERE" the machine is among the keys that the
 * subquery opened here chooses: machines m with the sorted field's column,
 * its name given to bind. The subquery's WHERE clause, keyset condition,
 * ORDER BY and LIMIT follow, then d->among_end, then the ORDER BY again. */
std::string sorted_keys_head(const struct machine_query *q, const char *name, const struct sql_dialect *d,
			     const sql_binder &bind);

/* The condition, " AND ...", that keeps the machines after q->from in the
 * order of machine_order_by with nfields field columns ("" when q->from
 * is NULL), its values given to bind. */
std::string keyset_sql(const struct machine_query *q, int nfields, const sql_binder &bind);

/* The query that counts the machines m of where, at most bound and one
 * (0: all of them). */
std::string bounded_count(const std::string &where, long long bound);

/* Reads the upload columns, then nfields field values into values (which r
 * keeps pointing at), from row: a back end's row with text(column), NULL
 * for SQL NULL, and integer(column). */
template <typename Row> void upload_at(const Row &row, int nfields, const char **values, struct upload_row *r)
{
	r->id = row.integer(0);
	r->received = row.text(1);
	r->peer = row.text(2);
	r->size = row.integer(3);
	r->sha256 = row.text(4);
	r->machine = row.text(5);
	r->count = row.integer(6);
	r->last_received = row.text(7);
	r->changed = (int)row.integer(8);
	for (int i = 0; i < nfields; i++)
		values[i] = row.text(9 + i);
	r->fields = values;
}

/* Reads the machine columns, then nfields field values into values (which
 * r keeps pointing at), from row as upload_at does. */
template <typename Row> void machine_at(const Row &row, int nfields, const char **values, struct machine_row *r)
{
	r->machine = row.text(0);
	r->first_seen = row.text(1);
	r->last_seen = row.text(2);
	r->uploads = row.integer(3);
	r->latest = row.integer(4);
	r->changed = (int)row.integer(5);
	for (int i = 0; i < nfields; i++)
		values[i] = row.text(6 + i);
	r->fields = values;
}

/* Pruning goes in batches of uploads, one transaction each, so that the
 * writer is never held long: a batch takes about PRUNE_BATCH_MS, its size
 * growing or shrinking by halves as the batches before took. */
enum { PRUNE_BATCH_FIRST = 64, PRUNE_BATCH_MAX = 4096, PRUNE_BATCH_MS = 50 };

/* The size of the batch after one of batch uploads that took elapsed
 * milliseconds. */
size_t next_prune_batch(size_t batch, long long elapsed);

/* Milliseconds of the monotonic clock. */
long long elapsed_clock(void);

/* An upload that a prune removed, copied out of its row so that it is told
 * after the commit, when the writer is free again. */
struct pruned_upload {
	long long id, size, count;
	int changed;
	std::string received, peer, sha256, machine, last_received;
};

/* A copy of row r. */
struct pruned_upload pruned_copy(const struct upload_row *r);

/* Calls row for each of gone and counts them in *result. Returns 0, or
 * row's first non-zero return. */
int tell_pruned(const std::vector<struct pruned_upload> &gone, upload_row_fn row, void *arg,
		struct prune_result *result);

#endif
