/*
 * inventory-service, started for real on loopback by each test: against the
 * agent run as a process from a temporary installation, against raw HTTP
 * requests, and against the agent's own call stubs for the operations that
 * the agent does not call. Every service is stopped by its process id before
 * the test ends.
 */
#include "agent_context.h"
#include "files.h"
#include "installation.h"
#include "process.h"
#include "running_service.h"
#include "soap_text.h"
#include "wire_form.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using support::Installation;
using support::RunResult;

/* One stored upload. */
struct row {
	std::string peer;
	long long size;
	std::string sha256, document;
};

/* An agent installation whose installed version is version and whose
 * inventory document is document. */
std::unique_ptr<Installation> install_agent(const std::string &version, const std::string &document)
{
	return std::make_unique<Installation>(version + "\n", document);
}

/* Starts the installed agent with a job option against the service on
 * port. */
support::Child start_agent(const Installation &agent, const char *job, int port)
{
	std::string url = "http://127.0.0.1:" + std::to_string(port) + "/axis/Tamrel";
	return support::start(agent.client(), {agent.client(), job, "-l", url}, "", support::agent_environment());
}

/* Runs the installed agent to its end. */
RunResult run_agent(const Installation &agent, const char *job, int port)
{
	support::Child child = start_agent(agent, job, port);
	return support::finish(child);
}

/* Every upload stored in the database, oldest first. */
std::vector<row> stored(const std::string &database)
{
	std::vector<row> rows;

	auto documents = stored_documents(database);
	auto r = Session(database).rows("SELECT peer, CAST(size AS TEXT), sha256 FROM uploads ORDER BY id");
	for (size_t i = 0; i < r.size() && i < documents.size(); i++)
		rows.push_back({ r[i][0], std::stoll(r[i][1]), r[i][2], documents[i][2] });
	return rows;
}

/* An upload of an XML document of about size bytes, escaped. */
std::string upload_of(size_t size)
{
	return support::soap_envelope("<ns1:setInventory><inventory>&lt;a&gt;" + std::string(size, 'x') +
			"&lt;/a&gt;</inventory></ns1:setInventory>");
}

/* An HTTP POST of body, as the agent sends it. */
std::string post(const std::string &body)
{
	return support::post("/axis/Tamrel", "127.0.0.1", body);
}

/* An HTTP POST of body with its Content-Type line replaced by type (a
 * whole header line, or "" for none), as a page in a browser may send it. */
std::string post_as(const std::string &body, const std::string &type)
{
	std::string request = post(body);
	const std::string xml = "Content-Type: text/xml; charset=utf-8\r\n";

	return request.replace(request.find(xml), xml.size(), type);
}

/* An HTTP POST with body in chunks of 4000 bytes. */
std::string chunked_post(const std::string &body)
{
	std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
			      "Transfer-Encoding: chunked\r\n\r\n";
	char size[16];

	for (size_t at = 0; at < body.size(); at += 4000) {
		std::string chunk = body.substr(at, 4000);
		snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
		request += size + chunk + "\r\n";
	}
	return request + "0\r\n\r\n";
}

class Service : public OnEveryStore {};

TEST_P(Service, UpdateCheck)
{
	/* service version, version file content (NULL: no file; "-": the
	 * setting), installed version, and what the agent does */
	static const struct {
		const char *version, *file, *installed;
		int status;
		const char *out, *err;
	} cases[] = {
		{ "2.1.0", "-", "2.1.0", 0, "", "Client version up-to-date\n" },
		{ "2.1.0", "-", "2.0.0", 4, "http://127.0.0.1/agent.tar.gz\n",
		  "ERROR (4): Client version out-of-date. Update client.\n" },
		{ "2.1.0", "3.0.0\nsecond line\n", "3.0.0", 0, "", "Client version up-to-date\n" },
		{ "2.1.0", "3.0.1\n", "3.0.0", 4, "http://127.0.0.1/agent.tar.gz\n",
		  "ERROR (4): Client version out-of-date. Update client.\n" },
		{ "2.1.0", NULL, "2.1.0", 9, "", "ERROR (9): Server did not find the version file.\n" },
		{ "2.1.0", " \n", "2.1.0", 2, "", "Version file holds no version" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.installed) + " against " + (c.file ? c.file : "a missing file"));
		std::string file = dir + "/current" + std::to_string(&c - cases);
		std::vector<std::string> options = { "--agent-version=" + std::string(c.version),
						     "--link=http://127.0.0.1/agent.tar.gz" };

		if (!c.file || strcmp(c.file, "-"))
			options.push_back("--version-file=" + file);
		if (c.file && strcmp(c.file, "-"))
			support::write_file(file, c.file);
		auto agent = install_agent(c.installed, "");
		start(options);
		RunResult o = run_agent(*agent, "-u", port);
		EXPECT_EQ(c.status, o.status);
		EXPECT_EQ(c.out, o.out);
		EXPECT_NE(std::string::npos, o.err.find(c.err)) << o.err;
		EXPECT_EQ(0, stop());
		std::filesystem::remove(database);
	}
}

TEST_P(Service, Upload)
{
	static const struct {
		const char *name;
		std::string document;
		int status;
		const char *err;	/* part of the agent's standard error */
	} cases[] = {
		{ "UTF-8 with markup in text and line ends",
		  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<machine>\n\t<host>caf\xc3\xa9 &amp; &lt;b&gt;</host>\r\n"
		  "</machine>\n",
		  0, "" },
		{ "ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>caf\xe9</m>", 0, "" },
		{ "empty", "", 5, "ERROR (5): Inventory document is empty.\n" },
		{ "tags crossed", "<a><b></a></b>", 5,
		  "ERROR (5): Inventory document is not well-formed XML: line 1: Opening and ending tag mismatch" },
		{ "no XML at all", "hostname=lab-01\n", 5,
		  "ERROR (5): Inventory document is not well-formed XML: line 1: Start tag expected" },
		{ "unfinished", "<machine>\n<host>lab-01</host>\n", 5,
		  "ERROR (5): Inventory document is not well-formed XML: line 3: Premature end of data in tag machine" },
		{ "larger than the limit", "<a>" + std::string(5000, 'x') + "</a>", 2, "Request too large" },
	};
	std::vector<std::string> accepted;

	start({ "--max-size=4096" });
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto agent = install_agent("1.0.0", c.document);
		RunResult o = run_agent(*agent, "-i", port);
		EXPECT_EQ(c.status, o.status);
		EXPECT_EQ(c.status ? "" : "XML data sent successfully\n", o.out);
		EXPECT_NE(std::string::npos, o.err.find(c.err)) << o.err;
		if (!c.status)
			accepted.push_back(c.document);
		std::vector<row> rows = stored(database);
		ASSERT_EQ(accepted.size(), rows.size());
		EXPECT_EQ(accepted.back(), rows.back().document);
		EXPECT_EQ(sha256(accepted.back()), rows.back().sha256);
		EXPECT_EQ((long long)accepted.back().size(), rows.back().size);
		EXPECT_EQ("127.0.0.1", rows.back().peer);
	}
	EXPECT_EQ(0, stop());

	/* list: a line of column names, then one line per upload */
	RunResult list = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--database=" + database, "list" });
	EXPECT_EQ(0, list.status);
	std::istringstream lines(list.out);
	std::string line;
	std::getline(lines, line);
	EXPECT_EQ(0u, line.find("id\treceived\tpeer\tsize\tsha256\t")) << line;	/* the first columns */
	for (size_t n = 0; n < accepted.size(); n++) {
		ASSERT_TRUE(std::getline(lines, line));
		std::string columns = "\t127.0.0.1\t" + std::to_string(accepted[n].size()) + "\t" + sha256(accepted[n]) + "\t";
		EXPECT_EQ(0u, line.find(std::to_string(n + 1) + "\t")) << line;
		EXPECT_EQ(line.find('\t', line.find('\t') + 1), line.find(columns)) << line;
	}
	EXPECT_FALSE(std::getline(lines, line));
}

