/*
 * The web view, for real: the service started with --web and filled by real
 * agents' uploads; its pages loaded by headless Chromium (Debian's chromium),
 * whose dumped DOM is read with libxml2's HTML parser and checked against
 * the database; raw answers read over HTTP and compared byte for byte; the
 * logins made from hashes that mkpasswd made. Each test runs on both
 * stores. Every service is stopped by its process id before the test ends,
 * and every Chromium runs to its end.
 */
#include "files.h"
#include "installation.h"
#include "process.h"
#include "running_service.h"
#include "soap_text.h"
#include "wire_form.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::RunResult;

const char chromium_binary[] = "/usr/bin/chromium";

/* The rows of sql on the database (a SQLite file or a PostgreSQL URI),
 * each a vector of texts (NULL as ""): integers are asked for CAST AS
 * TEXT, under another name, as PostgreSQL would order by the text. */
std::vector<std::vector<std::string>> query(const std::string &database, const std::string &sql)
{
	return Session(database).rows(sql);
}

/* A page's DOM as Chromium dumped it, parsed, with XPath on it. */
class Dom {
public:
	explicit Dom(const std::string &html)
	{
		doc = htmlReadMemory(html.data(), (int)html.size(), "page.html", "UTF-8",
				     HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
	}
	~Dom()
	{
		xmlFreeDoc(doc);
	}
	Dom(const Dom &) = delete;
	Dom &operator=(const Dom &) = delete;

	/* The nodes that path selects, from node (NULL: the document). */
	std::vector<xmlNodePtr> all(const std::string &path, xmlNodePtr node = NULL) const
	{
		std::vector<xmlNodePtr> nodes;
		xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
		ctx->node = node ? node : xmlDocGetRootElement(doc);
		xmlXPathObjectPtr found = xmlXPathEvalExpression((const xmlChar *)path.c_str(), ctx);
		if (found && found->nodesetval)
			for (int i = 0; i < found->nodesetval->nodeNr; i++)
				nodes.push_back(found->nodesetval->nodeTab[i]);
		xmlXPathFreeObject(found);
		xmlXPathFreeContext(ctx);
		return nodes;
	}

	/* The text of the first node that path selects, or "(none)". */
	std::string text(const std::string &path, xmlNodePtr node = NULL) const
	{
		std::vector<xmlNodePtr> nodes = all(path, node);
		if (nodes.empty())
			return "(none)";
		xmlChar *t = xmlNodeGetContent(nodes[0]);
		std::string s = t ? (const char *)t : "";
		xmlFree(t);
		return s;
	}

	xmlDocPtr doc;
};

/* The standard base64 form of text, for an Authorization header. */
std::string base64(const std::string &text)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	size_t i = 0;

	for (; i + 2 < text.size(); i += 3) {
		unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
		for (int s = 18; s >= 0; s -= 6)
			out += digits[(n >> s) & 63];
	}
	if (i + 1 == text.size()) {
		unsigned n = (unsigned char)text[i] << 16;
		out += std::string(1, digits[n >> 18]) + digits[(n >> 12) & 63] + "==";
	} else if (i + 2 == text.size()) {
		unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
		out += std::string(1, digits[n >> 18]) + digits[(n >> 12) & 63] + digits[(n >> 6) & 63] + "=";
	}
	return out;
}

/* Runs program to its end as run() does, but kills it with SIGKILL when it
 * has not ended after seconds, so that a program that should stop at once
 * and keeps running fails the test instead of hanging it. */
RunResult run_within(int seconds, const std::string &program, const std::vector<std::string> &argv,
		     const std::string &cwd)
{
	support::Child child = support::start(program, argv, cwd);
	siginfo_t info;

	for (int tenths = 0; tenths < seconds * 10; tenths++) {
		info.si_pid = 0;
		/* WNOWAIT leaves the child for finish() to collect */
		if (waitid(P_PID, (id_t)child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid)
			break;
		usleep(100000);
	}
	if (!info.si_pid)
		kill(child.pid, SIGKILL);
	return support::finish(child);
}

/* An HTTP answer taken apart: status line, head, body. */
struct answer {
	std::string status, head, body;
};

std::string header(const std::string &head, const std::string &name);

answer split(const std::string &all)
{
	answer a;
	size_t line = all.find("\r\n"), end = all.find("\r\n\r\n");

	if (line == std::string::npos || end == std::string::npos)
		return a;
	a.status = all.substr(0, line);
	a.head = all.substr(0, end + 2);
	a.body = all.substr(end + 4);
	/* (an answer to HEAD has no body, not even the last chunk) */
	if (header(a.head, "Transfer-Encoding") == "chunked" && !a.body.empty())
		a.body = support::dechunked(a.body);
	return a;
}

/* The value of header name in head, or "(none)". */
std::string header(const std::string &head, const std::string &name)
{
	size_t at = head.find("\r\n" + name + ": ");

	if (at == std::string::npos)
		return "(none)";
	at += name.size() + 4;
	return head.substr(at, head.find("\r\n", at) - at);
}

/* The ISO 8601 time in UTC of seconds ago, with milliseconds, as stored. */
std::string time_ago(long seconds)
{
	time_t t = time(NULL) - seconds;
	struct tm tm;
	char text[32];

	gmtime_r(&t, &tm);
	strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.000Z", &tm);
	return text;
}

/* The inventory document of host, with its system. */
std::string inventory(const std::string &host, const std::string &os)
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<inventory>\n  <hostname>" + host +
	       "</hostname>\n  <bios serial=\"SN-1\" vendor=\"ACME\"/>\n  <os>" + os + "</os>\n</inventory>\n";
}

const std::vector<std::string> with_fields = { "--web", "--field=hostname=/inventory/hostname",
					       "--field=serial=string(/inventory/bios/@serial)", "--field=os=/inventory/os",
					       "--machine-key=hostname" };

class WebView : public OnEveryStore {
protected:
	std::map<std::string, std::unique_ptr<support::Installation>> agents;	/* by machine */

	/* Uploads document with the real agent of machine; fails the test
	 * when the agent does not succeed. */
	void upload(const std::string &machine, const std::string &document)
	{
		auto &agent = agents[machine];
		if (!agent)
			agent = std::make_unique<support::Installation>("1.0.0\n", document);
		support::write_file(agent->inventory_file(), document);
		RunResult r = support::run(agent->client(), { agent->client(), "-i", "-l", url() }, "",
					   support::agent_environment());
		ASSERT_EQ(0, r.status) << r.err;
	}

	/* The page at path as headless Chromium leaves its DOM. */
	std::string dom(const std::string &path)
	{
		RunResult r = chromium({ "--dump-dom", "http://127.0.0.1:" + std::to_string(port) + path });
		EXPECT_EQ(0, r.status) << r.err;
		return r.out;
	}

	/* Runs headless Chromium with a profile of its own in the test's
	 * directory, nothing fetched but the pages asked for. */
	RunResult chromium(std::vector<std::string> args)
	{
		std::vector<std::string> argv = { "chromium",
						  "--headless",
						  "--no-sandbox",	/* the test may run as root */
						  "--disable-gpu",
						  "--no-first-run",
						  "--disable-background-networking",
						  "--disable-component-update",
						  "--user-data-dir=" + dir + "/chromium" };
		argv.insert(argv.end(), args.begin(), args.end());
		return support::run(chromium_binary, argv, "", { "HOME=" + dir });
	}

	/* A GET of path with extra head lines. */
	answer get(const std::string &path, const std::string &extra = "")
	{
		return split(exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n", false));
	}
};

#define NEEDS_CHROMIUM()                                                                                   \
	if (access(chromium_binary, X_OK))                                                                 \
	GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup installs it): no browser to load " \
			"the pages in"

