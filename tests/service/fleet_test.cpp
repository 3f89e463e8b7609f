/*
 * Watching the fleet and the service: the gauge of stale machines and the
 * counters of refusals in /metrics, the example alert rules that the
 * package ships (checked and exercised by promtool), the service's first
 * log line, and the diff page's lines as Chromium lays them out.
 */
#include "files.h"
#include "from_address.h"
#include "process.h"
#include "running_service.h"
#include "wire_form.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const char promtool[] = "/usr/bin/promtool";
const char chromium_binary[] = "/usr/bin/chromium";

/* An upload of the document of machine with the lines given. */
std::string upload(const std::string &machine, const std::string &lines = "")
{
	return support::direct("8888", support::inventory_body("&lt;inventory&gt;\n&lt;host&gt;" + machine +
								     "&lt;/host&gt;\n" + lines + "&lt;/inventory&gt;\n"));
}

class Fleet : public RunningService {
protected:
	/* The value of the line of /metrics that begins with name, or -1. */
	long long metric(const std::string &name)
	{
		std::string text = exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
		size_t at = text.find("\n" + name + " ");
		return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 2));
	}

	/* The body of a GET of path. */
	std::string body_of(const std::string &path)
	{
		std::string answer = exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
		size_t at = answer.find("\r\n\r\n");
		return at == std::string::npos ? "" : answer.substr(at + 4);
	}
};

/* Machines not seen within --stale-after are counted apart; refusals
 * before the envelope are counted by reason. */
TEST_F(Fleet, StaleMachinesAndRefusalsCounted)
{
	start({ "--field=host=/inventory/host", "--machine-key=host", "--stale-after=2d", "--trusted-proxies=127.0.0.3" });
	for (const char *m : { "lab-01", "lab-02", "lab-03", "lab-04" })
		ASSERT_EQ("Success", gist(exchange(port, upload(m), false)));
	EXPECT_EQ(4, metric("inventory_machines"));
	EXPECT_EQ(0, metric("inventory_machines_stale"));
	/* two machines last seen three days ago, one a day ago */
	ASSERT_EQ("", execute(database, "UPDATE machines SET last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 days')"
					" WHERE machine IN ('lab-01', 'lab-02');"
					"UPDATE machines SET last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days')"
					" WHERE machine = 'lab-03'"));
	EXPECT_EQ(2, metric("inventory_machines_stale"));

	static const struct {
		const char *from;
		std::string request;
		const char *reason;
	} refused[] = {
		{ "127.0.0.2", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "bad_framing" },
		{ "127.0.0.2", "PROXY TCP4 192.0.2.1 127.0.0.1 1 2\r\n" + upload("lab-05"), "proxy_untrusted" },
		{ "127.0.0.3", "PROXY TCP4 192.0.2.1\r\n" + upload("lab-05"), "proxy_bad" },
		{ "127.0.0.2", "POST / HTTP/1.1\r\nContent-Length: 999999999999\r\nExpect: 100-continue\r\n\r\n", "too_large" },
	};
	for (const auto &r : refused)
		send_from(r.from, port, r.request);
	for (const auto &r : refused)
		EXPECT_EQ(1, metric(std::string("inventory_requests_refused_total{reason=\"") + r.reason + "\"}")) << r.reason;
	EXPECT_EQ(0, metric("inventory_requests_refused_total{reason=\"too_slow\"}"));
}

/* The alert rules pass promtool's check, and fire on made-up series as
 * their names say. */
TEST_F(Fleet, AlertRulesChecked)
{
	if (access(promtool, X_OK))
		GTEST_SKIP() << "promtool is not installed (Debian's prometheus; scripts/setup installs it): the rules "
				"cannot be checked";
	std::string rules = std::string(SOURCE_DIR) + "/debian/prometheus/inventory-service-alerts.yml";
	auto r = support::run(promtool, { "promtool", "check", "rules", rules });
	EXPECT_EQ(0, r.status) << r.out << r.err;
	EXPECT_NE(std::string::npos, r.out.find("SUCCESS: 5 rules found")) << r.out;

	/* a: quiet for two hours; b: uploads, then faults from 60m; c: stale
	 * machines from 3 to 10 on the second day; d: refusals from 1 a
	 * minute to 10 a minute on the second day */
	support::write_file(dir + "/rules_test.yml",
			    "rule_files:\n  - " + rules + "\n"
			    "evaluation_interval: 1m\n"
			    "tests:\n"
			    "  - interval: 1m\n"
			    "    input_series:\n"
			    "      - series: 'inventory_uploads_total{instance=\"a\",result=\"success\"}'\n"
			    "        values: '0+0x120'\n"
			    "      - series: 'inventory_uploads_total{instance=\"b\",result=\"success\"}'\n"
			    "        values: '0+5x120'\n"
			    "      - series: 'inventory_uploads_total{instance=\"b\",result=\"fault\"}'\n"
			    "        values: '0+0x60 1+1x60'\n"
			    "      - series: 'inventory_machines_stale{instance=\"c\"}'\n"
			    "        values: '3+0x1440 10+0x180'\n"
			    "      - series: 'inventory_uploads_total{instance=\"d\",result=\"success\"}'\n"
			    "        values: '0+5x1620'\n"
			    "      - series: 'inventory_uploads_total{instance=\"d\",result=\"refused\"}'\n"
			    "        values: '0+1x1440 1440+10x180'\n"
			    "      - series: 'inventory_requests_refused_total{instance=\"d\",reason=\"too_large\"}'\n"
			    "        values: '0+0x1620'\n"
			    "    alert_rule_test:\n"
			    "      - eval_time: 100m\n"
			    "        alertname: InventoryDatabaseErrors\n"
			    "        exp_alerts:\n"
			    "          - exp_labels: { severity: critical, instance: b }\n"
			    "            exp_annotations:\n"
			    "              summary: 'Uploads on b could not be stored'\n"
			    "              description: 'The database refused writes; /healthz and the service''s journal "
			    "tell why.'\n"
			    "      - eval_time: 100m\n"
			    "        alertname: InventoryNoUploads\n"
			    "        exp_alerts:\n"
			    "          - exp_labels: { severity: warning, instance: a }\n"
			    "            exp_annotations:\n"
			    "              summary: 'No inventory upload stored for an hour on a'\n"
			    "              description: 'Agents may not reach the service, or every upload is refused; "
			    "see its journal.'\n"
			    "      - eval_time: 1600m\n"
			    "        alertname: InventoryStaleMachinesRising\n"
			    "        exp_alerts:\n"
			    "          - exp_labels: { severity: warning, instance: c }\n"
			    "            exp_annotations:\n"
			    "              summary: '7 more machines than yesterday have stopped reporting to c'\n"
			    "              description: 'inventory_machines_stale counts machines not seen within "
			    "--stale-after; the web view lists them.'\n"
			    "      - eval_time: 1400m\n"
			    "        alertname: InventoryRefusalsRising\n"
			    "        exp_alerts: []\n"
			    "      - eval_time: 1620m\n"
			    "        alertname: InventoryRefusalsRising\n"
			    "        exp_alerts:\n"
			    "          - exp_labels: { severity: warning, instance: d }\n"
			    "            exp_annotations:\n"
			    "              summary: 'Refusals on d are more than twice yesterday''s'\n"
			    "              description: '0.167 refusals a second; inventory_uploads_total and "
			    "inventory_requests_refused_total say which kind.'\n");
	r = support::run(promtool, { "promtool", "test", "rules", dir + "/rules_test.yml" });
	EXPECT_EQ(0, r.status) << r.out << r.err;
}