/* Documents that are well-formed past libxml2's default limits (nesting
 * of 256, texts of 10 MiB, names of 50,000 characters) are accepted; the
 * service's own bounds are reported as limits. */
TEST_P(Service, DocumentsPastTheParsersDefaultLimits)
{
	auto nested = support::nested_elements;
	std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"laugh laugh laugh laugh laugh\">";
	for (int i = 1; i < 10; i++)
		laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
			std::string r;
			for (int k = 0; k < 10; k++)
				r += "&l" + std::to_string(i - 1) + ";";
			return r;
		}() + "\">";
	std::string giggles = laughs.substr(0, laughs.find("<!ENTITY l6")) + "]><l a=\"&l5;\"/>";
	laughs += "]><l a=\"&l9;\"/>";
	const std::string limit = "ERROR (5): Inventory document runs past a limit of this service: line 1: ";
	const struct {
		const char *name;
		std::string document;
		int status;
		std::string err;
	} cases[] = {
		{ "elements nested 300 deep", nested(300), 0, "" },
		{ "elements nested 10,000 deep", nested(10000), 0, "" },
		{ "elements nested 10,001 deep", nested(10001), 5, limit + "elements nested deeper than 10000.\n" },
		{ "an attribute of 11 MiB", "<a b=\"" + std::string(11 << 20, 'x') + "\"/>", 0, "" },
		{ "a CDATA section of 11 MiB", "<a><![CDATA[" + std::string(11 << 20, 'x') + "]]></a>", 0, "" },
		{ "a name of 60,000 characters", "<" + std::string(60000, 'n') + "/>", 0, "" },
		{ "entities expanding to billions of bytes", laughs, 5,
		  limit + "entities expanding past 67108864 bytes.\n" },
		{ "entities expanding to 2.5 MB", giggles, 0, "" },
	};

	start();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto agent = install_agent("1.0.0", c.document);
		RunResult o = run_agent(*agent, "-i", port);
		EXPECT_EQ(c.status, o.status);
		EXPECT_EQ(c.err, o.err);
	}
	EXPECT_EQ(6u, stored(database).size());
	EXPECT_EQ(0, stop());

	/* and what was taken is read as the check read it: 300 deep (1)
	 * against the 11 MiB attribute (3), the CDATA section (4), the long
	 * name (5) and the entities (6) */
	for (const char *id : { "3", "4", "5", "6" }) {
		SCOPED_TRACE(id);
		RunResult d = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--database=" + database, "diff", "1", id });
		EXPECT_EQ(0, d.status) << d.err;
		EXPECT_EQ("", d.err);
		EXPECT_EQ(0u, d.out.find("--- upload 1 of ")) << d.out.substr(0, 200);
	}
}

TEST_P(Service, UploadThatCannotBeStoredIsAFault)
{
	auto agent = install_agent("1.0.0", "<machine/>");

	start();
	ASSERT_EQ("", execute(database, pick("CREATE TRIGGER disk_full BEFORE INSERT ON uploads"
					     " BEGIN SELECT RAISE(ABORT, 'disk full'); END",
					     "CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS"
					     " $$BEGIN RAISE EXCEPTION 'disk full'; END$$;"
					     "CREATE TRIGGER disk_full BEFORE INSERT ON uploads FOR EACH ROW EXECUTE FUNCTION disk_full()")));
	RunResult o = run_agent(*agent, "-i", port);
	EXPECT_EQ(2, o.status);
	EXPECT_NE(std::string::npos, o.err.find("SOAP-ENV:Server")) << o.err;
	EXPECT_NE(std::string::npos, o.err.find("Inventory could not be stored")) << o.err;
	EXPECT_TRUE(stored(database).empty());

	ASSERT_EQ("", execute(database, pick("DROP TRIGGER disk_full", "DROP TRIGGER disk_full ON uploads")));
	EXPECT_EQ(0, run_agent(*agent, "-i", port).status);
	EXPECT_EQ(1u, stored(database).size());
}

/* The tests that run on SQLite alone. */
class OnSqlite : public RunningService {};

/* The log is copied into the database while the service serves, by the
 * service's own checkpointer in place of SQLite's: fourteen documents of
 * 2 MB that packing shrinks little (about 1.5 MB each) take the log past
 * 16 MB, and most of them are in the database file within seconds. */
TEST_F(OnSqlite, TheLogIsCopiedIntoTheDatabaseAsUploadsCome)
{
	unsigned long long x = 88172645463325252ULL;

	start();
	for (int n = 0; n < 14; n++) {
		std::string text(2 << 20, ' ');
		for (char &c : text) {
			x ^= x << 13;
			x ^= x >> 7;
			x ^= x << 17;
			c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[x % 62];
		}
		std::string body = support::soap_envelope("<ns1:setInventory><inventory>&lt;a&gt;" + text +
							  "&lt;/a&gt;</inventory></ns1:setInventory>");
		EXPECT_NE(std::string::npos, exchange(port, post(body), false).find("Success"));
	}
	struct stat st = {};
	for (int tenths = 0; tenths < 50 && (stat(database.c_str(), &st) || st.st_size < (12 << 20)); tenths++)
		usleep(100000);
	EXPECT_GE(st.st_size, 12 << 20);
	EXPECT_EQ(0, stop());
}