TEST_P(WebView, PagesInChromiumShowTheDatabase)
{
	NEEDS_CHROMIUM();
	start(with_fields);
	upload("lab-01", inventory("lab-01", "Debian 12"));
	upload("lab-01", inventory("lab-01", "Debian 12"));	/* the same: counted */
	upload("lab-01", inventory("lab-01", "Debian 13"));
	upload("lab-02", inventory("lab-02", "Debian 12"));
	upload("lab-03", inventory("lab-03", "Debian 11"));
	/* lab-03 stopped reporting twelve days ago */
	std::string old = time_ago(12 * 86400);
	ASSERT_EQ("", execute(database, "UPDATE machines SET first_seen = '" + old + "', last_seen = '" + old +
					    "' WHERE machine = 'lab-03'"));

	/* the machines page: one row per machine, as the database holds it */
	Dom page(dom("/"));
	auto expected = query(database, "SELECT m.machine, m.last_seen, CAST(m.uploads AS TEXT), h.value, s.value, o.value,"
					" CASE WHEN u.count = 1 AND u.changed <> 0 THEN '1' ELSE '0' END"
					" FROM machines m JOIN uploads u ON u.id = m.latest"
					" JOIN fields h ON h.upload = m.latest AND h.name = 'hostname'"
					" JOIN fields s ON s.upload = m.latest AND s.name = 'serial'"
					" JOIN fields o ON o.upload = m.latest AND o.name = 'os' ORDER BY m.machine");
	auto rows = page.all("//table[@id='machines']/tbody/tr");
	ASSERT_EQ(3u, expected.size());
	ASSERT_EQ(expected.size(), rows.size());
	for (size_t i = 0; i < rows.size(); i++) {
		const auto &e = expected[i];
		SCOPED_TRACE(e[0]);
		bool stale = e[0] == "lab-03";
		EXPECT_EQ(e[0], page.text("td[1]/a[@class='machine']", rows[i]));
		EXPECT_EQ("/machines/" + e[0], page.text("td[1]/a/@href", rows[i]));
		EXPECT_EQ(e[3], page.text("td[2]", rows[i]));
		EXPECT_EQ(e[4], page.text("td[3]", rows[i]));
		EXPECT_EQ(e[5], page.text("td[4]", rows[i]));
		EXPECT_EQ(e[1], page.text("td[5]/time/@datetime", rows[i]));
		EXPECT_EQ(stale ? "12 days ago" : "today", page.text("td[5]/span[@class='ago']", rows[i]));
		EXPECT_EQ(e[2], page.text("td[6]", rows[i]));
		EXPECT_EQ(e[6] == "1" ? "yes" : "no", page.text("td[7]", rows[i]));
		EXPECT_EQ(stale ? "stale" : "seen", page.text("@class", rows[i]));
	}
	EXPECT_EQ("3", page.text("//span[@id='shown']"));
	EXPECT_EQ("1", page.text("//a[@id='stale-count']"));
	EXPECT_EQ(0u, page.all("//script").size());

	/* the plot: sixty days, today's uploads and machines as counted */
	auto days = page.all("//*[@class='day']");
	ASSERT_EQ(60u, days.size());
	std::string today = time_ago(0).substr(0, 10);
	auto counted = query(database, "SELECT CAST(uploads AS TEXT), CAST(machines AS TEXT) FROM days WHERE day = '" +
					       today + "'");
	ASSERT_EQ(1u, counted.size());
	EXPECT_EQ("5", counted[0][0]);
	EXPECT_EQ("3", counted[0][1]);
	EXPECT_EQ(today, page.text("@data-day", days[59]));
	EXPECT_EQ(counted[0][0], page.text("@data-uploads", days[59]));
	EXPECT_EQ(counted[0][1], page.text("@data-machines", days[59]));

	/* ordered by last seen, newest first; filtered; only the stale (the
	 * service's own HTML, read without the browser) */
	Dom by_seen(get("/?sort=last_seen&order=desc&q=LAB-0").body);
	auto newest = query(database, "SELECT machine FROM machines ORDER BY last_seen DESC");
	auto seen_rows = by_seen.all("//table[@id='machines']/tbody/tr/@data-machine");
	ASSERT_EQ(newest.size(), seen_rows.size());
	for (size_t i = 0; i < newest.size(); i++)
		EXPECT_EQ(newest[i][0], by_seen.text(".", seen_rows[i]));
	Dom filtered(get("/?q=debian+11").body);
	EXPECT_EQ("lab-03", filtered.text("//table[@id='machines']/tbody/tr/@data-machine"));
	EXPECT_EQ(1u, filtered.all("//table[@id='machines']/tbody/tr").size());
	Dom stale_only(get("/?stale=1").body);
	EXPECT_EQ(1u, stale_only.all("//table[@id='machines']/tbody/tr[@class='stale']").size());
	EXPECT_EQ(1u, stale_only.all("//table[@id='machines']/tbody/tr").size());

	/* the machine page: its uploads newest first, each with its document
	 * and the diff with the one before */
	Dom machine(dom("/machines/lab-01"));
	auto ids = query(database, "SELECT CAST(id AS TEXT) AS i, CAST(count AS TEXT) AS n, CAST(changed AS TEXT) AS c"
				   " FROM uploads WHERE machine = 'lab-01' ORDER BY id DESC");
	auto upload_rows = machine.all("//table[@id='uploads']/tbody/tr");
	ASSERT_EQ(2u, ids.size());
	ASSERT_EQ(ids.size(), upload_rows.size());
	for (size_t i = 0; i < ids.size(); i++) {
		EXPECT_EQ("/uploads/" + ids[i][0], machine.text("td[1]/a[@class='document']/@href", upload_rows[i]));
		EXPECT_EQ("/uploads/" + ids[i][0] + "/raw", machine.text("td[1]/a[@class='raw']/@href", upload_rows[i]));
		EXPECT_EQ(ids[i][1], machine.text("td[4]", upload_rows[i]));
		EXPECT_EQ(ids[i][2] == "1" ? "yes" : "no", machine.text("td[6]", upload_rows[i]));
		EXPECT_EQ(i + 1 < ids.size() ? "/uploads/" + ids[i + 1][0] + "/diff/" + ids[i][0] : "(none)",
			  machine.text("td[7]/a[@class='diff']/@href", upload_rows[i]));
	}
	EXPECT_EQ("Debian 13", machine.text("//table[@id='latest']//tr[th='os']/td"));

	/* the document, pretty-printed: the agent's file was already */
	Dom document(dom("/uploads/" + ids[0][0]));
	EXPECT_EQ(inventory("lab-01", "Debian 13"), document.text("//pre[@id='document']"));
	EXPECT_EQ("/uploads/" + ids[0][0] + "/raw", document.text("//a[@id='raw']/@href"));

	/* the diff, coloured by line */
	Dom diff(dom("/uploads/" + ids[1][0] + "/diff/" + ids[0][0]));
	EXPECT_EQ("-  <os>Debian 12</os>", diff.text("//pre[@id='diff']/span[@class='del']"));
	EXPECT_EQ("+  <os>Debian 13</os>", diff.text("//pre[@id='diff']/span[@class='add']"));
	EXPECT_EQ(1u, diff.all("//pre[@id='diff']/span[@class='del']").size());
	EXPECT_EQ(1u, diff.all("//pre[@id='diff']/span[@class='add']").size());

	/* the picture of the machines page that the README and docs/web.md show */
	RunResult shot = chromium({ "--window-size=1000,640", "--screenshot=" + dir + "/machines.png",
				    "http://127.0.0.1:" + std::to_string(port) + "/" });
	EXPECT_EQ(0, shot.status) << shot.err;
	std::string png = support::read_file(dir + "/machines.png");
	EXPECT_EQ(0u, png.find("\x89PNG\r\n\x1a\n"));
	if (getenv("WEB_SCREENSHOT"))
		support::write_file(getenv("WEB_SCREENSHOT"), png);
	EXPECT_EQ(0, stop());
}

