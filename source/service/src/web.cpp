/*
 * The web view: read-only pages of the inventory on the service's own port,
 * answered to a GET when the service runs with --web (http_get.cpp hands
 * them here).
 *
 *   /                        the machines: filter, order, pages, the plot
 *   /machines/KEY            one machine: its latest fields, its uploads
 *   /machines?key=KEY        the same, for the keys "." and ".."
 *   /uploads/ID              a stored document, pretty-printed
 *   /uploads/ID/raw          the same, byte for byte as stored
 *   /uploads/ID1/diff/ID2    the canonical diff of two uploads
 *   /machines.csv, .json     the rows of the machines command
 *   /style.css               the one style sheet
 *
 * Every page is made from the templates (template.h), every value from the
 * store escaped; the answers forbid scripts, frames and every resource from
 * elsewhere (Content-Security-Policy). With a users file, every page asks
 * for HTTP Basic credentials first; a refused login is logged without its
 * password.
 */
#include "soapH.h"
#include "diff.h"
#include "document.h"
#include "log.h"
#include "login_throttle.h"
#include "service.h"
#include "store.h"
#include "table.h"
#include "template.h"
#include "users.h"
#include "when.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

enum { MACHINES_PER_PAGE = 100, UPLOADS_PER_PAGE = 50, PLOT_DAYS = 60 };
/* The diagonals a diff page searches at most (diff.cpp): a few tenths of a
 * second; documents that differ more are offered as they are stored. */
static const long long DIFF_WORK_MAX = 20000000LL;
static const long long DAY_MS = 86400000LL;

/* What every web answer carries: no script, style or image from anywhere
 * but the service, no frames, no forms sent elsewhere, no type sniffing. */
static const char security_headers[] =
	"Content-Security-Policy: default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self';"
	" base-uri 'none'; frame-ancestors 'none'\r\n"
	"X-Content-Type-Options: nosniff\r\n"
	"Referrer-Policy: no-referrer\r\n"
	"Cache-Control: no-store";

/* One answer before it is sent. */
struct web_page {
	int status;			/* 200, 401, 404, 500 */
	const char *type;		/* Content-Type */
	std::string body;
	std::string extra;		/* more header lines, each ending in CRLF */
};

/* The request: its path (decoded per segment by the pages) and its query's
 * values, decoded. */
struct web_request {
	std::string path;
	std::vector<std::pair<std::string, std::string>> query;
};

/* The query value name, or def. */
static std::string query_value(const struct web_request *r, const char *name, const char *def = "")
{
	for (const auto &q : r->query)
		if (q.first == name)
			return q.second;
	return def;
}

/* Reads soap->path into *r: the path up to '?' as sent, the query's
 * name=value pairs decoded. Returns 0, or -1 for a broken escape. */
static int read_request(const char *target, struct web_request *r)
{
	size_t n = strcspn(target, "?");
	const char *q = target + n;

	r->path.assign(target, n);
	while (*q) {
		q++;
		size_t len = strcspn(q, "&"), eq = strcspn(q, "=&");
		std::string name, value;
		if (url_unescape(q, eq, 1, &name) ||
		    (eq < len && url_unescape(q + eq + 1, len - eq - 1, 1, &value)))
			return -1;
		if (!name.empty())
			r->query.emplace_back(name, value);
		q += len;
	}
	return 0;
}

/* Puts body into the layout's page under title. Returns 0, or -1. */
static int in_layout(struct web_page *p, const char *title, const std::string &body)
{
	const struct slot slots[] = { { "title", title, 0 }, { "body", body.c_str(), 1 } };

	p->type = "text/html; charset=utf-8";
	p->body.clear();
	return render(&p->body, "layout.html", "page", slots, 2);
}

/* Makes p an error page with status and message. Returns 0. */
static int error_page(struct web_page *p, int status, const char *title, const std::string &message)
{
	const struct slot slots[] = { { "title", title, 0 }, { "message", message.c_str(), 0 } };
	std::string body;

	p->status = status;
	if (render(&body, "layout.html", "error", slots, 2) || in_layout(p, title, body)) {
		p->type = "text/plain; charset=utf-8";
		p->body = message + "\n";
	}
	return 0;
}

static int not_found(struct web_page *p, const std::string &what)
{
	return error_page(p, 404, "Not found", what);
}

/* The milliseconds of an ISO 8601 time as stored, or 0. */
static long long ms_of(const char *text)
{
	long long ms = 0;

	return text && !when_parse(text, 0, &ms) ? ms : 0;
}

/* "today", "1 day ago" or "n days ago" for a time seen at ms. */
static std::string days_ago(long long now, long long ms)
{
	long long days = (now - ms) / DAY_MS;

	if (days <= 0)
		return "today";
	return days == 1 ? "1 day ago" : std::to_string(days) + " days ago";
}

