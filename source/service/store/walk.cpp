/*
 * The walk of a count (walk.h): a merge of the fields' machines in key
 * order, then the sets counted turned into values.
 */
#include "walk.h"

#include <string.h>

/* Where one walk stands: its machine's key and set, while it has one,
 * and whether that machine is the one the driver stands at. */
struct walk_at {
	const char *key;
	size_t size;
	long long set;
	int more;
	int here;
};

/* The order of two keys as the stores sort them: bytes, then length. */
static int key_order(const char *a, size_t asize, const char *b, size_t bsize)
{
	int c = memcmp(a, b, asize < bsize ? asize : bsize);

	if (c)
		return c;
	return asize < bsize ? -1 : asize > bsize;
}

/* Moves walk w on by one machine into *at. Returns 0, or -1. */
static int step(struct field_walk *w, struct walk_at *at)
{
	int rc = w->next(w->arg, &at->key, &at->size, &at->set);

	at->more = rc > 0;
	return rc < 0 ? -1 : 0;
}

/* Moves walk w on to the first machine not before key, and notes whether
 * it is key's. Returns 0, or -1. */
static int catch_up(struct field_walk *w, struct walk_at *at, const struct walk_at *key)
{
	int c = -1;

	while (at->more && (c = key_order(at->key, at->size, key->key, key->size)) < 0)
		if (step(w, at))
			return -1;
	at->here = at->more && !c;
	return 0;
}

/* Whether filter f lets through the machine at which the walks at stand. */
static int passes(const struct walked_filter &f, const std::vector<struct walk_at> &at)
{
	const struct walk_at *w = &at[f.walk];

	if (!w->here)
		return f.absent;
	return (f.sets.count(w->set) != 0) != (f.inverted != 0);
}

struct walked_filter walked_filter_of(const struct filter *f, size_t walk)
{
	struct walked_filter w;
	int no_value = (f->op == FILTER_EQUAL || f->op == FILTER_NOT_EQUAL) && !f->value[0];

	w.walk = walk;
	/* != keeps the machines whose set is not among those with the value;
	 * "FIELD=" those without a set, "FIELD!=" those with any */
	w.inverted = f->op == FILTER_NOT_EQUAL;
	w.absent = (f->op == FILTER_NOT_EQUAL) != no_value;
	return w;
}

void walked_fields(const struct count_query *q, std::vector<std::string> &fields, std::vector<size_t> &of_filter)
{
	fields.assign(1, q->field);
	of_filter.clear();
	for (int i = 0; i < q->machines->nfilters; i++) {
		size_t k = 0;
		while (k < fields.size() && fields[k] != q->machines->filters[i].field)
			k++;
		if (k == fields.size())
			fields.push_back(q->machines->filters[i].field);
		of_filter.push_back(k);
	}
}

size_t driving_walk(const std::vector<struct walked_filter> &filters, const std::vector<struct filter_reach> &reach)
{
	size_t best = filters.size();

	for (size_t i = 0; i < filters.size(); i++) {
		if (filters[i].absent)
			continue;
		/* a breadth not counted beforehand is taken as the widest */
		if (best == filters.size() ||
		    (reach[i].machines >= 0 && (reach[best].machines < 0 || reach[i].machines < reach[best].machines)))
			best = i;
	}
	return filters[best].walk;
}

int walk_count(std::vector<struct field_walk> &walks, size_t driver, const std::vector<struct walked_filter> &filters,
	       std::unordered_map<long long, long long> *per_set, long long *none)
{
	std::vector<struct walk_at> at(walks.size());

	*none = 0;
	for (size_t i = 0; i < walks.size(); i++)
		if (i != driver && step(&walks[i], &at[i]))
			return -1;
	for (;;) {
		int through = 1;
		if (step(&walks[driver], &at[driver]))
			return -1;
		if (!at[driver].more)
			return 0;
		at[driver].here = 1;
		for (size_t i = 0; i < walks.size(); i++)
			if (i != driver && catch_up(&walks[i], &at[i], &at[driver]))
				return -1;
		for (const struct walked_filter &f : filters)
			if (!(through = passes(f, at)))
				break;
		if (!through)
			continue;
		if (at[0].here)
			(*per_set)[at[0].set]++;
		else
			++*none;
	}
}

