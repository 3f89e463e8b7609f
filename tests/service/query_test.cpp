/*
 * The inventory that admins query and watch: real agents upload documents
 * generated per machine, with changes between uploads, to the real service
 * started with fields and a machine key; the commands' outputs are read
 * through Python's csv and json modules, documents are compared byte for
 * byte, and /metrics and /healthz are read over HTTP. Every service is
 * stopped by its process id before the test ends.
 */
#include "files.h"
#include "installation.h"
#include "process.h"
#include "running_service.h"
#include "soap_text.h"
#include "wire_form.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::RunResult;

/* Reads the named format (tsv, csv or json) from the file argv[2] with
 * Python's own modules and writes it as tab-separated lines with \\, \t, \n
 * and \r escaped; JSON's true, false and null as yes, no and "". */
const char normalize[] = R"(
import csv, io, json, sys
form, path = sys.argv[1], sys.argv[2]
data = open(path, encoding='utf-8', newline='').read()
def escape(v):
    return v.replace('\\', '\\\\').replace('\t', '\\t').replace('\n', '\\n').replace('\r', '\\r')
def unescape(v):
    out, i = [], 0
    while i < len(v):
        if v[i] == '\\':
            out.append({'t': '\t', 'n': '\n', 'r': '\r', '\\': '\\'}[v[i + 1]]); i += 2
        else:
            out.append(v[i]); i += 1
    return ''.join(out)
def text(v):
    return 'yes' if v is True else 'no' if v is False else '' if v is None else str(v)
if form == 'json':
    rows = json.loads(data)
    table = ([list(rows[0])] if rows else []) + [[text(r[k]) for k in r] for r in rows]
elif form == 'csv':
    table = list(csv.reader(io.StringIO(data, newline='')))
else:
    table = [[unescape(v) for v in line.split('\t')] for line in data.split('\n')[:-1]]
for row in table:
    print('\t'.join(escape(v) for v in row))
)";

/* A table read back: its rows of values by column name. */
struct rows {
	std::vector<std::map<std::string, std::string>> all;
	std::vector<std::string> columns;
};

/* Undoes the escapes of one tab-separated value. */
std::string unescape(const std::string &v)
{
	std::string out;

	for (size_t i = 0; i < v.size(); i++) {
		if (v[i] != '\\' || i + 1 == v.size()) {
			out += v[i];
			continue;
		}
		char c = v[++i];
		out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
	}
	return out;
}

/* The table in normalized lines. */
rows table_of(const std::string &lines)
{
	std::istringstream in(lines);
	std::string line;
	rows t;

	while (std::getline(in, line)) {
		std::vector<std::string> values;
		std::stringstream cells(line);
		std::string v;
		while (std::getline(cells, v, '\t'))
			values.push_back(unescape(v));
		if (line.empty() || line.back() == '\t')
			values.push_back("");
		if (t.columns.empty()) {
			t.columns = values;
			continue;
		}
		std::map<std::string, std::string> row;
		for (size_t i = 0; i < t.columns.size() && i < values.size(); i++)
			row[t.columns[i]] = values[i];
		t.all.push_back(row);
	}
	return t;
}

/* Sends a GET of path to the service on port. Returns the whole answer. */
std::string http_get(int port, const std::string &path)
{
	return exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false);
}

/* The value of the sample name (with its labels) in a Prometheus text, or
 * -1 when it is not there. */
double sample(const std::string &text, const std::string &name)
{
	std::istringstream in(text);
	std::string line;

	while (std::getline(in, line))
		if (line.rfind(name + " ", 0) == 0)
			return std::stod(line.substr(name.size() + 1));
	return -1;
}

/* The inventory document of machine host: its name, system and disks, and
 * filler to about size bytes. */
std::string inventory(const std::string &host, const std::string &os, int disks, size_t size = 0)
{
	std::string serial = "SN-";
	for (char c : host)
		serial += c == '"' ? std::string("&quot;") : std::string(1, c);
	std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<inventory>\n  <hostname>" + host +
			"</hostname>\n  <bios serial=\"" + serial + "\" vendor=\"ACME\"/>\n  <os>" + os + "</os>\n";

	for (int i = 0; i < disks; i++)
		d += "  <disk id=\"" + std::to_string(i) + "\">sd" + std::string(1, (char)('a' + i)) + "</disk>\n";
	for (size_t n = 0; d.size() < size; n++)
		d += "  <log>line " + std::to_string(n) + " of " + host + " &amp; more</log>\n";
	return d + "</inventory>\n";
}

const std::vector<std::string> with_fields = {
	"--field=hostname=/inventory/hostname", "--field=serial=string(/inventory/bios/@serial)",
	"--field=os=/inventory/os", "--machine-key=hostname"
};

class Inventory : public OnEveryStore {
protected:
	std::map<std::string, std::unique_ptr<support::Installation>> agents;	/* by machine */

	/* Uploads document with the real agent of machine. Returns how the
	 * agent ended. */
	RunResult upload(const std::string &machine, const std::string &document)
	{
		auto &agent = agents[machine];
		if (!agent)
			agent = std::make_unique<support::Installation>("1.0.0\n", document);
		support::write_file(agent->inventory_file(), document);
		return support::run(agent->client(), { agent->client(), "-i", "-l", url() }, "",
				    support::agent_environment());
	}

	/* Starts the service with the fleet's fields, the web view and extra
	 * options, then uploads the fixture fleet (below). */
	void serve_fleet(const std::vector<std::string> &extra = {});

	/* Runs the service's command line with words after the database. */
	RunResult command(const std::vector<std::string> &words)
	{
		std::vector<std::string> argv = { SERVICE_BINARY, "--database=" + database };
		argv.insert(argv.end(), words.begin(), words.end());
		return support::run(SERVICE_BINARY, argv);
	}

	/* A listing command's output in format, read back by Python. */
	rows listing(std::vector<std::string> words, const std::string &format)
	{
		words.push_back("--format=" + format);
		RunResult r = command(words);
		EXPECT_EQ(0, r.status) << r.err;
		std::string file = dir + "/listing." + format;
		support::write_file(file, r.out);
		RunResult parsed = support::run("/usr/bin/python3", { "python3", "-c", normalize, format, file });
		EXPECT_EQ(0, parsed.status) << parsed.err << r.out;
		return table_of(parsed.out);
	}

	/* A listing, the same in the three formats. */
	rows listing(const std::vector<std::string> &words)
	{
		rows tsv = listing(words, "tsv"), csv = listing(words, "csv"), json = listing(words, "json");
		EXPECT_EQ(tsv.all, csv.all);
		EXPECT_EQ(tsv.all, json.all);
		EXPECT_EQ(tsv.columns, csv.columns);
		if (!json.all.empty()) {
			EXPECT_EQ(tsv.columns, json.columns);
		}
		return tsv;
	}
};

TEST_P(Inventory, MachinesFieldsShowAndDiff)
{
	const std::string awkward = "Lab \"2\", room\t3 & caf\xc3\xa9";
	const std::string lab2 = inventory("Lab \"2\", room\t3 &amp; caf\xc3\xa9", "debian-12", 1);
	const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><inventory><hostname>salle-\xe9"
				   "</hostname><os>debian-11</os></inventory>";
	/* machine, document, and what the machine's rows show afterwards */
	static const struct {
		const char *machine;
		int version;		/* of its document, by which it changes */
	} uploads[] = {
		{ "lab-01", 1 }, { "lab-01", 1 }, { "lab-02", 0 }, { "lab-01", 2 }, { "salle", 0 }, { "nameless", 0 },
	};
	std::vector<std::string> sent;

	start(with_fields);
	for (const auto &u : uploads) {
		std::string doc = std::string(u.machine) == "lab-01" ? inventory("lab-01", "debian-" + std::to_string(11 + u.version), 2)
				  : std::string(u.machine) == "lab-02" ? lab2
				  : std::string(u.machine) == "salle"  ? latin1
								       : "<inventory><os>unknown</os></inventory>";
		RunResult r = upload(u.machine, doc);
		ASSERT_EQ(0, r.status) << r.err;
		sent.push_back(doc);
	}

	/* list: one row per stored document; the repeat is counted */
	rows list = listing({ "list" });
	EXPECT_EQ((std::vector<std::string>{ "id", "received", "peer", "size", "sha256", "machine", "count",
					     "last_received", "changed", "hostname", "serial", "os" }),
		  list.columns);
	static const struct {
		const char *id, *machine, *count, *changed, *os;
		int document;		/* index of the upload it holds */
	} expected_rows[] = {
		{ "1", "lab-01", "2", "no", "debian-12", 0 },
		{ "2", "", "1", "no", "debian-12", 2 },	/* machine: the awkward name */
		{ "3", "lab-01", "1", "yes", "debian-13", 3 },
		{ "4", "salle-\xc3\xa9", "1", "no", "debian-11", 4 },
		{ "5", "127.0.0.1", "1", "no", "unknown", 5 },	/* no hostname: the agent's address */
	};
	ASSERT_EQ(5u, list.all.size());
	for (const auto &e : expected_rows) {
		SCOPED_TRACE(e.id);
		const auto &row = list.all[&e - expected_rows];
		EXPECT_EQ(e.id, row.at("id"));
		EXPECT_EQ(*e.machine ? e.machine : awkward, row.at("machine"));
		EXPECT_EQ(e.count, row.at("count"));
		EXPECT_EQ(e.changed, row.at("changed"));
		EXPECT_EQ(e.os, row.at("os"));
		EXPECT_EQ(std::to_string(sent[e.document].size()), row.at("size"));
		EXPECT_EQ("127.0.0.1", row.at("peer"));
		/* show gives the stored bytes back */
		RunResult shown = command({ "show", e.id });
		EXPECT_EQ(0, shown.status) << shown.err;
		EXPECT_EQ(sent[e.document], shown.out);
	}
	EXPECT_LT(list.all[0].at("received"), list.all[0].at("last_received"));
	EXPECT_EQ("SN-lab-01", list.all[0].at("serial"));

	/* machines: one row each, the fields of the latest upload */
	rows machines = listing({ "machines" });
	EXPECT_EQ((std::vector<std::string>{ "machine", "hostname", "serial", "os", "first_seen", "last_seen", "uploads",
					     "changed", "latest" }),
		  machines.columns);
	ASSERT_EQ(4u, machines.all.size());
	std::map<std::string, std::map<std::string, std::string>> by_key;
	for (const auto &m : machines.all)
		by_key[m.at("machine")] = m;
	EXPECT_EQ("3", by_key["lab-01"]["uploads"]);
	EXPECT_EQ("yes", by_key["lab-01"]["changed"]);
	EXPECT_EQ("debian-13", by_key["lab-01"]["os"]);
	EXPECT_EQ("3", by_key["lab-01"]["latest"]);
	EXPECT_EQ(list.all[0].at("received"), by_key["lab-01"]["first_seen"]);
	EXPECT_EQ(list.all[2].at("last_received"), by_key["lab-01"]["last_seen"]);
	EXPECT_EQ(awkward, by_key[awkward]["hostname"]);
	EXPECT_EQ("1", by_key[awkward]["uploads"]);
	EXPECT_EQ("no", by_key[awkward]["changed"]);
	EXPECT_EQ("", by_key["127.0.0.1"]["hostname"]);

	/* filters */
	static const struct {
		std::vector<std::string> words;
		size_t rows;
	} filters[] = {
		{ { "list", "--machine=lab-01" }, 2 },
		{ { "list", "--machine=nobody" }, 0 },
		{ { "list", "--since=1h" }, 5 },
		{ { "list", "--since=2999-01-01" }, 0 },
		{ { "list", "--until=2000-01-01T00:00Z" }, 0 },
		{ { "list", "--since=2000-01-01", "--until=1h" }, 0 },
		{ { "machines", "--not-seen-since=7d" }, 0 },
		{ { "machines", "--not-seen-since=2999-01-01T00:00:00+01:00" }, 4 },
	};
	for (const auto &f : filters) {
		SCOPED_TRACE(f.words[1]);
		EXPECT_EQ(f.rows, listing(f.words, "csv").all.size());
	}

	/* export: the latest document of a machine */
	RunResult exported = command({ "export", "--machine=lab-01" });
	EXPECT_EQ(0, exported.status) << exported.err;
	EXPECT_EQ(sent[3], exported.out);

	/* diff: a known change; the same document against itself; two
	 * machines (allowed, and said) */
	RunResult d = command({ "diff", "1", "3" });
	EXPECT_EQ(0, d.status) << d.err;
	EXPECT_NE(std::string::npos, d.out.find("--- upload 1 of lab-01, received ")) << d.out;
	EXPECT_NE(std::string::npos, d.out.find("\n-  <os>debian-12</os>\n+  <os>debian-13</os>\n")) << d.out;
	EXPECT_EQ("", d.err);
	d = command({ "diff", "3", "3" });
	EXPECT_EQ(0, d.status);
	EXPECT_EQ("Uploads 3 and 3 do not differ in canonical form.\n", d.out);
	d = command({ "diff", "1", "4" });
	EXPECT_EQ(0, d.status);
	EXPECT_NE(std::string::npos, d.err.find("the uploads are of two machines: lab-01 and salle-\xc3\xa9")) << d.err;
	EXPECT_NE(std::string::npos, d.out.find("+  <hostname>salle-\xc3\xa9</hostname>\n")) << d.out;
	EXPECT_EQ(0, stop());
}