/* A span such as "7 days" or "12 hours" for ms. */
static std::string span_text(long long ms)
{
	static const struct {
		long long ms;
		const char *one, *many;
	} units[] = { { 604800000LL, "week", "weeks" }, { DAY_MS, "day", "days" }, { 3600000LL, "hour", "hours" },
		      { 60000LL, "minute", "minutes" }, { 1000LL, "second", "seconds" } };

	for (const auto &u : units)
		if (ms >= u.ms && ms % u.ms == 0) {
			/* days read better than weeks below four weeks */
			if (u.ms == 604800000LL && ms < 4 * u.ms)
				continue;
			long long n = ms / u.ms;
			return std::to_string(n) + " " + (n == 1 ? u.one : u.many);
		}
	return std::to_string(ms) + " ms";
}

/* The machine page's path of key. The keys "." and ".." go in the query
 * (/machines?key=..): in the path a browser takes them, escaped or not,
 * for the folder itself or the one above and never asks for them. */
static std::string machine_href(const char *key)
{
	std::string href = "/machines/";

	if (!strcmp(key, ".") || !strcmp(key, ".."))
		return std::string("/machines?key=") + key;
	url_escape(&href, key);
	return href;
}

/* The view of the machines page that a request asks for. */
struct machines_view {
	std::string q, sort;
	int stale, descending;
	long long page;
};

/* The path of the machines page showing v. */
static std::string machines_href(const struct machines_view *v)
{
	std::string href = "/?";

	if (!v->q.empty()) {
		href += "q=";
		url_escape(&href, v->q.c_str());
		href += "&";
	}
	if (v->stale)
		href += "stale=1&";
	href += "sort=";
	url_escape(&href, v->sort.c_str());
	href += v->descending ? "&order=desc" : "&order=asc";
	if (v->page > 1)
		href += "&page=" + std::to_string(v->page);
	return href;
}

/* The pager of page of pages, its links made by href. Returns 0, or -1. */
template <typename F> static int pager(std::string *out, long long page, long long pages, F href)
{
	std::string previous, next, p = std::to_string(page), n = std::to_string(pages);

	if (page > 1) {
		std::string h = href(page - 1);
		const struct slot s[] = { { "rel", "prev", 0 }, { "href", h.c_str(), 0 }, { "label", "previous", 0 } };
		if (render(&previous, "layout.html", "pager_link", s, 3))
			return -1;
	}
	if (page < pages) {
		std::string h = href(page + 1);
		const struct slot s[] = { { "rel", "next", 0 }, { "href", h.c_str(), 0 }, { "label", "next", 0 } };
		if (render(&next, "layout.html", "pager_link", s, 3))
			return -1;
	}
	const struct slot slots[] = { { "page", p.c_str(), 0 },
				      { "pages", n.c_str(), 0 },
				      { "previous", previous.c_str(), 1 },
				      { "next", next.c_str(), 1 } };
	return render(out, "layout.html", "pager", slots, 4);
}

/* The number of pages for total rows, per on each: at least one. */
static long long pages_of(long long total, long long per)
{
	return total > 0 ? (total + per - 1) / per : 1;
}

/* A page number from a query value, or def when it is none; at most a
 * billion, so that no offset computed from it overflows. */
static long long number_or(const std::string &text, long long def)
{
	char *end;
	long long n;

	errno = 0;
	n = strtoll(text.c_str(), &end, 10);
	return errno || text.empty() || *end || n < 1 ? def : n > 1000000000LL ? 1000000000LL : n;
}

/* What the plot is drawn from: the days of the last PLOT_DAYS. */
struct plot_days {
	std::vector<std::string> day;
	std::vector<long long> uploads, machines;
};

static int plot_row(void *arg, const struct day_row *r)
{
	struct plot_days *d = (struct plot_days *)arg;

	for (size_t i = 0; i < d->day.size(); i++)
		if (d->day[i] == r->day) {
			d->uploads[i] = r->uploads;
			d->machines[i] = r->machines;
		}
	return 0;
}

/* The plot of uploads (bars) and machines seen (a line) per day over the
 * last PLOT_DAYS days, as inline SVG, into *out. Returns 0, or -1. */