TEST_P(WebView, MachinePagerShowsFiftyUploadsEachWithItsDiff)
{
	start(with_fields);
	/* 52 different documents of one machine, sent as the agent sends them */
	for (int n = 1; n <= 52; n++) {
		std::string body = support::inventory_body(support::xml_escape(
			inventory("lab-01", "Debian " + std::to_string(n))));
		ASSERT_NE(std::string::npos,
			  exchange(port, support::direct(std::to_string(port), body), false).find("Success"))
			<< "upload " << n;
	}
	auto ids = query(database, "SELECT CAST(id AS TEXT) AS i FROM uploads WHERE machine = 'lab-01' ORDER BY id DESC");
	ASSERT_EQ(52u, ids.size());

	/* page 1: the 50 newest, each with the diff with the one before it,
	 * the 50th's with the 51st that the page does not show */
	static const struct {
		int page;
		size_t first, rows, diffs;
	} pages[] = { { 1, 0, 50, 50 }, { 2, 50, 2, 1 } };
	for (const auto &p : pages) {
		SCOPED_TRACE("page " + std::to_string(p.page));
		answer a = get("/machines/lab-01?page=" + std::to_string(p.page));
		ASSERT_EQ("HTTP/1.1 200 OK", a.status);
		Dom page(a.body);
		auto rows = page.all("//table[@id='uploads']/tbody/tr");
		ASSERT_EQ(p.rows, rows.size());
		EXPECT_EQ(p.diffs, page.all("//table[@id='uploads']/tbody/tr/td[7]/a[@class='diff']").size());
		for (size_t i = 0; i < rows.size(); i++) {
			size_t at = p.first + i;
			EXPECT_EQ("/uploads/" + ids[at][0], page.text("td[1]/a[@class='document']/@href", rows[i]));
			EXPECT_EQ(at + 1 < ids.size() ? "/uploads/" + ids[at + 1][0] + "/diff/" + ids[at][0] : "(none)",
				  page.text("td[7]/a[@class='diff']/@href", rows[i]));
		}
		EXPECT_EQ(0u, page.text("//nav[@class='pager']").find("Page " + std::to_string(p.page) + " of 2"))
			<< page.text("//nav[@class='pager']");
	}
	EXPECT_EQ(0, stop());
}

TEST_P(WebView, EveryValueShowsAsTextAndNoScriptRuns)
{
	NEEDS_CHROMIUM();
	const std::string host = "<script>document.body.setAttribute(\"data-pwned\", \"1\")</script> 'q' & \"a\"";
	const std::string os = "<img src=x onerror=\"document.body.setAttribute('data-pwned', '2')\"> &amp;";
	const std::string xml_host = "&lt;script&gt;document.body.setAttribute(\"data-pwned\", \"1\")&lt;/script&gt; "
				     "'q' &amp; \"a\"";
	const std::string xml_os = "&lt;img src=x onerror=\"document.body.setAttribute('data-pwned', '2')\"&gt; "
				   "&amp;amp;";

	std::vector<std::string> options = with_fields;
	/* the hostile values as a school's INEP and label too */
	options.insert(options.end(), { "--field=inep=/inventory/os", "--field=label=/inventory/hostname" });
	start(options);
	upload("evil", inventory(xml_host, xml_os));
	auto latest = query(database, "SELECT CAST(latest AS TEXT) FROM machines");
	ASSERT_EQ(1u, latest.size());

	/* each page: the values as text, no element made of them, nothing run */
	Dom first(dom("/"));
	std::string href = first.text("//a[@class='machine']/@href");
	EXPECT_EQ(0u, href.find("/machines/%3Cscript%3Edocument.body.setAttribute%28%22data-pwned")) << href;
	EXPECT_EQ(os, first.text("//tr/td[@class='field'][3]"));
	static const struct {
		const char *path;	/* "" for the machine's own page */
		const char *value_path;
	} pages[] = {
		{ "/", "//a[@class='machine']" },
		{ "", "//span[@id='machine']" },
		{ "/?q=script", "//td[@class='field'][1]" },
		{ "/uploads/", "//pre[@id='document']" },	/* its own markup as text */
	};
	for (const auto &p : pages) {
		SCOPED_TRACE(p.path);
		std::string path = !*p.path ? href : !strcmp(p.path, "/uploads/") ? p.path + latest[0][0] : p.path;
		std::unique_ptr<Dom> own = path == "/" ? nullptr : std::make_unique<Dom>(dom(path));
		const Dom &page = own ? *own : first;
		if (!strcmp(p.path, "/uploads/"))
			EXPECT_NE(std::string::npos, page.text(p.value_path).find("<hostname>" + xml_host + "</hostname>"));
		else
			EXPECT_EQ(host, page.text(p.value_path));
		EXPECT_EQ(0u, page.all("//script").size());
		EXPECT_EQ(0u, page.all("//img").size());
		EXPECT_EQ(0u, page.all("//body/@data-pwned").size());
	}

	/* the fleet's pages: schools, counts with their chart, a filter */
	static const struct {
		const char *path, *value_path;
		bool os;		/* the value is the system's, else the host's */
	} fleet_pages[] = {
		{ "/schools", "//a[@class='school']", true },
		{ "/schools", "//tbody/tr/td[2]", false },
		{ "/counts?by=os", "//table[@id='counts']//a", true },
		{ "/counts?by=label", "//table[@id='counts']//a", false },
		{ "/counts?by=hostname", "//*[local-name()='svg']//*[local-name()='title']", false },
		{ "/?filter=hostname~script", "//a[@class='machine']", false },
		{ "/?filter=hostname~script", "//input[@name='filter'][1]/@value", false },
	};
	for (const auto &p : fleet_pages) {
		SCOPED_TRACE(std::string(p.path) + " " + p.value_path);
		Dom page(dom(p.path));
		std::string want = p.os ? os : host;
		if (!strcmp(p.value_path, "//input[@name='filter'][1]/@value"))
			want = "hostname~script";
		std::string got = page.text(p.value_path);
		if (strstr(p.value_path, "title"))
			got = got.substr(0, got.rfind(": "));
		EXPECT_EQ(want, got);
		EXPECT_EQ(0u, page.all("//script").size());
		EXPECT_EQ(0u, page.all("//img").size());
		EXPECT_EQ(0u, page.all("//body/@data-pwned").size());
	}
	Dom schools(dom("/schools"));
	EXPECT_EQ(0u, schools.text("//a[@class='school']/@href").find("/?filter=inep%3D%3Cimg%20src%3Dx")) << schools.text("//a[@class='school']/@href");
	EXPECT_EQ(0, stop());
}

/* The machines of the walk's fleet as the database holds them: key, os
 * (NULL when none), last seen, uploads, changed. */
struct walked {
	std::string machine;
	bool has_os;
	std::string os, last_seen;
	long long uploads;
	int changed;
};

/* Follows the next links of the machines page from path to the last page;
 * the machines shown, in order, and the pages' count. */
std::vector<std::string> walk_pages(const std::function<answer(const std::string &)> &get, std::string path,
				    int *pages)
{
	std::vector<std::string> keys;

	for (*pages = 0; !path.empty() && *pages < 50; (*pages)++) {
		answer a = get(path);
		EXPECT_EQ("HTTP/1.1 200 OK", a.status) << path;
		Dom page(a.body);
		for (xmlNodePtr row : page.all("//table[@id='machines']/tbody/tr/@data-machine"))
			keys.push_back(page.text(".", row));
		/* a page after the first links back to it */
		EXPECT_EQ(*pages > 0, "(none)" != page.text("//nav[@class='pager']/a[@rel='first']/@href")) << path;
		std::string next = page.text("//nav[@class='pager']/a[@rel='next']/@href");
		path = next == "(none)" ? "" : next;
	}
	return keys;
}

/* Every order of the machines page, walked page by page along the
 * cursors, gives every machine once, in the order asked: values that tie
 * go by key (down when the order goes down), a field's missing values come
 * first going up and last going down. A cursor that a page did not give is a 400; a hostile value in a
 * well-made cursor is only a value. Past COUNT_BOUND the page says "more
 * than 10,000" instead of counting every machine. */