/* A machine is "changed" while its latest document is new and received
 * once: the flag that its row keeps follows each upload, and the page
 * sorted by it lists the changed machines apart, each part by key. */
TEST_P(Inventory, MachineIsChangedWhileItsLatestDocumentIsNewAndReceivedOnce)
{
	static const struct {
		const char *machine;
		std::vector<const char *> documents;	/* sent in turn, by their os */
		const char *changed;
	} cases[] = {
		{ "pc-a", { "one" }, "no" },			/* the first is no change */
		{ "pc-b", { "one", "two" }, "yes" },
		{ "pc-c", { "one", "two", "two" }, "no" },	/* a repeat: no longer new */
		{ "pc-d", { "one", "two", "two", "one" }, "yes" },
		{ "pc-e", { "one", "one" }, "no" },
	};
	std::vector<std::string> options = with_fields;
	options.push_back("--web");
	start(options);
	for (const auto &c : cases)
		for (const char *os : c.documents)
			ASSERT_EQ(0, upload(c.machine, inventory(c.machine, os, 1)).status);
	rows machines = listing({ "machines" });
	ASSERT_EQ(5u, machines.all.size());
	for (const auto &c : cases) {
		const auto &row = machines.all[&c - cases];
		EXPECT_EQ(c.machine, row.at("machine"));
		EXPECT_EQ(c.changed, row.at("changed")) << c.machine;
	}
	std::string page = http_get(port, "/?sort=changed&order=desc");
	size_t at = 0;
	for (const char *m : { "pc-d", "pc-b", "pc-e", "pc-c", "pc-a" }) {
		at = page.find(std::string(">") + m + "<", at);
		EXPECT_NE(std::string::npos, at) << m;
	}
	EXPECT_EQ(0, stop());
}

TEST_P(Inventory, ReorderedDocumentIsChangedInBytesButNotInCanonicalForm)
{
	const std::string a = "<inventory><hostname>lab-09</hostname><bios serial=\"9\" vendor=\"ACME\"/></inventory>";
	const std::string b = "<?xml version=\"1.0\"?>\n<inventory>\n\t<hostname>lab-09</hostname>\n"
			      "\t<bios vendor='ACME'   serial='9'></bios>\n</inventory>\n";

	start(with_fields);
	ASSERT_EQ(0, upload("lab-09", a).status);
	ASSERT_EQ(0, upload("lab-09", b).status);
	rows list = listing({ "list" }, "json");
	ASSERT_EQ(2u, list.all.size());
	EXPECT_EQ("yes", list.all[1].at("changed"));
	RunResult d = command({ "diff", "1", "2" });
	EXPECT_EQ(0, d.status);
	EXPECT_EQ("Uploads 1 and 2 do not differ in canonical form.\n", d.out);
	EXPECT_EQ(b, command({ "show", "2" }).out);
	EXPECT_EQ(0, stop());
}

TEST_P(Inventory, BadInputIsRefusedWithoutOutput)
{
	static const struct {
		std::vector<std::string> words;
		const char *error;
	} cases[] = {
		{ { "--field=hostname=/inventory/hostname", "--machine-key=mac", "list" },
		  "ERROR (1): the machine key mac is not a field" },
		{ { "--field=x=/inventory/[", "list" }, "ERROR (1): field x: invalid XPath /inventory/[" },
		{ { "--field=1x=/a", "list" }, "ERROR (1): a field is NAME=XPATH" },
		{ { "--settings=/nonexistent/settings", "list" }, "ERROR (1): cannot read the settings file" },
		{ { "list", "--since=yesterday" }, "ERROR (1): Invalid time for --since: yesterday" },
		{ { "list", "--until=2026-02-30" }, "ERROR (1): Invalid time for --until" },
		{ { "list", "--format=xml" }, "ERROR (1): Invalid format: xml" },
		{ { "list", "--bogus" }, "ERROR (1): Unknown option for list: --bogus" },
		{ { "list", "extra" }, "ERROR (1): Unexpected word for list: extra" },
		{ { "machines", "--not-seen-since=7x" }, "ERROR (1): Invalid time for --not-seen-since" },
		{ { "show" }, "ERROR (1): show takes ID" },
		{ { "show", "999" }, "ERROR (1): No upload 999." },
		{ { "show", "1x" }, "ERROR (1): Invalid upload id: 1x." },
		{ { "show", "0" }, "ERROR (1): Invalid upload id: 0." },
		{ { "diff", "1" }, "ERROR (1): diff takes ID1 ID2" },
		{ { "diff", "1", "999" }, "ERROR (1): No upload 999." },
		{ { "export" }, "ERROR (1): export takes --machine=KEY" },
		{ { "export", "--machine=nobody" }, "ERROR (1): No machine nobody." },
		{ { "prune" }, "ERROR (1): prune takes --keep=N, --older-than=TIME or both" },
		{ { "prune", "--keep=0" }, "ERROR (1): Invalid --keep: 0" },
		{ { "prune", "--older-than=soon" }, "ERROR (1): Invalid time for --older-than" },
		{ { "frobnicate" }, "ERROR (1): Unknown word: frobnicate" },
	};

	start(with_fields);
	ASSERT_EQ(0, upload("lab-01", inventory("lab-01", "debian-12", 1)).status);
	EXPECT_EQ(0, stop());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.words.back());
		RunResult r = command(c.words);
		EXPECT_EQ(1, r.status);
		EXPECT_EQ("", r.out);
		EXPECT_EQ(0u, r.err.find(c.error)) << r.err;
	}
	/* and every command has its help, with status 0 */
	for (const char *name : { "list", "machines", "show", "export", "diff", "prune", "reindex", "settings" }) {
		RunResult r = command({ name, "--help" });
		EXPECT_EQ(0, r.status) << name;
		EXPECT_EQ(0u, r.err.find(std::string("USAGE: inventory-service [OPTION]... ") + name)) << r.err;
	}
}

TEST_P(Inventory, PruneKeepsWhatItSaysAndNewUploadsReuseTheSpace)
{
	const char *const hosts[] = { "lab-01", "lab-02", "lab-03" };
	std::map<std::string, std::vector<std::string>> ids;	/* by machine, oldest first */

	start(with_fields);
	for (int round = 0; round < 5; round++)
		for (const char *host : hosts)
			ASSERT_EQ(0, upload(host, inventory(host, "debian-" + std::to_string(round), round % 3, 60000)).status);
	EXPECT_EQ(0, stop());
	for (const auto &row : listing({ "list" }, "tsv").all)
		ids[row.at("machine")].push_back(row.at("id"));

	/* a dry run names the uploads that would go, and removes none */
	RunResult dry = command({ "prune", "--keep=2", "--dry-run" });
	EXPECT_EQ(0, dry.status) << dry.err;
	rows would = table_of(dry.out);
	EXPECT_EQ(9u, would.all.size());
	EXPECT_NE(std::string::npos, dry.err.find("would remove 9 uploads")) << dry.err;
	EXPECT_EQ(15u, listing({ "list" }, "tsv").all.size());

	/* the uploads past the newest two of each machine go */
	long long before = database_bytes();
	RunResult pruned = command({ "prune", "--keep=2" });
	EXPECT_EQ(0, pruned.status) << pruned.err;
	EXPECT_EQ(dry.out, pruned.out);
	std::vector<std::string> kept;
	for (const auto &row : listing({ "list" }, "tsv").all)
		kept.push_back(row.at("id"));
	std::vector<std::string> expected;
	for (int round = 3; round < 5; round++)
		for (const char *host : hosts)
			expected.push_back(ids[host][round]);
	std::sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
		return std::stoll(a) < std::stoll(b);
	});
	EXPECT_EQ(expected, kept);

	/* machines keep their counts */
	rows machines = listing({ "machines" }, "csv");
	ASSERT_EQ(3u, machines.all.size());
	EXPECT_EQ("5", machines.all[0].at("uploads"));

	/* the epoch is a time like any other, not "no time given" */
	static const struct {
		std::vector<std::string> words;
		size_t rows;
	} epoch[] = {
		{ { "prune", "--keep=1", "--older-than=1970-01-01T00:00:00Z", "--dry-run" }, 0 },
		{ { "list", "--until=1970-01-01" }, 0 },
		{ { "list", "--since=1970-01-01" }, 6 },
		{ { "machines", "--not-seen-since=1970-01-01T00:00:00.000Z" }, 0 },
	};
	for (const auto &e : epoch) {
		SCOPED_TRACE(e.words[0] + " " + e.words[1]);
		RunResult r = command(e.words);
		EXPECT_EQ(0, r.status) << r.err;
		EXPECT_EQ(e.rows, table_of(r.out).all.size()) << r.out;
	}
	EXPECT_EQ(6u, listing({ "list" }, "tsv").all.size());

	/* the space of what went takes as many new uploads: the database
	 * grows by much less than their documents */
	start(with_fields);
	for (int round = 5; round < 8; round++)
		for (const char *host : hosts)
			ASSERT_EQ(0, upload(host, inventory(host, "debian-" + std::to_string(round), round % 3, 60000)).status);
	EXPECT_EQ(0, stop());
	long long after = database_bytes();
	EXPECT_LT(after, before + 9 * 60000 / 4) << "before " << before << ", after " << after;

	/* an age limit spares what is newer */
	EXPECT_EQ(0, command({ "prune", "--older-than=1h" }).status);
	EXPECT_EQ(15u, listing({ "list" }, "tsv").all.size());
	EXPECT_EQ(0, command({ "prune", "--older-than=0s", "--keep=1" }).status);
	EXPECT_EQ(3u, listing({ "list" }, "tsv").all.size());
	EXPECT_EQ(0, command({ "prune", "--older-than=0s" }).status);
	EXPECT_EQ(0u, listing({ "list" }, "tsv").all.size());
	EXPECT_EQ(0u, listing({ "machines" }, "tsv").all.size());
}

/* Real agents go on uploading, new documents and repeats of the one
 * before, while prune runs again and again, keeping each machine's latest:
 * every upload that an agent saw acknowledged is counted on its machine,
 * each machine's latest document is the last one it sent, with its
 * repeats counted, and every stored upload either stays or is one that
 * prune said it removed, once. */
TEST_P(Inventory, PruneWhileAgentsUploadLosesNoAcknowledgedUpload)
{
	const char *const hosts[] = { "lab-01", "lab-02", "lab-03", "lab-04" };
	enum { EARLIER = 20, DURING = 12 };	/* rounds of uploads before the prunes, and while they run */
	std::map<std::string, std::vector<std::string>> sent;	/* acknowledged documents by machine, in order */
	std::map<std::string, std::vector<int>> refused;	/* statuses of the uploads that were not */
	std::set<std::string> pruned;
	std::atomic<int> uploading{ 0 };
	std::vector<std::thread> agents_at_work;
	int prunes = 0;

	start(with_fields);
	/* more uploads to remove than one batch takes */
	for (int round = 0; round < EARLIER; round++)
		for (const char *host : hosts) {
			std::string doc = inventory(host, "debian-" + std::to_string(round), round % 3, 20000);
			ASSERT_EQ(0, upload(host, doc).status);
			sent[host].push_back(doc);
		}
	for (const char *host : hosts) {
		refused[host];
		uploading++;
		agents_at_work.emplace_back([&, host] {
			for (int round = EARLIER; round < EARLIER + DURING; round++) {
				std::string doc = round % 2 ? sent[host].back()
							    : inventory(host, "debian-" + std::to_string(round), round % 3, 20000);
				RunResult r = upload(host, doc);
				if (r.status)
					refused[host].push_back(r.status);
				else
					sent[host].push_back(doc);
			}
			uploading--;
		});
	}
	/* prunes until the agents are done, then once more */
	for (bool last = false; !last; prunes++) {
		last = uploading == 0;
		RunResult p = command({ "prune", "--keep=1", "--older-than=0s" });
		EXPECT_EQ(0, p.status) << p.err;
		for (const auto &row : table_of(p.out).all)
			EXPECT_TRUE(pruned.insert(row.at("id")).second) << "removed twice: upload " << row.at("id");
	}
	for (std::thread &t : agents_at_work)
		t.join();
	EXPECT_EQ(0, stop());
	EXPECT_LE(2, prunes);

	rows machines = listing({ "machines" }, "csv");
	rows kept = listing({ "list" }, "csv");
	ASSERT_EQ(std::size(hosts), machines.all.size());
	ASSERT_EQ(std::size(hosts), kept.all.size());
	std::map<std::string, std::map<std::string, std::string>> latest_of;
	for (const auto &row : kept.all)
		latest_of[row.at("machine")] = row;
	size_t made = 0;	/* stored rows: a repeat of the document before is counted on it */
	for (size_t h = 0; h < std::size(hosts); h++) {
		const std::string host = hosts[h];
		SCOPED_TRACE(host);
		const std::vector<std::string> &docs = sent[host];
		size_t repeats = 1;
		for (size_t i = 0; i < docs.size(); i++) {
			made += !i || docs[i] != docs[i - 1];
			repeats = i && docs[i] == docs[i - 1] ? repeats + 1 : 1;
		}
		EXPECT_EQ(std::vector<int>{}, refused[host]);
		const auto &m = machines.all[h];	/* by key */
		auto &latest = latest_of[host];
		ASSERT_FALSE(latest.empty());
		EXPECT_EQ(host, m.at("machine"));
		EXPECT_EQ(std::to_string(docs.size()), m.at("uploads"));
		EXPECT_EQ(m.at("latest"), latest.at("id"));
		EXPECT_EQ(std::to_string(repeats), latest.at("count"));
		EXPECT_EQ(0u, pruned.count(latest.at("id")));
		RunResult shown = command({ "show", latest.at("id") });
		EXPECT_EQ(0, shown.status) << shown.err;
		EXPECT_EQ(docs.back(), shown.out);
	}
	EXPECT_EQ(made, pruned.size() + kept.all.size());
}