static int plot(struct store *store, long long now, std::string *out)
{
	const int left = 40, slot = 12, bottom = 130, height = 150, room = bottom - 20;
	const int right = left + PLOT_DAYS * slot;
	struct plot_days d;
	char t[WHEN_TEXT];
	long long top = 1, midnight = now - now % DAY_MS;
	std::string bars, points;

	for (int i = 0; i < PLOT_DAYS; i++) {
		when_format(midnight - (PLOT_DAYS - 1 - i) * DAY_MS, t);
		d.day.push_back(std::string(t, 10));
		d.uploads.push_back(0);
		d.machines.push_back(0);
	}
	if (store_each_day(store, midnight - (PLOT_DAYS - 1) * DAY_MS, plot_row, &d))
		return -1;
	for (long long u : d.uploads)
		top = u > top ? u : top;
	for (int i = 0; i < PLOT_DAYS; i++) {
		long long h = d.uploads[i] * room / top;
		std::string x = std::to_string(left + i * slot + 1), y = std::to_string(bottom - h),
			    hs = std::to_string(h), u = std::to_string(d.uploads[i]), m = std::to_string(d.machines[i]),
			    w = std::to_string(slot - 2);
		const struct slot s[] = { { "day", d.day[i].c_str(), 0 }, { "uploads", u.c_str(), 0 },
					  { "machines", m.c_str(), 0 }, { "x", x.c_str(), 0 },
					  { "y", y.c_str(), 0 },	  { "w", w.c_str(), 0 },
					  { "h", hs.c_str(), 0 } };
		if (render(&bars, "machines.html", "bar", s, 7))
			return -1;
		points += (i ? " " : "") + std::to_string(left + i * slot + slot / 2) + "," +
			  std::to_string(bottom - d.machines[i] * room / top);
	}
	std::string w = std::to_string(right + 10), hh = std::to_string(height), l = std::to_string(left),
		    r = std::to_string(right), b = std::to_string(bottom), tp = std::to_string(top),
		    dy = std::to_string(bottom + 15), n = std::to_string(PLOT_DAYS);
	const struct slot slots[] = { { "width", w.c_str(), 0 },
				      { "height", hh.c_str(), 0 },
				      { "days", n.c_str(), 0 },
				      { "left", l.c_str(), 0 },
				      { "right", r.c_str(), 0 },
				      { "bottom", b.c_str(), 0 },
				      { "top", tp.c_str(), 0 },
				      { "date_y", dy.c_str(), 0 },
				      { "first", d.day.front().c_str(), 0 },
				      { "last", d.day.back().c_str(), 0 },
				      { "bars", bars.c_str(), 1 },
				      { "points", points.c_str(), 0 } };
	return render(out, "machines.html", "plot", slots, sizeof(slots) / sizeof(slots[0]));
}

/* What the rows of the machines table are written with. */
struct machine_rows {
	const struct field_names *names;
	long long now, stale_before;
	std::string rows;
	int failed;
};

/* Writes one machine as a row of the machines table (machine_row_fn).
 * Returns 0, or -1 when a template fails. */
static int machine_table_row(void *arg, const struct machine_row *m)
{
	struct machine_rows *t = (struct machine_rows *)arg;
	long long seen = ms_of(m->last_seen);
	std::string fields, href = machine_href(m->machine), ago = days_ago(t->now, seen),
			    uploads = std::to_string(m->uploads);

	for (int i = 0; i < t->names->count; i++) {
		const struct slot s[] = { { "value", m->fields[i] ? m->fields[i] : "", 0 } };
		if (render(&fields, "machines.html", "field", s, 1))
			return t->failed = -1;
	}
	const struct slot slots[] = { { "class", seen < t->stale_before ? "stale" : "seen", 0 },
				      { "machine", m->machine, 0 },
				      { "href", href.c_str(), 0 },
				      { "fields", fields.c_str(), 1 },
				      { "last_seen", m->last_seen, 0 },
				      { "ago", ago.c_str(), 0 },
				      { "uploads", uploads.c_str(), 0 },
				      { "changed", m->changed ? "yes" : "no", 0 } };
	if (render(&t->rows, "machines.html", "row", slots, sizeof(slots) / sizeof(slots[0])))
		return t->failed = -1;
	return 0;
}

/* The machine query that view v asks for, by the field names. */
static struct machine_query query_of(const struct machines_view *v, const struct field_names *names,
				     long long stale_before)
{
	static const struct {
		const char *name;
		enum machine_order order;
	} orders[] = { { "machine", ORDER_MACHINE },
		       { "last_seen", ORDER_LAST_SEEN },
		       { "uploads", ORDER_UPLOADS },
		       { "changed", ORDER_CHANGED } };
	struct machine_query q;

	memset(&q, 0, sizeof(q));
	q.contains = v->q.c_str();
	q.not_seen_since = v->stale ? stale_before : NO_TIME;
	q.descending = v->descending;
	for (const auto &o : orders)
		if (v->sort == o.name)
			q.order = o.order;
	for (int i = 0; i < names->count; i++)
		if (v->sort == std::string("f.") + names->name[i]) {
			q.order = ORDER_FIELD;
			q.field = i;
		}
	q.limit = MACHINES_PER_PAGE;
	q.offset = (v->page - 1) * MACHINES_PER_PAGE;
	return q;
}