TEST_P(WebView, EveryOrderWalksEveryMachineOncePageByPage)
{
	start(with_fields);
	upload("lab-01", inventory("lab-01", "Debian 12"));
	upload("lab-02", inventory("lab-02", "Debian 11"));
	/* 240 machines more, made from lab-01's upload straight in the
	 * database: os missing on a fifth, "" on a fifth, the rest of three
	 * values, two of them too long for a cursor to carry; uploads, last
	 * seen and changed with many ties */
	ASSERT_EQ("", execute(database,
			      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 240)"
			      " INSERT INTO uploads (received, peer, size, sha256, document, machine, count, last_received,"
			      " changed) SELECT u.received, u.peer, u.size, u.sha256, u.document, 'pc-' || n.i, 1,"
			      " u.last_received, n.i % 3 FROM uploads u, n WHERE u.machine = 'lab-01'"));
	ASSERT_EQ("", execute(database,
			      "UPDATE uploads SET changed = 1 WHERE changed = 2;"
			      "INSERT INTO machines (machine, first_seen, last_seen, uploads, latest, changed)"
			      " SELECT machine, received, '2026-12-0' || (id % 4 + 1) || 'T00:00:00.000Z', id % 7 + 1, id,"
			      " changed FROM uploads WHERE machine LIKE 'pc-%';"
			      "INSERT INTO fields (upload, name, value) SELECT id, 'os', CASE WHEN id % 5 = 1 THEN ''"
			      " WHEN id % 3 = 2 THEN 'Debian 12' ELSE 'Debian ' || (id % 3 + 10) || ' " +
				      std::string(1100, 'x') + "' END FROM uploads WHERE machine LIKE 'pc-%' AND id % 5 <> 0"));
	std::vector<walked> fleet;
	for (const auto &r : query(database, "SELECT m.machine, CASE WHEN o.value IS NULL THEN '0' ELSE '1' END, o.value,"
					     " m.last_seen, CAST(m.uploads AS TEXT),"
					     " CASE WHEN u.count = 1 AND u.changed <> 0 THEN '1' ELSE '0' END"
					     " FROM machines m JOIN uploads u ON u.id = m.latest"
					     " LEFT JOIN fields o ON o.upload = m.latest AND o.name = 'os'"))
		fleet.push_back({ r[0], r[1] == "1", r[2], r[3], atoll(r[4].c_str()), r[5] == "1" });
	ASSERT_EQ(242u, fleet.size());

	static const struct {
		const char *sort;
		/* a's value against b's: <0, 0, >0; a missing value is below every other */
		std::function<int(const walked &, const walked &)> compare;
	} sorts[] = {
		{ "machine", [](const walked &, const walked &) { return 0; } },
		{ "f.os",
		  [](const walked &a, const walked &b) {
			  return a.has_os != b.has_os ? (a.has_os ? 1 : -1) : a.os.compare(b.os);
		  } },
		{ "last_seen", [](const walked &a, const walked &b) { return a.last_seen.compare(b.last_seen); } },
		{ "uploads", [](const walked &a, const walked &b) { return (int)(a.uploads - b.uploads); } },
		{ "changed", [](const walked &a, const walked &b) { return a.changed - b.changed; } },
	};
	for (const auto &sort : sorts)
		for (int descending = 0; descending < 2; descending++) {
			SCOPED_TRACE(std::string(sort.sort) + (descending ? " desc" : " asc"));
			std::vector<walked> want = fleet;
			std::sort(want.begin(), want.end(), [&](const walked &a, const walked &b) {
				int c = sort.compare(a, b);
				if (std::string(sort.sort) == "machine")
					return descending ? a.machine > b.machine : a.machine < b.machine;
				if (c)
					return descending ? c > 0 : c < 0;
				return descending ? a.machine > b.machine : a.machine < b.machine;
			});
			int pages = 0;
			std::vector<std::string> shown = walk_pages(
				[&](const std::string &path) { return get(path); },
				std::string("/?sort=") + sort.sort + "&order=" + (descending ? "desc" : "asc"), &pages);
			EXPECT_EQ(3, pages);
			ASSERT_EQ(want.size(), shown.size());
			for (size_t i = 0; i < want.size(); i++)
				EXPECT_EQ(want[i].machine, shown[i]) << i;
		}

	/* the first page by os ends in a value too long to carry: its cursor
	 * says so ("~"), and the walk above went on from it */
	Dom by_os(get("/?sort=f.os&order=asc").body);
	std::string next = by_os.text("//nav[@class='pager']/a[@rel='next']/@href");
	EXPECT_EQ("7e", next.substr(next.size() - 2)) << next;

	/* a filtered walk keeps its filter along the cursors */
	int pages = 0;
	std::vector<std::string> debian = walk_pages([&](const std::string &path) { return get(path); },
						     "/?sort=f.os&order=desc&q=Debian+11", &pages);
	EXPECT_EQ(1, pages);
	size_t elevens = 0;
	for (const auto &m : fleet)
		elevens += m.has_os && m.os.rfind("Debian 11", 0) == 0;
	EXPECT_EQ(elevens, debian.size());

	/* cursors that no page of the order gave; the hex of a well-made
	 * cursor holding a hostile value */
	auto hex = [](const std::string &plain) {
		static const char digits[] = "0123456789abcdef";
		std::string h;
		for (unsigned char c : plain)
			h += std::string(1, digits[c >> 4]) + digits[c & 15];
		return h;
	};
	static const struct {
		std::string query;
		const char *status;
	} cursors[] = {
		{ "sort=machine&after=zz", "400 Bad Request" },
		{ "sort=machine&after=abc", "400 Bad Request" },
		{ "sort=machine&after=" + hex("uploads\na\n4\npc-1=3"), "400 Bad Request" },	/* another order */
		{ "sort=uploads&after=" + hex("uploads\nd\n4\npc-1=3"), "400 Bad Request" },	/* the other way */
		{ "sort=uploads&after=" + hex("uploads\na\n4\npc-1=3' OR 1=1 --"), "400 Bad Request" },
		{ "sort=uploads&after=" + hex("uploads\na\n4\npc-1"), "400 Bad Request" },	/* no count */
		{ "sort=last_seen&after=" + hex("last_seen\na\n99\npc-1=x"), "400 Bad Request" },
		{ "sort=last_seen&after=" + hex("last_seen\na\n0\n=x"), "400 Bad Request" },
		{ "sort=f.os&after=" + hex("f.os\na\n4\npc-1=\xff\xfe"), "400 Bad Request" },	/* not UTF-8 */
		{ "sort=machine&after=" + hex("machine\na\n4\npc-1=x"), "400 Bad Request" },
		{ "sort=f.os&after=" + hex("f.os\na\n4\npc-1='; DROP TABLE machines; --"), "200 OK" },
		{ "sort=machine&after=" + hex("machine\na\n4\npc-1"), "200 OK" },
	};
	for (const auto &c : cursors) {
		answer a = get("/?" + c.query);
		EXPECT_EQ("HTTP/1.1 " + std::string(c.status), a.status) << c.query;
	}
	Dom hostile(get("/?sort=f.os&after=" + hex("f.os\na\n4\npc-1='; DROP TABLE machines; --")).body);
	/* after that value every machine with Debian 10, 11 and 12 */
	size_t debians = 0;
	for (const auto &m : fleet)
		debians += m.has_os && m.os.rfind("Debian", 0) == 0;
	EXPECT_EQ(std::min<size_t>(debians, 100), hostile.all("//table[@id='machines']/tbody/tr").size());
	EXPECT_EQ(std::to_string(fleet.size()), hostile.text("//span[@id='shown']"));

	/* a field that every machine has one value of: its pages come from
	 * the sets of values in order; then one set of two values, shown
	 * joined, which the sets cannot order: the same walk all the same */
	ASSERT_EQ("", execute(database,
			      "DELETE FROM fields WHERE name = 'serial'; DELETE FROM machine_sets WHERE name = 'serial';"
			      "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 6)"
			      " INSERT INTO value_sets (id, name, digest, machines) SELECT 700000 + k, 'serial',"
			      " 'sorted-' || k, 0 FROM n;"
			      "INSERT INTO set_values (value_set, position, name, value)"
			      " SELECT id, 1, 'serial', 'S' || (id - 700000) FROM value_sets WHERE id >= 700000;"
			      "INSERT INTO machine_sets (machine, name, value_set, position)"
			      " SELECT machine, 'serial', 700000 + latest % 7, 2 FROM machines;"
			      "INSERT INTO fields (upload, name, value) SELECT latest, 'serial', 'S' || (latest % 7)"
			      " FROM machines;"
			      "UPDATE value_sets SET machines = (SELECT count(*) FROM machine_sets s"
			      " WHERE s.value_set = value_sets.id) WHERE name = 'serial'"));
	for (int joined = 0; joined < 2; joined++) {
		if (joined)
			ASSERT_EQ("", execute(database, "INSERT INTO set_values (value_set, position, name, value)"
							" VALUES (700000, 2, 'serial', 'Z9');"
							"UPDATE fields SET value = 'S0 Z9' WHERE name = 'serial' AND value = 'S0'"));
		std::vector<std::pair<std::string, std::string>> serials;	/* value, key */
		for (const auto &r : query(database, "SELECT f.value, m.machine FROM machines m JOIN fields f"
						     " ON f.upload = m.latest AND f.name = 'serial'"))
			serials.emplace_back(r[0], r[1]);
		ASSERT_EQ(fleet.size(), serials.size());
		for (int descending = 0; descending < 2; descending++) {
			SCOPED_TRACE(std::string(joined ? "joined" : "one value") + (descending ? " desc" : " asc"));
			std::vector<std::pair<std::string, std::string>> want = serials;
			std::sort(want.begin(), want.end());
			if (descending)
				std::reverse(want.begin(), want.end());
			int pages = 0;
			std::vector<std::string> shown =
				walk_pages([&](const std::string &path) { return get(path); },
					   std::string("/?sort=f.serial&order=") + (descending ? "desc" : "asc"), &pages);
			EXPECT_EQ(3, pages);
			ASSERT_EQ(want.size(), shown.size());
			for (size_t i = 0; i < want.size(); i++)
				EXPECT_EQ(want[i].second, shown[i]) << i;
		}
	}

	/* past the bound: 10,001 machines more, sharing lab-02's upload */
	ASSERT_EQ("", execute(database,
			      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001)"
			      " INSERT INTO machines (machine, first_seen, last_seen, uploads, latest)"
			      " SELECT 'zz-' || n.i, m.first_seen, m.last_seen, 1, m.latest FROM machines m, n"
			      " WHERE m.machine = 'lab-02'"));
	Dom many(get("/").body);
	EXPECT_EQ("more than 10,000", many.text("//span[@id='shown']"));
	EXPECT_EQ(100u, many.all("//table[@id='machines']/tbody/tr").size());
	Dom counted(get("/?q=pc-1").body);
	EXPECT_NE("more than 10,000", counted.text("//span[@id='shown']"));
	EXPECT_EQ(0, stop());
}

