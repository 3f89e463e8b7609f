/*
 * The store's listings as tables: one row per upload or per machine, the
 * values of the listings' field names among the fixed columns.
 */
#include "listing.h"
#include "log.h"
#include "when.h"

#include <vector>

/* A listing under way: its table, its columns and the field names. */
struct listing {
	struct table table;
	std::vector<const char *> columns;
	struct field_names names;
};

static const char *const upload_columns[] = { "id",	 "received", "peer",	      "size",
					      "sha256",	 "machine",  "count",	      "last_received",
					      "changed" };

static const char *const machine_columns[] = { "machine", "first_seen", "last_seen", "uploads", "changed", "latest" };

/* Reads the field names and starts the table of l in format on out with
 * the n fixed columns, the field names after the first before of them.
 * Returns 0, or -1 when the names cannot be read. */
static int listing_begin(struct listing *l, struct store *store, enum table_format format, FILE *out,
			 const char *const *fixed, size_t n, size_t before)
{
	if (store_field_names(store, &l->names))
		return -1;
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

int read_filters(struct store *store, const char *const *texts, int n, std::vector<struct filter> &filters, char *why,
		 size_t why_size)
{
	struct field_names names;
	struct filter_fields known;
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
