/*
 * The fleet's pages: /schools, the machines per school (INEP), and
 * /counts?by=FIELD, the machines per value of a field as a table and a bar
 * chart in SVG, no script. Both take the filters of the machines page and
 * keep to the schools the user may see; every value is escaped by the
 * templates, and every link to the machines carries its filter escaped.
 */
#include "listing.h"
#include "pages.h"
#include "template.h"
#include "when.h"

#include <libxml/xmlstring.h>

#include <string.h>

#include <string>
#include <vector>

enum { SCHOOLS_PER_PAGE = 100 };
enum { CHART_WIDTH = 720, CHART_LABELS = 220, CHART_BAR = 18, CHART_ROW = 22, CHART_LABEL_MAX = 36 };

/* The values a count's page shows at most: a count per school of a
 * national network has a hundred thousand, which the command and the API
 * give whole. */
enum { COUNT_PAGE_LINES = 1000 };

/* The machines page of the machines that filter and the filters before
 * choose. */
static std::string machines_with(const std::string &filter, const std::vector<std::string> &before)
{
	std::vector<std::string> all = before;

	all.push_back(filter);
	std::string query = chosen_query("", all);
	return "/?" + query.substr(0, query.size() - 1);
}

/* The machine query of the filters and r's scope. */
static struct machine_query chosen_machines(const struct web_request *r, const std::vector<struct filter> &filters)
{
	struct machine_query q;

	memset(&q, 0, sizeof(q));
	q.not_seen_since = NO_TIME;
	q.filters = filters.data();
	q.nfilters = (int)filters.size();
	q.scope = r->scope;
	return q;
}

/* The link to the schools page of the filters texts that starts after
 * the INEP after ("": the first). */
static std::string schools_href(const std::vector<std::string> &texts, const std::string &after)
{
	std::string query = chosen_query("", texts);

	if (!after.empty()) {
		query += "after=";
		url_escape(&query, after.c_str());
		query += "&";
	}
	return "/schools" + (query.empty() ? "" : "?" + query.substr(0, query.size() - 1));
}

/* The links of a page of schools into *out: to the first when the page
 * is not, to the next after the INEP last when more follow. Returns 0, or
 * -1. */
static int schools_pager(const std::vector<std::string> &texts, const std::string &after, int more,
			 const std::string &last, std::string *out)
{
	std::string first, next, first_href = schools_href(texts, ""), next_href = schools_href(texts, last);
	const struct slot f[] = { { "rel", "first", ESCAPED }, { "href", first_href.c_str(), ESCAPED }, { "label", "first", ESCAPED } };
	const struct slot n[] = { { "rel", "next", ESCAPED }, { "href", next_href.c_str(), ESCAPED }, { "label", "next", ESCAPED } };

	if ((!after.empty() && render(&first, "layout.html", "pager_link", f)) ||
	    (more && render(&next, "layout.html", "pager_link", n)))
		return -1;
	const struct slot slots[] = { { "first", first.c_str(), RAW_HTML }, { "next", next.c_str(), RAW_HTML } };
	return render(out, "layout.html", "keyset_pager", slots);
}

/* /schools: one row per school, each linking to its machines, a page of
 * SCHOOLS_PER_PAGE by INEP from after= on (the machines without an INEP
 * on the last). Returns 0, or -1. */