TEST_P(Inventory, MetricsMoveByWhatWasUploadedAndHealthFollowsTheDatabase)
{
	const std::string one = inventory("lab-01", "debian-12", 1), two = inventory("lab-02", "debian-12", 2);

	start(with_fields);
	std::string first = http_get(port, "/metrics");
	ASSERT_EQ(0u, first.find("HTTP/1.1 200 OK\r\n")) << first;
	EXPECT_NE(std::string::npos, first.find("Content-Type: text/plain; version=0.0.4")) << first;
	ASSERT_EQ(0, upload("lab-01", one).status);
	ASSERT_EQ(0, upload("lab-01", one).status);	/* counted, not stored again */
	ASSERT_EQ(0, upload("lab-02", two).status);
	ASSERT_EQ(5, upload("lab-03", "<inventory>").status);
	ASSERT_EQ(5, upload("lab-03", "").status);
	std::string second = http_get(port, "/metrics");

	static const struct {
		const char *name;
		double moved;
	} counters[] = {
		{ "inventory_uploads_total{result=\"success\"}", 3 },
		{ "inventory_uploads_total{result=\"refused\"}", 2 },
		{ "inventory_uploads_total{result=\"fault\"}", 0 },
		{ "inventory_received_bytes_total", 0 },	/* below */
	};
	double bytes = (double)(2 * one.size() + two.size() + strlen("<inventory>"));
	for (const auto &c : counters) {
		SCOPED_TRACE(c.name);
		double before = sample(first, c.name), after = sample(second, c.name);
		ASSERT_GE(before, 0);
		EXPECT_EQ(std::string(c.name) == "inventory_received_bytes_total" ? bytes : c.moved, after - before);
	}
	/* the first scrape and the five uploads were served and timed; the
	 * second one is being served */
	double requests = sample(second, "inventory_request_duration_seconds_count") -
			  sample(first, "inventory_request_duration_seconds_count");
	EXPECT_GE(requests, 5);
	EXPECT_LE(requests, 6);
	EXPECT_EQ(sample(second, "inventory_request_duration_seconds_count"),
		  sample(second, "inventory_request_duration_seconds_bucket{le=\"+Inf\"}"));
	EXPECT_EQ(2, sample(second, "inventory_machines"));
	/* the last upload's worker may close its connection just after the
	 * agent has read the whole answer: the gauge settles on the scrape's
	 * own connection */
	double open = sample(second, "inventory_connections_open");
	for (int i = 0; i < 100 && open != 1; i++) {
		usleep(20000);
		open = sample(http_get(port, "/metrics"), "inventory_connections_open");
	}
	EXPECT_EQ(1, open);
	EXPECT_EQ((double)database_bytes(), sample(second, "inventory_database_bytes"));

	/* health: the database written, then refused in two ways (a write
	 * that fails, a lock that another process keeps past the five seconds
	 * the service waits), then written again */
	std::string health = http_get(port, "/healthz");
	EXPECT_EQ(0u, health.find("HTTP/1.1 200 OK\r\n")) << health;
	EXPECT_EQ("\r\n\r\nok\n", health.substr(health.size() - 7));
	static const struct {
		const char *stop[2], *restart[2], *reason[2];	/* on SQLite, on PostgreSQL */
	} refusals[] = {
		{ { "CREATE TRIGGER disk_full BEFORE UPDATE ON probe BEGIN SELECT RAISE(ABORT, 'disk full'); END",
		    "CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'disk full'; END$$;"
		    "CREATE TRIGGER disk_full BEFORE UPDATE ON probe FOR EACH ROW EXECUTE FUNCTION disk_full()" },
		  { "DROP TRIGGER disk_full", "DROP TRIGGER disk_full ON probe; DROP FUNCTION disk_full()" },
		  { "database cannot be written: disk full", "database cannot be written: disk full" } },
		{ { "BEGIN EXCLUSIVE", "BEGIN; LOCK TABLE probe IN ACCESS EXCLUSIVE MODE" },
		  { "ROLLBACK", "ROLLBACK" },
		  { "database cannot be written: database is locked",
		    "database cannot be written: canceling statement due to lock timeout" } },
	};
	for (const auto &r : refusals) {
		SCOPED_TRACE(pick(r.stop[0], r.stop[1]));
		Session session(database);
		ASSERT_EQ("", session.run(pick(r.stop[0], r.stop[1])));
		health = http_get(port, "/healthz");
		EXPECT_EQ(0u, health.find("HTTP/1.1 503 Service Unavailable\r\n")) << health;
		EXPECT_NE(std::string::npos, health.find("\r\n\r\n" + std::string(pick(r.reason[0], r.reason[1])) + "\n"))
			<< health;
		EXPECT_EQ("", session.run(pick(r.restart[0], r.restart[1])));
		EXPECT_EQ(0u, http_get(port, "/healthz").find("HTTP/1.1 200 OK\r\n"));
	}

	/* the probe commits nothing: no flush to the disk per call */
	auto probe = Session(database).rows("SELECT checked FROM probe");
	ASSERT_EQ(1u, probe.size());
	EXPECT_EQ("", probe[0][0]);

	/* uploads that cannot be stored where the probe's write still fits
	 * (a full disk): unhealthy until an upload is stored again */
	ASSERT_EQ("", execute(database, pick("CREATE TRIGGER disk_full BEFORE INSERT ON uploads"
					     " BEGIN SELECT RAISE(ABORT, 'disk full'); END",
					     "CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS"
					     " $$BEGIN RAISE EXCEPTION 'disk full'; END$$;"
					     "CREATE TRIGGER disk_full BEFORE INSERT ON uploads FOR EACH ROW"
					     " EXECUTE FUNCTION disk_full()")));
	EXPECT_EQ(2, upload("lab-04", inventory("lab-04", "debian-12", 1)).status);
	health = http_get(port, "/healthz");
	EXPECT_EQ(0u, health.find("HTTP/1.1 503 Service Unavailable\r\n")) << health;
	EXPECT_NE(std::string::npos, health.find("\r\n\r\nthe last upload could not be stored: the service's log says why\n"))
		<< health;
	ASSERT_EQ("", execute(database, pick("DROP TRIGGER disk_full", "DROP TRIGGER disk_full ON uploads; DROP FUNCTION disk_full()")));
	EXPECT_EQ(0, upload("lab-04", inventory("lab-04", "debian-12", 1)).status);
	EXPECT_EQ(0u, http_get(port, "/healthz").find("HTTP/1.1 200 OK\r\n"));

	/* every other GET is still refused */
	for (const char *path : { "/", "/metrics/x", "/healthz.html", "/axis/Tamrel" })
		EXPECT_EQ(0u, http_get(port, path).find("HTTP/1.1 405 Method Not Allowed\r\n")) << path;
	EXPECT_EQ(0, stop());
}

/* Each kind of refused document, sent as a raw request (a character above
 * U+00FF cannot come from the agent): the refused count moves by one and
 * the received bytes by the document's bytes as sent, nothing else. */
TEST_P(Inventory, EveryRefusalIsCountedWithItsBytes)
{
	static const struct {
		const char *kind;
		std::string document;	/* the text of the inventory element, in UTF-8 */
		const char *answer;
	} refusals[] = {
		{ "empty", "", "Inventory document is empty" },
		{ "a character above U+00FF", "<inventory>\xc4\x80</inventory>",
		  "Inventory document holds U+0100, a character above U+00FF" },
		{ "not well-formed", "<inventory>", "Inventory document is not well-formed XML" },
		{ "past a limit", support::nested_elements(10001), "Inventory document runs past a limit of this service" },
	};
	static const char *const counters[] = { "inventory_uploads_total{result=\"success\"}",
						"inventory_uploads_total{result=\"refused\"}",
						"inventory_uploads_total{result=\"fault\"}", "inventory_received_bytes_total" };

	start(with_fields);
	for (const auto &r : refusals) {
		SCOPED_TRACE(r.kind);
		const std::string &document = r.document;
		std::string before = http_get(port, "/metrics");
		std::string answer = exchange(port, support::direct(std::to_string(port),
								     support::inventory_body(support::xml_escape(document))),
					      false);
		std::string after = http_get(port, "/metrics");
		EXPECT_NE(std::string::npos, answer.find(r.answer)) << answer;
		const double moved[] = { 0, 1, 0, (double)document.size() };
		for (size_t c = 0; c < sizeof(counters) / sizeof(counters[0]); c++) {
			SCOPED_TRACE(counters[c]);
			ASSERT_GE(sample(before, counters[c]), 0);
			EXPECT_EQ(moved[c], sample(after, counters[c]) - sample(before, counters[c]));
		}
	}
	EXPECT_EQ(0, stop());
}

/* The rows of the days, oldest first, as texts. */
const char days_counted[] = "SELECT day, CAST(uploads AS TEXT), CAST(machines AS TEXT) FROM days ORDER BY day";

/* The machines' current values as one table, from the sets of values
 * that the machines point to. */
const std::string machine_values = "(SELECT s.machine, s.position * 100000 + v.position AS position, v.name, v.value,"
				   " v.version, v.number FROM machine_sets s JOIN set_values v ON v.value_set = s.value_set)"
				   " AS machine_values";

/* The day (UTC) of seconds from now, as the days are kept. */
std::string day_of(long seconds)
{
	time_t t = time(NULL) + seconds;
	struct tm tm;
	char text[16];

	gmtime_r(&t, &tm);
	strftime(text, sizeof(text), "%Y-%m-%d", &tm);
	return text;
}

TEST_P(Inventory, EachMachineCountsOnceOnEachDayItIsSeen)
{
	const std::string today = day_of(0);
	/* seen earlier this month (on the first of a month: the day before),
	 * and on this day of the month before */
	const std::string this_month = today.substr(8) == "01" ? day_of(-86400) : today.substr(0, 8) + "01";
	const std::string month_before = day_of(-32 * 86400).substr(0, 8) + today.substr(8);

	start(with_fields);
	ASSERT_EQ(0, upload("lab-01", inventory("lab-01", "debian-12", 1)).status);
	ASSERT_EQ(0, upload("lab-02", inventory("lab-02", "debian-12", 1)).status);
	EXPECT_EQ((std::vector<std::vector<std::string>>{ { today, "2", "2" } }), Session(database).rows(days_counted));

	ASSERT_EQ("", execute(database, "UPDATE machines SET last_seen = '" + this_month +
						"T08:00:00.000Z' WHERE machine = 'lab-01';"
						"UPDATE machines SET last_seen = '" + month_before +
						"T08:00:00.000Z' WHERE machine = 'lab-02';"
						"DELETE FROM days"));
	for (const char *host : { "lab-01", "lab-02" }) {
		ASSERT_EQ(0, upload(host, inventory(host, "debian-13", 1)).status);
		ASSERT_EQ(0, upload(host, inventory(host, "debian-13", 1)).status);	/* the same: counted */
		ASSERT_EQ(0, upload(host, inventory(host, "debian-14", 1)).status);
	}
	EXPECT_EQ((std::vector<std::vector<std::string>>{ { today, "6", "2" } }), Session(database).rows(days_counted));
	EXPECT_EQ(0, stop());
}