TEST_P(WebView, AnswersCarryTheirTypesAndTheSecurityHeaders)
{
	const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<inventory><hostname>salle-\xe9"
				   "</hostname><os>caf\xe9</os></inventory>\r\n";
	const std::string utf8 = "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<inventory>  <hostname>caf\xc3\xa9"
				 "</hostname>\t<os>\xe2\x82\xac</os></inventory>";

	start(with_fields);
	upload("salle", latin1);
	upload("cafe", utf8);

	/* the raw documents, byte for byte */
	static const struct {
		int id;
		const std::string *document;
	} raws[] = { { 1, &latin1 }, { 2, &utf8 } };
	for (const auto &r : raws) {
		answer a = get("/uploads/" + std::to_string(r.id) + "/raw");
		EXPECT_EQ("HTTP/1.1 200 OK", a.status);
		EXPECT_EQ("application/xml", header(a.head, "Content-Type"));
		EXPECT_EQ(*r.document, a.body);
		EXPECT_EQ("attachment; filename=\"upload-" + std::to_string(r.id) + ".xml\"",
			  header(a.head, "Content-Disposition"));
	}
	/* the Latin-1 document's page shows it in UTF-8 */
	EXPECT_NE(std::string::npos, get("/uploads/1").body.find("&lt;hostname&gt;salle-\xc3\xa9&lt;/hostname&gt;"));

	/* CSV and JSON: the machines command's bytes */
	for (const char *format : { "csv", "json" }) {
		RunResult command = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--database=" + database, "machines",
								   std::string("--format=") + format });
		ASSERT_EQ(0, command.status) << command.err;
		EXPECT_EQ(command.out, get(std::string("/machines.") + format).body) << format;
	}

	/* every answer: its status and type, and the same security headers;
	 * the exports are sent as their rows are read, in chunks */
	static const struct {
		const char *path, *status, *type;
	} answers[] = {
		{ "/", "200 OK", "text/html; charset=utf-8" },
		{ "/?sort=f.os&order=desc&page=7&q=%E9", "200 OK", "text/html; charset=utf-8" },
		{ "/?page=99999999999999999999&sort=nothing", "200 OK", "text/html; charset=utf-8" },
		{ "/?sort=uploads&after=7a7a", "400 Bad Request", "text/html; charset=utf-8" },
		{ "/machines/salle-%C3%A9?page=9223372036854775807", "200 OK", "text/html; charset=utf-8" },
		{ "/machines/salle-%C3%A9", "200 OK", "text/html; charset=utf-8" },
		{ "/machines/nobody", "404 Not Found", "text/html; charset=utf-8" },
		{ "/uploads/1", "200 OK", "text/html; charset=utf-8" },
		{ "/uploads/1/raw", "200 OK", "application/xml" },
		{ "/uploads/1/diff/2", "200 OK", "text/html; charset=utf-8" },
		{ "/uploads/9", "404 Not Found", "text/html; charset=utf-8" },
		{ "/uploads/1/diff/9", "404 Not Found", "text/html; charset=utf-8" },
		{ "/uploads/x", "404 Not Found", "text/html; charset=utf-8" },
		{ "/uploads/1/other", "404 Not Found", "text/html; charset=utf-8" },
		{ "/machines/%zz", "404 Not Found", "text/html; charset=utf-8" },
		{ "/machines.csv", "200 OK", "text/csv; charset=utf-8" },
		{ "/machines.json", "200 OK", "application/json" },
		{ "/style.css", "200 OK", "text/css; charset=utf-8" },
		{ "/elsewhere", "404 Not Found", "text/html; charset=utf-8" },
	};
	for (const auto &a : answers) {
		SCOPED_TRACE(a.path);
		answer got = get(a.path);
		EXPECT_EQ(std::string("HTTP/1.1 ") + a.status, got.status);
		EXPECT_EQ(a.type, header(got.head, "Content-Type"));
		EXPECT_EQ("default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none';"
			  " frame-ancestors 'none'",
			  header(got.head, "Content-Security-Policy"));
		EXPECT_EQ("nosniff", header(got.head, "X-Content-Type-Options"));
		bool streamed = !strncmp(a.path, "/machines.", 10);
		EXPECT_EQ(streamed ? "chunked" : "(none)", header(got.head, "Transfer-Encoding"));
		EXPECT_EQ(streamed ? "(none)" : std::to_string(got.body.size()), header(got.head, "Content-Length"));
	}
	EXPECT_NE(std::string::npos, get("/machines/salle-%C3%A9").body.find("caf\xc3\xa9</td>"));
	EXPECT_EQ(0, stop());
}

/* A page of another origin (a file, origin "null") that tries, in the
 * browser, to read the inventory and to store an upload of its own: each
 * attempt's outcome ends up as an attribute of its body. */
std::string other_origin_page(int port)
{
	const std::string base = "http://127.0.0.1:" + std::to_string(port);
	const std::string envelope =
		"<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
		" xmlns:ns1=\"http://DefaultNamespace\"><SOAP-ENV:Body><ns1:setInventory><inventory>&lt;planted/&gt;"
		"</inventory></ns1:setInventory></SOAP-ENV:Body></SOAP-ENV:Envelope>";
	return "<!DOCTYPE html><html><body><script>\n"
	       "const base = '" + base + "', envelope = '" + envelope + "';\n"
	       "function outcome(p) { return p.then(r => r.text().then(t => 'read ' + r.status + ': ' + t),"
	       " e => 'refused'); }\n"
	       "Promise.all([\n"
	       "  outcome(fetch(base + '/machines.json')),\n"
	       "  outcome(fetch(base + '/uploads/1/raw')),\n"
	       "  outcome(fetch(base + '/machines.json', { headers: { 'Authorization': 'Basic eDp5' } })),\n"
	       "  fetch(base + '/axis/Tamrel', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },"
	       " body: envelope }).then(() => 'sent', () => 'refused'),\n"
	       "  fetch(base + '/axis/Tamrel', { method: 'POST', mode: 'no-cors', body: new Blob([envelope]) })"
	       ".then(() => 'sent', () => 'refused'),\n"
	       "  outcome(fetch(base + '/axis/Tamrel', { method: 'POST', headers: { 'Content-Type': 'text/xml' },"
	       " body: envelope })),\n"
	       "]).then(r => { r.forEach((v, i) => document.body.setAttribute('data-try' + i, v));"
	       " document.body.setAttribute('data-done', '1'); });\n"
	       "</script></body></html>\n";
}