TEST_F(OnSqlite, DatabaseRemovedOrReplacedMeansFaultsNotALostSuccess)
{
	static const struct {
		const char *name, *command;	/* the shell command, in the database's directory */
	} rows[] = {
		{ "removed", "rm uploads.db uploads.db-wal uploads.db-shm" },
		{ "replaced", "cp uploads.db copy.db && mv copy.db uploads.db" },
	};
	auto agent = install_agent("1.0.0", "<machine/>");
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		unlink(database.c_str());
		start();
		ASSERT_EQ(0, run_agent(*agent, "-i", port).status);
		RunResult sh = support::run("/bin/sh", { "sh", "-c", std::string("cd \"$0\" && ") + r.command, dir });
		ASSERT_EQ(0, sh.status) << sh.err;
		RunResult o = run_agent(*agent, "-i", port);
		EXPECT_EQ(2, o.status);
		EXPECT_NE(std::string::npos, o.err.find("Inventory could not be stored")) << o.err;
		std::string health = exchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false);
		EXPECT_EQ(0u, health.find("HTTP/1.1 503 Service Unavailable\r\n")) << health;
		EXPECT_NE(std::string::npos, health.find("\r\n\r\ndatabase " + database + " was removed or replaced"))
			<< health;
		EXPECT_EQ(0, stop());
		std::string log = support::read_file(dir + "/service.log");
		EXPECT_NE(std::string::npos, log.find("database " + database + " was removed or replaced while the service"
						      " ran"))
			<< log;
		unlink((database + "-wal").c_str());
		unlink((database + "-shm").c_str());
	}
}

TEST_P(Service, OperationsTheAgentDoesNotCall)
{
	/* each call's text answer; NULL when it carries none */
	static const struct {
		const char *name;
		std::function<int(struct soap *, const char *, char **)> call;
		const char *answer;
	} texts[] = {
		{ "version for another system",
		  [](struct soap *s, const char *u, char **a) { return soap_call_ns1__getAgentVersion(s, u, "", 1, a); },
		  "Invalid version" },
		{ "link for another system",
		  [](struct soap *s, const char *u, char **a) { return soap_call_ns1__getUpdateLink(s, u, "", 1, a); },
		  NULL },
		{ "parameterless version",
		  [](struct soap *s, const char *u, char **a) { return soap_call_ns1__getAgentVersion_(s, u, "", a); },
		  "4.5.6" },
		{ "parameterless link",
		  [](struct soap *s, const char *u, char **a) { return soap_call_ns1__getUpdateLink_(s, u, "", a); },
		  "http://127.0.0.1/agent.tar.gz" },
		{ "valid INEP",
		  [](struct soap *s, const char *u, char **a) {
			  return soap_call_ns1__validateINEP(s, u, "", (char *)"12345678", a);
		  },
		  "Success" },
		{ "INEP of seven digits",
		  [](struct soap *s, const char *u, char **a) {
			  return soap_call_ns1__validateINEP(s, u, "", (char *)"1234567", a);
		  },
		  "INEP must be eight digits" },
		{ "INEP with a letter",
		  [](struct soap *s, const char *u, char **a) {
			  return soap_call_ns1__validateINEP(s, u, "", (char *)"1234567a", a);
		  },
		  "INEP must be eight digits" },
		{ "empty INEP",
		  [](struct soap *s, const char *u, char **a) {
			  return soap_call_ns1__validateINEP(s, u, "", (char *)"", a);
		  },
		  "INEP is empty" },
		{ "no INEP",
		  [](struct soap *s, const char *u, char **a) {
			  return soap_call_ns1__validateINEP(s, u, "", NULL, a);
		  },
		  "INEP is empty" },
	};
	static const struct {
		const char *inep;
		enum xsd__boolean answer;
	} ids[] = {
		{ "12345678", xsd__boolean__true_ },	{ "00000000", xsd__boolean__true_ },
		{ "1234567", xsd__boolean__false_ },	{ "123456789", xsd__boolean__false_ },
		{ "1234 678", xsd__boolean__false_ },	{ "", xsd__boolean__false_ },
		{ NULL, xsd__boolean__false_ },
	};
	support::Context context;
	struct soap *soap = context.soap;

	start({ "--agent-version=4.5.6", "--link=http://127.0.0.1/agent.tar.gz" });
	for (const auto &t : texts) {
		SCOPED_TRACE(t.name);
		char *answer = (char *)"unset";
		ASSERT_EQ(0, t.call(soap, url().c_str(), &answer));
		if (t.answer)
			EXPECT_STREQ(t.answer, answer);
		else
			EXPECT_EQ(NULL, answer);
	}
	for (const auto &i : ids) {
		SCOPED_TRACE(i.inep ? i.inep : "(none)");
		enum xsd__boolean answer = xsd__boolean__true_;
		ASSERT_EQ(0, soap_call_ns1__verifyId(soap, url().c_str(), "", (char *)i.inep, &answer));
		EXPECT_EQ(i.answer, answer);
	}
	EXPECT_EQ(0, stop());
}

/* An HTTP POST of body whose Content-Length says extra bytes more (or
 * fewer) than it has. */
std::string with_length(const std::string &body, long extra)
{
	std::string request = post(body);
	std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
	size_t at = request.find(length);

	return request.replace(at, length.size(), "Content-Length: " + std::to_string((long)body.size() + extra) + "\r\n");
}