/* Turns per_set into the count's rows: calls row for each value of values
 * that machines have, with their number (each set counted once for the
 * value), in the order of values, the first limit of them (0: all);
 * counts every such value into *all_values, and the machines of the sets
 * met into *covered (those of the others have no such value). Returns 0,
 * row's first non-zero return, or -1. */
static int walk_values(struct value_walk *values, const std::unordered_map<long long, long long> &per_set,
		       long long limit, count_row_fn row, void *arg, long long *all_values, long long *covered)
{
	std::unordered_map<long long, long long> counted_in;	/* each set: the last value it was counted for */
	std::string value;
	long long machines = 0, nvalue = 0, shown = 0;
	const char *next;
	long long set;
	int rc, stop;

	*covered = 0;
	for (;;) {
		rc = values->next(values->arg, &next, &set);
		if (rc < 0)
			return -1;
		if (nvalue && (!rc || value != next) && machines) {
			struct count_row r = { value.c_str(), machines };
			if ((!limit || shown < limit) && (stop = row(arg, &r)) != 0)
				return stop;
			shown++;
			++*all_values;
		}
		if (!rc)
			return 0;
		if (!nvalue || value != next) {
			value = next;
			machines = 0;
			nvalue++;
		}
		auto found = per_set.find(set);
		if (found == per_set.end())
			continue;
		long long &last = counted_in[set];
		if (!last)
			*covered += found->second;
		if (last == nvalue)
			continue;
		last = nvalue;
		machines += found->second;
	}
}

int walk_rows(struct value_walk *values, const std::unordered_map<long long, long long> &per_set, long long none,
	      const struct count_query *q, count_row_fn row, void *arg)
{
	long long all_values = 0, covered = 0, passed = 0;
	int rc = walk_values(values, per_set, q->limit, row, arg, &all_values, &covered);

	if (rc)
		return rc;
	if (q->values)
		*q->values = all_values;
	for (const auto &p : per_set)
		passed += p.second;
	/* with versions_of, a set without the name is a machine without it */
	none += passed - covered;
	if (!none)
		return 0;
	struct count_row r = { "", none };
	return row(arg, &r);
}

std::string set_array(const std::unordered_set<long long> &sets)
{
	std::string text = "{";

	for (long long s : sets)
		text += (text.size() > 1 ? "," : "") + std::to_string(s);
	return text + "}";
}

/* The condition, " AND ...", that filter f puts on the set column set. */
static std::string walked_condition(const struct walked_filter &f, const std::string &set, const sql_binder &bind)
{
	if (!f.inverted && !f.absent)
		return " AND " + set + " = ANY (" + bind(set_array(f.sets)) + "::bigint[])";
	if (!f.absent)
		return " AND " + set + " IS NOT NULL";
	if (!f.inverted)
		return " AND " + set + " IS NULL";
	return " AND (" + set + " IS NULL OR " + set + " <> ALL (" + bind(set_array(f.sets)) + "::bigint[]))";
}

std::string walk_sql(const std::vector<std::string> &fields, const std::vector<struct walked_filter> &filters,
		     size_t driver, const sql_binder &bind)
{
	std::string d = "w" + std::to_string(driver), sql = "SELECT w0.value_set, count(*) FROM machine_sets " + d;

	for (size_t k = 0; k < fields.size(); k++) {
		if (k == driver)
			continue;
		/* a subquery in key order, that the planner knows the index
		 * gives it so, as it would not for the field's name in ON */
		std::string w = "w" + std::to_string(k);
		sql += " LEFT JOIN (SELECT machine, value_set FROM machine_sets WHERE name = " + bind(fields[k]) +
		       " ORDER BY machine) " + w + " ON " + w + ".machine = " + d + ".machine";
	}
	sql += " WHERE " + d + ".name = " + bind(fields[driver]);
	for (const struct walked_filter &f : filters)
		sql += walked_condition(f, "w" + std::to_string(f.walk) + ".value_set", bind);
	return sql + " GROUP BY w0.value_set";
}