TEST_P(WebView, NoPageOfAnotherOriginReadsOrWrites)
{
	NEEDS_CHROMIUM();
	start(with_fields);
	upload("lab-01", inventory("lab-01", "Debian 12"));

	/* in the browser: every read refused, no upload stored */
	support::write_file(dir + "/other.html", other_origin_page(port));
	RunResult r = chromium({ "--virtual-time-budget=10000", "--dump-dom", "file://" + dir + "/other.html" });
	ASSERT_EQ(0, r.status) << r.err;
	Dom page(r.out);
	EXPECT_EQ("1", page.text("//body/@data-done")) << r.out;
	for (int i : { 0, 1, 2, 5 })
		EXPECT_EQ("refused", page.text("//body/@data-try" + std::to_string(i))) << i;
	EXPECT_EQ(1u, query(database, "SELECT id FROM uploads").size());
	EXPECT_EQ(0u, query(database, "SELECT id FROM uploads WHERE machine LIKE '%planted%' OR"
				      " CAST(document AS TEXT) LIKE '%planted%'").size());

	/* raw: no CORS header on any answer, OPTIONS and the other methods
	 * refused, HEAD as the GET without its body */
	const std::string origin = "Origin: http://elsewhere.example\r\n";
	static const struct {
		const char *request, *status;
	} rows[] = {
		{ "GET /machines.json", "200 OK" },
		{ "GET /uploads/1/raw", "200 OK" },
		{ "GET /healthz", "200 OK" },
		{ "GET /nothing", "404 Not Found" },
		{ "OPTIONS /machines.json", "405 Method Not Allowed" },
		{ "OPTIONS /axis/Tamrel", "405 Method Not Allowed" },
		{ "OPTIONS *", "405 Method Not Allowed" },
		{ "PUT /axis/Tamrel", "405 Method Not Allowed" },
		{ "PATCH /axis/Tamrel", "405 Method Not Allowed" },
		{ "DELETE /uploads/1", "405 Method Not Allowed" },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.request);
		answer a = split(exchange(port, std::string(row.request) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
							"Access-Control-Request-Method: POST\r\n"
							"Access-Control-Request-Headers: authorization, content-type\r\n"
							"Content-Length: 0\r\n\r\n",
					  false));
		EXPECT_EQ(std::string("HTTP/1.1 ") + row.status, a.status);
		for (const char *h : { "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
				       "Access-Control-Allow-Methods", "Access-Control-Allow-Headers" })
			EXPECT_EQ("(none)", header(a.head, h)) << h;
		if (!strncmp(row.status, "405", 3)) {
			EXPECT_EQ("GET, HEAD, POST", header(a.head, "Allow"));
		}
	}
	for (const char *path : { "/", "/machines.json", "/uploads/1/raw", "/uploads/9", "/healthz" }) {
		SCOPED_TRACE(path);
		answer got = get(path, origin), head = split(exchange(port, std::string("HEAD ") + path +
										  " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "\r\n",
									  false));
		EXPECT_EQ(got.status, head.status);
		EXPECT_EQ(got.head, head.head);
		EXPECT_EQ("", head.body);
	}
	EXPECT_EQ(0, stop());
}

TEST_P(WebView, CsvDownloadHoldsNoFormulaAndDotKeysOpen)
{
	static const struct {
		const char *host, *cell;	/* the machine key, and its cell in the web's CSV */
	} rows[] = {
		{ "=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\"" },
		{ "+1+2", "'+1+2" },
		{ "-2+3", "'-2+3" },
		{ "@SUM(1)", "'@SUM(1)" },
		{ "plain", "plain" },
		{ ".", "." },
		{ "..", ".." },
	};
	start(with_fields);
	for (const auto &r : rows) {
		std::string host = r.host;
		for (std::string::size_type at = 0; (at = host.find('"', at)) != std::string::npos; at += 6)
			host.replace(at, 1, "&quot;");
		upload(r.host, inventory(host, "Debian 12"));
	}

	/* the web's CSV: each text that a spreadsheet would run marked as
	 * text; the command's CSV as stored, for scripts (a leading tab or
	 * carriage return, which the fields trim, in the unit test) */
	std::string web = get("/machines.csv").body;
	RunResult command = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--database=" + database, "machines",
							   "--format=csv" });
	ASSERT_EQ(0, command.status) << command.err;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.host);
		EXPECT_NE(std::string::npos, web.find("\r\n" + std::string(r.cell) + ",")) << web;
		std::string as_given = strchr(r.host, '"') ? "\"=HYPERLINK(\"\"http://x\"\")\"" : r.host;
		EXPECT_NE(std::string::npos, command.out.find("\r\n" + as_given + ",")) << command.out;
	}

	/* the machines "." and "..": links that a browser follows as they are */
	Dom page(get("/").body);
	for (const char *key : { ".", ".." }) {
		SCOPED_TRACE(key);
		std::string href = page.text(std::string("//tr[@data-machine='") + key + "']//a[@class='machine']/@href");
		EXPECT_EQ(std::string("/machines?key=") + key, href);
		Dom machine(dom(href));
		EXPECT_EQ(key, machine.text("//span[@id='machine']"));
	}
	EXPECT_EQ(0, stop());
}

TEST_P(WebView, DiffOfDocumentsThatShareNoLineIsBounded)
{
	/* two documents of about 0.5 MB that share no line: the diff page
	 * says they differ too much and links both as stored */
	std::string a = "<inventory>\n", b = "<inventory>\n";
	for (int i = 0; i < 20000; i++) {
		a += "  <line>a" + std::to_string(i) + " of the first document</line>\n";
		b += "  <line>b" + std::to_string(i) + " of the second document</line>\n";
	}
	start({ "--web" });
	upload("one", a + "</inventory>\n");
	upload("one", b + "</inventory>\n");
	answer got = get("/uploads/1/diff/2");
	EXPECT_EQ("HTTP/1.1 200 OK", got.status);
	Dom page(got.body);
	EXPECT_NE(std::string::npos, page.text("//*[@id='too-different']").find("the documents differ too much"))
		<< got.body.substr(0, 2000);
	EXPECT_EQ("/uploads/1/raw", page.text("//*[@id='too-different']/a[1]/@href"));
	EXPECT_EQ("/uploads/2/raw", page.text("//*[@id='too-different']/a[2]/@href"));
	EXPECT_EQ(0u, page.all("//pre[@id='diff']/span[@class='del']").size());
	EXPECT_EQ(0, stop());
}

/* The hash that mkpasswd makes of password with method. */
std::string mkpasswd(const std::string &dir, const std::string &method, const std::string &password)
{
	support::write_file(dir + "/password", password);
	RunResult r = support::run("/bin/sh", { "sh", "-c", "mkpasswd -m " + method + " --stdin < \"$0\"",
						dir + "/password" });
	EXPECT_EQ(0, r.status) << r.err;
	unlink((dir + "/password").c_str());
	return r.out.substr(0, r.out.find('\n'));
}