TEST_P(Inventory, OlderDatabaseIsMigratedAndReindexedFromASettingsFile)
{
	/* three uploads of two agents: on SQLite in the layout of the first
	 * version (and a second database in that of the second), on PostgreSQL in its first (3, before the function that
	 * keeps an upload in one call); the service brings either up to date */
	static const char old_uploads[] =
		"INSERT INTO uploads VALUES (1, '2026-01-01T10:00:00.000Z', '10.0.0.1', 36, 'aa',"
		" '<inventory><hostname>a</hostname></inventory>');"
		"INSERT INTO uploads VALUES (2, '2026-01-02T10:00:00.000Z', '10.0.0.1', 36, 'aa',"
		" '<inventory><hostname>a</hostname></inventory>');"
		"INSERT INTO uploads VALUES (3, '2026-01-03T10:00:00.000Z', '10.0.0.2', 36, 'bb',"
		" '<inventory><hostname>b</hostname></inventory>')";
	if (!on_postgres()) {
		ASSERT_EQ("", execute(database, std::string("CREATE TABLE uploads (id INTEGER PRIMARY KEY, received TEXT NOT NULL,"
							    " peer TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL,"
							    " document BLOB NOT NULL);") +
							old_uploads));
		RunResult old = command({ "list" });
		EXPECT_EQ(1, old.status);
		EXPECT_NE(std::string::npos, old.err.find("start the service on it once, or run reindex")) << old.err;
		start({});
		EXPECT_EQ(0, stop());
		/* each upload counted on its day, each machine once a day */
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "2026-01-01", "1", "1" },
								   { "2026-01-02", "1", "1" },
								   { "2026-01-03", "1", "1" } }),
			  Session(database).rows(days_counted));

		/* a database of the second layout, made from a new one: a
		 * document sent three times, first on the 5th and last on the
		 * 7th, and one of another machine on the 5th; the repeats
		 * between count on the day of the last arrival */
		std::string second = dir + "/layout-2.db";
		for (int round = 0; round < 2; round++) {
			support::Child other = launch({ "--database=" + second }, dir + "/service.log");
			EXPECT_GT(port_of(other), 0);
			kill(other.pid, SIGTERM);
			EXPECT_EQ(0, support::finish(other).status);
			if (round)
				break;
			ASSERT_EQ("", execute(second,
					      "DROP TRIGGER set_value_searched; DROP TRIGGER machine_searched;"
					      "DROP TABLE search_index; DROP TABLE search_values;"
					      "DROP TABLE days; DROP TABLE dictionaries; ALTER TABLE uploads DROP COLUMN compression;"
					      "ALTER TABLE uploads DROP COLUMN dictionary; DROP TABLE value_sets;"
					      "DROP TABLE set_values; DROP TABLE machine_sets; DROP TABLE machine_count;"
					      "DROP TRIGGER machine_counted; DROP TRIGGER machine_uncounted;"
					      "ALTER TABLE field_names DROP COLUMN versioned; DROP INDEX machines_changed;"
					      "ALTER TABLE machines DROP COLUMN changed; UPDATE schema_version SET version = 2;"
					      "INSERT INTO uploads (id, received, peer, size, sha256, document, machine, count,"
					      " last_received, changed) VALUES"
					      " (1, '2026-01-05T10:00:00.000Z', '10.0.0.1', 5, 'aa', '<a/>\n', '10.0.0.1', 3,"
					      " '2026-01-07T09:00:00.000Z', 0),"
					      " (2, '2026-01-05T11:00:00.000Z', '10.0.0.2', 5, 'bb', '<b/>\n', '10.0.0.2', 1,"
					      " '2026-01-05T11:00:00.000Z', 1);"
					      "INSERT INTO machines SELECT machine, MIN(received), MAX(last_received), SUM(count),"
					      " MAX(id) FROM uploads GROUP BY machine"));
		}
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "2026-01-05", "2", "2" }, { "2026-01-07", "2", "1" } }),
			  Session(second).rows(days_counted));
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "9" } }),
			  Session(second).rows("SELECT CAST(version AS TEXT) FROM schema_version"));
		/* the keys so far are searched by their trigrams */
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "10.0.0.2" } }),
			  Session(second).rows("SELECT v.value FROM search_index i JOIN search_values v ON v.id = i.rowid"
					       " WHERE i.value LIKE '%0.0.2%'"));
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "machine_sets_walk" } }),
			  Session(second).rows("SELECT name FROM sqlite_master WHERE name = 'machine_sets_walk'"));
		/* a machine whose latest document is new and received once is
		 * marked changed by the migration */
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "10.0.0.1", "0" }, { "10.0.0.2", "1" } }),
			  Session(second).rows("SELECT machine, CAST(changed AS TEXT) FROM machines ORDER BY machine"));
	} else {
		RunResult none = command({ "list" });
		EXPECT_EQ(1, none.status);
		EXPECT_NE(std::string::npos, none.err.find("start the service on it once")) << none.err;
		start({});
		EXPECT_EQ(0, stop());
		ASSERT_EQ("", execute(database,
				      "DROP FUNCTION inventory_keep_upload(TEXT, TEXT, TEXT, BIGINT, TEXT, BYTEA, TEXT[], TEXT[]);"
				      "DROP FUNCTION inventory_keep_upload(TEXT, TEXT, TEXT, BIGINT, TEXT, BYTEA, TEXT[], TEXT[],"
				      " INTEGER, BIGINT);"
				      "DROP TRIGGER machine_searched ON machines; DROP TRIGGER set_value_searched ON set_values;"
				      "DROP TABLE search_values;"
				      "DROP FUNCTION inventory_search_values;"
				      "DROP FUNCTION inventory_keep_values; DROP FUNCTION inventory_number;"
				      "DROP FUNCTION inventory_keep_sets; DROP FUNCTION inventory_join_set;"
				      "DROP FUNCTION inventory_leave_set; DROP FUNCTION inventory_digest;"
				      "DROP TRIGGER machine_counted ON machines; DROP TRIGGER machine_uncounted ON machines;"
				      "DROP FUNCTION inventory_count_machines;"
				      "DROP TRIGGER machine_changed ON machines; DROP FUNCTION inventory_mark_changed;"
				      "ALTER TABLE machines DROP COLUMN changed;"
				      "DROP TABLE machine_count;"
				      "DROP TABLE dictionaries; ALTER TABLE uploads DROP COLUMN compression, DROP COLUMN dictionary;"
				      "DROP TABLE value_sets, set_values, machine_sets;"
				      "ALTER TABLE field_names DROP COLUMN versioned;"
				      "UPDATE schema_version SET version = 3;"
				      "INSERT INTO uploads (id, received, peer, size, sha256, document, machine, last_received,"
				      " changed) SELECT id, received, peer, size, sha256, convert_to(document, 'UTF8'), peer,"
				      " received, (id = 3)::int FROM"
				      " (VALUES (1, '2026-01-01T10:00:00.000Z', '10.0.0.1', 36, 'aa',"
				      " '<inventory><hostname>a</hostname></inventory>'),"
				      " (2, '2026-01-02T10:00:00.000Z', '10.0.0.1', 36, 'aa',"
				      " '<inventory><hostname>a</hostname></inventory>'),"
				      " (3, '2026-01-03T10:00:00.000Z', '10.0.0.2', 36, 'bb',"
				      " '<inventory><hostname>b</hostname></inventory>'))"
				      " AS old (id, received, peer, size, sha256, document);"
				      "SELECT setval('uploads_id_seq', 3);"
				      "INSERT INTO machines SELECT machine, MIN(received), MAX(last_received), SUM(count), MAX(id)"
				      " FROM uploads GROUP BY machine"));
		RunResult old = command({ "list" });
		EXPECT_EQ(1, old.status);
		EXPECT_NE(std::string::npos, old.err.find("has layout 3")) << old.err;
		start({});
		EXPECT_EQ(0, stop());
		Session session(database);
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "10" } }),
			  session.rows("SELECT CAST(version AS TEXT) FROM schema_version"));
		for (const char *index : { "machine_sets_walk", "search_values_trigrams" })
			EXPECT_EQ((std::vector<std::vector<std::string>>{ { "1" } }),
				  session.rows(std::string("SELECT indisvalid::int::text FROM pg_index"
							   " WHERE indexrelid = to_regclass('") + index + "')"))
				<< index;
		/* the keys so far are searched by their trigrams */
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "10.0.0.2" } }),
			  session.rows("SELECT value FROM search_values WHERE value ILIKE '%0.0.2%'"));
		/* a machine whose latest document is new and received once is
		 * marked changed by the migration */
		EXPECT_EQ((std::vector<std::vector<std::string>>{ { "10.0.0.1", "0" }, { "10.0.0.2", "1" } }),
			  session.rows("SELECT machine, changed::text FROM machines ORDER BY machine"));
		/* the function of layout 4, for an instance not yet updated, and
		 * that of layout 5 on */
		EXPECT_EQ(2u, session.rows("SELECT proname::text FROM pg_proc WHERE proname = 'inventory_keep_upload'").size());
	}

	rows list = listing({ "list" });
	ASSERT_EQ(3u, list.all.size());
	EXPECT_EQ("10.0.0.1", list.all[1].at("machine"));
	EXPECT_EQ("no", list.all[1].at("changed"));
	EXPECT_EQ("1", list.all[1].at("count"));
	EXPECT_EQ(list.all[1].at("received"), list.all[1].at("last_received"));
	rows machines = listing({ "machines" });
	ASSERT_EQ(2u, machines.all.size());
	EXPECT_EQ("2", machines.all[0].at("uploads"));
	EXPECT_EQ("2026-01-01T10:00:00.000Z", machines.all[0].at("first_seen"));

	/* reindex with the fields of a settings file: the host name becomes
	 * the key, and the field a column */
	support::write_file(dir + "/settings", "# the package's settings\nADDRESS=0.0.0.0\n"
					       "FIELD_host=\"/inventory/hostname\"\nMACHINE_KEY=host\n");
	RunResult reindexed = command({ "--settings=" + dir + "/settings", "reindex" });
	EXPECT_EQ(0, reindexed.status) << reindexed.err;
	EXPECT_EQ("inventory-service: reindexed 3 uploads with 1 fields\n", reindexed.err);
	machines = listing({ "machines" });
	ASSERT_EQ(2u, machines.all.size());
	EXPECT_EQ("a", machines.all[0].at("machine"));
	EXPECT_EQ("a", machines.all[0].at("host"));
	EXPECT_EQ("b", machines.all[1].at("machine"));
	EXPECT_EQ("3", machines.all[1].at("latest"));
	EXPECT_EQ("no", machines.all[1].at("changed"));	/* its first upload */
	/* and the machines' current values, which filters read */
	EXPECT_EQ((std::vector<std::vector<std::string>>{ { "a", "host", "a" }, { "b", "host", "b" } }),
		  Session(database).rows("SELECT machine, name, value FROM " + machine_values + " ORDER BY machine, position"));
}

/* A document in the collector's shape (collect-data.xsd): machine host of
 * school inep, with its system, memory, MACs and packages as "NAME VERSION". */
std::string collected(const std::string &host, const std::string &inep, const std::string &system, long long memory,
		      const std::vector<std::string> &macs, const std::vector<std::string> &packages)
{
	std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<inventory schema=\"1\">\n  <inep>" + inep +
			"</inep>\n  <label>Lab &amp; " + inep + "</label>\n  <hostname>" + host + "</hostname>\n  <hardware/>\n  <system>\n    <description>" +
			system + "</description>\n  </system>\n  <processor sockets=\"1\" cores=\"2\" threads=\"4\">cpu</processor>\n"
			"  <memory>" + std::to_string(memory) + "</memory>\n  <disks total=\"0\"/>\n  <network>\n";
	for (size_t i = 0; i < macs.size(); i++)
		d += "    <interface name=\"eth" + std::to_string(i) + "\" mac=\"" + macs[i] + "\"/>\n";
	d += "  </network>\n  <pci/>\n  <packages count=\"" + std::to_string(packages.size()) + "\">\n";
	for (const auto &p : packages) {
		size_t space = p.find(' ');
		d += "    <package name=\"" + p.substr(0, space) + "\"" +
		     (space == std::string::npos ? "" : " version=\"" + p.substr(space + 1) + "\"") +
		     " architecture=\"amd64\"/>\n";
	}
	return d + "  </packages>\n</inventory>\n";
}

/* The fields of the collector's document that the fleet's questions use,
 * as the package's settings name them. */
const std::vector<std::string> fleet_fields = {
	"--field=hostname=/inventory/hostname",
	"--field=inep=/inventory/inep",
	"--field=system=/inventory/system/description",
	"--field=memory=/inventory/memory",
	"--field=mac=/inventory/network/interface/@mac",
	"--field=package=/inventory/packages/package/@name;../@version",
	"--machine-key=hostname",
};

/* A field whose path selects several nodes keeps a value for each, and the
 * machine's current values (with the packages' versions, and numbers as
 * numbers) follow its latest document: replaced by a changed one, kept
 * by a repeat; listings show them joined. */
