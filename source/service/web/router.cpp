/*
 * The way into the web view: answered to a GET when the service runs with
 * --web (the server hands it here). The path picks the page (pages.h); the
 * answers forbid scripts, frames and every resource from elsewhere
 * (Content-Security-Policy). With a users file, every page asks for HTTP
 * Basic credentials first; a refused login is logged without its password.
 */
#include "address.h"
#include "log.h"
#include "login_throttle.h"
#include "pages.h"
#include "stdsoap2.h"
#include "template.h"
#include "users.h"
#include "when.h"

#include <stdio.h>
#include <string.h>

/* What every web answer carries: no script, style or image from anywhere
 * but the service, no frames, no forms sent elsewhere, no type sniffing. */
static const char security_headers[] =
	"Content-Security-Policy: default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self';"
	" base-uri 'none'; frame-ancestors 'none'\r\n"
	"X-Content-Type-Options: nosniff\r\n"
	"Referrer-Policy: no-referrer\r\n"
	"Cache-Control: no-store";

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
static int make_page(const struct web_view *view, const struct web_request *r, struct web_page *p)
{
	std::vector<std::string> seg;
	long long a, b;

	if (r->path == "/")
		return machines_page(view, r, p);
	if (r->path == "/style.css")
		return style_sheet(p);
	if (r->path == "/schools")
		return schools_page(view, r, p);
	if (r->path == "/counts")
		return counts_page(view, r, p);
	if (r->path == "/machines.csv")
		return machines_file(view, r, TABLE_SPREADSHEET_CSV, p);
	if (r->path == "/machines.json")
		return machines_file(view, r, TABLE_JSON, p);
	if (r->path == "/machines" && !query_value(r, "key").empty())
		return machine_page(view, r, query_value(r, "key"), p);
	if (segments_of(r->path, &seg))
		return not_found(p, "No such page.");
	if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "v1")
		return api_page(view, r, seg, p);
	if (seg.size() == 2 && seg[0] == "machines" && !seg[1].empty())
		return machine_page(view, r, seg[1], p);
	if (seg.size() >= 2 && seg[0] == "uploads" && !upload_id(seg[1], &a)) {
		if (seg.size() == 2)
			return document_page(view, r, a, p);
		if (seg.size() == 3 && seg[2] == "raw")
			return raw_document(view, r, a, p);
		if (seg.size() == 4 && seg[2] == "diff" && !upload_id(seg[3], &b))
			return diff_page(view, r, a, b, p);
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
static void too_many_failures(struct soap *soap, const char *peer, int wait, struct web_page *p)
{
	say("%s: web: GET %s: 429: too many failed logins", peer, loggable(soap->path, 256).c_str());
	error_page(p, 429, "Too many failed logins", "Too many failed logins from this address: try again later.");
	p->extra = "Retry-After: " + std::to_string(wait) + "\r\n";
}

/* Whether the address peer is the one by which this machine reaches
 * itself: 127.0.0.1 or ::1 exactly. Other addresses of 127.0.0.0/8 are
 * sources that a local program chose on purpose (a proxy's "source"), and
 * count as any client's. */
static int loopback(const char *peer)
{
	static const unsigned char v6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	static const unsigned char v4[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 };
	unsigned char bytes[16];

	return !ip_parse(peer, bytes) && (!memcmp(bytes, v6, 16) || !memcmp(bytes, v4, 16));
}

/* Makes p the 403 page for a login that would come in clear: the view
 * takes logins over TLS (through the trusted proxy) only. No login is
 * asked, so that a browser does not offer to send a password this way. */
static void plain_login_refused(struct soap *soap, const char *peer, struct web_page *p)
{
	say("%s: web: GET %s: 403: not over TLS", peer, loggable(soap->path, 256).c_str());
	error_page(p, 403, "HTTPS only", "This inventory takes logins over HTTPS only.");
}

/* Whether the request may see the web view: always without a users file,
 * else when its Basic credentials are right. A refusal makes p the 401
 * page and is logged with the user's name, never the password; an address
 * that failed too often is refused (429) without its password being
 * checked; with refuse_plain_logins, a request that came neither over TLS
 * (tls) nor from loopback is refused (403) before any check. Returns 1
 * when allowed, with the INEPs of the schools the user may see in *ineps
 * and *scoped set when the user sees only those. */
static int allowed(struct soap *soap, const char *peer, int tls, const struct web_view *view, struct web_page *p,
		   std::vector<std::string> *ineps, int *scoped)
{
	static const char *const reasons[] = { "", "no credentials", "unknown user", "wrong password" };
	enum login login;
	int wait;

	if (!view->users)
		return 1;
	if (view->refuse_plain_logins && !tls && !loopback(peer)) {
		plain_login_refused(soap, peer, p);
		return 0;
	}
	if (soap->userid && *soap->userid && (wait = login_throttled(peer, when_now()))) {
		too_many_failures(soap, peer, wait, p);
		return 0;
	}
	login = users_check(view->users, soap->userid, soap->passwd);
	if (login == LOGIN_OK) {
		*scoped = !users_scope(view->users, soap->userid, ineps);
		return 1;
	}
	if (login != LOGIN_NONE)
		login_failed(peer, when_now());
	if (login == LOGIN_NONE)
		say("%s: web: GET %s: 401: %s", peer, loggable(soap->path, 256).c_str(),
		    reasons[login]);
	else
		say("%s: web: GET %s: 401: %s \"%s\"", peer, loggable(soap->path, 256).c_str(),
		    reasons[login], loggable(soap->userid, 64).c_str());
	error_page(p, 401, "Login required", "This inventory asks for a user name and a password.");
	p->extra = "WWW-Authenticate: Basic realm=\"inventory\", charset=\"UTF-8\"\r\n";
	return 0;
}

/* Makes p the page that says why a page could not be made, and logs it: a
 * read stopped at the store's deadline is 503, anything else 500. */
static void page_failed(struct soap *soap, const char *peer, struct web_page *p)
{
	p->extra.clear();
	if (store_read_timed_out()) {
		say("%s: web: GET %s: 503: reading the page took too long", peer, loggable(soap->path, 256).c_str());
		p->extra = "Retry-After: 60\r\n";
		error_page(p, 503, "Page too slow",
			   "Reading this page took longer than the service allows, and was stopped. Narrow it down (a "
			   "filter, a machine) or try again later.");
		return;
	}
	say("%s: web: GET %s: the page could not be made", peer, loggable(soap->path, 256).c_str());
	error_page(p, 500, "Internal error", "The page could not be made; the service's log says why.");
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

/* A streamed body under way: its answer's head goes with its first bytes,
 * so that a page that fails before it wrote anything can still be
 * answered with an error page. */
struct streamed {
	struct soap *soap;
	const struct web_page *page;
	std::string headers;
	int started;			/* the head is sent */
	int failed;			/* the runtime could not send */
};

/* Sends the head of the streamed answer s, chunked. Returns 0, or -1. */
static int start_streamed(struct streamed *s)
{
	struct soap *soap = s->soap;

	s->started = 1;
	soap->http_content = s->page->type;
	soap->http_extra_header = s->headers.c_str();
	soap->omode = (soap->omode & ~SOAP_IO) | SOAP_IO_CHUNK;
	if (soap_response(soap, SOAP_FILE))
		s->failed = 1;
	return s->failed ? -1 : 0;
}

/* The writer under the FILE of a streamed body (fopencookie): sends the
 * head first, then size bytes at buf as chunks. Returns size, or 0 when
 * they could not be sent. */
static ssize_t write_streamed(void *cookie, const char *buf, size_t size)
{
	struct streamed *s = (struct streamed *)cookie;

	if (s->failed || (!s->started && start_streamed(s)))
		return 0;
	if (soap_send_raw(s->soap, buf, size)) {
		s->failed = 1;
		return 0;
	}
	return (ssize_t)size;
}

/* Sends the streamed page p: its rows go as they are made, so that no
 * answer is held whole in memory. A page that fails before its first
 * byte is answered as an internal error; one that fails later has its
 * connection closed without the last chunk, so that the client sees a
 * broken transfer, never a complete-looking short one. Returns SOAP_OK
 * once sent, else the runtime's error. */
static int send_streamed(struct soap *soap, const char *peer, struct web_page *p)
{
	static const cookie_io_functions_t io = { NULL, write_streamed, NULL, NULL };
	struct streamed s = { soap, p, p->extra + security_headers, 0, 0 };
	FILE *out = fopencookie(&s, "w", io);
	soap_mode omode = soap->omode;
	int rc = -1;

	if (out) {
		setvbuf(out, NULL, _IOFBF, 65536);
		rc = p->stream(out);
		if (fclose(out) || s.failed)
			rc = -1;
	}
	if (!rc && !s.started)
		rc = start_streamed(&s);
	if (!rc) {
		rc = soap_end_send(soap) ? soap_closesock(soap) : SOAP_OK;
		soap->omode = omode;	/* the next answer of this worker is counted again */
		return rc;
	}
	soap->omode = omode;
	if (s.started) {
		say("%s: web: GET %s: the answer was cut short", peer, loggable(soap->path, 256).c_str());
		soap_closesock(soap);
		return soap->error = SOAP_EOF;
	}
	p->stream = nullptr;
	page_failed(soap, peer, p);
	return send_page(soap, p);
}

/* Answers the GET on soap from peer (over TLS through the trusted proxy
 * when tls is 1) with a page of the web view arg. Returns SOAP_OK once it
 * has sent the answer, else the runtime's error. */
int web_get(struct soap *soap, const char *peer, int tls, void *arg)
{
	const struct web_view *view = (const struct web_view *)arg;
	struct web_request r;
	struct web_page p;
	std::vector<std::string> ineps;
	std::vector<const char *> inep_texts;
	struct scope scope;
	int scoped = 0;

	p.status = 500;
	p.type = "text/plain; charset=utf-8";
	if (allowed(soap, peer, tls, view, &p, &ineps, &scoped)) {
		for (const auto &i : ineps)
			inep_texts.push_back(i.c_str());
		scope = { inep_texts.data(), (int)inep_texts.size() };
		r.scope = scoped ? &scope : NULL;
		if (read_request(soap->path, &r))
			not_found(&p, "No such page.");
		else if (make_page(view, &r, &p))
			page_failed(soap, peer, &p);
	}
	/* the user's password is not kept past the request */
	if (soap->passwd)
		explicit_bzero((char *)soap->passwd, strlen(soap->passwd));
	return p.stream ? send_streamed(soap, peer, &p) : send_page(soap, &p);
}