TEST_P(WebView, LoginsFromTheUsersFile)
{
	if (access("/usr/bin/mkpasswd", X_OK))
		GTEST_SKIP() << "mkpasswd (Debian's whois package) is not installed: no hashes to log in with";
	support::write_file(dir + "/users", "# the web view's users\n\nalice:" + mkpasswd(dir, "yescrypt", "right horse") +
						    "\nbob:" + mkpasswd(dir, "sha-512", "b0b's p\xc3\xa4ss") + "\n");
	/* one worker: every request goes through the same SOAP context */
	start({ "--web", "--threads=1", "--web-users=" + dir + "/users" });

	static const struct {
		const char *path, *credentials;	/* user:password; NULL: no Authorization */
		const char *status, *logged;	/* the log line's end; "": none */
	} rows[] = {
		{ "/", NULL, "401 Unauthorized", "web: GET /: 401: no credentials" },
		{ "/", "alice:right horse", "200 OK", "" },
		{ "/", NULL, "401 Unauthorized", "web: GET /: 401: no credentials" },	/* nothing kept from before */
		{ "/machines.csv", "alice:wrong horse", "401 Unauthorized", "web: GET /machines.csv: 401: wrong password \"alice\"" },
		{ "/style.css", "bob:b0b's p\xc3\xa4ss", "200 OK", "" },
		{ "/", "bob:right horse", "401 Unauthorized", "web: GET /: 401: wrong password \"bob\"" },
		{ "/", "eve:right horse", "401 Unauthorized", "web: GET /: 401: unknown user \"eve\"" },
		{ "/", "alice:", "401 Unauthorized", "web: GET /: 401: wrong password \"alice\"" },
		{ "/", "ev\ne:x", "401 Unauthorized", "web: GET /: 401: unknown user \"ev?e\"" },
		{ "/\x1b[2J", NULL, "401 Unauthorized", "web: GET /?[2J: 401: no credentials" },
		{ "/healthz", NULL, "200 OK", "" },	/* for the monitoring, as before */
	};
	/* HEAD asks for the login as GET does */
	answer head = split(exchange(port, "HEAD /machines.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false));
	EXPECT_EQ("HTTP/1.1 401 Unauthorized", head.status);
	EXPECT_EQ("Basic realm=\"inventory\", charset=\"UTF-8\"", header(head.head, "WWW-Authenticate"));
	EXPECT_EQ("nosniff", header(head.head, "X-Content-Type-Options"));
	EXPECT_EQ("", head.body);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.credentials ? r.credentials : "(none)");
		std::string extra = r.credentials ? "Authorization: Basic " + base64(r.credentials) + "\r\n" : "";
		answer a = get(r.path, extra);
		EXPECT_EQ(std::string("HTTP/1.1 ") + r.status, a.status);
		if (a.status == "HTTP/1.1 401 Unauthorized") {
			EXPECT_EQ("Basic realm=\"inventory\", charset=\"UTF-8\"", header(a.head, "WWW-Authenticate"));
			EXPECT_EQ(std::string::npos, a.body.find("Machines"));
		}
	}
	EXPECT_EQ(0, stop());
	std::string log = support::read_file(dir + "/service.log");
	for (const auto &r : rows) {
		const char *password = r.credentials ? strchr(r.credentials, ':') + 1 : "";
		if (*r.logged) {
			EXPECT_NE(std::string::npos, log.find(r.logged)) << r.logged << "\n" << log;
		}
		if (strlen(password) > 4) {	/* shorter ones may be in any line */
			EXPECT_EQ(std::string::npos, log.find(password)) << log;
		}
	}
	for (const char *secret : { "right horse", "wrong horse", "p\xc3\xa4ss" })
		EXPECT_EQ(std::string::npos, log.find(secret)) << log;
}

/* A login scoped to schools sees only the machines of their INEPs: on
 * every page and export, and at every direct URL of a machine, an upload,
 * its raw bytes or a diff, another school's answers the 404 of one that
 * does not exist, with the same page but for the id or key it names. */
TEST_P(WebView, ScopedLoginsSeeOnlyTheirSchools)
{
	if (access("/usr/bin/mkpasswd", X_OK))
		GTEST_SKIP() << "mkpasswd (Debian's whois package) is not installed: no hashes to log in with";
	const std::string hash = mkpasswd(dir, "sha-512", "pw");
	support::write_file(dir + "/users", "all:" + hash + "\nstar:" + hash + ":*\none:" + hash + ":11111111\ntwo:" +
						    hash + ":11111111,22222222\n");
	start({ "--web", "--web-users=" + dir + "/users", "--field=hostname=/inventory/hostname",
		"--field=inep=/inventory/inep", "--machine-key=hostname" });
	/* uploads 1 to 4: a of school 1 twice, b of school 2, c of school 3 */
	const char *const machines[][2] = { { "a", "11111111" }, { "b", "22222222" }, { "c", "33333333" }, { "a", "11111111" } };
	for (size_t i = 0; i < 4; i++)
		upload(machines[i][0], "<inventory><hostname>" + std::string(machines[i][0]) + "</hostname><inep>" +
					       machines[i][1] + "</inep><n>" + std::to_string(i) + "</n></inventory>");

	/* each route, and what each user gets: 200 with the machines named, or 404 */
	static const struct {
		const char *path;
		const char *all, *one, *two;	/* machines shown ("" none), or "404" */
	} routes[] = {
		{ "/", "a b c", "a", "a b" },
		{ "/?q=b", "b", "", "b" },
		{ "/?filter=inep%3D33333333", "c", "", "" },
		{ "/machines.csv", "a b c", "a", "a b" },
		{ "/machines.json", "a b c", "a", "a b" },
		{ "/machines.csv?q=c", "c", "", "" },
		{ "/machines/a", "a", "a", "a" },
		{ "/machines/b", "b", "404", "b" },
		{ "/machines/c", "c", "404", "404" },
		{ "/machines?key=c", "c", "404", "404" },
		{ "/uploads/1", "a", "a", "a" },
		{ "/uploads/2", "b", "404", "b" },
		{ "/uploads/3", "c", "404", "404" },
		{ "/uploads/2/raw", "b", "404", "b" },
		{ "/uploads/3/raw", "c", "404", "404" },
		{ "/uploads/1/diff/4", "a", "a", "a" },
		{ "/uploads/1/diff/2", "a b", "404", "a b" },
		{ "/uploads/3/diff/1", "a c", "404", "404" },
		{ "/api/v1/machines", "a b c", "a", "a b" },
		{ "/api/v1/machines?q=c", "c", "", "" },
		{ "/api/v1/machines/b", "b", "404", "b" },
		{ "/api/v1/machines/c/uploads", "c", "404", "404" },
		{ "/api/v1/schools", "", "", "" },
	};
	const std::regex named("No (upload|machine) [^.]*\\.");
	/* What names a machine in each kind of page. */
	auto shown = [](const std::string &path, const std::string &body) {
		std::string names;
		for (const char *m : { "a", "b", "c" }) {
			std::string csv = "\r\n" + std::string(m) + ",", json = "\"machine\":\"" + std::string(m) + "\"",
				    html = "data-machine=\"" + std::string(m) + "\"", doc = "<hostname>" + std::string(m),
				    pretty = "&lt;hostname&gt;" + std::string(m), diff = "hostname&gt;" + std::string(m);
			if (body.find(csv) != std::string::npos || body.find(json) != std::string::npos ||
			    body.find(html) != std::string::npos || body.find(doc) != std::string::npos ||
			    body.find(pretty) != std::string::npos || body.find(diff) != std::string::npos ||
			    (path.rfind("/machines/", 0) == 0 && path.substr(10) == m) ||
			    (path.rfind("/machines?key=", 0) == 0 && path.substr(14) == m) ||
			    (path.rfind("/api/v1/machines/", 0) == 0 && path.substr(17, 1) == m))
				names += (names.empty() ? "" : " ") + std::string(m);
		}
		return names;
	};
	for (const auto &r : routes)
		for (const char *user : { "all", "star", "one", "two" }) {
			SCOPED_TRACE(std::string(user) + " " + r.path);
			std::string u = user;
			const char *want = u == "one" ? r.one : u == "two" ? r.two : r.all;
			answer a = get(r.path, "Authorization: Basic " + base64(u + ":pw") + "\r\n");
			if (!strcmp(want, "404")) {
				EXPECT_EQ("HTTP/1.1 404 Not Found", a.status);
				/* the same answer as for what does not exist, but for
				 * the id or key it names */
				std::string path = r.path;
				std::string unknown = path[1] == 'u'			   ? "/uploads/999"
						      : path.rfind("/api/", 0) != 0	   ? "/machines/nobody"
						      : path.find("/uploads") != std::string::npos ? "/api/v1/machines/nobody/uploads"
											   : "/api/v1/machines/nobody";
				answer none = get(unknown, "Authorization: Basic " + base64(u + ":pw") + "\r\n");
				EXPECT_EQ("HTTP/1.1 404 Not Found", none.status) << unknown;
				EXPECT_EQ(std::regex_replace(none.body, named, "No $1 X."), std::regex_replace(a.body, named, "No $1 X."));
				EXPECT_EQ(header(none.head, "Content-Type"), header(a.head, "Content-Type"));
				continue;
			}
			EXPECT_EQ("HTTP/1.1 200 OK", a.status);
			EXPECT_EQ(want, shown(r.path, a.body)) << a.body;
		}

	/* the schools and the counts of a scoped user: its schools alone */
	for (const char *user : { "all", "one", "two" }) {
		SCOPED_TRACE(user);
		std::string u = user, seen;
		for (const char *path : { "/schools", "/counts?by=inep" }) {
			answer a = get(path, "Authorization: Basic " + base64(u + ":pw") + "\r\n");
			EXPECT_EQ("HTTP/1.1 200 OK", a.status);
			for (const char *inep : { "11111111", "22222222", "33333333" })
				if (a.body.find(std::string(path[1] == 's' ? "data-inep=\"" : "data-value=\"") + inep + "\"") !=
				    std::string::npos)
					seen += std::string(seen.empty() ? "" : " ") + inep;
		}
		EXPECT_EQ(u == "all"	 ? "11111111 22222222 33333333 11111111 22222222 33333333"
			  : u == "one" ? "11111111 11111111"
				       : "11111111 22222222 11111111 22222222",
			  seen);
	}

	/* in Chromium, with the login in the URL: school 1's machine alone */
	if (access(chromium_binary, X_OK) == 0) {
		RunResult r = chromium({ "--dump-dom", "http://one:pw@127.0.0.1:" + std::to_string(port) + "/" });
		EXPECT_EQ(0, r.status) << r.err;
		Dom page(r.out);
		EXPECT_EQ(1u, page.all("//table[@id='machines']/tbody/tr").size()) << r.out;
		EXPECT_EQ("a", page.text("//table[@id='machines']/tbody/tr/@data-machine"));
		EXPECT_EQ("1", page.text("//span[@id='shown']"));
	}
	EXPECT_EQ(0, stop());
}