TEST_P(Inventory, SeveralValuesAreTheMachinesCurrentValues)
{
	const std::string first = collected("pc-1", "35014533", "Debian 12", 8589934592, { "aa:01", "aa:02" },
					    { "firefox-esr 115.9.0esr-1", "libc6 2.36-9", "nover" });
	const std::string second = collected("pc-1", "35014533", "Debian 12", 8589934592, { "aa:01" },
					     { "firefox-esr 115.10.0esr-1", "libc6 2.36-9" });
	const std::string values = "SELECT name, value, COALESCE(version, '-'), COALESCE(CAST(number AS TEXT), '-')"
				   " FROM " + machine_values + " WHERE machine = 'pc-1' ORDER BY position";
	typedef std::vector<std::vector<std::string>> table;

	start(fleet_fields);
	ASSERT_EQ(0, upload("pc-1", first).status);
	ASSERT_EQ(0, upload("pc-2", collected("pc-2", "35014534", "Debian 11", 4294967296, {}, {})).status);
	const std::string eight_gib = on_postgres() ? "8589934592" : "8589934592.0";
	EXPECT_EQ((table{ { "hostname", "pc-1", "-", "-" },
			  { "inep", "35014533", "-", "35014533" + std::string(on_postgres() ? "" : ".0") },
			  { "system", "Debian 12", "-", "-" },
			  { "memory", "8589934592", "-", eight_gib },
			  { "mac", "aa:01", "-", "-" },
			  { "mac", "aa:02", "-", "-" },
			  { "package", "firefox-esr", "115.9.0esr-1", "-" },
			  { "package", "libc6", "2.36-9", "-" },
			  { "package", "nover", "-", "-" } }),
		  Session(database).rows(values));
	rows machines = listing({ "machines" });
	ASSERT_EQ(2u, machines.all.size());
	EXPECT_EQ("aa:01 aa:02", machines.all[0].at("mac"));
	EXPECT_EQ("firefox-esr libc6 nover", machines.all[0].at("package"));
	EXPECT_EQ("", machines.all[1].at("package"));

	ASSERT_EQ(0, upload("pc-1", second).status);
	ASSERT_EQ(0, upload("pc-1", second).status);	/* a repeat */
	table now = Session(database).rows(values);
	EXPECT_EQ((table{ { "mac", "aa:01", "-", "-" },
			  { "package", "firefox-esr", "115.10.0esr-1", "-" },
			  { "package", "libc6", "2.36-9", "-" } }),
		  table(now.begin() + 4, now.end()));
	EXPECT_EQ((table{ { "4" } }), Session(database).rows("SELECT CAST(count(*) AS TEXT) FROM " + machine_values +
							      " WHERE machine = 'pc-2'"));
	EXPECT_EQ(0, stop());
}

/* Machines with the same values of a field share one set of them, each set
 * counting its machines: right after agents change sets at the same time,
 * and after the machines' values of the layout before sets become sets. */
TEST_P(Inventory, SetsOfValuesAreSharedAndCounted)
{
	const std::vector<std::string> lists[2] = { { "firefox-esr 115.9.0esr-1", "libc6 2.36-9" },
						    { "firefox-esr 115.10.0esr-1", "libc6 2.36-9", "vim 9.0" } };
	const int machines = 8, rounds = 6;
	auto document = [&](int machine, int list) {
		return collected("pc-" + std::to_string(machine), "3501453" + std::to_string(machine % 2), "Debian 12",
				 4294967296, { "aa:0" + std::to_string(machine) }, lists[list]);
	};
	const std::string miscounted = "SELECT CAST(count(*) + (SELECT machines FROM machine_count) -"
				       " (SELECT count(*) FROM machines) AS TEXT) FROM value_sets k WHERE k.machines <>"
				       " (SELECT count(*) FROM machine_sets s WHERE s.value_set = k.id) OR k.machines = 0";
	const std::string package_sets = "SELECT CAST(count(*) AS TEXT) FROM value_sets WHERE name = 'package'";
	const std::string values = "SELECT machine, name, value, COALESCE(version, '-') FROM " + machine_values +
				   " ORDER BY machine, position";
	typedef std::vector<std::vector<std::string>> table;

	start(fleet_fields);
	for (int m = 0; m < machines; m++)
		ASSERT_EQ(0, upload("pc-" + std::to_string(m), document(m, 0)).status);
	/* every machine goes back and forth between the two lists, at once,
	 * ending on the list of its number's parity */
	std::vector<std::thread> agents;
	std::vector<int> failures(machines);
	for (int m = 0; m < machines; m++)
		agents.emplace_back([&, m] {
			auto &agent = this->agents["pc-" + std::to_string(m)];
			for (int r = 1; r <= rounds + m % 2; r++) {
				support::write_file(agent->inventory_file(), document(m, r % 2));
				failures[m] += support::run(agent->client(), { agent->client(), "-i", "-l", url() }, "",
							    support::agent_environment())
						       .status != 0;
			}
		});
	for (auto &a : agents)
		a.join();
	EXPECT_EQ(std::vector<int>(machines), failures);
	EXPECT_EQ((table{ { "0" } }), Session(database).rows(miscounted));
	EXPECT_EQ((table{ { "2" } }), Session(database).rows(package_sets));
	EXPECT_EQ((table{ { "2" } }), Session(database).rows("SELECT CAST(count(*) AS TEXT) FROM value_sets"
							     " WHERE name = 'inep'"));
	EXPECT_EQ((table{ { "5" } }), Session(database).rows("SELECT CAST(count(*) AS TEXT) FROM set_values"
							     " WHERE name = 'package'"));
	rows count = listing({ "count", "--by=package=firefox-esr" });
	ASSERT_EQ(2u, count.all.size());
	EXPECT_EQ("115.10.0esr-1", count.all[0].at("version"));
	EXPECT_EQ("4", count.all[0].at("machines"));
	EXPECT_EQ("4", count.all[1].at("machines"));
	rows vims = listing({ "machines", "package=vim" });
	ASSERT_EQ(4u, vims.all.size());
	EXPECT_EQ("pc-1", vims.all[0].at("machine"));
	table before = Session(database).rows(values);
	ASSERT_EQ(0, stop());

	/* the layout before sets: every value of each machine in one table */
	const std::string unset = "CREATE TABLE old_values AS SELECT machine, CAST(position AS INTEGER) AS position, name,"
				  " value, version, number FROM " + machine_values + ";";
	const std::string drop = "DROP TABLE value_sets; DROP TABLE set_values; DROP TABLE machine_sets;"
				 "DROP TABLE machine_count; ALTER TABLE old_values RENAME TO machine_values;"
				 "DROP INDEX machines_changed; ALTER TABLE machines DROP COLUMN changed;";
	const std::string unfunction = on_postgres() ? "DROP TRIGGER machine_searched ON machines;"
						       "DROP TRIGGER set_value_searched ON set_values; DROP TABLE search_values;"
						       "DROP FUNCTION inventory_search_values;"
						       "DROP FUNCTION inventory_keep_sets; DROP FUNCTION inventory_join_set;"
						       "DROP FUNCTION inventory_leave_set; DROP FUNCTION inventory_digest;"
						       "DROP TRIGGER machine_counted ON machines;"
						       "DROP TRIGGER machine_uncounted ON machines;"
						       "DROP FUNCTION inventory_count_machines;"
						       "DROP TRIGGER machine_changed ON machines;"
						       "DROP FUNCTION inventory_mark_changed;"
						     : "DROP TRIGGER machine_counted; DROP TRIGGER machine_uncounted;"
						       "DROP TABLE search_index; DROP TABLE search_values;"
						       "DROP TRIGGER machine_searched;";
	ASSERT_EQ("", execute(database, unset + unfunction + drop + "UPDATE schema_version SET version = " +
						(on_postgres() ? "6" : "5")));
	start(fleet_fields);
	EXPECT_EQ(before, Session(database).rows(values));
	EXPECT_EQ((table{ { "0" } }), Session(database).rows(miscounted));
	EXPECT_EQ((table{ { "2" } }), Session(database).rows(package_sets));
	ASSERT_EQ(0, upload("pc-1", document(1, 0)).status);
	EXPECT_EQ(3u, listing({ "machines", "package=vim" }).all.size());
	EXPECT_EQ((table{ { "0" } }), Session(database).rows(miscounted));
	EXPECT_EQ(0, stop());
}

/* The fixture fleet of the filters: six machines in three schools and one
 * without an INEP, their versions of foo where Debian's order is not the
 * text's (1.9 before 1.10, an epoch, ~rc before its release). */
struct fleet_machine {
	const char *host, *inep, *system;
	long long memory;
	std::vector<std::string> macs, packages;
};

const std::vector<fleet_machine> fleet = {
	{ "pc-1", "11111111", "Debian 12", 8589934592, { "aa:00:00:00:00:01" },
	  { "firefox-esr 115.9.0esr-1", "foo 1.9" } },
	{ "pc-2", "11111111", "Debian 12", 4294967296, { "aa:00:00:00:00:02" }, { "foo 1.10" } },
	{ "pc-3", "22222222", "Debian GNU/Linux 11", 17179869184, { "aa:00:00:00:00:03", "aa:00:00:00:00:33" },
	  { "firefox-esr 115.10.0esr-1", "foo 2.0~rc1" } },
	{ "pc-4", "22222222", "Debian 12", 2147483648, {}, { "foo 2.0" } },
	{ "pc-5", "33333333", "Debian 12", 8589934592, {}, { "foo 1:0.5" } },
	{ "pc-6", "", "Debian 11", 1073741824, {}, {} },
};

/* Starts the service for the fleet, then uploads the fixture fleet with
 * one real agent per machine. */
void Inventory::serve_fleet(const std::vector<std::string> &extra)
{
	std::vector<std::string> options = fleet_fields;
	options.push_back("--web");
	options.insert(options.end(), extra.begin(), extra.end());
	start(options);
	for (const auto &m : fleet) {
		std::string doc = collected(m.host, m.inep, m.system, m.memory, m.macs, m.packages);
		if (!*m.inep) {
			size_t at = doc.find("<inep></inep>");
			doc.erase(at, doc.find("</label>") + 8 - at);
		}
		RunResult r = upload(m.host, doc);
		ASSERT_EQ(0, r.status) << r.err;
	}
}

/* text escaped for a URL's query: every byte but letters and digits as %XX. */
std::string percent(const std::string &text)
{
	std::string out;
	char hex[4];

	for (unsigned char c : text) {
		if (isalnum(c)) {
			out += (char)c;
			continue;
		}
		snprintf(hex, sizeof(hex), "%%%02X", c);
		out += hex;
	}
	return out;
}

/* The machines of a listing's rows, apart by spaces. */
std::string machines_of(const rows &r)
{
	std::string keys;

	for (const auto &row : r.all)
		keys += (keys.empty() ? "" : " ") + row.at("machine");
	return keys;
}

/* Exact filters choose the machines known to match, the same from the
 * command line and the exports of the web view; versions compare in
 * Debian's order; a filter that cannot be read is an error that names its
 * wrong part, never an empty result. */
