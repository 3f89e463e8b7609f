/*
 * A count made by walking the machines in key order. A filter that lets
 * most of the fleet through finds nothing narrow to start from: tested on
 * each machine by looking its set up, it costs a search of the index per
 * machine, seconds at a million. Instead, each field involved (the one
 * counted and each filter's) gives its machines in key order with the set
 * of values each has, from an index of names and keys, and the walk goes
 * down all of them at once, as a merge: one step per machine and field,
 * no search. The machines are counted per set of the counted field; the
 * sets are then turned into values (walk_rows) from the field's values
 * in their order, so that the count's values come out sorted.
 */
#ifndef WALK_H
#define WALK_H

#include "sql.h"

#include <stddef.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/* One field's machines in key order (a back end's query of machine_sets):
 * next gives the next machine's key (size bytes, valid until the next
 * call) and its set of the field. Returns 1, 0 at the end, or -1 after
 * saying why. */
struct field_walk {
	int (*next)(void *arg, const char **key, size_t *size, long long *set);
	void *arg;
};

/* What a filter asks of a machine's set of its field: the sets that pass
 * (or, inverted, that fail), and whether a machine without a set passes. */
struct walked_filter {
	size_t walk;			/* index of its field's walk */
	std::unordered_set<long long> sets;
	int inverted;
	int absent;
};

/* The filter f as a walk tests it, its passing sets still to be read
 * (their query: walked_sets_sql), walking walk. */
struct walked_filter walked_filter_of(const struct filter *f, size_t walk);

/* The fields that the count q's walk goes down, the counted one first,
 * each once, into fields, and the index of each filter's among them into
 * of_filter. */
void walked_fields(const struct count_query *q, std::vector<std::string> &fields, std::vector<size_t> &of_filter);

/* Which walk drives: that of the filter with a value to pass which lets
 * fewest machines through (reach). */
size_t driving_walk(const std::vector<struct walked_filter> &filters, const std::vector<struct filter_reach> &reach);

/* Walks the machines of walks[driver] with every other walk, counting each
 * machine that every filter lets through into per_set under its set of
 * the counted field (walks[0]), or into *none without one. Returns 0, or
 * -1 when a walk failed. */
int walk_count(std::vector<struct field_walk> &walks, size_t driver, const std::vector<struct walked_filter> &filters,
	       std::unordered_map<long long, long long> *per_set, long long *none);

/* The counted field's values (or one name's versions) in their order with
 * their sets: next gives the next row's value and set. Returns 1, 0 at
 * the end, or -1 after saying why. */
struct value_walk {
	int (*next)(void *arg, const char **value, long long *set);
	void *arg;
};

/* The count q's rows from what walk_count counted (per_set, none): each
 * value of values that machines have, with their number (each set counted
 * once for the value), in the order of values, the first q->limit of them
 * (0: all); how many there are into q->values when not NULL; then the
 * machines without one, those of the sets without the value among them
 * (with versions_of, the machines without the name). Returns 0, row's
 * first non-zero return, or -1. */
int walk_rows(struct value_walk *values, const std::unordered_map<long long, long long> &per_set, long long none,
	      const struct count_query *q, count_row_fn row, void *arg);

/* The sets as an array's text, "{1,2,3}", for a placeholder cast to
 * bigint[]. */
std::string set_array(const std::unordered_set<long long> &sets);

/* The walk as one query, for a back end whose server merges the fields'
 * machines itself: the counted field's sets (NULL for none) and their
 * machines, of those that filters let through, walking fields from the
 * walk driver; its values given to bind. */
std::string walk_sql(const std::vector<std::string> &fields, const std::vector<struct walked_filter> &filters,
		     size_t driver, const sql_binder &bind);

#endif