TEST_P(WebView, FailedLoginsAreThrottledPerAddress)
{
	if (access("/usr/bin/mkpasswd", X_OK))
		GTEST_SKIP() << "mkpasswd (Debian's whois package) is not installed: no hashes to log in with";
	support::write_file(dir + "/users", "alice:" + mkpasswd(dir, "sha-512", "right horse") + "\n");
	start({ "--web", "--web-users=" + dir + "/users" });
	const std::string right = "Authorization: Basic " + base64("alice:right horse") + "\r\n",
			  wrong = "Authorization: Basic " + base64("alice:wrong horse") + "\r\n";

	/* ten failures are each checked; from there on the address gets 429
	 * without a check, the right password too, until its minute is over */
	EXPECT_EQ("HTTP/1.1 200 OK", get("/", right).status);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ("HTTP/1.1 401 Unauthorized", get("/", wrong).status) << i;
	for (const std::string &credentials : { wrong, right }) {
		answer a = get("/machines.json", credentials);
		EXPECT_EQ("HTTP/1.1 429 Too Many Requests", a.status);
		int wait = atoi(header(a.head, "Retry-After").c_str());
		EXPECT_GE(wait, 1);
		EXPECT_LE(wait, 60);
		EXPECT_EQ(std::string::npos, a.body.find("[]"));
	}
	/* no credentials: the login asked for, as before; the probe answers */
	EXPECT_EQ("HTTP/1.1 401 Unauthorized", get("/").status);
	EXPECT_EQ("HTTP/1.1 200 OK", get("/healthz").status);
	EXPECT_EQ(0, stop());
	std::string log = support::read_file(dir + "/service.log");
	EXPECT_NE(std::string::npos, log.find("127.0.0.1: web: GET /machines.json: 429: too many failed logins")) << log;
}

TEST_P(WebView, BadAccessSettingsStopTheService)
{
	support::write_file(dir + "/md5", "carol:$1$abcdefgh$Xw7AJtjYyRQmW4P6jRxEK.\n");
	support::write_file(dir + "/empty", "# nobody yet\n");
	support::write_file(dir + "/scope", "dave:$6$abcdefgh$" + std::string(86, 'x') + ":1234,5678\n");
	static const struct {
		std::vector<std::string> options;
		const char *says;
	} rows[] = {
		{ { "--web", "--web-users=md5" }, "line 1: not \"user:hash\" with a yescrypt ($y$) or SHA-512 ($6$) hash" },
		{ { "--web", "--web-users=empty" }, "names no user" },
		{ { "--web", "--web-users=scope" }, "line 1: the schools after the hash are \"*\" or INEPs of eight digits" },
		{ { "--web", "--web-users=missing" }, "Cannot read the users file missing: No such file or directory" },
		{ { "--web-users=md5" }, "--web-users is for the web view: give --web too." },
		{ { "--web", "--stale-after=2026-12-17" }, "Invalid stale-after: 2026-12-17 (a span such as 7d" },
		{ { "--web", "--stale-after=0d" }, "Invalid stale-after: 0d" },
	};
	for (const auto &r : rows) {
		std::vector<std::string> argv = { SERVICE_BINARY, "--port=0", "--database=" + database };
		argv.insert(argv.end(), r.options.begin(), r.options.end());
		RunResult run = run_within(30, SERVICE_BINARY, argv, dir);
		EXPECT_EQ(1, run.status) << r.says << (run.signaled ? ": still running after 30 s" : "");
		EXPECT_NE(std::string::npos, run.err.find(r.says)) << run.err;
		EXPECT_EQ("", run.out);
	}
}

/* Pages asked for again and again while uploads of four machines arrive
 * at once: every page is served, every upload stored and counted on its
 * day, and the service ends normally. The first request left without an
 * answer ends every client (a service stuck on its store would leave each
 * waiting out its patience), and the service is then killed. */
TEST_P(WebView, PagesServedWhileUploadsArrive)
{
	const int machines = 4, uploads_each = 25, readers = 3;
	std::atomic<bool> done(false), broken(false), lab_00(false);
	std::atomic<int> stored(0), pages(0);
	std::vector<std::string> refused(machines + readers);
	std::vector<std::thread> uploaders, pagers;

	start(with_fields);
	for (int m = 0; m < machines; m++)
		uploaders.emplace_back([&, m] {
			std::string host = "lab-0" + std::to_string(m);
			for (int n = 0; n < uploads_each && !broken; n++) {
				std::string body = support::inventory_body(
					support::xml_escape(inventory(host, "Debian " + std::to_string(n))));
				std::string a = exchange(port, support::direct(std::to_string(port), body), false);
				if (a.find("<setInventoryReturn>Success</setInventoryReturn>") != std::string::npos) {
					stored++;
					lab_00 = lab_00 || m == 0;
				} else if (refused[(size_t)m].empty()) {
					refused[(size_t)m] = "upload " + std::to_string(n) + " of " + host + ": " +
							     (a.empty() ? "no answer" : split(a).status);
					broken = a.empty();
				}
			}
		});
	for (int r = 0; r < readers; r++)
		pagers.emplace_back([&, r] {
			while (!done && !broken)
				for (const char *path : { "/", "/?q=LAB-0&sort=last_seen", "/machines/lab-00" }) {
					/* (pages read apart from the uploads: the machine's
					 * page exists once its first upload is stored) */
					if (!lab_00 && !strcmp(path, "/machines/lab-00"))
						continue;
					answer a = get(path);
					pages++;
					if (a.status != "HTTP/1.1 200 OK" && refused[(size_t)(machines + r)].empty()) {
						refused[(size_t)(machines + r)] =
							std::string(path) + ": " + (a.status.empty() ? "no answer" : a.status);
						broken = broken || a.status.empty();
					}
				}
		});
	for (auto &t : uploaders)
		t.join();
	done = true;
	for (auto &t : pagers)
		t.join();

	for (const std::string &r : refused)
		EXPECT_EQ("", r);
	if (broken) {
		kill(service.pid, SIGKILL);
		return;
	}
	EXPECT_EQ(machines * uploads_each, stored.load());
	EXPECT_GT(pages.load(), 0);
	std::string today = time_ago(0).substr(0, 10);
	EXPECT_EQ((std::vector<std::vector<std::string>>{ { std::to_string(machines * uploads_each), std::to_string(machines) } }),
		  query(database, "SELECT CAST(uploads AS TEXT), CAST(machines AS TEXT) FROM days WHERE day = '" + today + "'"));
	EXPECT_EQ(0, stop());
}

ON_EVERY_STORE(WebView);

}