TEST_P(Inventory, FiltersChooseExactlyTheMachinesThatMatch)
{
	static const struct {
		std::vector<std::string> filters;
		const char *machines;
	} cases[] = {
		{ { "inep=11111111" }, "pc-1 pc-2" },
		{ { "inep!=11111111" }, "pc-3 pc-4 pc-5 pc-6" },
		{ { "inep=" }, "pc-6" },
		{ { "inep!=" }, "pc-1 pc-2 pc-3 pc-4 pc-5" },
		{ { "system~debian 11" }, "pc-6" },
		{ { "system~LINUX" }, "pc-3" },
		{ { "memory>4294967296" }, "pc-1 pc-3 pc-5" },
		{ { "memory<4294967296" }, "pc-4 pc-6" },
		{ { "mac=aa:00:00:00:00:33" }, "pc-3" },
		{ { "package=firefox-esr" }, "pc-1 pc-3" },
		{ { "package!=firefox-esr" }, "pc-2 pc-4 pc-5 pc-6" },
		{ { "package=firefox-esr<115.10" }, "pc-1" },
		{ { "package=foo<1.10" }, "pc-1" },
		{ { "package=foo>=1.10" }, "pc-2 pc-3 pc-4 pc-5" },
		{ { "package=foo<2.0" }, "pc-1 pc-2 pc-3" },
		{ { "package=foo<=2.0~rc1" }, "pc-1 pc-2 pc-3" },
		{ { "package=foo=2.0~rc1" }, "pc-3" },
		{ { "package=foo>2.0" }, "pc-5" },
		{ { "package=foo>1:0" }, "pc-5" },
		{ { "package=nothing<1" }, "" },
		{ { "inep=22222222", "package=foo<2.0" }, "pc-3" },
		{ { "inep=22222222", "inep=11111111" }, "" },
		{ { "seen<7d" }, "pc-1 pc-2 pc-3 pc-4 pc-5 pc-6" },
		{ { "seen>7d" }, "" },
	};
	static const struct {
		const char *filter, *error;
	} bad[] = {
		{ "colour=red", "filter \"colour=red\": no field \"colour\" (the fields: hostname, inep, system, memory, mac, "
				"package)" },
		{ "memory<lots", "filter \"memory<lots\": \"lots\" is not a number (digits, a '-' before, a '.' within)" },
		{ "seen=7d", "filter \"seen=7d\": seen takes < or > and a span such as 7d, 12h or 2w" },
		{ "seen<7 days", "filter \"seen<7 days\": seen takes < or > and a span such as 7d, 12h or 2w" },
		{ "package=foo<", "filter \"package=foo<\": \"\" after \"<\" is not a Debian version" },
		{ "package=foo<1.0 beta", "filter \"package=foo<1.0 beta\": \"1.0 beta\" after \"<\" is not a Debian version" },
		{ "package=<1.0", "filter \"package=<1.0\": no name before \"<\" (package=NAME<VERSION)" },
		{ "=x", "filter \"=x\": no field name at its start (FIELD=VALUE, FIELD!=VALUE, FIELD~TEXT, FIELD<N, FIELD>N, "
			"seen<SPAN, seen>SPAN)" },
		{ "inep", "filter \"inep\": no operator after \"inep\" (=, !=, ~, < or >)" },
		{ "system~", "filter \"system~\": no text to look for after \"~\"" },
	};

	serve_fleet();
	for (const auto &c : cases) {
		std::string query;
		std::vector<std::string> words = { "machines" };
		for (const auto &f : c.filters) {
			SCOPED_TRACE(f);
			words.push_back(f);
			query += "filter=" + percent(f) + "&";
		}
		EXPECT_EQ(c.machines, machines_of(listing(words))) << words.back();
		/* the total, which one filter takes from the sets' counts */
		std::string api = http_get(port, "/api/v1/machines?" + query);
		std::string chosen = c.machines;
		size_t n = chosen.empty() ? 0 : std::count(chosen.begin(), chosen.end(), ' ') + 1;
		EXPECT_NE(std::string::npos, api.find("\"total\":" + std::to_string(n) + "}")) << query << api;
		/* the exports: the same rows as the command's */
		std::string csv = http_get(port, "/machines.csv?" + query);
		ASSERT_EQ(0u, csv.find("HTTP/1.1 200 OK\r\n")) << csv;
		RunResult same = command(words);
		/* (sent as its rows are read, in chunks) */
		std::string body = support::dechunked(csv.substr(csv.find("\r\n\r\n") + 4));
		size_t lines = 0;
		for (size_t at = 0; (at = body.find("\r\n", at)) != std::string::npos; at += 2)
			lines++;
		EXPECT_EQ(lines, std::count(same.out.begin(), same.out.end(), '\n')) << query << body;
		std::string json = http_get(port, "/machines.json?" + query);
		for (const auto &m : fleet) {
			const std::string chosen = std::string(" ") + c.machines + " ", host = std::string(" ") + m.host + " ";
			EXPECT_EQ(chosen.find(host) != std::string::npos,
				  json.find(std::string("\"machine\":\"") + m.host + "\"") != std::string::npos)
				<< query << " " << m.host;
		}
	}
	for (const auto &b : bad) {
		SCOPED_TRACE(b.filter);
		RunResult r = command({ "machines", b.filter });
		EXPECT_EQ(1, r.status);
		EXPECT_EQ("", r.out);
		EXPECT_EQ("ERROR (1): " + std::string(b.error) + ".\n", r.err);
		std::string query = "filter=" + percent(b.filter);
		for (const char *page : { "/?", "/machines.csv?", "/machines.json?" }) {
			std::string answer = http_get(port, page + query);
			EXPECT_EQ(0u, answer.find("HTTP/1.1 400 ")) << page << answer;
		}
	}
	/* q= keeps its substring search, in the exports too */
	std::string csv = http_get(port, "/machines.csv?q=PC-3");
	EXPECT_NE(std::string::npos, csv.find("\r\npc-3,")) << csv;
	EXPECT_EQ(std::string::npos, csv.find("\r\npc-1,")) << csv;
	EXPECT_EQ(0, stop());
}

/* The keys of the machines that a listing in JSON names, in its order. */
static std::string machines_named(const std::string &json)
{
	static const std::regex key("\"machine\": ?\"([^\"]*)\"");
	std::string keys;

	for (std::sregex_iterator m(json.begin(), json.end(), key), end; m != end; ++m) {
		if (!keys.empty())
			keys += ' ';
		keys += (*m)[1].str();
	}
	return keys;
}

/* A search finds each machine whose key or a field's shown text holds the
 * text, ASCII case ignored, whether the index of the values' trigrams names
 * the machines first or each machine is read (a text with a space, or
 * short): the same from the API's pages and the export. A match across
 * the space that joins a field's values counts, LIKE's signs are plain
 * text, and values and keys that uploads bring are found, those they take
 * away no more. */
TEST_P(Inventory, SearchFindsWhatEachMachineShows)
{
	static const struct {
		const char *text, *machines;
	} cases[] = {
		{ "PC-3", "pc-3" },
		{ "firefox", "pc-1 pc-3" },
		{ "debian", "pc-1 pc-2 pc-3 pc-4 pc-5 pc-6" },
		{ "gnu/LINUX", "pc-3" },
		{ "00:33", "pc-3" },
		{ "1111", "pc-1 pc-2" },
		{ "03 aa:00", "pc-3" },
		{ "esr foo", "pc-1 pc-3" },
		{ "22", "pc-3 pc-4" },
		{ "pc_1", "" },
		{ "c-%", "" },
		{ "zzz", "" },
	};
	serve_fleet();
	/* the API's pages of two, each after the cursor of the one before */
	auto found = [&](const std::string &text) {
		static const std::regex next("\"next\": ?\"([^\"]*)\"");
		std::string keys, cursor, answer, page;
		std::smatch m;
		do {
			answer = http_get(port, "/api/v1/machines?limit=2&q=" + percent(text) +
							(cursor.empty() ? "" : "&cursor=" + percent(cursor)));
			page = machines_named(answer);
			if (!keys.empty() && !page.empty())
				keys += ' ';
			keys += page;
			cursor = std::regex_search(answer, m, next) ? m[1].str() : "";
		} while (!cursor.empty());
		EXPECT_EQ(keys, machines_named(http_get(port, "/machines.json?q=" + percent(text)))) << text;
		return keys;
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.machines, found(c.text)) << c.text;

	const std::string zebra =
		collected("pc-7", "44444444", "Debian 13", 8589934592, {}, { "zebra-tools 1.0", "foo 1.9" });
	ASSERT_EQ(0, upload("pc-7", zebra).status);
	EXPECT_EQ("pc-7", found("ZEBRA"));
	EXPECT_EQ("pc-7", found("pc-7"));
	EXPECT_EQ("pc-7", found("debian 13"));
	ASSERT_EQ(0, upload("pc-7", collected("pc-7", "44444444", "Debian 13", 8589934592, {}, { "foo 1.9" })).status);
	EXPECT_EQ("", found("zebra"));
	EXPECT_EQ("pc-1 pc-2 pc-3 pc-4 pc-5 pc-7", found("foo"));
	EXPECT_EQ(0, stop());
}

/* The index of trigrams needs PostgreSQL's extension pg_trgm, which a
 * role that is not the database's owner may not make: the service then
 * says so and serves, its searches finding what they found. */
TEST_P(Inventory, SearchWithoutTheTrigramExtensionStillFinds)
{
	if (!on_postgres())
		GTEST_SKIP() << "SQLite's index of trigrams is built in";
	const std::vector<std::string> options = { "--web", "--field=hostname=/inventory/hostname",
						   "--machine-key=hostname" };
	auto document = [](const std::string &host) { return "<inventory><hostname>" + host + "</hostname></inventory>"; };
	start(options);
	for (const char *host : { "lab-1", "lab-2", "pc-30" })
		ASSERT_EQ(0, upload(host, document(host)).status) << host;
	ASSERT_EQ(0, stop());
	/* a clerk that may write the tables but not make an extension */
	ASSERT_EQ("", execute(database, "DROP EXTENSION pg_trgm CASCADE;"
					"CREATE ROLE clerk LOGIN PASSWORD 'clerk-pw';"
					"GRANT ALL ON ALL TABLES IN SCHEMA public TO clerk;"
					"GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO clerk;"
					"REVOKE CREATE ON DATABASE inventory FROM PUBLIC"));
	const std::string owner = database, passfile = getenv("PGPASSFILE");
	support::write_file(passfile, support::read_file(passfile) + "127.0.0.1:" + std::to_string(postgres->port) +
					      ":*:clerk:clerk-pw\n");
	database = "postgresql://clerk@127.0.0.1:" + std::to_string(postgres->port) + "/inventory";
	start(options);
	ASSERT_EQ(0, upload("pc-31", document("pc-31")).status);
	EXPECT_EQ("pc-30 pc-31", machines_named(http_get(port, "/api/v1/machines?q=PC-3")));
	EXPECT_EQ("lab-2", machines_named(http_get(port, "/api/v1/machines?q=ab-2")));
	EXPECT_EQ(0, stop());
	database = owner;
	EXPECT_NE(std::string::npos,
		  support::read_file(dir + "/service.log")
			  .find("searches read every machine until the extension pg_trgm is made in the database"));
}

/* The fleet's questions answered from the fixture fleet: the machines per
 * school with those seen and those stale, and counts per value, per
 * version of a package in Debian's order, per band of memory, with
 * filters; the same from the command line and the pages. */