int schools_page(const struct web_view *view, const struct web_request *r, struct web_page *p)
{
	std::vector<std::string> texts = query_values(r, "filter");
	std::vector<struct filter> filters;
	std::vector<struct school> schools;
	std::string rows, body, pager, after = query_value(r, "after");
	long long now = when_now();
	int bad = request_filters(view, texts, filters, p), more = 0;

	if (bad)
		return bad < 0 ? -1 : 0;
	/* every INEP is stored in UTF-8: another text was no page's */
	if (after.find('\0') != std::string::npos || !xmlCheckUTF8((const xmlChar *)after.c_str()))
		return error_page(p, 400, "Bad cursor", "The link's after= is not the INEP of a school.");
	struct machine_query q = chosen_machines(r, filters);
	if (school_page(view->store, &q, after, SCHOOLS_PER_PAGE, now - 7 * DAY_MS, now - view->stale_after, schools,
			&more) ||
	    schools_pager(texts, after, more, schools.empty() ? "" : schools.back().inep, &pager))
		return -1;
	for (const auto &s : schools) {
		std::string href = machines_with("inep=" + s.inep, texts), machines = std::to_string(s.machines),
			    seen = std::to_string(s.seen), stale = std::to_string(s.stale);
		const struct slot slots[] = { { "inep", s.inep.c_str(), ESCAPED },
					      { "href", href.c_str(), ESCAPED },
					      { "shown", s.inep.empty() ? "(none)" : s.inep.c_str(), ESCAPED },
					      { "label", s.label.c_str(), ESCAPED },
					      { "machines", machines.c_str(), ESCAPED },
					      { "seen", seen.c_str(), ESCAPED },
					      { "stale", stale.c_str(), ESCAPED },
					      { "last_seen", s.last_seen.c_str(), ESCAPED } };
		if (render(&rows, "fleet.html", "school", slots))
			return -1;
	}
	std::string n = std::to_string(schools.size()), stale_after = span_text(view->stale_after);
	const struct slot slots[] = { { "schools", n.c_str(), ESCAPED },
				      { "stale_after", stale_after.c_str(), ESCAPED },
				      { "rows", rows.c_str(), RAW_HTML },
				      { "pager", pager.c_str(), RAW_HTML } };
	if (render(&body, "fleet.html", "schools", slots))
		return -1;
	p->status = 200;
	return in_layout(p, "Schools", body);
}

/* text cut to CHART_LABEL_MAX bytes at a character, with "…" when cut. */
static std::string chart_label(const std::string &text)
{
	size_t end = text.size();

	if (end <= CHART_LABEL_MAX)
		return text;
	end = CHART_LABEL_MAX;
	while (end > 0 && ((unsigned char)text[end] & 0xc0) == 0x80)
		end--;
	return text.substr(0, end) + "\xe2\x80\xa6";
}

/* The bars of lines, one per line, into *out. Returns 0, or -1. */
static int chart_bars(const std::vector<struct count_line> &lines, std::string *out)
{
	long long most = 1;

	for (const auto &l : lines)
		most = l.machines > most ? l.machines : most;
	for (size_t i = 0; i < lines.size(); i++) {
		const struct count_line &l = lines[i];
		long long w = (CHART_WIDTH - CHART_LABELS - 60) * l.machines / most;
		std::string shown = l.value.empty() ? "(none)" : l.value, label = chart_label(shown),
			    machines = std::to_string(l.machines), x = std::to_string(CHART_LABELS),
			    y = std::to_string(i * CHART_ROW + 2), width = std::to_string(w > 0 ? w : 1),
			    height = std::to_string(CHART_BAR), text_y = std::to_string(i * CHART_ROW + 15),
			    n_x = std::to_string(CHART_LABELS + (w > 0 ? w : 1) + 4);
		const struct slot slots[] = { { "value", l.value.c_str(), ESCAPED }, { "shown", shown.c_str(), ESCAPED },
					      { "label", label.c_str(), ESCAPED },   { "machines", machines.c_str(), ESCAPED },
					      { "x", x.c_str(), ESCAPED },	     { "y", y.c_str(), ESCAPED },
					      { "w", width.c_str(), ESCAPED },	     { "h", height.c_str(), ESCAPED },
					      { "text_y", text_y.c_str(), ESCAPED }, { "n_x", n_x.c_str(), ESCAPED } };
		if (render(out, "fleet.html", "bar", slots))
			return -1;
	}
	return 0;
}

/* The filter that chooses the machines of line l of a count of q (no
 * bands): its value, or with versions its version of the name. */
static std::string filter_of(const struct count_query *q, const struct count_line &l)
{
	if (!q->versions_of)
		return std::string(q->field) + "=" + l.value;
	if (l.value.empty())
		return std::string(q->field) + "!=" + q->versions_of;
	return std::string(q->field) + "=" + q->versions_of + "=" + l.value;
}