/* The header cells of the machines table: each a link that orders by its
 * column, the other way round when it already does. Returns 0, or -1. */
static int machine_headers(const struct machines_view *v, const struct field_names *names, std::string *out)
{
	std::vector<std::pair<std::string, std::string>> columns = { { "machine", "Machine" } };

	for (int i = 0; i < names->count; i++)
		columns.emplace_back(std::string("f.") + names->name[i], names->name[i]);
	columns.insert(columns.end(), { { "last_seen", "Last seen" }, { "uploads", "Uploads" }, { "changed", "Changed" } });
	for (const auto &c : columns) {
		struct machines_view to = *v;
		to.sort = c.first;
		to.descending = v->sort == c.first && !v->descending;
		to.page = 1;
		std::string href = machines_href(&to);
		const char *mark = v->sort != c.first ? "" : v->descending ? " ▼" : " ▲";
		const struct slot s[] = { { "href", href.c_str(), 0 }, { "name", c.second.c_str(), 0 }, { "mark", mark, 0 } };
		if (render(out, "machines.html", "header", s, 3))
			return -1;
	}
	return 0;
}

/* /: the machines, one page of them, with the plot above. Returns 0, or
 * -1 when the store or a template fails. */
static int machines_page(struct service *service, const struct web_request *r, struct web_page *p)
{
	struct machines_view v = { query_value(r, "q"), query_value(r, "sort", "machine"),
				   query_value(r, "stale") == "1", query_value(r, "order") == "desc",
				   number_or(query_value(r, "page"), 1) };
	struct field_names names;
	struct machine_rows t;
	struct machine_query q, stale_q;
	long long total = 0, stale = 0, pages;
	std::string chart, headers, pages_html, body, stale_href;
	struct machines_view stale_view;

	t.now = when_now();
	t.stale_before = t.now - service->settings.stale_after;
	t.names = &names;
	t.failed = 0;
	if (store_field_names(service->store, &names))
		return -1;
	q = query_of(&v, &names, t.stale_before);
	if (v.sort != "machine" && q.order == ORDER_MACHINE)
		v.sort = "machine";	/* an unknown column: by key */
	stale_q = q;
	stale_q.not_seen_since = t.stale_before;
	stale_q.limit = 1;
	stale_q.offset = 0;
	if (store_machine_page(service->store, &stale_q, [](void *, const struct machine_row *) { return 0; }, NULL,
			       &stale) ||
	    store_machine_page(service->store, &q, machine_table_row, &t, &total) || t.failed)
		return -1;
	pages = pages_of(total, MACHINES_PER_PAGE);
	if (v.page > pages) {
		/* past the end (the machines went, or a hand-made link): the last page */
		v.page = pages;
		q.offset = (pages - 1) * MACHINES_PER_PAGE;
		if (store_machine_page(service->store, &q, machine_table_row, &t, &total) || t.failed)
			return -1;
	}
	stale_view = v;
	stale_view.stale = 1;
	stale_view.page = 1;
	stale_href = machines_href(&stale_view);
	std::string shown = std::to_string(total), stale_n = std::to_string(stale),
		    after = span_text(service->settings.stale_after);
	if (plot(service->store, t.now, &chart) || machine_headers(&v, &names, &headers) ||
	    pager(&pages_html, v.page, pages, [&](long long n) {
		    struct machines_view to = v;
		    to.page = n;
		    return machines_href(&to);
	    }))
		return -1;
	const struct slot slots[] = { { "plot", chart.c_str(), 1 },
				      { "q", v.q.c_str(), 0 },
				      { "stale_checked", v.stale ? " checked" : "", 1 },
				      { "stale_after", after.c_str(), 0 },
				      { "sort", v.sort.c_str(), 0 },
				      { "order", v.descending ? "desc" : "asc", 0 },
				      { "shown", shown.c_str(), 0 },
				      { "stale", stale_n.c_str(), 0 },
				      { "stale_href", stale_href.c_str(), 0 },
				      { "headers", headers.c_str(), 1 },
				      { "rows", t.rows.c_str(), 1 },
				      { "pager", pages_html.c_str(), 1 } };
	if (render(&body, "machines.html", "body", slots, sizeof(slots) / sizeof(slots[0])))
		return -1;
	p->status = 200;
	return in_layout(p, "Machines", body);
}

/* The machine row of one key, kept as copies. */
struct one_machine {
	int found;
	std::string first_seen, last_seen;
	long long uploads;
	std::vector<std::string> fields;
	int nfields;
};

static int keep_machine(void *arg, const struct machine_row *m)
{
	struct one_machine *o = (struct one_machine *)arg;

	o->found = 1;
	o->first_seen = m->first_seen;
	o->last_seen = m->last_seen;
	o->uploads = m->uploads;
	for (int i = 0; i < o->nfields; i++)
		o->fields.push_back(m->fields[i] ? m->fields[i] : "");
	return 0;
}