TEST_P(Service, RefusedRequestsGetAFaultAndStoreNothing)
{
	const std::string whole = post(upload_of(100));
	const std::string chunked = chunked_post(upload_of(100));
	const std::string unfinished_chunks = chunked.substr(0, chunked.size() - 5);
	const std::string chunked_head = chunked.substr(0, chunked.find("\r\n\r\n") + 4);
	const struct {
		const char *name;
		std::string request;
		bool half_close;	/* the sender stops sending and waits for the answer */
		const char *fault;
	} cases[] = {
		{ "not XML", post("hello"), false, "Request is not a SOAP message" },
		{ "not an envelope", post("<inventory/>"), false, "Request is not a SOAP message" },
		{ "unknown operation", post(support::soap_envelope("<ns1:stealInventory/>")), false,
		  "Method 'ns1:stealInventory' not implemented" },
		{ "OperatingSystem not a number",
		  post(support::soap_envelope("<ns1:getAgentVersion><OperatingSystem>zero</OperatingSystem></ns1:getAgentVersion>")),
		  false, "Validation constraint violation" },
		{ "upload larger than the limit", post(upload_of(5000)), false, "Request too large" },
		{ "announced larger than the limit", post(upload_of(5000)).substr(0, 1000), true, "Request too large" },
		{ "chunked upload larger than the limit", chunked_post(upload_of(80000)), true, "Request too large" },
		{ "upload cut short in the document", whole.substr(0, whole.size() - 80), true, "Request incomplete" },
		{ "upload cut short in the HTTP head", whole.substr(0, 40), true, "Request incomplete" },
		/* served only when the body arrived exactly as framed */
		{ "chunked upload without its last chunk", unfinished_chunks, true, "Request incomplete" },
		{ "chunk announcing 4096 bytes, then only the envelope",
		  chunked_head + "1000\r\n" + upload_of(100), true, "Request incomplete" },
		{ "Content-Length 1000 bytes more than sent", with_length(upload_of(100), 1000), true,
		  "Request incomplete" },
		{ "bytes after the Content-Length", whole + "<extra/>", false, "Request longer than framed" },
		{ "bytes after the last chunk", chunked_post(upload_of(100)) + "0\r\n\r\n", false,
		  "Request longer than framed" },
		{ "Content-Length and chunks both", chunked_head.substr(0, chunked_head.size() - 2) +
		  "Content-Length: 5\r\n\r\n0\r\n\r\n", false, "Request framing not understood" },
		{ "chunk size not a number", chunked_head + "zz\r\n", true, "Request framing not understood" },
		/* the limit counts body bytes, whatever the framing */
		{ "60 KB body under a Content-Length of 100", with_length(upload_of(60000), -(long)upload_of(60000).size() + 100),
		  false, "Request longer than framed" },
		{ "chunked upload of 5 KB", chunked_post(upload_of(5000)), true, "Request too large" },
		{ "chunked upload of exactly the limit and one byte", chunked_post(std::string(4097, ' ')), true,
		  "Request too large" },
		/* what a page of another origin can send without asking first */
		{ "upload sent as text/plain", post_as(upload_of(100), "Content-Type: text/plain\r\n"), false,
		  "Request is not a SOAP message" },
		{ "upload sent as a form", post_as(upload_of(100), "Content-Type: application/x-www-form-urlencoded\r\n"),
		  false, "Request is not a SOAP message" },
		{ "upload without a Content-Type", post_as(upload_of(100), ""), false, "Request is not a SOAP message" },
		{ "upload with two Content-Types", post_as(upload_of(100), "Content-Type: text/xml\r\nContent-Type: text/plain\r\n"),
		  false, "Request is not a SOAP message" },
		/* a zero character would end the text where the document is kept */
		{ "document followed by &#0;", post(support::soap_envelope("<ns1:setInventory><inventory>&lt;a/&gt;&#0;tail"
									   "</inventory></ns1:setInventory>")),
		  false, "Malformed request: a reference to the zero character" },
		{ "document followed by &#x00;", post(support::soap_envelope("<ns1:setInventory><inventory>&lt;a/&gt;&#x00;"
									     "</inventory></ns1:setInventory>")),
		  false, "Malformed request: a reference to the zero character" },
	};

	start({ "--max-size=4096" });
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string answer = exchange(port, c.request, c.half_close);
		EXPECT_EQ(0u, answer.find("HTTP/1.1 500 ")) << answer;
		EXPECT_NE(std::string::npos, answer.find("<faultcode>SOAP-ENV:Client</faultcode>")) << answer;
		EXPECT_NE(std::string::npos, answer.find(std::string("<faultstring>") + c.fault)) << answer;
	}
	EXPECT_TRUE(stored(database).empty());

	/* and it goes on serving */
	auto agent = install_agent("1.0.0", "<machine/>");
	EXPECT_EQ(0, run_agent(*agent, "-i", port).status);
	EXPECT_EQ(1u, stored(database).size());
	EXPECT_EQ(0, stop());
}

/* The text of the answer's return element, or its fault string. */
std::string answer_text(const std::string &answer)
{
	for (const char *tag : { "faultstring", "Return" }) {
		size_t at = answer.find(tag), open = answer.find('>', at), close = answer.find("</", open);
		if (at != std::string::npos && open != std::string::npos && close != std::string::npos)
			return answer.substr(open + 1, close - open - 1);
	}
	return answer;
}

/* The forms that SOAP 1.1 encoding allows and common toolkits send:
 * parameters as references to independent elements after the operation
 * element, xsi:type on parameters, values typed in the SOAP-ENC namespace,
 * xsi:nil. And documents whose characters cannot all be bytes. */
