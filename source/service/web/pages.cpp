/*
 * The pages of the web view, one function each, made from the templates
 * (template.h) with every value from the store escaped:
 *
 *   /                        the machines: filter, order, pages, the plot
 *   /machines/KEY            one machine: its latest fields, its uploads
 *   /machines?key=KEY        the same, for the keys "." and ".."
 *   /uploads/ID              a stored document, pretty-printed
 *   /uploads/ID/raw          the same, byte for byte as stored
 *   /uploads/ID1/diff/ID2    the canonical diff of two uploads
 *   /machines.csv, .json     the rows of the machines command
 *   /style.css               the one style sheet
 */
#include "diff.h"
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
#include <utility>
#include <vector>

enum { MACHINES_PER_PAGE = 100, UPLOADS_PER_PAGE = 50 };
/* The longest sort value that a cursor carries in its link. */
enum { CURSOR_VALUE_MAX = 1024 };
/* The diagonals a diff page searches at most (diff.cpp): a few tenths of a
 * second; documents that differ more are offered as they are stored. */
static const long long DIFF_WORK_MAX = 20000000LL;

/* The query value name, or def. */
std::string query_value(const struct web_request *r, const char *name, const char *def)
{
	for (const auto &q : r->query)
		if (q.first == name)
			return q.second;
	return def;
}

/* Every value of the query's name, in order. */
std::vector<std::string> query_values(const struct web_request *r, const char *name)
{
	std::vector<std::string> values;

	for (const auto &q : r->query)
		if (q.first == name && !q.second.empty())
			values.push_back(q.second);
	return values;
}

/* The filters texts read against the store's fields into filters. Returns
 * 0; 1 with why one cannot be read in why; -1 when the store fails. */
int read_request_filters(const struct web_view *view, const std::vector<std::string> &texts,
			 std::vector<struct filter> &filters, char *why, size_t why_size)
{
	std::vector<const char *> words;

	for (const auto &t : texts)
		words.push_back(t.c_str());
	return read_filters(view->store, words.data(), (int)words.size(), filters, why, why_size);
}

/* The query's filters (filter=, repeatable) read against the store's
 * fields into filters. Returns 0; 1 with the 400 page in p when one cannot
 * be read; -1 when the store fails. */
int request_filters(const struct web_view *view, const std::vector<std::string> &texts, std::vector<struct filter> &filters,
		    struct web_page *p)
{
	char why[1400];
	int rc = read_request_filters(view, texts, filters, why, sizeof(why));

	if (rc > 0)
		return error_page(p, 400, "Bad filter", why) ? -1 : 1;
	return rc;
}

/* The query of the machines that q and filters choose ("q=...&filter=...&"),
 * each value escaped; "" when none. */
std::string chosen_query(const std::string &q, const std::vector<std::string> &filters)
{
	std::string query;

	if (!q.empty()) {
		query += "q=";
		url_escape(&query, q.c_str());
		query += "&";
	}
	for (const auto &f : filters) {
		query += "filter=";
		url_escape(&query, f.c_str());
		query += "&";
	}
	return query;
}

/* Puts body into the layout's page under title. Returns 0, or -1. */
int in_layout(struct web_page *p, const char *title, const std::string &body)
{
	const struct slot slots[] = { { "title", title, ESCAPED }, { "body", body.c_str(), RAW_HTML } };

	p->type = "text/html; charset=utf-8";
	p->body.clear();
	return render(&p->body, "layout.html", "page", slots);
}

/* Makes p an error page with status and message. Returns 0. */
int error_page(struct web_page *p, int status, const char *title, const std::string &message)
{
	const struct slot slots[] = { { "title", title, ESCAPED }, { "message", message.c_str(), ESCAPED } };
	std::string body;

	p->status = status;
	if (render(&body, "layout.html", "error", slots) || in_layout(p, title, body)) {
		p->type = "text/plain; charset=utf-8";
		p->body = message + "\n";
	}
	return 0;
}

int not_found(struct web_page *p, const std::string &what)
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
std::string span_text(long long ms)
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
	std::string after;		/* the cursor where the page starts, "" the first */
	std::vector<std::string> filters;
};