/* The uploads of a machine's page, kept as copies. */
struct upload_copy {
	long long id, count, size;
	int changed;
	std::string received, last_received;
};

static int keep_upload_row(void *arg, const struct upload_row *r)
{
	((std::vector<struct upload_copy> *)arg)->push_back(
		{ r->id, r->count, r->size, r->changed, r->received, r->last_received });
	return 0;
}

/* /machines/KEY: one machine, its latest fields and one page of its
 * uploads, newest first, each with a link to the diff with the one before.
 * Returns 0, or -1. */
static int machine_page(struct service *service, const struct web_request *r, const std::string &key, struct web_page *p)
{
	struct field_names names;
	struct machine_query q;
	struct one_machine m;
	std::vector<struct upload_copy> uploads;
	long long total = 0, stored = 0, page = number_or(query_value(r, "page"), 1), pages;
	std::string fields, rows, pages_html, body, href = machine_href(key.c_str());

	if (store_field_names(service->store, &names))
		return -1;
	memset(&q, 0, sizeof(q));
	q.not_seen_since = NO_TIME;
	q.machine = key.c_str();
	q.limit = 1;
	m.found = 0;
	m.nfields = names.count;
	if (store_machine_page(service->store, &q, keep_machine, &m, &total))
		return -1;
	if (!m.found)
		return not_found(p, "No machine " + key + ".");
	/* one upload more than the page shows: the one before its last */
	if (store_machine_uploads(service->store, key.c_str(), UPLOADS_PER_PAGE + 1, (page - 1) * UPLOADS_PER_PAGE,
				  keep_upload_row, &uploads, &stored))
		return -1;
	for (int i = 0; i < names.count; i++) {
		const struct slot s[] = { { "name", names.name[i], 0 }, { "value", m.fields[i].c_str(), 0 } };
		if (render(&fields, "machine.html", "field", s, 2))
			return -1;
	}
	for (size_t i = 0; i < uploads.size() && i < UPLOADS_PER_PAGE; i++) {
		const struct upload_copy &u = uploads[i];
		std::string id = std::to_string(u.id), count = std::to_string(u.count), size = std::to_string(u.size),
			    diff;
		if (i + 1 < uploads.size()) {
			std::string previous = std::to_string(uploads[i + 1].id);
			const struct slot s[] = { { "previous", previous.c_str(), 0 }, { "id", id.c_str(), 0 } };
			if (render(&diff, "machine.html", "diff_link", s, 2))
				return -1;
		}
		const struct slot s[] = { { "id", id.c_str(), 0 },
					  { "received", u.received.c_str(), 0 },
					  { "last_received", u.last_received.c_str(), 0 },
					  { "count", count.c_str(), 0 },
					  { "size", size.c_str(), 0 },
					  { "changed", u.changed ? "yes" : "no", 0 },
					  { "diff", diff.c_str(), 1 } };
		if (render(&rows, "machine.html", "row", s, 7))
			return -1;
	}
	pages = pages_of(stored, UPLOADS_PER_PAGE);
	if (pager(&pages_html, page, pages, [&](long long n) {
		    return href + (href.find('?') == std::string::npos ? "?" : "&") + "page=" + std::to_string(n);
	    }))
		return -1;
	std::string ago = days_ago(when_now(), ms_of(m.last_seen.c_str())), n = std::to_string(m.uploads),
		    s_n = std::to_string(stored);
	const struct slot slots[] = { { "machine", key.c_str(), 0 },
				      { "fields", fields.c_str(), 1 },
				      { "first_seen", m.first_seen.c_str(), 0 },
				      { "last_seen", m.last_seen.c_str(), 0 },
				      { "ago", ago.c_str(), 0 },
				      { "uploads", n.c_str(), 0 },
				      { "stored", s_n.c_str(), 0 },
				      { "rows", rows.c_str(), 1 },
				      { "pager", pages_html.c_str(), 1 } };
	if (render(&body, "machine.html", "body", slots, sizeof(slots) / sizeof(slots[0])))
		return -1;
	p->status = 200;
	return in_layout(p, ("Machine " + key).c_str(), body);
}

/* The upload id that text names into *id. Returns 0, or -1 when text is
 * not a decimal id. */
static int upload_id(const std::string &text, long long *id)
{
	char *end;

	errno = 0;
	if (text.empty() || text.size() > 18 || text[0] < '0' || text[0] > '9')
		return -1;
	*id = strtoll(text.c_str(), &end, 10);
	return errno || *end || *id < 1 ? -1 : 0;
}

/* Reads upload id into *doc, or makes p the page that says why. Returns 0
 * with the document, 1 with p made, or -1. */