/* /counts?by=FIELD[&bands=...][&filter=...]: the machines per value, in a
 * table and a bar chart. Returns 0, or -1. */
int counts_page(const struct web_view *view, const struct web_request *r, struct web_page *p)
{
	std::vector<std::string> texts = query_values(r, "filter");
	std::vector<struct filter> filters;
	std::vector<struct count_line> lines;
	std::string by = query_value(r, "by"), band_text = query_value(r, "bands"), subject = by, rows, bars, inputs,
		    body, cut;
	struct count_query c = { NULL, NULL, NULL, 0, NULL };
	long long all_lines, none, values = -1;
	struct bands bands;
	char why[1400];
	int bad = request_filters(view, texts, filters, p);

	if (bad)
		return bad < 0 ? -1 : 0;
	if (!band_text.empty() && bands_parse(band_text.c_str(), &bands, why, sizeof(why)))
		return error_page(p, 400, "Bad bands", why);
	struct machine_query q = chosen_machines(r, filters);
	c.machines = &q;
	if (!by.empty() && (bad = count_subject(view->store, &subject[0], &c, why, sizeof(why))))
		return bad < 0 ? -1 : error_page(p, 400, "Bad field", why);
	/* banded, every value goes into its band; else the page reads only
	 * the values it shows, and how many there are */
	c.limit = band_text.empty() ? COUNT_PAGE_LINES : 0;
	c.values = &values;
	if (c.field && count_lines(view->store, &c, band_text.empty() ? NULL : &bands, lines))
		return -1;
	all_lines = (long long)lines.size();
	none = !lines.empty() && lines.back().value.empty();
	if (c.limit && all_lines - none == c.limit) {
		/* the count says how many when its way of counting knows */
		if (values >= 0)
			all_lines = values;
		else if (store_count_values(view->store, &c, &all_lines))
			return -1;
		all_lines += none;
	}
	if (all_lines > COUNT_PAGE_LINES) {
		std::string shown = std::to_string(COUNT_PAGE_LINES), all = std::to_string(all_lines);
		const struct slot slots[] = { { "shown", shown.c_str(), ESCAPED }, { "all", all.c_str(), ESCAPED } };
		if (render(&cut, "fleet.html", "cut", slots))
			return -1;
		lines.resize(COUNT_PAGE_LINES);
	}
	for (const auto &l : lines) {
		std::string machines = std::to_string(l.machines),
			    href = band_text.empty() ? machines_with(filter_of(&c, l), texts) : "";
		const struct slot slots[] = { { "value", l.value.c_str(), ESCAPED },
					      { "machines", machines.c_str(), ESCAPED },
					      { "href", href.c_str(), ESCAPED },
					      { "shown", l.value.empty() ? "(none)" : l.value.c_str(), ESCAPED } };
		if (render(&rows, "fleet.html", "count", slots))
			return -1;
	}
	texts.push_back("");	/* a box for one more */
	for (const auto &t : texts) {
		const struct slot s[] = { { "value", t.c_str(), ESCAPED } };
		if (render(&inputs, "fleet.html", "filter", s))
			return -1;
	}
	if (chart_bars(lines, &bars))
		return -1;
	std::string width = std::to_string(CHART_WIDTH), height = std::to_string(lines.size() * CHART_ROW + 4);
	const struct slot slots[] = { { "by", by.c_str(), ESCAPED },
				      { "bands", band_text.c_str(), ESCAPED },
				      { "filters", inputs.c_str(), RAW_HTML },
				      { "width", width.c_str(), ESCAPED },
				      { "height", height.c_str(), ESCAPED },
				      { "bars", bars.c_str(), RAW_HTML },
				      { "column", c.versions_of ? "version" : by.c_str(), ESCAPED },
				      { "rows", rows.c_str(), RAW_HTML },
				      { "cut", cut.c_str(), RAW_HTML } };
	if (render(&body, "fleet.html", "counts", slots))
		return -1;
	p->status = 200;
	return in_layout(p, ("Machines per " + by).c_str(), body);
}
