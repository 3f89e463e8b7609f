/*
 * The store's listings as tables: one row per upload or per machine, the
 * values of the listings' field names among the fixed columns.
 */
#include "listing.h"
#include "log.h"
#include "when.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

/* A listing under way: its table, its columns and the field names. */
struct listing {
	// The rows and the column list share one layout: the row functions push their cells in the
	// order listing_begin pushed the headings, and table_row is given no count, so each row must
	// have as many cells as there are columns.
	struct table table;
	std::vector<const char *> columns;
	// Lends its strings to columns, so it has to stay in place as long as columns is in use.
	struct field_names names;
};

// upload_row fills its first nine cells in this order; the field names follow the last of these.
static const char *const upload_columns[] = { "id",	 "received", "peer",	      "size",
					      "sha256",	 "machine",  "count",	      "last_received",
					      "changed" };

// Only "machine" stands before the field names, the rest come after them; machine_row splits its
// cells at the same place.
static const char *const machine_columns[] = { "machine", "first_seen", "last_seen", "uploads", "changed", "latest" };

/* Reads the field names and starts the table of l in format on out with
 * the n fixed columns, the field names after the first before of them.
 * Returns 0, or -1 when the names cannot be read. */
static int listing_begin(struct listing *l, struct store *store, enum table_format format, FILE *out,
			 const char *const *fixed, size_t n, size_t before)
{
	// Comes before table_begin, so on failure no table has been started and the callers return
	// without listing_end.
	if (store_field_names(store, &l->names))
		return -1;
	// With before 1 and the fields a and b, machines get machine, a, b, first_seen and so on,
	// eight columns in all. With before equal to n the last loop adds nothing and the field names
	// end the row.
	for (size_t i = 0; i < before; i++)
		l->columns.push_back(fixed[i]);
	for (int i = 0; i < l->names.count; i++)
		l->columns.push_back(l->names.name[i]);
	for (size_t i = before; i < n; i++)
		l->columns.push_back(fixed[i]);
	table_begin(&l->table, format, out, l->columns.data(), l->columns.size());
	return 0;
}

/* Ends the table of l after its rows came with status rc. Returns 0, or -1
 * after saying why. */
static int listing_end(struct listing *l, int rc)
{
	// table_end stands first in the condition so that the table is ended even when the rows
	// failed; its own failure is reported only when rc has not already marked one.
	if (table_end(&l->table) && !rc) {
		say("out of memory");
		rc = -1;
	}
	return rc ? -1 : 0;
}

/* Writes one upload as a row of the listing arg. Returns 0. */
static int upload_row(void *arg, const struct upload_row *r)
{
	struct listing *l = (struct listing *)arg;
	std::vector<struct cell> cells = {
		cell_integer(r->id),	  cell_text(r->received), cell_text(r->peer),
		cell_integer(r->size),	  cell_text(r->sha256),	  cell_text(r->machine),
		cell_integer(r->count),	  cell_text(r->last_received), cell_boolean(r->changed),
	};

	// Same loop bound as in listing_begin, which keeps the cells under their headings.
	for (int i = 0; i < l->names.count; i++)
		cells.push_back(cell_text(r->fields[i]));
	table_row(&l->table, cells.data());
	return 0;
}

/* Writes one machine as a row of the listing arg. Returns 0. */
static int machine_row(void *arg, const struct machine_row *m)
{
	struct listing *l = (struct listing *)arg;
	std::vector<struct cell> cells = { cell_text(m->machine) };

	for (int i = 0; i < l->names.count; i++)
		cells.push_back(cell_text(m->fields[i]));
	cells.push_back(cell_text(m->first_seen));
	cells.push_back(cell_text(m->last_seen));
	cells.push_back(cell_integer(m->uploads));
	cells.push_back(cell_boolean(m->changed));
	cells.push_back(cell_integer(m->latest));
	table_row(&l->table, cells.data());
	return 0;
}

int uploads_table(struct store *store, const struct upload_filter *filter, enum table_format format, FILE *out)
{
	struct listing l;
	size_t n = sizeof(upload_columns) / sizeof(upload_columns[0]);

	if (listing_begin(&l, store, format, out, upload_columns, n, n))
		return -1;
	// The rows are written while the argument is evaluated, so the table ends only after the last
	// of them.
	return listing_end(&l, store_each_upload(store, filter, upload_row, &l));
}

int machines_table(struct store *store, const struct machine_filter *filter, enum table_format format, FILE *out)
{
	struct listing l;

	if (listing_begin(&l, store, format, out, machine_columns,
			  sizeof(machine_columns) / sizeof(machine_columns[0]), 1))
		return -1;
	return listing_end(&l, store_each_machine(store, filter, machine_row, &l));
}