static int read_document(struct service *service, long long id, struct stored_document *doc, struct web_page *p)
{
	int rc = store_document(service->store, id, doc);

	if (rc == 1) {
		not_found(p, "No upload " + std::to_string(id) + ".");
		return 1;
	}
	return rc;
}

/* The document pretty-printed in UTF-8 into *out. Returns 0, or -1 when
 * it cannot be read as XML. Nothing is fetched and no entity is expanded;
 * it is read as the upload's check read it (document_tree). */
static int pretty_print(const struct stored_document *doc, std::string *out)
{
	char why[256];
	xmlDocPtr tree = document_tree(doc->document, doc->size, XML_PARSE_NOBLANKS, why, sizeof(why));
	xmlChar *text = NULL;
	int length = 0;

	if (!tree)
		return -1;
	xmlDocDumpFormatMemoryEnc(tree, &text, &length, "UTF-8", 1);
	xmlFreeDoc(tree);
	if (!text)
		return -1;
	out->assign((const char *)text, (size_t)length);
	xmlFree(text);
	return 0;
}

/* /uploads/ID: the stored document, pretty-printed. Returns 0, or -1. */
static int document_page(struct service *service, long long id, struct web_page *p)
{
	struct stored_document doc;
	std::string text, note, body;
	int rc = read_document(service, id, &doc, p);

	if (rc)
		return rc > 0 ? 0 : -1;
	if (pretty_print(&doc, &text)) {
		text.assign(doc.document, doc.size);
		note = "This document cannot be read as XML here: it is shown as stored.";
	}
	std::string ids = std::to_string(id), size = std::to_string(doc.size), href = machine_href(doc.machine);
	const struct slot slots[] = { { "id", ids.c_str(), 0 },	     { "machine", doc.machine, 0 },
				      { "machine_href", href.c_str(), 0 }, { "received", doc.received, 0 },
				      { "size", size.c_str(), 0 },	     { "note", note.c_str(), 0 },
				      { "document", text.c_str(), 0 } };
	free(doc.document);
	if (render(&body, "document.html", "body", slots, 7))
		return -1;
	p->status = 200;
	return in_layout(p, ("Upload " + ids).c_str(), body);
}

/* /uploads/ID/raw: the stored document, byte for byte, to download.
 * Returns 0, or -1. */
static int raw_document(struct service *service, long long id, struct web_page *p)
{
	struct stored_document doc;
	int rc = read_document(service, id, &doc, p);

	if (rc)
		return rc > 0 ? 0 : -1;
	p->status = 200;
	p->type = "application/xml";
	p->body.assign(doc.document, doc.size);
	p->extra = "Content-Disposition: attachment; filename=\"upload-" + std::to_string(id) + ".xml\"\r\n";
	free(doc.document);
	return 0;
}

/* The class of one line of a unified diff. */
static const char *line_class(const std::string &line)
{
	if (!line.compare(0, 3, "---") || !line.compare(0, 3, "+++"))
		return "head";
	if (!line.compare(0, 2, "@@"))
		return "hunk";
	if (!line.empty() && line[0] == '+')
		return "add";
	if (!line.empty() && line[0] == '-')
		return "del";
	return "same";
}

/* The canonical diff of a and b, each line coloured by its class, into
 * *lines; *same is set when there is no difference. Returns 0, 1 with a
 * note when a document has no canonical form, 2 when they differ too much
 * to be compared within DIFF_WORK_MAX, or -1. */
static int coloured_diff(const struct stored_document *a, const struct stored_document *b, std::string *lines,
			 int *same, std::string *note)
{
	char *forms[2] = { NULL, NULL }, *text = NULL, why[256];
	size_t lengths[2], size = 0;
	const struct stored_document *docs[2] = { a, b };
	FILE *out;
	int rc = -1;

	for (int i = 0; i < 2; i++)
		if (canonical_form(docs[i]->document, docs[i]->size, &forms[i], &lengths[i], why, sizeof(why))) {
			*note = "Upload " + std::to_string(docs[i]->id) + " has no canonical form: " + why + ".";
			free(forms[0]);
			return 1;
		}
	std::string a_label = "upload " + std::to_string(a->id) + " of " + a->machine + ", received " + a->received,
		    b_label = "upload " + std::to_string(b->id) + " of " + b->machine + ", received " + b->received;
	out = open_memstream(&text, &size);
	if (out) {
		rc = unified_diff(forms[0], lengths[0], forms[1], lengths[1], a_label.c_str(), b_label.c_str(), out,
				  DIFF_WORK_MAX);
		if (fclose(out))
			rc = -1;
	}
	free(forms[0]);
	free(forms[1]);
	if (rc == 2) {
		free(text);
		return 2;
	}
	if (rc >= 0) {
		*same = rc == 0;
		std::string all(text ? text : "", size);
		for (size_t at = 0; at < all.size();) {
			size_t end = all.find('\n', at);
			std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
			const struct slot s[] = { { "class", line_class(line), 0 }, { "text", line.c_str(), 0 } };
			if (render(lines, "diff.html", "line", s, 2)) {
				rc = -1;
				break;
			}
			at = end == std::string::npos ? all.size() : end + 1;
		}
		rc = rc < 0 ? -1 : 0;
	}
	free(text);
	return rc;
}