/* The first line of the log says where the service listens and for what,
 * in words. */
TEST_F(Fleet, FirstLineSaysWhereItListens)
{
	for (bool web : { false, true }) {
		start(web ? std::vector<std::string>{ "--web" } : std::vector<std::string>{});
		EXPECT_EQ(0, stop());
		std::string log = support::read_file(dir + "/service.log"), first = log.substr(0, log.find('\n'));
		std::string want = "inventory-service: listening on 127.0.0.1 port " + std::to_string(port) +
				   " for the agents' SOAP requests" + (web ? " and the web view" : "") + ", database " +
				   database;
		EXPECT_TRUE(first.size() > want.size() && first.substr(first.size() - want.size()) == want) << first;
		std::filesystem::remove(dir + "/service.log");
	}
}

/* In Chromium each line of the diff page is one line high, right below the
 * one before: no empty line between two. The page is loaded as the service
 * serves it, its style sheet inlined and a script added to measure. */
TEST_F(Fleet, DiffLinesSingleSpaced)
{
	if (access(chromium_binary, X_OK))
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup installs it): no browser to lay out "
				"the page";
	start({ "--web" });
	ASSERT_EQ("Success", gist(exchange(port, upload("lab-01", "&lt;os&gt;12&lt;/os&gt;\n&lt;ram&gt;4&lt;/ram&gt;\n"), false)));
	ASSERT_EQ("Success", gist(exchange(port, upload("lab-01", "&lt;os&gt;13&lt;/os&gt;\n&lt;ram&gt;8&lt;/ram&gt;\n"), false)));
	std::string page = body_of("/uploads/1/diff/2"), css = body_of("/style.css");
	ASSERT_NE(std::string::npos, page.find("<pre id=\"diff\">")) << page;
	page = support::replaced(page, "<link rel=\"stylesheet\" href=\"/style.css\">", "<style>" + css + "</style>");
	page = support::replaced(page, "</body>",
				 "<script>\n"
				 "var s = document.querySelectorAll('pre#diff span'), gaps = 0, tall = 0;\n"
				 "for (var i = 0; i < s.length; i++) {\n"
				 "  var b = s[i].getBoundingClientRect();\n"
				 "  if (b.height > 1.5 * s[0].getBoundingClientRect().height) tall++;\n"
				 "  if (i && Math.abs(b.top - s[i - 1].getBoundingClientRect().bottom) > 0.5) gaps++;\n"
				 "}\n"
				 "var p = document.getElementById('diff').getBoundingClientRect();\n"
				 "document.body.setAttribute('data-measured', s.length + ' lines, ' + gaps + ' gaps, ' + tall +\n"
				 "  ' tall, ' + Math.round((p.height - 16) / s[0].getBoundingClientRect().height) + ' high');\n"
				 "</script></body>");
	support::write_file(dir + "/diff.html", page);
	auto r = support::run(chromium_binary, { "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
						 "--disable-background-networking", "--disable-component-update",
						 "--user-data-dir=" + dir + "/chromium", "--dump-dom",
						 "file://" + dir + "/diff.html" },
			      "", { "HOME=" + dir });
	ASSERT_EQ(0, r.status) << r.err;
	std::smatch m;
	std::string dom = r.out;
	ASSERT_TRUE(std::regex_search(dom, m, std::regex("data-measured=\"([^\"]*)\""))) << dom;
	/* the two heading lines, a hunk line, host, two removed, two added, the end */
	EXPECT_EQ("10 lines, 0 gaps, 0 tall, 10 high", m[1].str());
}

} // namespace
