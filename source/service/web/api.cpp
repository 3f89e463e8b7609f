/*
 * The read-only JSON API under /api/v1/, behind the web view's logins and
 * within a login's schools, as openapi.json (served at
 * /api/v1/openapi.json) describes it:
 *
 *   /api/v1/machines?filter=..&q=..&limit=N&cursor=C   a page of machines
 *   /api/v1/machines/KEY                               one, with its values
 *   /api/v1/machines/KEY/uploads?limit=N&cursor=C      its uploads, newest first
 *   /api/v1/counts?by=FIELD&bands=..&filter=..         machines per value
 *   /api/v1/schools?filter=..&limit=N&cursor=C         machines per school, by INEP
 *
 * Pages of machines go by key: a cursor is the last key of the page before,
 * so that machines that come or go meanwhile neither repeat nor hide one.
 * Errors are {"error": TEXT} with 400 or 404.
 */
#include "listing.h"
#include "pages.h"
#include "template.h"
#include "when.h"

#include <libxml/xmlstring.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

enum { API_LIMIT = 100, API_LIMIT_MAX = 1000 };

/* A JSON body being written to memory. */
struct json {
	char *text;
	size_t size;
	FILE *out;
};

/* Starts a body. Returns 0, or -1. */
static int json_open(struct json *j)
{
	j->text = NULL;
	j->size = 0;
	j->out = open_memstream(&j->text, &j->size);
	return j->out ? 0 : -1;
}

/* Ends the body of j as p's answer with status. Returns 0, or -1. */
static int json_answer(struct json *j, int status, struct web_page *p)
{
	int rc = fclose(j->out) ? -1 : 0;

	if (!rc) {
		p->status = status;
		p->type = "application/json";
		p->body.assign(j->text, j->size);
	}
	free(j->text);
	return rc;
}

/* Makes p the JSON error status with text. Returns 0, or -1. */
static int api_error(struct web_page *p, int status, const char *text)
{
	struct json j;

	if (json_open(&j))
		return -1;
	fputs("{\"error\":", j.out);
	json_string(j.out, text);
	fputs("}\n", j.out);
	return json_answer(&j, status, p);
}

/* The query's filters read against the store's fields into filters.
 * Returns 0; 1 with the 400 answer in p; -1. */
static int api_filters(const struct web_view *view, const struct web_request *r, std::vector<struct filter> &filters,
		       struct web_page *p)
{
	char why[1400];
	int rc = read_request_filters(view, query_values(r, "filter"), filters, why, sizeof(why));

	if (rc > 0)
		return api_error(p, 400, why) ? -1 : 1;
	return rc;
}

/* The limit of a page from the query: API_LIMIT when none, at most
 * API_LIMIT_MAX; -1 when it is no whole number from 1. */
static long long page_limit(const struct web_request *r)
{
	std::string text = query_value(r, "limit");
	char *end;
	long long n;

	if (text.empty())
		return API_LIMIT;
	errno = 0;
	n = strtoll(text.c_str(), &end, 10);
	if (errno || *end || n < 1 || text[0] < '0' || text[0] > '9')
		return -1;
	return n > API_LIMIT_MAX ? (long long)API_LIMIT_MAX : n;
}

/* Writes "name":value for the number n. */
static void json_number(FILE *out, const char *name, long long n, int comma = 1)
{
	fprintf(out, "%s\"%s\":%lld", comma ? "," : "", name, n);
}

/* Writes "name":text. */
static void json_text(FILE *out, const char *name, const char *text, int comma = 1)
{
	fprintf(out, "%s\"%s\":", comma ? "," : "", name);
	json_string(out, text ? text : "");
}

/* Whether a cursor can be one that a page gave: text in UTF-8, as every
 * stored key and value is. */
static int cursor_readable(const std::string &cursor)
{
	return cursor.find('\0') == std::string::npos && xmlCheckUTF8((const xmlChar *)cursor.c_str());
}