/* The path of the machines page showing v. */
static std::string machines_href(const struct machines_view *v)
{
	std::string href = "/?" + chosen_query(v->q, v->filters);

	if (v->stale)
		href += "stale=1&";
	href += "sort=";
	url_escape(&href, v->sort.c_str());
	href += v->descending ? "&order=desc" : "&order=asc";
	if (!v->after.empty()) {
		href += "&after=";
		url_escape(&href, v->after.c_str());
	}
	return href;
}

/* The cursor of the machines page v after the row of key whose sort value
 * was value (NULL: none): the sort, the order, the key and the value, as
 * hexadecimal digits, so that any bytes travel in a link unchanged. A
 * value longer than CURSOR_VALUE_MAX (a field of many values) stays out of
 * the link, marked "~": the next page reads it from the machine again. */
static std::string cursor_text(const struct machines_view *v, const char *key, const char *value)
{
	static const char digits[] = "0123456789abcdef";
	std::string plain = v->sort + "\n" + (v->descending ? "d" : "a") + "\n" + std::to_string(strlen(key)) + "\n" + key,
		    hex;

	if (value)
		plain += strlen(value) > CURSOR_VALUE_MAX ? std::string("~") : "=" + std::string(value);
	for (unsigned char c : plain) {
		hex += digits[c >> 4];
		hex += digits[c & 15];
	}
	return hex;
}