// Returns 0, 1 with the reason in why for a filter that is refused, or -1 when the field names
// cannot be read, which leaves why unset. After a 1 from the parsing loop, filters already has n
// elements, not all of them parsed, so its contents count only after 0.
int read_filters(struct store *store, const char *const *texts, int n, std::vector<struct filter> &filters, char *why,
		 size_t why_size)
{
	struct field_names names;
	struct filter_fields known;
	// Taken once, so that all the filters of one call are measured against the same moment.
	long long now = when_now();

	filters.clear();
	if (!n)
		return 0;
	if (n > FILTERS_MAX) {
		snprintf(why, why_size, "at most %d filters", FILTERS_MAX);
		return 1;
	}
	if (store_field_names(store, &names))
		return -1;
	known = { names.name, names.versioned, names.count };
	filters.resize((size_t)n);
	for (int i = 0; i < n; i++)
		if (filter_parse(texts[i], &known, now, &filters[(size_t)i], why, why_size))
			return 1;
	return 0;
}

/* Adds the schools of query that range gives to schools. Returns 0, or
 * -1. */
static int add_schools(struct store *store, const struct machine_query *query, const struct school_range *range,
		       long long seen_since, long long stale_before, std::vector<struct school> &schools)
{
	// The lambda captures nothing, which lets it pass as a plain function pointer; the vector
	// travels through arg instead. A NULL last_seen becomes "" because a std::string cannot be
	// built from NULL.
	return store_each_school(
		       store, query, range, seen_since, stale_before,
		       [](void *arg, const struct school_row *r) {
			       ((std::vector<struct school> *)arg)
				       ->push_back({ r->inep, r->label, r->last_seen ? r->last_seen : "", r->machines,
						     r->seen, r->stale });
			       return 0;
		       },
		       &schools)
		       ? -1
		       : 0;
}

int schools_of(struct store *store, const struct machine_query *query, long long seen_since, long long stale_before,
	       std::vector<struct school> &schools)
{
	schools.clear();
	return add_schools(store, query, NULL, seen_since, stale_before, schools);
}

// With per 50 the query asks for 51 schools after the given one. If 51 come, *more is 1 and the
// last is dropped; if 50 or fewer come, this is the last page and *more is 0. *more is not set
// when the first query fails.
int school_page(struct store *store, const struct machine_query *query, const std::string &after, long long per,
		long long seen_since, long long stale_before, std::vector<struct school> &schools, int *more)
{
	/* one more than the page shows: whether schools follow */
	struct school_range range = { after.c_str(), per + 1 }, none = { NULL, 0 };

	schools.clear();
	if (add_schools(store, query, &range, seen_since, stale_before, schools))
		return -1;
	*more = (long long)schools.size() > per;
	// The extra row only proves that another page exists, so it must not be shown on this one.
	if (*more) {
		schools.pop_back();
		return 0;
	}
	// Reached on the last page only: the rows of the range none are appended there, so that page
	// can hold more than per schools.
	return add_schools(store, query, &none, seen_since, stale_before, schools);
}

// The caller names the fourth column through seen; the cells below follow the order of columns.
int schools_table(const std::vector<struct school> &schools, const char *seen, enum table_format format, FILE *out)
{
	const char *const columns[] = { "inep", "label", "machines", seen, "stale", "last_upload" };
	struct table t;

	table_begin(&t, format, out, columns, 6);
	for (const auto &s : schools) {
		const struct cell cells[] = { cell_text(s.inep.c_str()), cell_text(s.label.c_str()),
					      cell_integer(s.machines),	 cell_integer(s.seen),
					      cell_integer(s.stale),	 cell_text(s.last_seen.c_str()) };
		table_row(&t, cells);
	}
	if (table_end(&t)) {
		say("out of memory");
		return -1;
	}
	return 0;
}

// Turns "512M,4G" into the bounds 536870912 and 4294967296 and keeps "512M" and "4G" as texts,
// index for index, for the labels. On -1, b still holds the bounds read before the bad one.
int bands_parse(const char *text, struct bands *b, char *why, size_t why_size)
{
	static const char units[] = "KMGT";
	std::string all = text;
	size_t at = 0;

	b->bounds.clear();
	b->texts.clear();
	// The <= lets an empty piece, from an empty text or after a trailing comma, reach the number
	// check instead of being passed over.
	while (at <= all.size()) {
		size_t comma = all.find(',', at);
		std::string one = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		std::string digits = one;
		double n, scale = 1;
		// back() needs a non-empty string, hence the test before it. The place in units gives the
		// power of 1024: K is 1, T is 4.
		const char *unit = one.empty() ? NULL : strchr(units, one.back());
		if (unit && *unit) {
			digits.pop_back();
			scale = pow(1024, (double)(unit - units + 1));
		}
		// Compares scaled values, so "1024K,1M" is refused: both are 1048576.
		if (!value_number(digits.c_str(), &n) || (!b->bounds.empty() && n * scale <= b->bounds.back())) {
			snprintf(why, why_size,
				 "bands \"%s\": \"%s\" is not a number above the one before (numbers apart by commas, "
				 "ascending, each with an optional K, M, G or T)",
				 text, one.c_str());
			return -1;
		}
		b->bounds.push_back(n * scale);
		b->texts.push_back(one);
		if (comma == std::string::npos)
			break;
		at = comma + 1;
	}
	return 0;
}