/* What the machines' rows are written with. */
struct machine_json {
	FILE *out;
	const struct field_names *names;
	long long rows;
	std::string last;		/* the last key written */
};

/* Writes machine m as a JSON object, its fields by name. */
static void write_machine(FILE *out, const struct field_names *names, const struct machine_row *m)
{
	json_text(out, "machine", m->machine, 0);
	json_text(out, "first_seen", m->first_seen);
	json_text(out, "last_seen", m->last_seen);
	json_number(out, "uploads", m->uploads);
	json_number(out, "latest", m->latest);
	fprintf(out, ",\"changed\":%s,\"fields\":{", m->changed ? "true" : "false");
	for (int i = 0; i < names->count; i++)
		json_text(out, names->name[i], m->fields[i], i);
	fputs("}", out);
}

static int machine_json_row(void *arg, const struct machine_row *m)
{
	struct machine_json *j = (struct machine_json *)arg;

	fputs(j->rows++ ? ",\n{" : "\n{", j->out);
	write_machine(j->out, j->names, m);
	fputs("}", j->out);
	j->last = m->machine;
	return 0;
}

/* /api/v1/machines: a page of the machines that the query chooses, by key.
 * Returns 0, or -1. */
static int api_machines(const struct web_view *view, const struct web_request *r, struct web_page *p)
{
	std::vector<struct filter> filters;
	std::string q = query_value(r, "q"), cursor = query_value(r, "cursor");
	struct field_names names;
	struct machine_query query;
	struct machine_json j;
	struct json body;
	long long limit = page_limit(r), total = 0;
	int bad;

	if (limit < 0)
		return api_error(p, 400, "limit is a whole number from 1");
	if (!cursor_readable(cursor))
		return api_error(p, 400, "cursor is one that a page before gave");
	if ((bad = api_filters(view, r, filters, p)))
		return bad < 0 ? -1 : 0;
	if (store_field_names(view->store, &names) || json_open(&body))
		return -1;
	memset(&query, 0, sizeof(query));
	query.not_seen_since = NO_TIME;
	query.contains = q.c_str();
	query.filters = filters.data();
	query.nfilters = (int)filters.size();
	query.scope = r->scope;
	query.after = cursor.empty() ? NULL : cursor.c_str();
	query.limit = limit;
	query.count_bound = COUNT_BOUND;
	j = { body.out, &names, 0, "" };
	fputs("{\"machines\":[", body.out);
	if (store_machine_page(view->store, &query, machine_json_row, &j, &total)) {
		fclose(body.out);
		free(body.text);
		return -1;
	}
	fputs("],\"next\":", body.out);
	if (j.rows == limit && total > limit)
		json_string(body.out, j.last.c_str());
	else
		fputs("null", body.out);
	json_number(body.out, "total", total);
	fputs("}\n", body.out);
	return json_answer(&body, 200, p);
}

/* What one machine's answer gathers. */
struct one {
	struct json *body;
	const struct field_names *names;
	int found;
};

/* /api/v1/machines/KEY: the machine, its fields and every current value.
 * Returns 0, or -1. */
static int api_machine(const struct web_view *view, const struct web_request *r, const std::string &key,
		       struct web_page *p)
{
	struct field_names names;
	struct machine_query query;
	struct json body;
	struct one o;
	long long total = 0;
	int rc;