/* What the diff page shows, into *out, when uploads a_id and b_id differ
 * too much to be compared: links to both as stored. Returns 0, or -1. */
static int too_different(long long a_id, long long b_id, std::string *out)
{
	std::string a = std::to_string(a_id), b = std::to_string(b_id);
	const struct slot s[] = { { "a", a.c_str(), 0 }, { "b", b.c_str(), 0 } };

	out->clear();
	return render(out, "diff.html", "too_different", s, 2);
}

/* /uploads/ID1/diff/ID2: what changed from one upload to the other.
 * Returns 0, or -1. */
static int diff_page(struct service *service, long long a_id, long long b_id, struct web_page *p)
{
	struct stored_document a, b;
	std::string lines, note, body;
	int same = 0, rc = read_document(service, a_id, &a, p);

	if (rc)
		return rc > 0 ? 0 : -1;
	if ((rc = read_document(service, b_id, &b, p))) {
		free(a.document);
		return rc > 0 ? 0 : -1;
	}
	rc = coloured_diff(&a, &b, &lines, &same, &note);
	if (rc == 2)
		rc = too_different(a_id, b_id, &lines);
	else if (!rc && same)
		note = "Uploads " + std::to_string(a_id) + " and " + std::to_string(b_id) +
		       " do not differ in canonical form.";
	else if (!rc && strcmp(a.machine, b.machine))
		note = std::string("The uploads are of two machines: ") + a.machine + " and " + b.machine + ".";
	std::string as = std::to_string(a_id), bs = std::to_string(b_id), ah = machine_href(a.machine),
		    bh = machine_href(b.machine);
	const struct slot slots[] = { { "a", as.c_str(), 0 },	      { "b", bs.c_str(), 0 },
				      { "a_href", ah.c_str(), 0 },    { "b_href", bh.c_str(), 0 },
				      { "a_machine", a.machine, 0 },  { "b_machine", b.machine, 0 },
				      { "note", note.c_str(), 0 },    { "lines", lines.c_str(), 1 } };
	if (rc >= 0)
		rc = render(&body, "diff.html", "body", slots, 8);
	free(a.document);
	free(b.document);
	if (rc < 0)
		return -1;
	p->status = 200;
	return in_layout(p, ("Upload " + as + " to " + bs).c_str(), body);
}

/* /machines.csv and /machines.json: the machines command's rows. Returns
 * 0, or -1. */
static int machines_file(struct service *service, enum table_format format, struct web_page *p)
{
	struct machine_filter all = { NO_TIME };
	char *text = NULL;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	int rc;

	if (!out)
		return -1;
	rc = machines_table(service->store, &all, format, out);
	if (fclose(out))
		rc = -1;
	if (!rc) {
		p->status = 200;
		p->type = format == TABLE_SPREADSHEET_CSV ? "text/csv; charset=utf-8" : "application/json";
		p->body.assign(text, size);
	}
	free(text);
	return rc;
}

/* /style.css. Returns 0, or -1. */
static int style_sheet(struct web_page *p)
{
	const struct web_file *f = web_file_named("style.css");

	if (!f)
		return -1;
	p->status = 200;
	p->type = "text/css; charset=utf-8";
	p->body.assign(f->data, f->size);
	return 0;
}

/* Splits path into its segments after the leading '/', each decoded.
 * Returns 0, or -1 for a broken escape. */
static int segments_of(const std::string &path, std::vector<std::string> *segments)
{
	size_t at = 1;
	std::string s;

	while (at <= path.size()) {
		size_t end = path.find('/', at);
		if (end == std::string::npos)
			end = path.size();
		if (url_unescape(path.c_str() + at, end - at, 0, &s))
			return -1;
		segments->push_back(s);
		at = end + 1;
	}
	return 0;
}

/* Makes the page that r asks for into p. Returns 0, or -1 when the store
 * or a template failed. */