TEST_P(Service, RequestsInEveryFormOfTheEncoding)
{
	const std::string java_version =
		"<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
		"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
		" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
		"<soapenv:Body><ns1:getAgentVersion soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
		" xmlns:ns1=\"http://DefaultNamespace\"><OperatingSystem href=\"#id0\"/></ns1:getAgentVersion>"
		"<multiRef id=\"id0\" soapenc:root=\"0\" soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
		" xsi:type=\"xsd:int\" xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\">0</multiRef>"
		"</soapenv:Body></soapenv:Envelope>";
	const std::string above = "Inventory document holds U+";
	const std::string not_a_byte = ", a character above U+00FF: a document is sent as its bytes, each a character from 0 to 255";
	const struct {
		const char *name;
		std::string body;	/* the Body's content, or a whole envelope */
		std::string answer;
		const char *stored;	/* the document stored, or NULL */
	} cases[] = {
		{ "version, OperatingSystem by reference as a toolkit sends it", java_version, "4.5.6", NULL },
		{ "version, reference to a SOAP-ENC:int",
		  "<ns1:getAgentVersion><OperatingSystem href=\"#a\"/></ns1:getAgentVersion>"
		  "<multiRef id=\"a\" SOAP-ENC:root=\"0\" xsi:type=\"SOAP-ENC:int\">3</multiRef>",
		  "Invalid version", NULL },
		{ "version, xsi:type on the parameter",
		  "<ns1:getAgentVersion><OperatingSystem xsi:type=\"xsd:int\">0</OperatingSystem></ns1:getAgentVersion>",
		  "4.5.6", NULL },
		{ "link, OperatingSystem by reference",
		  "<ns1:getUpdateLink><OperatingSystem href=\"#id0\"/></ns1:getUpdateLink>"
		  "<multiRef id=\"id0\" SOAP-ENC:root=\"0\" xsi:type=\"xsd:int\">0</multiRef>",
		  "http://127.0.0.1/agent.tar.gz", NULL },
		{ "upload, the document by reference to a SOAP-ENC:string",
		  "<ns1:setInventory><inventory href=\"#d\"/></ns1:setInventory>"
		  "<multiRef id=\"d\" SOAP-ENC:root=\"0\" xsi:type=\"SOAP-ENC:string\">&lt;m&gt;1&lt;/m&gt;</multiRef>",
		  "Success", "<m>1</m>" },
		{ "upload, xsi:type xsd:string",
		  "<ns1:setInventory><inventory xsi:type=\"xsd:string\">&lt;m&gt;2&lt;/m&gt;</inventory></ns1:setInventory>",
		  "Success", "<m>2</m>" },
		{ "upload, xsi:nil", "<ns1:setInventory><inventory xsi:nil=\"true\"/></ns1:setInventory>",
		  "Inventory document is empty", NULL },
		{ "INEP by reference",
		  "<ns1:validateINEP><inep href=\"#i\"/></ns1:validateINEP>"
		  "<multiRef id=\"i\" SOAP-ENC:root=\"0\" xsi:type=\"xsd:string\">12345678</multiRef>",
		  "Success", NULL },
		{ "INEP as a SOAP-ENC:string",
		  "<ns1:verifyId><inep xsi:type=\"SOAP-ENC:string\">12345678</inep></ns1:verifyId>", "true", NULL },
		/* a document's characters are its bytes, 0 to 255 */
		{ "Latin-1 document with a euro sign and Chinese",
		  "<ns1:setInventory><inventory>&lt;?xml version=\"1.0\" encoding=\"ISO-8859-1\"?&gt;"
		  "&lt;a&gt;5\xe2\x82\xac, \xe4\xb8\xad\xe6\x96\x87&lt;/a&gt;</inventory></ns1:setInventory>",
		  above + "20AC" + not_a_byte, NULL },
		{ "document without a declaration, Chinese",
		  "<ns1:setInventory><inventory>&lt;a&gt;\xe4\xb8\xad&lt;/a&gt;</inventory></ns1:setInventory>",
		  above + "4E2D" + not_a_byte, NULL },
		{ "a character reference above 255",
		  "<ns1:setInventory><inventory>&lt;a&gt;&#128512;&lt;/a&gt;</inventory></ns1:setInventory>",
		  above + "1F600" + not_a_byte, NULL },
		{ "Latin-1 document, its bytes as characters and references",
		  "<ns1:setInventory><inventory>&lt;?xml version=\"1.0\" encoding=\"ISO-8859-1\"?&gt;"
		  "&lt;a&gt;caf\xc3\xa9 &#255;&lt;/a&gt;</inventory></ns1:setInventory>",
		  "Success", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9 \xff</a>" },
	};
	std::vector<std::string> documents;

	start({ "--agent-version=4.5.6", "--link=http://127.0.0.1/agent.tar.gz" });
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string body = c.body.compare(0, 5, "<?xml") ? support::soap_envelope(c.body) : c.body;
		std::string answer = exchange(port, post(body), false);
		EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK")) << answer;
		EXPECT_EQ(c.answer, answer_text(answer)) << answer;
		if (c.stored)
			documents.push_back(c.stored);
		std::vector<row> rows = stored(database);
		ASSERT_EQ(documents.size(), rows.size());
		if (c.stored) {
			EXPECT_EQ(c.stored, rows.back().document);
		}
	}
	EXPECT_EQ(0, stop());
}

/* The document of agent n: distinct from every other agent's, of size bytes
 * or a little more. */
std::string document_of(int n, size_t size)
{
	std::string d = "<machine><host>lab-" + std::to_string(n) + "</host><log>";

	while (d.size() < size)
		d += "line " + std::to_string(d.size()) + " of lab-" + std::to_string(n) + " &amp; more\n";
	return d + "</log></machine>\n";
}

TEST_P(Service, FiftyAgentsUploadingAtOnce)
{
	const int agents = 50;
	std::map<std::string, std::string> by_hash;
	std::vector<std::unique_ptr<Installation>> installed;
	std::vector<support::Child> running;

	start();
	for (int n = 0; n < agents; n++) {
		std::string doc = document_of(n, 20000);
		installed.push_back(install_agent("1.0.0", doc));
		by_hash[sha256(doc)] = doc;
	}
	for (int n = 0; n < agents; n++)
		running.push_back(start_agent(*installed[n], "-i", port));
	for (int n = 0; n < agents; n++) {
		RunResult o = support::finish(running[n]);
		EXPECT_EQ(0, o.status) << "agent " << n << ": " << o.err;
	}

	std::vector<row> rows = stored(database);
	EXPECT_EQ((size_t)agents, rows.size());
	for (const auto &r : rows) {
		ASSERT_EQ(1u, by_hash.count(r.sha256));
		EXPECT_EQ(by_hash[r.sha256], r.document);
		by_hash.erase(r.sha256);	/* each document once */
	}
	EXPECT_EQ(0, stop());
}

TEST_P(Service, UploadsThatFailAmongOthersAtOnceLeaveTheOthersStored)
{
	/* the database refuses two of the documents: on PostgreSQL one with an
	 * error the store's function catches, the other with one that fails
	 * its call as a whole; the uploads sent with them are stored */
	const int agents = 12, refused[] = { 3, 7 };
	std::vector<std::string> docs;
	std::vector<std::unique_ptr<Installation>> installed;
	std::vector<support::Child> running;

	start();
	for (int n = 0; n < agents; n++) {
		docs.push_back(document_of(n, 20000));
		installed.push_back(install_agent("1.0.0", docs.back()));
	}
	std::string caught = sha256(docs[refused[0]]), whole = sha256(docs[refused[1]]);
	std::string lite = "CREATE TRIGGER refuse BEFORE INSERT ON uploads WHEN NEW.sha256 IN ('" + caught + "', '" + whole +
			   "') BEGIN SELECT RAISE(ABORT, 'disk full'); END";
	std::string pg = "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
			 " IF NEW.sha256 = '" + caught + "' THEN RAISE EXCEPTION 'disk full'; END IF;"
			 " IF NEW.sha256 = '" + whole + "' THEN RAISE EXCEPTION 'cancelled' USING ERRCODE = 'query_canceled'; END IF;"
			 " RETURN NEW; END$$;"
			 "CREATE TRIGGER refuse BEFORE INSERT ON uploads FOR EACH ROW EXECUTE FUNCTION refuse()";
	ASSERT_EQ("", execute(database, pick(lite.c_str(), pg.c_str())));
	for (int n = 0; n < agents; n++)
		running.push_back(start_agent(*installed[n], "-i", port));
	std::set<std::string> kept;
	for (int n = 0; n < agents; n++) {
		RunResult o = support::finish(running[n]);
		bool refuse = n == refused[0] || n == refused[1];
		EXPECT_EQ(refuse ? 2 : 0, o.status) << "agent " << n << ": " << o.err;
		if (refuse)
			EXPECT_NE(std::string::npos, o.err.find("Inventory could not be stored")) << o.err;
		else
			kept.insert(sha256(docs[n]));
	}
	std::set<std::string> stored_hashes;
	for (const auto &r : stored(database))
		EXPECT_TRUE(stored_hashes.insert(r.sha256).second) << "stored twice: " << r.sha256;
	EXPECT_EQ(kept, stored_hashes);
	EXPECT_EQ(0, stop());
}