// Cuts by at its first "=" in place and points q into it, so by must be writable and outlive q.
// "a=b" gives field "a" and versions_of "b"; without "=", versions_of is NULL. Returns 0, 1 with
// the reason in why, or -1 when the field names cannot be read.
int count_subject(struct store *store, char *by, struct count_query *q, char *why, size_t why_size)
{
	struct field_names names;
	char *equals = strchr(by, '=');
	int found = -1;

	if (store_field_names(store, &names))
		return -1;
	if (equals)
		*equals = '\0';
	for (int i = 0; i < names.count; i++)
		if (!strcmp(names.name[i], by))
			found = i;
	if (found < 0) {
		std::string list;
		for (int i = 0; i < names.count; i++)
			list += (i ? ", " : "") + std::string(names.name[i]);
		snprintf(why, why_size, "by \"%s\": no such field (the fields: %s)", by, list.empty() ? "none" : list.c_str());
		return 1;
	}
	// by now ends where the "=" stood, so the message joins the two halves again.
	if (equals && (!names.versioned[found] || !equals[1])) {
		snprintf(why, why_size, "by \"%s=%s\": %s", by, equals + 1,
			 names.versioned[found] ? "no name after \"=\"" : "only a field whose values have versions takes =NAME");
		return 1;
	}
	q->field = by;
	q->versions_of = equals ? equals + 1 : NULL;
	return 0;
}

/* The label of the band of b that n falls in. */
static std::string band_of(const struct bands *b, double n)
{
	// A bound belongs to the band above it: with 512M and 4G, exactly 4294967296 is ">=4G",
	// 536870912 is "512M..4G" and 0 is "<512M". At least one bound must exist, since texts[0] is
	// read.
	size_t i = 0;

	while (i < b->bounds.size() && n >= b->bounds[i])
		i++;
	if (!i)
		return "<" + b->texts[0];
	if (i == b->bounds.size())
		return ">=" + b->texts.back();
	return b->texts[i - 1] + ".." + b->texts[i];
}

// Without bands, gives the store's lines unchanged. With k bounds, gives k + 1 lines, bands of no
// machines included, and one more with an empty label when some machines have no numeric value.
int count_lines(struct store *store, const struct count_query *q, const struct bands *b,
		std::vector<struct count_line> &lines)
{
	std::vector<struct count_line> values;
	std::map<std::string, long long> banded;
	long long none = 0;
	double n;

	lines.clear();
	if (store_count(
		    store, q,
		    [](void *arg, const struct count_row *r) {
			    ((std::vector<struct count_line> *)arg)->push_back({ r->value, r->machines });
			    return 0;
		    },
		    &values))
		return -1;
	if (!b || b->bounds.empty()) {
		lines = values;
		return 0;
	}
	/* the bands in their order, then the machines without a number */
	for (size_t i = 0; i <= b->bounds.size(); i++)
		banded[band_of(b, i ? b->bounds[i - 1] : -INFINITY)] = 0;
	// A value that is empty or no number still has its machines counted, in none, so the lines add
	// up to the same total as the values.
	for (const auto &v : values)
		if (!v.value.empty() && value_number(v.value.c_str(), &n))
			banded[band_of(b, n)] += v.machines;
		else
			none += v.machines;
	// The map sorts by label text, so the bands are walked again by bound to list them in
	// ascending order. -INFINITY picks the lowest band, and each bound picks the band that starts
	// at it.
	for (size_t i = 0; i <= b->bounds.size(); i++) {
		std::string label = band_of(b, i ? b->bounds[i - 1] : -INFINITY);
		lines.push_back({ label, banded[label] });
	}
	if (none)
		lines.push_back({ "", none });
	return 0;
}

int count_table(const std::vector<struct count_line> &lines, const char *column, enum table_format format, FILE *out)
{
	const char *const columns[] = { column, "machines" };
	struct table t;

	table_begin(&t, format, out, columns, 2);
	for (const auto &l : lines) {
		const struct cell cells[] = { cell_text(l.value.c_str()), cell_integer(l.machines) };
		table_row(&t, cells);
	}
	if (table_end(&t)) {
		say("out of memory");
		return -1;
	}
	return 0;
}