/* The value of one hexadecimal digit, or -1. */
static int hex_digit(char c)
{
	return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* Reads the cursor text that cursor_text made for view v into *key and,
 * when it holds one, *value (*has_value says so: 1, or 2 when the value is
 * to be read from the machine). Returns 0, or -1 when it is not one that a
 * page of this view made: not hexadecimal, another sort or order, a key of
 * another length, texts that are not UTF-8. */
static int cursor_read(const struct machines_view *v, const std::string &text, std::string *key, std::string *value,
		       int *has_value)
{
	std::string plain, head = v->sort + "\n" + (v->descending ? "d" : "a") + "\n";
	size_t at, length = 0;

	if (text.size() % 2 || text.size() > 16384)
		return -1;
	for (size_t i = 0; i < text.size(); i += 2) {
		int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
		if (high < 0 || low < 0)
			return -1;
		plain += (char)(high << 4 | low);
	}
	if (plain.compare(0, head.size(), head) || (at = plain.find('\n', head.size())) == std::string::npos ||
	    at == head.size() || at - head.size() > 5)
		return -1;
	for (size_t i = head.size(); i < at; i++) {
		if (plain[i] < '0' || plain[i] > '9')
			return -1;
		length = length * 10 + (size_t)(plain[i] - '0');
	}
	at++;
	if (length == 0 || plain.size() - at < length)
		return -1;
	*key = plain.substr(at, length);
	at += length;
	*has_value = at == plain.size() ? 0 : plain.substr(at) == "~" ? 2 : 1;
	if (*has_value == 1 && plain[at] != '=')
		return -1;
	*value = *has_value == 1 ? plain.substr(at + 1) : "";
	if (key->find('\0') != std::string::npos || value->find('\0') != std::string::npos ||
	    !xmlCheckUTF8((const xmlChar *)key->c_str()) || !xmlCheckUTF8((const xmlChar *)value->c_str()))
		return -1;
	return 0;
}

/* Whether text is a count as the store keeps one: 1 to 18 digits. */
static int count_text(const std::string &text)
{
	return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

/* The sort value of machine m in the order of q into *value. Returns 1,
 * or 0 when it has none (a field it lacks; the order by key). */
static int sort_value(const struct machine_query *q, const struct machine_row *m, std::string *value)
{
	const char *text = NULL;

	switch (q->order) {
	case ORDER_MACHINE: return 0;
	case ORDER_FIELD: text = m->fields[q->field]; break;
	case ORDER_FIRST_SEEN: text = m->first_seen; break;
	case ORDER_LAST_SEEN: text = m->last_seen; break;
	case ORDER_UPLOADS: *value = std::to_string(m->uploads); return 1;
	case ORDER_CHANGED: *value = m->changed ? "1" : "0"; return 1;
	}
	if (!text)
		return 0;
	*value = text;
	return 1;
}

/* The sort value in the order of q of the machine of key, as it is now,
 * into *value (*has_value: whether it has one). Returns 0, 1 when there
 * is no such machine, or -1 when the store fails. */
static int read_sort_value(const struct web_view *view, const struct machine_query *q, const std::string &key,
			   std::string *value, int *has_value)
{
	struct machine_query one = *q;
	struct sorted {
		const struct machine_query *q;
		std::string *value;
		int *has_value, found;
	} s = { q, value, has_value, 0 };
	long long total = 0;

	/* where it stands, whether or not it still passes the filters */
	one.machine = key.c_str();
	one.from = NULL;
	one.limit = 1;
	one.count_bound = 1;
	one.filters = NULL;
	one.nfilters = 0;
	one.contains = NULL;
	one.not_seen_since = NO_TIME;
	if (store_machine_page(
		    view->store, &one,
		    [](void *arg, const struct machine_row *m) {
			    struct sorted *s = (struct sorted *)arg;
			    s->found = 1;
			    *s->has_value = sort_value(s->q, m, s->value);
			    return 0;
		    },
		    &s, &total))
		return -1;
	return s.found ? 0 : 1;
}

/* Whether a cursor's value fits the order of q: the counts are numbers,
 * the times are there, a field's value may be missing, the key has none. */
static int cursor_fits(const struct machine_query *q, int has_value, const std::string &value)
{
	switch (q->order) {
	case ORDER_MACHINE: return !has_value;
	case ORDER_FIELD: return 1;
	case ORDER_FIRST_SEEN:
	case ORDER_LAST_SEEN: return has_value;
	case ORDER_UPLOADS:
	case ORDER_CHANGED: return has_value && count_text(value);
	}
	return 0;
}

/* The links of a page of machines into *out: to the first page when the
 * page is not, to the next (next_href) when there is one. Returns 0, or
 * -1. */
static int keyset_pager(std::string *out, const std::string &first_href, const std::string &next_href)
{
	std::string first, next;

	if (!first_href.empty()) {
		const struct slot s[] = { { "rel", "first", ESCAPED }, { "href", first_href.c_str(), ESCAPED }, { "label", "first", ESCAPED } };
		if (render(&first, "layout.html", "pager_link", s))
			return -1;
	}
	if (!next_href.empty()) {
		const struct slot s[] = { { "rel", "next", ESCAPED }, { "href", next_href.c_str(), ESCAPED }, { "label", "next", ESCAPED } };
		if (render(&next, "layout.html", "pager_link", s))
			return -1;
	}
	const struct slot slots[] = { { "first", first.c_str(), RAW_HTML }, { "next", next.c_str(), RAW_HTML } };
	return render(out, "layout.html", "keyset_pager", slots);
}

/* A count of the machines as a page says it: the number, or "more than
 * 10,000" past COUNT_BOUND. */
static std::string bounded_text(long long n)
{
	char bound[32];

	if (n <= COUNT_BOUND)
		return std::to_string(n);
	snprintf(bound, sizeof(bound), "%d,%03d", COUNT_BOUND / 1000, COUNT_BOUND % 1000);
	return std::string("more than ") + bound;
}

/* The pager of page of pages, its links made by href. Returns 0, or -1. */
template <typename F> static int pager(std::string *out, long long page, long long pages, F href)
{
	std::string previous, next, p = std::to_string(page), n = std::to_string(pages);

	if (page > 1) {
		std::string h = href(page - 1);
		const struct slot s[] = { { "rel", "prev", ESCAPED }, { "href", h.c_str(), ESCAPED }, { "label", "previous", ESCAPED } };
		if (render(&previous, "layout.html", "pager_link", s))
			return -1;
	}
	if (page < pages) {
		std::string h = href(page + 1);
		const struct slot s[] = { { "rel", "next", ESCAPED }, { "href", h.c_str(), ESCAPED }, { "label", "next", ESCAPED } };
		if (render(&next, "layout.html", "pager_link", s))
			return -1;
	}
	const struct slot slots[] = { { "page", p.c_str(), ESCAPED },
				      { "pages", n.c_str(), ESCAPED },
				      { "previous", previous.c_str(), RAW_HTML },
				      { "next", next.c_str(), RAW_HTML } };
	return render(out, "layout.html", "pager", slots);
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

/* What the rows of the machines table are written with. */
struct machine_rows {
	const struct field_names *names;
	const struct machine_query *query;
	long long now, stale_before;
	std::string rows;
	int failed;
	long long count;		/* rows seen; those past MACHINES_PER_PAGE are not shown */
	long long stale;		/* rows seen of machines not seen since stale_before */
	std::string last_key, last_value;	/* of the last row shown */
	int last_has_value;
};

/* Writes one machine as a row of the machines table (machine_row_fn).
 * Returns 0, or -1 when a template fails. */
static int machine_table_row(void *arg, const struct machine_row *m)
{
	struct machine_rows *t = (struct machine_rows *)arg;
	long long seen = ms_of(m->last_seen);
	std::string fields, href = machine_href(m->machine), ago = days_ago(t->now, seen),
			    uploads = std::to_string(m->uploads);

	t->stale += seen < t->stale_before;
	if (t->count++ >= MACHINES_PER_PAGE)
		return 0;	/* the row that says a next page follows */
	t->last_key = m->machine;
	t->last_has_value = sort_value(t->query, m, &t->last_value);

	for (int i = 0; i < t->names->count; i++) {
		const struct slot s[] = { { "value", m->fields[i] ? m->fields[i] : "", ESCAPED } };
		if (render(&fields, "machines.html", "field", s))
			return t->failed = -1;
	}
	const struct slot slots[] = { { "class", seen < t->stale_before ? "stale" : "seen", ESCAPED },
				      { "machine", m->machine, ESCAPED },
				      { "href", href.c_str(), ESCAPED },
				      { "fields", fields.c_str(), RAW_HTML },
				      { "last_seen", m->last_seen, ESCAPED },
				      { "ago", ago.c_str(), ESCAPED },
				      { "uploads", uploads.c_str(), ESCAPED },
				      { "changed", m->changed ? "yes" : "no", ESCAPED } };
	if (render(&t->rows, "machines.html", "row", slots))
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
	q.limit = MACHINES_PER_PAGE + 1;	/* one more: whether a next page follows */
	q.count_bound = COUNT_BOUND;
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
		to.after.clear();
		std::string href = machines_href(&to);
		const char *mark = v->sort != c.first ? "" : v->descending ? " ▼" : " ▲";
		const struct slot s[] = { { "href", href.c_str(), ESCAPED }, { "name", c.second.c_str(), ESCAPED }, { "mark", mark, ESCAPED } };
		if (render(out, "machines.html", "header", s))
			return -1;
	}
	return 0;
}

/* /: the machines, one page of them, with the plot above; a page after
 * the first starts after the row its cursor (after=) names, so that no
 * page skips over the machines before it. Returns 0, or -1 when the store
 * or a template fails. */
int machines_page(const struct web_view *view, const struct web_request *r, struct web_page *p)
{
	struct machines_view v = { query_value(r, "q"),
				   query_value(r, "sort", "machine"),
				   query_value(r, "stale") == "1",
				   query_value(r, "order") == "desc",
				   query_value(r, "after"),
				   query_values(r, "filter") };
	std::vector<struct filter> filters;
	struct field_names names;
	struct machine_rows t;
	struct machine_query q, stale_q;
	struct page_cursor from;
	long long total = 0, stale = 0;
	std::string chart, headers, pages_html, body, stale_href, from_key, from_value, first_href, next_href;
	struct machines_view stale_view, to;
	int has_value = 0;

	t.now = when_now();
	t.stale_before = t.now - view->stale_after;
	t.names = &names;
	t.failed = 0;
	t.count = 0;
	t.stale = 0;
	t.last_has_value = 0;
	if (store_field_names(view->store, &names))
		return -1;
	if (int bad = request_filters(view, v.filters, filters, p))
		return bad < 0 ? -1 : 0;
	q = query_of(&v, &names, t.stale_before);
	q.scope = r->scope;
	q.filters = filters.data();
	q.nfilters = (int)filters.size();
	t.query = &q;
	if (v.sort != "machine" && q.order == ORDER_MACHINE)
		v.sort = "machine";	/* an unknown column: by key */
	if (!v.after.empty()) {
		int bad = cursor_read(&v, v.after, &from_key, &from_value, &has_value);
		if (!bad && has_value == 2 && (bad = read_sort_value(view, &q, from_key, &from_value, &has_value)) < 0)
			return -1;
		if (bad || !cursor_fits(&q, has_value, from_value))
			return error_page(p, 400, "Bad cursor",
					  "The link's after= is not one that a page of this order gave; start again from "
					  "the first page.");
		from = { has_value ? from_value.c_str() : NULL, from_key.c_str() };
		q.from = &from;
	}
	stale_q = q;
	stale_q.not_seen_since = t.stale_before;
	stale_q.from = NULL;
	if (store_machine_page(view->store, &q, machine_table_row, &t, &total) || t.failed)
		return -1;
	/* a first page that holds every machine chosen has their stale ones */
	if (!q.from && t.count < q.limit)
		stale = t.stale;
	else if (store_machine_page(view->store, &stale_q, NULL, NULL, &stale))
		return -1;
	to = v;
	to.after.clear();
	if (!v.after.empty())
		first_href = machines_href(&to);
	if (t.count > MACHINES_PER_PAGE) {
		to.after = cursor_text(&v, t.last_key.c_str(), t.last_has_value ? t.last_value.c_str() : NULL);
		next_href = machines_href(&to);
	}
	stale_view = v;
	stale_view.stale = 1;
	stale_view.after.clear();
	stale_href = machines_href(&stale_view);
	std::string shown = bounded_text(total), stale_n = bounded_text(stale),
		    after = span_text(view->stale_after), chosen = chosen_query(v.q, v.filters), filter_inputs;
	if (!chosen.empty())
		chosen = "?" + chosen.substr(0, chosen.size() - 1);
	v.filters.push_back("");	/* a box for one more */
	for (const auto &f : v.filters) {
		const struct slot s[] = { { "value", f.c_str(), ESCAPED } };
		if (render(&filter_inputs, "machines.html", "filter", s))
			return -1;
	}
	v.filters.pop_back();
	if (plot(view->store, t.now, &chart) || machine_headers(&v, &names, &headers) ||
	    keyset_pager(&pages_html, first_href, next_href))
		return -1;
	const struct slot slots[] = { { "plot", chart.c_str(), RAW_HTML },
				      { "q", v.q.c_str(), ESCAPED },
				      { "filters", filter_inputs.c_str(), RAW_HTML },
				      { "chosen", chosen.c_str(), ESCAPED },
				      { "stale_checked", v.stale ? " checked" : "", RAW_HTML },
				      { "stale_after", after.c_str(), ESCAPED },
				      { "sort", v.sort.c_str(), ESCAPED },
				      { "order", v.descending ? "desc" : "asc", ESCAPED },
				      { "shown", shown.c_str(), ESCAPED },
				      { "stale", stale_n.c_str(), ESCAPED },
				      { "stale_href", stale_href.c_str(), ESCAPED },
				      { "headers", headers.c_str(), RAW_HTML },
				      { "rows", t.rows.c_str(), RAW_HTML },
				      { "pager", pages_html.c_str(), RAW_HTML } };
	if (render(&body, "machines.html", "body", slots))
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
int machine_page(const struct web_view *view, const struct web_request *r, const std::string &key, struct web_page *p)
{
	struct field_names names;
	struct machine_query q;
	struct one_machine m;
	std::vector<struct upload_copy> uploads;
	long long total = 0, stored = 0, page = number_or(query_value(r, "page"), 1), pages;
	std::string fields, rows, pages_html, body, href = machine_href(key.c_str());

	if (store_field_names(view->store, &names))
		return -1;
	memset(&q, 0, sizeof(q));
	q.not_seen_since = NO_TIME;
	q.machine = key.c_str();
	q.scope = r->scope;	/* another school's machine is no machine */
	q.limit = 1;
	m.found = 0;
	m.nfields = names.count;
	if (store_machine_page(view->store, &q, keep_machine, &m, &total))
		return -1;
	if (!m.found)
		return not_found(p, "No machine " + key + ".");
	/* one upload more than the page shows: the one before its last */
	if (store_machine_uploads(view->store, key.c_str(), UPLOADS_PER_PAGE + 1, (page - 1) * UPLOADS_PER_PAGE,
				  keep_upload_row, &uploads, &stored))
		return -1;
	for (int i = 0; i < names.count; i++) {
		const struct slot s[] = { { "name", names.name[i], ESCAPED }, { "value", m.fields[i].c_str(), ESCAPED } };
		if (render(&fields, "machine.html", "field", s))
			return -1;
	}
	for (size_t i = 0; i < uploads.size() && i < UPLOADS_PER_PAGE; i++) {
		const struct upload_copy &u = uploads[i];
		std::string id = std::to_string(u.id), count = std::to_string(u.count), size = std::to_string(u.size),
			    diff;
		if (i + 1 < uploads.size()) {
			std::string previous = std::to_string(uploads[i + 1].id);
			const struct slot s[] = { { "previous", previous.c_str(), ESCAPED }, { "id", id.c_str(), ESCAPED } };
			if (render(&diff, "machine.html", "diff_link", s))
				return -1;
		}
		const struct slot s[] = { { "id", id.c_str(), ESCAPED },
					  { "received", u.received.c_str(), ESCAPED },
					  { "last_received", u.last_received.c_str(), ESCAPED },
					  { "count", count.c_str(), ESCAPED },
					  { "size", size.c_str(), ESCAPED },
					  { "changed", u.changed ? "yes" : "no", ESCAPED },
					  { "diff", diff.c_str(), RAW_HTML } };
		if (render(&rows, "machine.html", "row", s))
			return -1;
	}
	pages = pages_of(stored, UPLOADS_PER_PAGE);
	if (pager(&pages_html, page, pages, [&](long long n) {
		    return href + (href.find('?') == std::string::npos ? "?" : "&") + "page=" + std::to_string(n);
	    }))
		return -1;
	std::string ago = days_ago(when_now(), ms_of(m.last_seen.c_str())), n = std::to_string(m.uploads),
		    s_n = std::to_string(stored);
	const struct slot slots[] = { { "machine", key.c_str(), ESCAPED },
				      { "fields", fields.c_str(), RAW_HTML },
				      { "first_seen", m.first_seen.c_str(), ESCAPED },
				      { "last_seen", m.last_seen.c_str(), ESCAPED },
				      { "ago", ago.c_str(), ESCAPED },
				      { "uploads", n.c_str(), ESCAPED },
				      { "stored", s_n.c_str(), ESCAPED },
				      { "rows", rows.c_str(), RAW_HTML },
				      { "pager", pages_html.c_str(), RAW_HTML } };
	if (render(&body, "machine.html", "body", slots))
		return -1;
	p->status = 200;
	return in_layout(p, ("Machine " + key).c_str(), body);
}

/* The upload id that text names into *id. Returns 0, or -1 when text is
 * not a decimal id. */
int upload_id(const std::string &text, long long *id)
{
	char *end;

	errno = 0;
	if (text.empty() || text.size() > 18 || text[0] < '0' || text[0] > '9')
		return -1;
	*id = strtoll(text.c_str(), &end, 10);
	return errno || *end || *id < 1 ? -1 : 0;
}

/* Whether machine is one that scope lets through (NULL: every one).
 * Returns 1 or 0, or -1 when the store fails. */
static int machine_in_scope(const struct web_view *view, const struct scope *scope, const char *machine)
{
	struct machine_query q;
	long long total = 0;

	if (!scope)
		return 1;
	memset(&q, 0, sizeof(q));
	q.not_seen_since = NO_TIME;
	q.machine = machine;
	q.scope = scope;
	if (store_machine_page(view->store, &q, NULL, NULL, &total))
		return -1;
	return total > 0;
}

/* Reads upload id into *doc, or makes p the page that says why: an upload
 * of a machine of another school than r's reader may see is no upload.
 * Returns 0 with the document, 1 with p made, or -1. */
static int read_document(const struct web_view *view, const struct web_request *r, long long id,
			 struct stored_document *doc, struct web_page *p)
{
	int rc = store_document(view->store, id, doc), seen;

	if (!rc && (seen = machine_in_scope(view, r->scope, doc->machine)) != 1) {
		free(doc->document);
		doc->document = NULL;
		rc = seen < 0 ? -1 : 1;
	}
	if (rc == 1) {
		not_found(p, "No upload " + std::to_string(id) + ".");
		return 1;
	}
	return rc;
}

/* /uploads/ID: the stored document, pretty-printed. Returns 0, or -1. */
int document_page(const struct web_view *view, const struct web_request *r, long long id, struct web_page *p)
{
	struct stored_document doc;
	std::string text, note, body;
	int rc = read_document(view, r, id, &doc, p);

	if (rc)
		return rc > 0 ? 0 : -1;
	if (pretty_print(&doc, &text)) {
		text.assign(doc.document, doc.size);
		note = "This document cannot be read as XML here: it is shown as stored.";
	}
	std::string ids = std::to_string(id), size = std::to_string(doc.size), href = machine_href(doc.machine);
	const struct slot slots[] = { { "id", ids.c_str(), ESCAPED },	     { "machine", doc.machine, ESCAPED },
				      { "machine_href", href.c_str(), ESCAPED }, { "received", doc.received, ESCAPED },
				      { "size", size.c_str(), ESCAPED },	     { "note", note.c_str(), ESCAPED },
				      { "document", text.c_str(), ESCAPED } };
	free(doc.document);
	if (render(&body, "document.html", "body", slots))
		return -1;
	p->status = 200;
	return in_layout(p, ("Upload " + ids).c_str(), body);
}

/* /uploads/ID/raw: the stored document, byte for byte, to download.
 * Returns 0, or -1. */
int raw_document(const struct web_view *view, const struct web_request *r, long long id, struct web_page *p)
{
	struct stored_document doc;
	int rc = read_document(view, r, id, &doc, p);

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
			const struct slot s[] = { { "class", line_class(line), ESCAPED }, { "text", line.c_str(), ESCAPED } };
			if (render(lines, "diff.html", "line", s)) {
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
	const struct slot s[] = { { "a", a.c_str(), ESCAPED }, { "b", b.c_str(), ESCAPED } };

	out->clear();
	return render(out, "diff.html", "too_different", s);
}

/* /uploads/ID1/diff/ID2: what changed from one upload to the other.
 * Returns 0, or -1. */
int diff_page(const struct web_view *view, const struct web_request *r, long long a_id, long long b_id,
	      struct web_page *p)
{
	struct stored_document a, b;
	std::string lines, note, body;
	int same = 0, rc = read_document(view, r, a_id, &a, p);

	if (rc)
		return rc > 0 ? 0 : -1;
	if ((rc = read_document(view, r, b_id, &b, p))) {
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
	const struct slot slots[] = { { "a", as.c_str(), ESCAPED },	      { "b", bs.c_str(), ESCAPED },
				      { "a_href", ah.c_str(), ESCAPED },    { "b_href", bh.c_str(), ESCAPED },
				      { "a_machine", a.machine, ESCAPED },  { "b_machine", b.machine, ESCAPED },
				      { "note", note.c_str(), ESCAPED },    { "lines", lines.c_str(), RAW_HTML } };
	if (rc >= 0)
		rc = render(&body, "diff.html", "body", slots);
	free(a.document);
	free(b.document);
	if (rc < 0)
		return -1;
	p->status = 200;
	return in_layout(p, ("Upload " + as + " to " + bs).c_str(), body);
}

/* /machines.csv and /machines.json: the machines command's rows, of the
 * machines that the query's q and filters choose, sent as they are read
 * (the request, which the filters point into, outlives the sending).
 * Returns 0, or -1. */
int machines_file(const struct web_view *view, const struct web_request *r, enum table_format format,
		  struct web_page *p)
{
	std::vector<struct filter> filters;
	struct store *store = view->store;

	if (int bad = request_filters(view, query_values(r, "filter"), filters, p))
		return bad < 0 ? -1 : 0;
	p->status = 200;
	p->type = format == TABLE_SPREADSHEET_CSV ? "text/csv; charset=utf-8" : "application/json";
	p->stream = [store, r, format, filters](FILE *out) {
		std::string q = query_value(r, "q");
		struct machine_filter chosen = { NO_TIME, filters.data(), (int)filters.size(), q.c_str(), r->scope };
		return machines_table(store, &chosen, format, out);
	};
	return 0;
}

/* /style.css. Returns 0, or -1. */
int style_sheet(struct web_page *p)
{
	const struct web_file *f = web_file_named("style.css");

	if (!f)
		return -1;
	p->status = 200;
	p->type = "text/css; charset=utf-8";
	p->body.assign(f->data, f->size);
	return 0;
}