TEST_P(Service, UploadThatFailsAfterItsRowIsWrittenLeavesNothing)
{
	/* the database refuses the machine of one document once its upload
	 * and fields are written; sent alone, then among others at once, it
	 * leaves no upload, no field and no day's count */
	const int agents = 8, doomed = 5;
	const std::string lite = "CREATE TRIGGER refuse BEFORE INSERT ON machines WHEN NEW.machine = 'doomed'"
				 " BEGIN SELECT RAISE(ABORT, 'disk full'); END";
	const std::string pg = "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
			       " IF NEW.machine = 'doomed' THEN RAISE EXCEPTION 'disk full'; END IF; RETURN NEW; END$$;"
			       "CREATE TRIGGER refuse BEFORE INSERT ON machines FOR EACH ROW EXECUTE FUNCTION refuse()";
	auto document = [](const std::string &host) {
		return "<inventory><hostname>" + host + "</hostname><os>debian-12</os></inventory>";
	};
	auto counts = [&] {
		auto r = Session(database).rows("SELECT CAST((SELECT count(*) FROM uploads) AS TEXT),"
						" CAST((SELECT count(*) FROM fields) AS TEXT),"
						" CAST((SELECT count(*) FROM machines) AS TEXT),"
						" CAST((SELECT COALESCE(SUM(uploads), 0) FROM days) AS TEXT),"
						" CAST((SELECT COALESCE(SUM(machines), 0) FROM days) AS TEXT)");
		return r.empty() ? std::vector<std::string>{} : r[0];
	};

	start({ "--field=hostname=/inventory/hostname", "--field=os=/inventory/os", "--machine-key=hostname" });
	ASSERT_EQ("", execute(database, pick(lite.c_str(), pg.c_str())));
	auto alone = install_agent("1.0.0", document("doomed"));
	RunResult o = run_agent(*alone, "-i", port);
	EXPECT_EQ(2, o.status);
	EXPECT_NE(std::string::npos, o.err.find("Inventory could not be stored")) << o.err;
	EXPECT_EQ((std::vector<std::string>{ "0", "0", "0", "0", "0" }), counts());

	std::vector<std::unique_ptr<Installation>> installed;
	std::vector<support::Child> running;
	for (int n = 0; n < agents; n++)
		installed.push_back(install_agent("1.0.0", document(n == doomed ? "doomed" : "lab-" + std::to_string(n))));
	for (int n = 0; n < agents; n++)
		running.push_back(start_agent(*installed[n], "-i", port));
	for (int n = 0; n < agents; n++) {
		RunResult r = support::finish(running[n]);
		EXPECT_EQ(n == doomed ? 2 : 0, r.status) << "agent " << n << ": " << r.err;
	}
	/* seven uploads of seven new machines, two fields each */
	EXPECT_EQ((std::vector<std::string>{ "7", "14", "7", "7", "7" }), counts());
	EXPECT_TRUE(Session(database).rows("SELECT id FROM uploads WHERE machine = 'doomed'").empty());
	EXPECT_EQ(0, stop());
}

TEST_P(Service, StopDuringUploadsLosesNoAcknowledgedUpload)
{
	const int agents = 30;
	std::vector<std::string> docs;
	std::vector<std::unique_ptr<Installation>> installed;
	std::vector<support::Child> running;
	std::map<std::string, int> acknowledged;	/* hash: agents told "Success" */

	start({ "--threads=2" });
	for (int n = 0; n < agents; n++) {
		docs.push_back(document_of(n, 256 * 1024));
		installed.push_back(install_agent("1.0.0", docs.back()));
	}
	for (int n = 0; n < agents; n++)
		running.push_back(start_agent(*installed[n], "-i", port));

	/* Once the first agent is through, the others are queued, in flight
	 * or still connecting: stop the service among them. */
	RunResult first = support::finish(running[0]);
	EXPECT_EQ(0, first.status) << first.err;
	acknowledged[sha256(docs[0])] += first.status == 0;
	EXPECT_EQ(0, stop());
	for (int n = 1; n < agents; n++) {
		RunResult o = support::finish(running[n]);
		EXPECT_TRUE(o.status == 0 || o.status == 2) << "agent " << n << ": " << o.err;
		if (o.status == 0)
			acknowledged[sha256(docs[n])]++;
	}

	/* Every acknowledged upload is stored whole, and nothing else is. */
	std::vector<row> rows = stored(database);
	size_t acknowledgements = 0;
	for (const auto &a : acknowledged)
		acknowledgements += (size_t)a.second;
	EXPECT_EQ(acknowledgements, rows.size());
	for (const auto &r : rows) {
		EXPECT_EQ(1, acknowledged[r.sha256]);
		EXPECT_EQ(r.sha256, sha256(r.document));
		EXPECT_EQ((long long)r.document.size(), r.size);
	}
}

ON_EVERY_STORE(Service);

/* What a durable answer needs, seen in the service's system calls as
 * strace -f -y wrote them to log: every answer "HTTP/1.1 200" on a
 * connection comes after a sync (fdatasync or fsync) of the write-ahead
 * log that ended after the last read of that connection's request.
 * Returns the answers that came without one, by connection, and sets
 * *answers to the answers seen. */