TEST_P(Inventory, SchoolsAndCountsAnswerTheFleetsQuestions)
{
	typedef std::vector<std::vector<std::string>> table;
	serve_fleet({ "--field=label=/inventory/label" });
	/* pc-5 last seen long ago */
	ASSERT_EQ("", execute(database, "UPDATE machines SET last_seen = '2026-01-02T03:04:05.000Z' WHERE machine = 'pc-5'"));

	auto cells = [](const rows &r, const std::vector<std::string> &columns) {
		table t;
		for (const auto &row : r.all) {
			std::vector<std::string> line;
			for (const auto &c : columns)
				line.push_back(row.at(c));
			t.push_back(line);
		}
		return t;
	};
	rows schools = listing({ "schools" });
	EXPECT_EQ((std::vector<std::string>{ "inep", "label", "machines", "seen_7d", "stale", "last_upload" }), schools.columns);
	EXPECT_EQ((table{ { "", "", "1", "1", "0" },
			  { "11111111", "Lab & 11111111", "2", "2", "0" },
			  { "22222222", "Lab & 22222222", "2", "2", "0" },
			  { "33333333", "Lab & 33333333", "1", "0", "1" } }),
		  cells(schools, { "inep", "label", "machines", "seen_7d", "stale" }));
	EXPECT_EQ("2026-01-02T03:04:05.000Z", schools.all[3].at("last_upload"));
	EXPECT_EQ((table{ { "22222222", "1" } }), cells(listing({ "schools", "package=foo<2.0", "inep!=11111111" }),
							 { "inep", "machines" }));

	static const struct {
		std::vector<std::string> words;
		const char *column;
		table counts;
	} counts[] = {
		{ { "--by=system" }, "system", { { "Debian 11", "1" }, { "Debian 12", "4" }, { "Debian GNU/Linux 11", "1" } } },
		{ { "--by=inep" }, "inep", { { "11111111", "2" }, { "22222222", "2" }, { "33333333", "1" }, { "", "1" } } },
		{ { "--by=package=foo" },
		  "version",
		  { { "1.10", "1" }, { "1.9", "1" }, { "1:0.5", "1" }, { "2.0", "1" }, { "2.0~rc1", "1" }, { "", "1" } } },
		{ { "--by=package=foo", "package=foo<2.0" }, "version", { { "1.10", "1" }, { "1.9", "1" }, { "2.0~rc1", "1" } } },
		{ { "--by=memory", "--bands=2G,8G" }, "memory", { { "<2G", "1" }, { "2G..8G", "2" }, { ">=8G", "3" } } },
		{ { "--by=package", "package=firefox-esr" }, "package", { { "firefox-esr", "2" }, { "foo", "2" } } },
		{ { "--by=system", "seen>7d" }, "system", { { "Debian 12", "1" } } },
	};
	for (const auto &c : counts) {
		SCOPED_TRACE(c.words[0]);
		std::vector<std::string> words = { "count" };
		words.insert(words.end(), c.words.begin(), c.words.end());
		rows r = listing(words);
		EXPECT_EQ((std::vector<std::string>{ c.column, "machines" }), r.columns);
		EXPECT_EQ(c.counts, cells(r, { c.column, "machines" }));
		/* the page: each value with its machines */
		std::string query = "/counts?by=" + percent(c.words[0].substr(5));
		for (size_t i = 1; i < c.words.size(); i++)
			query += c.words[i].rfind("--bands=", 0) == 0 ? "&bands=" + percent(c.words[i].substr(8))
								     : "&filter=" + percent(c.words[i]);
		std::string page = http_get(port, query);
		ASSERT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << query << page;
		for (const auto &line : c.counts) {
			std::string value = line[0];
			for (size_t at = 0; (at = value.find_first_of("<>&", at)) != std::string::npos; at++)
				value.replace(at, 1, value[at] == '<' ? "&lt;" : value[at] == '>' ? "&gt;" : "&amp;");
			EXPECT_NE(std::string::npos,
				  page.find("<tr data-value=\"" + value + "\" data-machines=\"" + line[1] + "\">"))
				<< query << " " << value;
		}
		EXPECT_NE(std::string::npos, page.find("<svg")) << page;
	}
	std::string page = http_get(port, "/schools");
	EXPECT_NE(std::string::npos, page.find("<a class=\"school\" href=\"/?filter=inep%3D22222222\">22222222</a>")) << page;
	EXPECT_EQ(std::string::npos, page.find("rel=\"next\"")) << page;
	/* a page after an INEP: the schools after it, then those without one */
	page = http_get(port, "/schools?after=11111111&filter=inep%21%3D33333333");
	EXPECT_EQ(std::string::npos, page.find("data-inep=\"11111111\"")) << page;
	EXPECT_EQ(std::string::npos, page.find("data-inep=\"33333333\"")) << page;
	EXPECT_LT(page.find("data-inep=\"22222222\""), page.find("data-inep=\"\"")) << page;
	EXPECT_NE(std::string::npos, page.find("<a rel=\"first\" href=\"/schools?filter=inep%21%3D33333333\">first</a>"))
		<< page;

	static const struct {
		std::vector<std::string> words;
		const char *error;
	} bad[] = {
		{ { "count" }, "count takes --by=FIELD." },
		{ { "count", "--by=colour" },
		  "by \"colour\": no such field (the fields: hostname, inep, system, memory, mac, package, label)." },
		{ { "count", "--by=system=x" }, "by \"system=x\": only a field whose values have versions takes =NAME." },
		{ { "count", "--by=memory", "--bands=8G,4G" },
		  "bands \"8G,4G\": \"4G\" is not a number above the one before (numbers apart by commas, ascending, each with "
		  "an optional K, M, G or T)." },
		{ { "schools", "inep<x" }, "filter \"inep<x\": \"x\" is not a number (digits, a '-' before, a '.' within)." },
	};
	for (const auto &b : bad) {
		SCOPED_TRACE(b.error);
		RunResult r = command(b.words);
		EXPECT_EQ(1, r.status);
		EXPECT_EQ("", r.out);
		EXPECT_EQ("ERROR (1): " + std::string(b.error) + "\n", r.err);
	}
	for (const char *path : { "/counts?by=colour", "/counts?by=memory&bands=x", "/schools?filter=inep%3Cx",
				  "/schools?after=%FF" })
		EXPECT_EQ(0u, http_get(port, path).find("HTTP/1.1 400 ")) << path;

	/* a count of more values than a page shows: 1,010 more machines, each
	 * with a host name of its own, made straight in the database */
	ASSERT_EQ("", execute(database,
			      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1010)"
			      " INSERT INTO value_sets (id, name, digest, machines) SELECT 900000 + i, 'hostname',"
			      " 'made-' || i, 1 FROM n;"
			      "INSERT INTO set_values (value_set, position, name, value) SELECT id, 1, 'hostname',"
			      " 'made-' || (id - 900000) FROM value_sets WHERE id > 900000;"
			      "INSERT INTO machine_sets (machine, name, value_set, position) SELECT 'made-' || (id - 900000),"
			      " 'hostname', id, 1 FROM value_sets WHERE id > 900000;"
			      "INSERT INTO machines (machine, first_seen, last_seen, uploads, latest) SELECT machine,"
			      " '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', 1, 1 FROM machine_sets"
			      " WHERE value_set > 900000"));
	page = http_get(port, "/counts?by=hostname");
	EXPECT_EQ(0u, page.find("HTTP/1.1 200 ")) << page.substr(0, 200);
	EXPECT_NE(std::string::npos, page.find("The first 1000 of 1016 values"));
	size_t shown = 0;
	for (size_t at = page.find("<tr data-value="); at != std::string::npos; at = page.find("<tr data-value=", at + 1))
		shown++;
	EXPECT_EQ(1000u, shown);
	auto all = listing({ "count", "--by=hostname" }).all;
	ASSERT_EQ(1016u, all.size());
	/* the page's lines are the first of the command's, read apart */
	for (size_t i : { (size_t)0, (size_t)1, (size_t)999 })
		EXPECT_NE(std::string::npos, page.find("<tr data-value=\"" + all[i].at("hostname") + "\"")) << i;
	EXPECT_EQ(std::string::npos, page.find("<tr data-value=\"" + all[1000].at("hostname") + "\""));
	/* the same under a filter that the made machines pass */
	page = http_get(port, "/counts?by=hostname&filter=seen%3E7d");
	EXPECT_NE(std::string::npos, page.find("The first 1000 of " +
						 std::to_string(listing({ "count", "--by=hostname", "seen>7d" }).all.size()) +
						 " values"))
		<< page.substr(0, 300);
	/* the export, read in batches by key: every machine once, in order */
	std::string answer = http_get(port, "/machines.csv");
	std::string csv = support::dechunked(answer.substr(answer.find("\r\n\r\n") + 4));
	std::vector<std::string> keys;
	for (size_t at = csv.find("\r\n"); at != std::string::npos && at + 2 < csv.size(); at = csv.find("\r\n", at + 2))
		keys.push_back(csv.substr(at + 2, csv.find(',', at + 2) - at - 2));
	EXPECT_EQ(1010u + fleet.size(), keys.size());
	EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<std::string>()) == keys.end());
	EXPECT_EQ(0, stop());
}

/* Fetches each of the API's answers that argv names (BASE, then a file of
 * lines of TEMPLATE URL STATUS) and checks it against the OpenAPI
 * document that the service serves, with jsonschema's validator of JSON
 * Schema 2020-12 (OpenAPI 3.1's); prints each body, one a line. */
const char validate_api[] = R"(
import json, sys, urllib.request, urllib.error
import jsonschema
base = sys.argv[1]
def get(url):
    try:
        with urllib.request.urlopen(base + url) as r:
            return r.status, r.headers['Content-Type'], r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers['Content-Type'], e.read()
status, kind, text = get('/api/v1/openapi.json')
assert status == 200 and kind == 'application/json', (status, kind)
doc = json.loads(text)
assert doc['openapi'].startswith('3.1.'), doc['openapi']
jsonschema.Draft202012Validator.check_schema({'$defs': doc['components']['schemas']})
resolver = jsonschema.RefResolver('', doc)
def schema_of(template, status):
    answer = doc['paths'][template]['get']['responses'][str(status)]
    if '$ref' in answer:
        answer = resolver.resolve(answer['$ref'])[1]
    return answer['content']['application/json']['schema']
for line in open(sys.argv[2]):
    template, url, want = line.split()
    status, kind, text = get(url)
    assert status == int(want), (url, status, text)
    assert kind == 'application/json', (url, kind)
    body = json.loads(text)
    jsonschema.Draft202012Validator(schema_of(template, status), resolver=resolver,
                                    format_checker=jsonschema.FormatChecker()).validate(body)
    print(json.dumps(body, sort_keys=True))
)";

/* The JSON API answers the fleet's questions as the pages do, every
 * answer valid by the OpenAPI document it serves: machines with filters,
 * page by page along the cursor; one machine with its values; its uploads;
 * counts; schools; the errors. */
/* Two filters that each let many machines through (past the bound where
 * a filter is tested on each machine read) and few together: 12,000
 * machines made straight in the database, half on Debian 11, half of the
 * others not seen for ten days, and every thousandth both. The narrower
 * finds its machines by its index, each tested against the other; every
 * answer gives exactly the twelve. */
TEST_P(Inventory, TwoWideFiltersGiveTheirFewCommonMachines)
{
	std::vector<std::string> options = fleet_fields;
	options.push_back("--web");
	start(options);
	ASSERT_EQ("", execute(database,
			      "INSERT INTO value_sets (id, name, digest, machines) VALUES"
			      " (800011, 'system', 'made-11', 6000), (800012, 'system', 'made-12', 6000);"
			      "INSERT INTO set_values (value_set, position, name, value) VALUES"
			      " (800011, 1, 'system', 'Debian 11'), (800012, 1, 'system', 'Debian 12');"
			      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)"
			      " INSERT INTO machines (machine, first_seen, last_seen, uploads, latest)"
			      " SELECT 'made-' || (100000 + i), '2026-01-01T00:00:00.000Z',"
			      " CASE WHEN i % 2 = 1 OR i % 1000 = 0 THEN '2026-01-01T00:00:00.000Z' ELSE '2099-01-01T00:00:00.000Z'"
			      " END, 1, 1 FROM n;"
			      "INSERT INTO machine_sets (machine, name, value_set, position) SELECT machine, 'system',"
			      " CASE WHEN substr(machine, 11, 1) IN ('0', '2', '4', '6', '8') THEN 800011 ELSE 800012 END, 1"
			      " FROM machines"));
	std::vector<std::string> both;
	for (int i = 1000; i <= 12000; i += 1000)
		both.push_back("made-" + std::to_string(100000 + i));

	rows listed = listing({ "machines", "system=Debian 11", "seen>7d" });
	std::vector<std::string> keys;
	for (const auto &m : listed.all)
		keys.push_back(m.at("machine"));
	EXPECT_EQ(both, keys);
	rows count = listing({ "count", "--by=system", "system=Debian 11", "seen>7d" });
	ASSERT_EQ(1u, count.all.size());
	EXPECT_EQ("12", count.all[0].at("machines"));
	std::string page = http_get(port, "/?filter=system%3DDebian+11&filter=seen%3E7d");
	for (const std::string &m : both)
		EXPECT_NE(std::string::npos, page.find(">" + m + "<")) << m;
	std::string api = http_get(port, "/api/v1/machines?filter=system%3DDebian+11&filter=seen%3E7d");
	EXPECT_NE(std::string::npos, api.find("\"total\":12}")) << api;
	/* the time filter alone: its machines counted by the index of times */
	api = http_get(port, "/api/v1/machines?filter=seen%3E7d&limit=1");
	EXPECT_NE(std::string::npos, api.find("\"total\":6012}")) << api.substr(api.size() - 100);
	EXPECT_EQ(0, stop());
}

/* A count under filters that let most of the fleet through walks the
 * machines of each field in key order instead of testing each machine:
 * 14,000 machines made in the database, their counts worked out here from
 * the rules that made them. Machine n (100001 to 114000) runs Debian 11
 * when even, 12 when odd, no system when n % 10 == 0; its packages are the
 * list n % 4 of lists below, none when n % 7 == 0; its serial is its own. */