static int make_page(struct service *service, const struct web_request *r, struct web_page *p)
{
	std::vector<std::string> seg;
	long long a, b;

	if (r->path == "/")
		return machines_page(service, r, p);
	if (r->path == "/style.css")
		return style_sheet(p);
	if (r->path == "/machines.csv")
		return machines_file(service, TABLE_SPREADSHEET_CSV, p);
	if (r->path == "/machines.json")
		return machines_file(service, TABLE_JSON, p);
	if (r->path == "/machines" && !query_value(r, "key").empty())
		return machine_page(service, r, query_value(r, "key"), p);
	if (segments_of(r->path, &seg))
		return not_found(p, "No such page.");
	if (seg.size() == 2 && seg[0] == "machines" && !seg[1].empty())
		return machine_page(service, r, seg[1], p);
	if (seg.size() >= 2 && seg[0] == "uploads" && !upload_id(seg[1], &a)) {
		if (seg.size() == 2)
			return document_page(service, a, p);
		if (seg.size() == 3 && seg[2] == "raw")
			return raw_document(service, a, p);
		if (seg.size() == 4 && seg[2] == "diff" && !upload_id(seg[3], &b))
			return diff_page(service, a, b, p);
	}
	return not_found(p, "No such page.");
}

/* text as a log line may show it: printable ASCII, at most max bytes,
 * anything else as '?', so that no request can write lines or terminal
 * controls into the log. */
static std::string loggable(const char *text, size_t max)
{
	std::string out;

	for (const char *c = text ? text : ""; *c && out.size() < max; c++)
		out += *c >= 0x20 && *c < 0x7f ? *c : '?';
	return out;
}

/* Makes p the 429 page for a login from an address that failed too often,
 * to be tried again in wait seconds, and logs it. */
static void too_many_failures(struct soap *soap, int wait, struct web_page *p)
{
	say("%s: web: GET %s: 429: too many failed logins", worker_of(soap)->peer, loggable(soap->path, 256).c_str());
	error_page(p, 429, "Too many failed logins", "Too many failed logins from this address: try again later.");
	p->extra = "Retry-After: " + std::to_string(wait) + "\r\n";
}

/* Whether the request may see the web view: always without a users file,
 * else when its Basic credentials are right. A refusal makes p the 401
 * page and is logged with the user's name, never the password; an address
 * that failed too often is refused (429) without its password being
 * checked. Returns 1 when allowed. */
static int allowed(struct soap *soap, struct service *service, struct web_page *p)
{
	static const char *const reasons[] = { "", "no credentials", "unknown user", "wrong password" };
	const char *peer = worker_of(soap)->peer;
	enum login login;
	int wait;

	if (!service->users)
		return 1;
	if (soap->userid && *soap->userid && (wait = login_throttled(peer, when_now()))) {
		too_many_failures(soap, wait, p);
		return 0;
	}
	login = users_check(service->users, soap->userid, soap->passwd);
	if (login == LOGIN_OK)
		return 1;
	if (login != LOGIN_NONE)
		login_failed(peer, when_now());
	if (login == LOGIN_NONE)
		say("%s: web: GET %s: 401: %s", worker_of(soap)->peer, loggable(soap->path, 256).c_str(),
		    reasons[login]);
	else
		say("%s: web: GET %s: 401: %s \"%s\"", worker_of(soap)->peer, loggable(soap->path, 256).c_str(),
		    reasons[login], loggable(soap->userid, 64).c_str());
	error_page(p, 401, "Login required", "This inventory asks for a user name and a password.");
	p->extra = "WWW-Authenticate: Basic realm=\"inventory\", charset=\"UTF-8\"\r\n";
	return 0;
}

/* Sends p with the security headers. Returns SOAP_OK once sent, else the
 * runtime's error. */
static int send_page(struct soap *soap, struct web_page *p)
{
	std::string headers = p->extra + security_headers;

	soap->http_content = p->type;
	soap->http_extra_header = headers.c_str();
	if (soap_response(soap, p->status == 200 ? SOAP_FILE : SOAP_FILE + p->status) ||
	    soap_send_raw(soap, p->body.data(), p->body.size()) || soap_end_send(soap))
		return soap_closesock(soap);
	return SOAP_OK;
}

/* Answers the GET on soap with a page of the web view. Returns SOAP_OK
 * once it has sent the answer, else the runtime's error. */
int web_get(struct soap *soap)
{
	struct service *service = worker_of(soap)->service;
	struct web_request r;
	struct web_page p;

	p.status = 500;
	p.type = "text/plain; charset=utf-8";
	if (allowed(soap, service, &p)) {
		if (read_request(soap->path, &r))
			not_found(&p, "No such page.");
		else if (make_page(service, &r, &p)) {
			say("%s: web: GET %s: the page could not be made", worker_of(soap)->peer,
			    loggable(soap->path, 256).c_str());
			p.extra.clear();
			error_page(&p, 500, "Internal error", "The page could not be made; the service's log says why.");
		}
	}
	/* the user's password is not kept past the request */
	if (soap->passwd)
		explicit_bzero((char *)soap->passwd, strlen(soap->passwd));
	return send_page(soap, &p);
}