std::vector<std::string> answers_before_a_sync(const std::string &log, int *answers)
{
	std::istringstream in(log);
	std::string line;
	std::map<std::string, std::string> pending;	/* by thread: the call begun and its fd */
	std::map<std::string, long> last_read;		/* by socket: the event of its last read */
	long last_sync = -1, event = 0;
	std::vector<std::string> unsynced;

	*answers = 0;
	while (std::getline(in, line)) {
		std::string thread = line.substr(0, line.find(' ')), call, fd;
		size_t open = line.find('('), resumed = line.find("<... ");
		if (resumed != std::string::npos) {
			/* "<... fdatasync resumed>": the call begun before has ended */
			call = pending[thread];
			pending.erase(thread);
		} else if (open != std::string::npos) {
			call = line.substr(thread.size() + 1, open - thread.size() - 1) + " " +
			       line.substr(open + 1, line.find_first_of(",)", open) - open - 1);
			if (line.find("<unfinished ...>") != std::string::npos) {
				pending[thread] = call;
				/* an answer is begun, though its call has not ended */
				if (call.rfind("sendto ", 0) || line.find("\"HTTP/1.1 200") == std::string::npos)
					continue;
			}
		}
		event++;
		size_t socket = call.find("<socket:[");
		std::string name = socket == std::string::npos ? "" : call.substr(socket);
		if ((call.rfind("fdatasync ", 0) == 0 || call.rfind("fsync ", 0) == 0) &&
		    call.find("-wal>") != std::string::npos)
			last_sync = event;
		else if ((call.rfind("recvfrom ", 0) == 0 || call.rfind("read ", 0) == 0) && !name.empty())
			last_read[name] = event;
		else if (call.rfind("sendto ", 0) == 0 && !name.empty() &&
			 line.find("\"HTTP/1.1 200") != std::string::npos && resumed == std::string::npos) {
			++*answers;
			if (last_sync < last_read[name])
				unsynced.push_back(name);
		}
	}
	return unsynced;
}

/* Durability of the SQLite store, traced: strace attached to the running
 * service. The PostgreSQL store leaves it to its server. */
class Durability : public RunningService {};

TEST_F(Durability, EveryGroupIsSyncedBeforeItsAnswers)
{
	if (access("/usr/bin/strace", X_OK))
		GTEST_SKIP() << "strace is not installed (scripts/setup installs it): the syncs cannot be seen";
	const int alone = 4, together = 12;
	std::vector<std::unique_ptr<Installation>> installed;
	std::vector<support::Child> running;

	start();
	support::Child tracer = support::start("/usr/bin/strace",
					       { "strace", "-f", "-qq", "-y", "-s", "16", "-o", dir + "/trace",
						 "-e", "trace=fdatasync,fsync,read,recvfrom,sendto",
						 "-p", std::to_string(service.pid) });
	/* every thread traced before the first request; strace ends at once
	 * where this machine forbids it to trace */
	bool attached = false;
	for (int tries = 0; tries < 100 && !attached; tries++) {
		siginfo_t ended = {};
		if (waitid(P_PID, (id_t)tracer.pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid)
			GTEST_SKIP() << "strace cannot trace the service here: " << support::finish(tracer).err;
		attached = true;
		for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(service.pid) + "/task"))
			attached = attached && support::read_file(task.path().string() + "/status")
							 .find("TracerPid:\t" + std::to_string(tracer.pid) + "\n") !=
						 std::string::npos;
		if (!attached)
			usleep(50000);
	}
	ASSERT_TRUE(attached) << "strace did not attach";
	for (int n = 0; n < alone + together; n++)
		installed.push_back(install_agent("1.0.0", document_of(n, 20000)));
	for (int n = 0; n < alone; n++)	/* one at a time: a group each */
		EXPECT_EQ(0, run_agent(*installed[n], "-i", port).status) << "agent " << n;
	for (int n = alone; n < alone + together; n++)	/* at once: groups of several */
		running.push_back(start_agent(*installed[n], "-i", port));
	for (auto &agent : running)
		EXPECT_EQ(0, support::finish(agent).status);
	kill(tracer.pid, SIGINT);	/* strace lets the service go on */
	support::finish(tracer);

	int answers = 0;
	std::vector<std::string> unsynced = answers_before_a_sync(support::read_file(dir + "/trace"), &answers);
	/* a trace that holds none of the answers saw nothing of the commits
	 * either (seen once under the sanitizers): nothing to judge by */
	if (answers == 0)
		GTEST_SKIP() << "strace saw none of the service's answers here, so none of its syncs can be judged";
	EXPECT_EQ(alone + together, answers);
	EXPECT_TRUE(unsynced.empty()) << unsynced.size() << " answers before their upload was synced, the first on "
				      << unsynced[0];
	EXPECT_EQ((size_t)(alone + together), stored(database).size());
	EXPECT_EQ(0, stop());
}

/* Several instances on one PostgreSQL database, and that database's server
 * going away: PostgreSQL alone. */
class Scale : public OnEveryStore {
protected:
	/* Sends a GET of path to port. Returns the whole answer. */
	static std::string http_get(int port, const std::string &path)
	{
		return exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false);
	}

	/* Runs n agents, each with its own document of size bytes made by
	 * document_of(first + i), against port at once, and calls middle once
	 * the first has ended (NULL: none). Returns each agent's exit status
	 * and its document's hash. */
	std::vector<std::pair<int, std::string>> upload_at_once(int n, int first, size_t size, int port,
								 const std::function<void()> &middle = nullptr)
	{
		std::vector<std::unique_ptr<Installation>> installed;
		std::vector<support::Child> running;
		std::vector<std::pair<int, std::string>> results;

		for (int i = 0; i < n; i++) {
			std::string doc = document_of(first + i, size);
			installed.push_back(install_agent("1.0.0", doc));
			results.push_back({ -1, sha256(doc) });
		}
		for (int i = 0; i < n; i++)
			running.push_back(start_agent(*installed[i], "-i", port));
		for (int i = 0; i < n; i++) {
			RunResult o = support::finish(running[i]);
			results[i].first = o.status;
			EXPECT_TRUE(o.status == 0 || o.status == 2) << "agent " << i << ": " << o.err;
			if (i == 0 && middle)
				middle();
		}
		return results;
	}

	/* Checks that every upload acknowledged in results is stored exactly
	 * once, whole, and that nothing is stored twice. Returns the number of
	 * stored uploads. */
	size_t expect_acknowledged_stored_once(const std::vector<std::pair<int, std::string>> &results)
	{
		std::map<std::string, int> times;
		std::vector<row> rows = stored(database);

		for (const auto &r : rows) {
			times[r.sha256]++;
			EXPECT_EQ(r.sha256, sha256(r.document));
			EXPECT_EQ((long long)r.document.size(), r.size);
		}
		for (const auto &t : times)
			EXPECT_EQ(1, t.second) << t.first;
		for (const auto &r : results) {
			if (r.first == 0) {
				EXPECT_EQ(1, times[r.second]) << "acknowledged and not stored: " << r.second;
			}
		}
		return rows.size();
	}
};

