/*
 * The web view inside: the request as the router read it, the answer as a
 * page makes it, and the pages (pages.cpp) with the pieces they are drawn
 * from (plot.cpp, pretty.cpp). The router (router.cpp) is the way in.
 */
#ifndef PAGES_H
#define PAGES_H

#include "store.h"
#include "table.h"
#include "web.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

static const long long DAY_MS = 86400000LL;

/* One answer before it is sent. */
struct web_page {
	int status;			/* 200, 401, 404, 500 */
	const char *type;		/* Content-Type */
	std::string body;
	std::string extra;		/* more header lines, each ending in CRLF */
	/* When set, a body too large to be held: written on out as it is
	 * made, after status and type; returns 0, or -1 after saying why */
	std::function<int(FILE *out)> stream;
};

/* The request: its path (decoded per segment by the pages) and its query's
 * values, decoded. */
struct web_request {
	std::string path;
	std::vector<std::pair<std::string, std::string>> query;
	const struct scope *scope = NULL;	/* the schools its user may see; NULL: every one */
};

/* pages.cpp: each returns 0 with the page in p, or -1 when the store or
 * a template failed. */
std::string query_value(const struct web_request *r, const char *name, const char *def = "");
int error_page(struct web_page *p, int status, const char *title, const std::string &message);
int not_found(struct web_page *p, const std::string &what);
int upload_id(const std::string &text, long long *id);
int machines_page(const struct web_view *view, const struct web_request *r, struct web_page *p);
int machine_page(const struct web_view *view, const struct web_request *r, const std::string &key, struct web_page *p);
int document_page(const struct web_view *view, const struct web_request *r, long long id, struct web_page *p);
int raw_document(const struct web_view *view, const struct web_request *r, long long id, struct web_page *p);
int diff_page(const struct web_view *view, const struct web_request *r, long long a_id, long long b_id,
	      struct web_page *p);
int machines_file(const struct web_view *view, const struct web_request *r, enum table_format format,
		  struct web_page *p);
int style_sheet(struct web_page *p);

/* What the pages share: every value of the query's name; the query's
 * filters read (0; 1 with the 400 page made; -1); the query part that q
 * and filters make ("q=...&filter=...&"); a page in the layout; a span
 * in words ("7 days"). */
std::vector<std::string> query_values(const struct web_request *r, const char *name);
int read_request_filters(const struct web_view *view, const std::vector<std::string> &texts,
			 std::vector<struct filter> &filters, char *why, size_t why_size);
int request_filters(const struct web_view *view, const std::vector<std::string> &texts, std::vector<struct filter> &filters,
		    struct web_page *p);
std::string chosen_query(const std::string &q, const std::vector<std::string> &filters);
int in_layout(struct web_page *p, const char *title, const std::string &body);
std::string span_text(long long ms);

/* api.cpp: /api/v1/..., its path's segments in seg. */
int api_page(const struct web_view *view, const struct web_request *r, const std::vector<std::string> &seg,
	     struct web_page *p);

/* fleet.cpp: /schools and /counts. */
int schools_page(const struct web_view *view, const struct web_request *r, struct web_page *p);
int counts_page(const struct web_view *view, const struct web_request *r, struct web_page *p);

/* plot.cpp */
int plot(struct store *store, long long now, std::string *out);

/* pretty.cpp */
int pretty_print(const struct stored_document *doc, std::string *out);

#endif