	if (store_field_names(view->store, &names) || json_open(&body))
		return -1;
	memset(&query, 0, sizeof(query));
	query.not_seen_since = NO_TIME;
	query.machine = key.c_str();
	query.scope = r->scope;	/* another school's machine is no machine */
	query.limit = 1;
	o = { &body, &names, 0 };
	fputs("{", body.out);
	rc = store_machine_page(
		view->store, &query,
		[](void *arg, const struct machine_row *m) {
			struct one *o = (struct one *)arg;
			o->found = 1;
			write_machine(o->body->out, o->names, m);
			return 0;
		},
		&o, &total);
	if (!rc && o.found) {
		fputs(",\"values\":[", body.out);
		long long n = 0;
		std::pair<FILE *, long long *> at(body.out, &n);
		rc = store_machine_values(
			view->store, key.c_str(),
			[](void *arg, const struct value_row *v) {
				auto *a = (std::pair<FILE *, long long *> *)arg;
				fputs((*a->second)++ ? ",{" : "{", a->first);
				json_text(a->first, "field", v->name, 0);
				json_text(a->first, "value", v->value);
				if (v->version)
					json_text(a->first, "version", v->version);
				fputs("}", a->first);
				return 0;
			},
			&at);
		fputs("]}\n", body.out);
	}
	if (rc || !o.found) {
		fclose(body.out);
		free(body.text);
		return rc ? -1 : api_error(p, 404, ("No machine " + key + ".").c_str());
	}
	return json_answer(&body, 200, p);
}

/* /api/v1/machines/KEY/uploads: a page of the machine's uploads, newest
 * first; the cursor is where the page starts. Returns 0, or -1. */
static int api_uploads(const struct web_view *view, const struct web_request *r, const std::string &key,
		       struct web_page *p)
{
	std::string cursor = query_value(r, "cursor");
	long long limit = page_limit(r), offset = 0, total = 0, rows = 0;
	struct json body;
	char *end;
	int seen;

	if (limit < 0)
		return api_error(p, 400, "limit is a whole number from 1");
	if (!cursor.empty()) {
		errno = 0;
		offset = strtoll(cursor.c_str(), &end, 10);
		if (errno || *end || offset < 0)
			return api_error(p, 400, "cursor is one that a page before gave");
	}
	struct machine_query query;
	memset(&query, 0, sizeof(query));
	query.not_seen_since = NO_TIME;
	query.machine = key.c_str();
	query.scope = r->scope;
	if (store_machine_page(view->store, &query, NULL, NULL, &total))
		return -1;
	if (!total)
		return api_error(p, 404, ("No machine " + key + ".").c_str());
	if (json_open(&body))
		return -1;
	std::pair<FILE *, long long *> at(body.out, &rows);
	fputs("{\"uploads\":[", body.out);
	seen = store_machine_uploads(
		view->store, key.c_str(), limit, offset,
		[](void *arg, const struct upload_row *u) {
			auto *a = (std::pair<FILE *, long long *> *)arg;
			fputs((*a->second)++ ? ",\n{" : "\n{", a->first);
			json_number(a->first, "id", u->id, 0);
			json_text(a->first, "received", u->received);
			json_text(a->first, "last_received", u->last_received);
			json_number(a->first, "count", u->count);
			json_number(a->first, "size", u->size);
			json_text(a->first, "sha256", u->sha256);
			fprintf(a->first, ",\"changed\":%s}", u->changed ? "true" : "false");
			return 0;
		},
		&at, &total);
	if (seen) {
		fclose(body.out);
		free(body.text);
		return -1;
	}
	fputs("],\"next\":", body.out);
	if (offset + rows < total)
		json_string(body.out, std::to_string(offset + rows).c_str());
	else
		fputs("null", body.out);
	json_number(body.out, "total", total);
	fputs("}\n", body.out);
	return json_answer(&body, 200, p);
}