TEST_P(Scale, TwoInstancesBehindHaproxyStoreEachUploadOnceAndLoseNoneToAKill)
{
	/* two instances started at once on the empty database: one makes the
	 * layout while the other waits for it */
	support::Child one = launch({ "--threads=4" }, dir + "/one.log"), two = launch({ "--threads=4" }, dir + "/two.log");
	int ports[2] = { port_of(one), port_of(two) };
	ASSERT_GT(ports[0], 0) << support::read_file(dir + "/one.log");
	ASSERT_GT(ports[1], 0) << support::read_file(dir + "/two.log");
	support::Haproxy proxy;
	std::string why = proxy.start(dir, { ports[0], ports[1] });
	if (!why.empty()) {
		kill(one.pid, SIGTERM);
		kill(two.pid, SIGTERM);
		support::finish(one);
		support::finish(two);
		GTEST_SKIP() << why;
	}

	/* 50 agents at once: every one told "Success", every document stored
	 * once, and both instances served */
	auto first = upload_at_once(50, 0, 20000, proxy.port);
	for (const auto &r : first)
		EXPECT_EQ(0, r.first);
	EXPECT_EQ(50u, expect_acknowledged_stored_once(first));
	for (const char *log : { "/one.log", "/two.log" })
		EXPECT_NE(std::string::npos, support::read_file(dir + log).find("Success")) << log;

	/* 50 more, larger, and one instance killed among them: the agents cut
	 * off fail, the others are answered by the instance left; nothing
	 * acknowledged is lost */
	auto second = upload_at_once(50, 100, 256 * 1024, proxy.port, [&] { kill(one.pid, SIGKILL); });
	support::finish(one);
	first.insert(first.end(), second.begin(), second.end());
	size_t rows = expect_acknowledged_stored_once(first);
	EXPECT_GE(rows, 50u);
	EXPECT_LE(rows, 100u);

	/* and the instance left goes on serving through the proxy */
	auto third = upload_at_once(1, 200, 1000, proxy.port);
	EXPECT_EQ(0, third[0].first);
	kill(two.pid, SIGTERM);
	EXPECT_EQ(0, support::finish(two).status);
}

TEST_P(Scale, DatabaseServerStoppedMeansFaultsAndHealthSaysWhyUntilItIsBack)
{
	start();
	auto before = upload_at_once(1, 0, 1000, port);
	EXPECT_EQ(0, before[0].first);

	/* the server stopped while uploads come: those not yet committed get
	 * a Fault, never a false "Success" */
	auto during = upload_at_once(10, 10, 256 * 1024, port, [&] { postgres->stop(); });
	auto after = upload_at_once(3, 20, 1000, port);
	for (const auto &r : after)
		EXPECT_EQ(2, r.first);
	std::string health = http_get(port, "/healthz");
	EXPECT_EQ(0u, health.find("HTTP/1.1 503 Service Unavailable\r\n")) << health;
	EXPECT_NE(std::string::npos, health.find("\r\n\r\ndatabase is down: ")) << health;

	/* back without a restart of the service, within the back-off */
	ASSERT_EQ("", postgres->start_again());
	for (int tries = 0; tries < 100 && http_get(port, "/healthz").find("HTTP/1.1 200 OK\r\n"); tries++)
		usleep(100000);
	EXPECT_EQ(0u, http_get(port, "/healthz").find("HTTP/1.1 200 OK\r\n"));
	auto again = upload_at_once(1, 30, 1000, port);
	EXPECT_EQ(0, again[0].first);

	before.insert(before.end(), during.begin(), during.end());
	before.insert(before.end(), again.begin(), again.end());
	EXPECT_GE(expect_acknowledged_stored_once(before), 2u);
	std::string log = support::read_file(dir + "/service.log");
	EXPECT_NE(std::string::npos, log.find("database connection lost: ")) << log;
	EXPECT_NE(std::string::npos, log.find("database connection open again")) << log;
	EXPECT_EQ(0, stop());
}

TEST_P(Scale, CommitsWaitForTheDiskWhateverTheRoleSays)
{
	/* the setting each upload was committed under, as a trigger sees it,
	 * once the service has made its tables */
	start();
	EXPECT_EQ(0, stop());
	ASSERT_EQ("", execute(database, "CREATE TABLE seen (setting TEXT);"
					"CREATE FUNCTION note_setting() RETURNS trigger LANGUAGE plpgsql AS"
					" $$BEGIN INSERT INTO seen VALUES (current_setting('synchronous_commit'));"
					" RETURN NEW; END$$;"
					"CREATE TRIGGER note_setting AFTER INSERT ON uploads FOR EACH ROW"
					" EXECUTE FUNCTION note_setting()"));
	static const struct {
		const char *role, *committed;
	} rows[] = {
		{ "off", "on" }, { "local", "on" }, { "remote_write", "on" }, { "on", "on" }, { "remote_apply", "remote_apply" },
	};
	int n = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.role);
		ASSERT_EQ("", execute(database, std::string("ALTER ROLE inventory SET synchronous_commit = ") + r.role +
							"; DELETE FROM seen"));
		start();
		EXPECT_EQ(0, upload_at_once(1, n++, 1000, port)[0].first);
		EXPECT_EQ(0, stop());
		auto seen = Session(database).rows("SELECT setting FROM seen");
		ASSERT_EQ(1u, seen.size());
		EXPECT_EQ(r.committed, seen[0][0]);
	}
}

TEST_P(Scale, PasswordShowsNeitherOnTheCommandLineNorInTheLog)
{
	const std::string secret = postgres->password(), host = "127.0.0.1:" + std::to_string(postgres->port);
	/* a URI with a password is refused without being repeated */
	for (const std::string &uri : { "postgresql://inventory:" + secret + "@" + host + "/inventory",
					"postgresql://inventory@" + host + "/inventory?password=" + secret }) {
		SCOPED_TRACE(uri);
		RunResult r = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--database=" + uri, "list" });
		EXPECT_EQ(1, r.status);
		EXPECT_NE(std::string::npos, r.err.find("the database URI holds a password")) << r.err;
		EXPECT_EQ(std::string::npos, r.err.find(secret)) << r.err;
	}
	/* the password file serves, and the log holds the URI alone */
	start();
	EXPECT_EQ(0, upload_at_once(1, 0, 1000, port)[0].first);
	EXPECT_EQ(0, stop());
	std::string log = support::read_file(dir + "/service.log");
	EXPECT_NE(std::string::npos, log.find("database " + database)) << log;
	EXPECT_EQ(std::string::npos, log.find(secret)) << log;
}

INSTANTIATE_TEST_SUITE_P(Store, Scale, ::testing::Values("PostgreSQL"),
			 [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}