TEST_P(Inventory, CountsUnderWideFiltersMatchEachMachine)
{
	static const std::vector<std::pair<std::string, std::string>> lists[] = {
		{ { "pkg-a", "1.9" }, { "pkg-b", "2.0" } },
		{ { "pkg-a", "1.10" }, { "pkg-b", "2.0" } },
		{ { "pkg-b", "2.0" } },
		{ { "pkg-a", "1:0.1" }, { "pkg-a", "1.2" } },
	};
	std::vector<std::string> options = fleet_fields;
	options.push_back("--field=serial=/inventory/serial");
	options.push_back("--web");
	start(options);
	ASSERT_EQ("", execute(database,
			      "WITH RECURSIVE n(i) AS (SELECT 100001 UNION ALL SELECT i + 1 FROM n WHERE i < 114000)"
			      " INSERT INTO machines (machine, first_seen, last_seen, uploads, latest)"
			      " SELECT 'walk-' || i, '2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 1, 1 FROM n;"
			      "INSERT INTO value_sets (id, name, digest, machines) VALUES (900011, 'system', 'w11', 0),"
			      " (900012, 'system', 'w12', 0), (900100, 'package', 'w0', 0), (900101, 'package', 'w1', 0),"
			      " (900102, 'package', 'w2', 0), (900103, 'package', 'w3', 0);"
			      "INSERT INTO set_values (value_set, position, name, value, version) VALUES"
			      " (900011, 1, 'system', 'Debian 11', NULL), (900012, 1, 'system', 'Debian 12', NULL),"
			      " (900100, 1, 'package', 'pkg-a', '1.9'), (900100, 2, 'package', 'pkg-b', '2.0'),"
			      " (900101, 1, 'package', 'pkg-a', '1.10'), (900101, 2, 'package', 'pkg-b', '2.0'),"
			      " (900102, 1, 'package', 'pkg-b', '2.0'),"
			      " (900103, 1, 'package', 'pkg-a', '1:0.1'), (900103, 2, 'package', 'pkg-a', '1.2');"
			      "INSERT INTO machine_sets (machine, name, value_set, position)"
			      " SELECT machine, 'system', 900011 + CAST(substr(machine, 6) AS INTEGER) % 2, 3 FROM machines"
			      " WHERE machine LIKE 'walk-%' AND CAST(substr(machine, 6) AS INTEGER) % 10 <> 0;"
			      "INSERT INTO machine_sets (machine, name, value_set, position)"
			      " SELECT machine, 'package', 900100 + CAST(substr(machine, 6) AS INTEGER) % 4, 6 FROM machines"
			      " WHERE machine LIKE 'walk-%' AND CAST(substr(machine, 6) AS INTEGER) % 7 <> 0;"
			      "INSERT INTO value_sets (id, name, digest, machines)"
			      " SELECT 1000000 + CAST(substr(machine, 6) AS INTEGER), 'serial', machine, 1 FROM machines"
			      " WHERE machine LIKE 'walk-%';"
			      "INSERT INTO set_values (value_set, position, name, value)"
			      " SELECT id, 1, 'serial', 'S' || (id - 1000000) FROM value_sets WHERE name = 'serial';"
			      "INSERT INTO machine_sets (machine, name, value_set, position)"
			      " SELECT 'walk-' || (id - 1000000), 'serial', id, 8 FROM value_sets WHERE name = 'serial';"
			      "UPDATE value_sets SET machines = (SELECT count(*) FROM machine_sets s"
			      " WHERE s.value_set = value_sets.id) WHERE id BETWEEN 900000 AND 999999"));
	auto system = [](int n) { return n % 10 == 0 ? std::string() : n % 2 ? "Debian 12" : "Debian 11"; };
	auto has = [](int n, const char *name) {
		if (n % 7 == 0)
			return false;
		for (const auto &p : lists[n % 4])
			if (p.first == name)
				return true;
		return false;
	};
	static const struct {
		std::vector<std::string> words;
		std::function<bool(int)> passes;
	} cases[] = {
		{ { "--by=system", "package=pkg-a<1.10" },
		  [](int n) { return n % 7 != 0 && (n % 4 == 0 || n % 4 == 3); } },
		{ { "--by=package=pkg-a", "package!=", "system!=Debian 12" },
		  [](int n) { return n % 7 != 0 && (n % 10 == 0 || n % 2 == 0); } },
		{ { "--by=system", "package=pkg-b", "package~pkg-a" }, [](int n) { return n % 7 != 0 && n % 4 < 2; } },
		{ { "--by=package=pkg-a", "package~pkg", "system=" }, [](int n) { return n % 7 != 0 && n % 10 == 0; } },
	};
	for (const auto &c : cases) {
		const bool versions = c.words[0] == "--by=package=pkg-a";
		std::map<std::string, long long> expected;
		long long none = 0;
		for (int n = 100001; n <= 114000; n++) {
			if (!c.passes(n))
				continue;
			if (!versions) {
				if (system(n).empty())
					none++;
				else
					expected[system(n)]++;
				continue;
			}
			if (!has(n, "pkg-a")) {
				none++;
				continue;
			}
			for (const auto &p : lists[n % 4])
				if (p.first == "pkg-a")
					expected[p.second]++;
		}
		std::vector<std::string> words = { "count" };
		words.insert(words.end(), c.words.begin(), c.words.end());
		rows count = listing(words);
		std::vector<std::pair<std::string, long long>> got, want(expected.begin(), expected.end());
		if (none)
			want.emplace_back("", none);
		for (const auto &r : count.all)
			got.emplace_back(r.at(versions ? "version" : "system"), std::stoll(r.at("machines")));
		EXPECT_EQ(want, got) << c.words[1];
	}
	/* a page of many values: the first thousand, and how many there are */
	std::string page = http_get(port, "/counts?by=serial&filter=package%3Dpkg-a%3C1.10");
	EXPECT_NE(std::string::npos, page.find("The first 1000 of 6000 values")) << page.substr(0, 2000);
	EXPECT_NE(std::string::npos, page.find(">S102332<"));
	EXPECT_EQ(std::string::npos, page.find(">S102335<"));
	EXPECT_EQ(0, stop());
}

TEST_P(Inventory, ApiAnswersAsItsOpenApiDocumentSays)
{
	serve_fleet();
	ASSERT_EQ(0, upload("pc-1", collected("pc-1", "11111111", "Debian 12", 8589934592, {}, {})).status);

	static const struct {
		const char *path, *url, *status;
		std::vector<std::string> has;	/* texts its body holds */
	} calls[] = {
		{ "/machines", "/api/v1/machines?limit=2", "200", { "\"machine\": \"pc-1\"", "\"next\": \"pc-2\"", "\"total\": 6" } },
		{ "/machines", "/api/v1/machines?limit=2&cursor=pc-2", "200", { "\"machine\": \"pc-3\"", "\"next\": \"pc-4\"" } },
		{ "/machines", "/api/v1/machines?limit=2&cursor=pc-4", "200", { "\"machine\": \"pc-6\"", "\"next\": null" } },
		{ "/machines", "/api/v1/machines?filter=package%3Dfoo%3C2.0&filter=inep%3D22222222", "200",
		  { "\"machine\": \"pc-3\"", "\"total\": 1" } },
		{ "/machines", "/api/v1/machines?q=PC-5", "200", { "\"machine\": \"pc-5\"", "\"total\": 1" } },
		{ "/machines", "/api/v1/machines?filter=colour%3Dred", "400", { "no field \\\"colour\\\"" } },
		{ "/machines", "/api/v1/machines?limit=0", "400", { "limit is a whole number from 1" } },
		{ "/machines/{key}", "/api/v1/machines/pc-3", "200",
		  { "{\"field\": \"package\", \"value\": \"foo\", \"version\": \"2.0~rc1\"}",
		    "{\"field\": \"mac\", \"value\": \"aa:00:00:00:00:33\"}", "\"inep\": \"22222222\"" } },
		{ "/machines/{key}", "/api/v1/machines/nobody", "404", { "No machine nobody." } },
		{ "/machines/{key}/uploads", "/api/v1/machines/pc-1/uploads?limit=1", "200",
		  { "\"changed\": true", "\"next\": \"1\"", "\"total\": 2" } },
		{ "/machines/{key}/uploads", "/api/v1/machines/pc-1/uploads?limit=1&cursor=1", "200",
		  { "\"changed\": false", "\"next\": null" } },
		{ "/machines/{key}/uploads", "/api/v1/machines/nobody/uploads", "404", { "No machine nobody." } },
		{ "/counts", "/api/v1/counts?by=package%3Dfoo", "200",
		  { "{\"machines\": 1, \"value\": \"1:0.5\"}", "{\"machines\": 2, \"value\": \"\"}" } },
		{ "/counts", "/api/v1/counts?by=memory&bands=2G,8G", "200", { "{\"machines\": 3, \"value\": \">=8G\"}" } },
		{ "/counts", "/api/v1/counts?by=colour", "400", { "no such field" } },
		{ "/schools", "/api/v1/schools", "200", { "\"inep\": \"33333333\"", "\"machines\": 2" } },
		{ "/schools", "/api/v1/schools?filter=seen%3C1", "400", { "seen takes" } },
		{ "/schools", "/api/v1/schools?limit=2", "200", { "\"inep\": \"11111111\"", "\"next\": \"22222222\"" } },
		{ "/schools", "/api/v1/schools?limit=2&cursor=22222222", "200",
		  { "{\"inep\": \"33333333\"", "{\"inep\": \"\"", "\"next\": null" } },
		{ "/schools", "/api/v1/schools?cursor=%FF", "400", { "cursor is one that a page before gave" } },
		{ "/machines", "/api/v1/machines?cursor=%C3", "400", { "cursor is one that a page before gave" } },
	};
	std::string input;
	for (const auto &c : calls)
		input += std::string(c.path) + " " + c.url + " " + c.status + "\n";
	support::write_file(dir + "/calls", input);
	RunResult r = support::run("/usr/bin/python3", { "python3", "-c", validate_api,
							  "http://127.0.0.1:" + std::to_string(port), dir + "/calls" });
	if (r.status && r.err.find("No module named 'jsonschema'") != std::string::npos)
		GTEST_SKIP() << "python3-jsonschema is not installed (scripts/setup installs it): no validator";
	ASSERT_EQ(0, r.status) << r.err;
	std::istringstream bodies(r.out);
	for (const auto &c : calls) {
		std::string body;
		ASSERT_TRUE(std::getline(bodies, body)) << c.url;
		for (const auto &text : c.has)
			EXPECT_NE(std::string::npos, body.find(text)) << c.url << ": " << body;
	}
	EXPECT_EQ(0, stop());
}

TEST_P(Inventory, LogLinesAreStampedUnlessStandardErrorIsTheJournal)
{
	for (bool journal : { false, true }) {
		SCOPED_TRACE(journal ? "journal" : "a file");
		std::string log = dir + "/service.log";
		struct stat st;

		support::write_file(log, "");
		ASSERT_EQ(0, stat(log.c_str(), &st));
		if (journal)
			setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
		else
			setenv("JOURNAL_STREAM", "1:2", 1);	/* some other stream */
		start({});
		unsetenv("JOURNAL_STREAM");
		ASSERT_EQ(0, upload("lab-01", "<inventory/>").status);
		EXPECT_EQ(0, stop());
		std::istringstream lines(support::read_file(log));
		std::string line;
		int n = 0;
		while (std::getline(lines, line)) {
			n++;
			size_t at = line.find("inventory-service: ");
			EXPECT_EQ(journal ? 0u : 25u, at) << line;
			if (!journal) {
				EXPECT_EQ(0, fnmatch("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]."
						     "[0-9][0-9][0-9]Z *",
						     line.c_str(), 0))
					<< line;
			}
		}
		EXPECT_EQ(3, n);	/* listening, the upload, stopping */
	}
}

/* The settings file, read as systemd's EnvironmentFile= reads it: the
 * fields that its quotes and escapes make, the settings command's print of
 * it, and one line, without the help, for each fault, naming the line. */
TEST(SettingsFile, ReadOneWayAndRefusedInOneLine)
{
	std::string dir = support::make_temporary_directory("settings-test-"), file = dir + "/settings";
	static const struct {
		const char *name;
		const char *text;
		const char *out;	/* the settings command's output */
		const char *err;	/* the whole of standard error, FILE for the file's path */
	} cases[] = {
		{ "an XPath with escaped quotes, as systemd takes it",
		  "# fields\nFIELD_x=\"/a[@b=\\\"c\\\"]\"\nMACHINE_KEY = x \nWEB=yes # not a comment\n",
		  "FIELD_x=/a[@b=\"c\"]\nMACHINE_KEY=x\nWEB=yes # not a comment\n", "" },
		{ "a joined line and a line end in quotes", "A=one\\\n two\nB='x\ny'\n", "A=one two\nB=x\\ny\n", "" },
		{ "a line that is no setting", "A=1\nWEB yes\n", "",
		  "ERROR (1): FILE line 2: \"WEB yes\" is not NAME=VALUE.\n" },
		{ "a bad XPath", "A=1\n\nFIELD_x=\"/a[\"\n", "", "ERROR (1): FILE line 3: field x: invalid XPath /a[: " },
		{ "a machine key that is no field", "FIELD_a=/a\nMACHINE_KEY=b\n", "",
		  "ERROR (1): FILE line 2: the machine key b is not a field (give it with --field=b=XPATH).\n" },
		{ "a quote never closed", "A=1\nB=\"x\n", "", "ERROR (1): FILE line 2: the quote opened here is never closed.\n" },
	};

	for (const auto &c : cases) {
		support::write_file(file, c.text);
		auto r = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--settings=" + file, "settings" });
		std::string err = c.err;
		if (err.find("FILE") != std::string::npos)
			err.replace(err.find("FILE"), 4, file);
		EXPECT_EQ(*c.err ? 1 : 0, r.status) << c.name;
		EXPECT_EQ(c.out, r.out) << c.name;
		EXPECT_EQ(0u, r.err.find(err)) << c.name << ": " << r.err;
		EXPECT_EQ(std::string::npos, r.err.find("USAGE")) << c.name;
		EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
	}
	auto r = support::run(SERVICE_BINARY, { SERVICE_BINARY, "settings" });
	EXPECT_EQ(1, r.status);
	EXPECT_EQ("ERROR (1): settings prints the file that --settings names: give --settings=FILE.\n", r.err);
	std::filesystem::remove_all(dir);
}

ON_EVERY_STORE(Inventory);

}