/* /api/v1/counts?by=FIELD: the machines per value. Returns 0, or -1. */
static int api_counts(const struct web_view *view, const struct web_request *r, struct web_page *p)
{
	std::vector<struct filter> filters;
	std::vector<struct count_line> lines;
	std::string by = query_value(r, "by"), band_text = query_value(r, "bands"), subject = by;
	struct count_query c = { NULL, NULL, NULL, 0, NULL };
	struct machine_query query;
	struct bands bands;
	struct json body;
	char why[1400];
	int bad;

	if ((bad = api_filters(view, r, filters, p)))
		return bad < 0 ? -1 : 0;
	if (by.empty())
		return api_error(p, 400, "by names the field to count by");
	if (!band_text.empty() && bands_parse(band_text.c_str(), &bands, why, sizeof(why)))
		return api_error(p, 400, why);
	memset(&query, 0, sizeof(query));
	query.not_seen_since = NO_TIME;
	query.filters = filters.data();
	query.nfilters = (int)filters.size();
	query.scope = r->scope;
	c.machines = &query;
	if ((bad = count_subject(view->store, &subject[0], &c, why, sizeof(why))))
		return bad < 0 ? -1 : api_error(p, 400, why);
	if (count_lines(view->store, &c, band_text.empty() ? NULL : &bands, lines) || json_open(&body))
		return -1;
	fputs("{", body.out);
	json_text(body.out, "by", by.c_str(), 0);
	fputs(",\"counts\":[", body.out);
	for (size_t i = 0; i < lines.size(); i++) {
		fputs(i ? ",{" : "{", body.out);
		json_text(body.out, "value", lines[i].value.c_str(), 0);
		json_number(body.out, "machines", lines[i].machines);
		fputs("}", body.out);
	}
	fputs("]}\n", body.out);
	return json_answer(&body, 200, p);
}

/* /api/v1/schools: the machines per school, a page of them by INEP; the
 * cursor is the last INEP of the page before. Returns 0, or -1. */
static int api_schools(const struct web_view *view, const struct web_request *r, struct web_page *p)
{
	std::vector<struct filter> filters;
	std::vector<struct school> schools;
	std::string cursor = query_value(r, "cursor");
	struct machine_query query;
	struct json body;
	long long now = when_now(), limit = page_limit(r);
	int bad, more = 0;

	if (limit < 0)
		return api_error(p, 400, "limit is a whole number from 1");
	if (!cursor_readable(cursor))
		return api_error(p, 400, "cursor is one that a page before gave");
	if ((bad = api_filters(view, r, filters, p)))
		return bad < 0 ? -1 : 0;
	memset(&query, 0, sizeof(query));
	query.not_seen_since = NO_TIME;
	query.filters = filters.data();
	query.nfilters = (int)filters.size();
	query.scope = r->scope;
	if (school_page(view->store, &query, cursor, limit, now - 7 * DAY_MS, now - view->stale_after, schools,
			&more) ||
	    json_open(&body))
		return -1;
	fputs("{\"schools\":[", body.out);
	for (size_t i = 0; i < schools.size(); i++) {
		const struct school &s = schools[i];
		fputs(i ? ",\n{" : "\n{", body.out);
		json_text(body.out, "inep", s.inep.c_str(), 0);
		json_text(body.out, "label", s.label.c_str());
		json_number(body.out, "machines", s.machines);
		json_number(body.out, "seen_7d", s.seen);
		json_number(body.out, "stale", s.stale);
		json_text(body.out, "last_upload", s.last_seen.c_str());
		fputs("}", body.out);
	}
	fputs("],\"next\":", body.out);
	if (more)
		json_string(body.out, schools.back().inep.c_str());
	else
		fputs("null", body.out);
	fputs("}\n", body.out);
	return json_answer(&body, 200, p);
}

int api_page(const struct web_view *view, const struct web_request *r, const std::vector<std::string> &seg,
	     struct web_page *p)
{
	const struct web_file *f;

	if (seg.size() == 3 && seg[2] == "openapi.json" && (f = web_file_named("openapi.json"))) {
		p->status = 200;
		p->type = "application/json";
		p->body.assign(f->data, f->size);
		return 0;
	}
	if (seg.size() == 3 && seg[2] == "machines")
		return api_machines(view, r, p);
	if (seg.size() == 4 && seg[2] == "machines" && !seg[3].empty())
		return api_machine(view, r, seg[3], p);
	if (seg.size() == 5 && seg[2] == "machines" && !seg[3].empty() && seg[4] == "uploads")
		return api_uploads(view, r, seg[3], p);
	if (seg.size() == 3 && seg[2] == "counts")
		return api_counts(view, r, p);
	if (seg.size() == 3 && seg[2] == "schools")
		return api_schools(view, r, p);
	return api_error(p, 404, "No such resource.");
}
