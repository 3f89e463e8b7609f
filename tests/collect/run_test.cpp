/*
 * inventory-collect run as a process: on the fixture trees, whose documents
 * are compared byte for byte; on this machine as root and as an
 * unprivileged user, each document valid against the schema and agreeing
 * with what dpkg-query, /proc/meminfo, the host name and os-release say;
 * killed halfway through its write; from a temporary installation, where
 * it finds the agent's document by itself; and on bad command lines.
 */
#include "files.h"
#include "installation.h"
#include "process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

enum { NOBODY = 65534 };

/* A temporary directory that every user may write in, removed with the
 * object. */
struct Scratch {
	std::string dir = support::make_temporary_directory("collect-run.");
	Scratch() { chmod(dir.c_str(), 01777); }
	~Scratch() { std::filesystem::remove_all(dir); }
};

/* Runs the collector with args, in an environment that adds env. */
support::RunResult collect(const std::vector<std::string> &args, std::vector<std::string> env = {})
{
	std::vector<std::string> argv = { "inventory-collect" };
	argv.insert(argv.end(), args.begin(), args.end());
	for (const auto &e : support::agent_environment())
		env.push_back(e);
	return support::run(COLLECT, argv, "", env);
}

/* xmllint's verdict on the document at path against the schema: "" when
 * valid, else what it said. */
std::string schema_errors(const std::string &path)
{
	support::RunResult r = support::run(XMLLINT, { "xmllint", "--noout", "--schema", SCHEMA, path });
	return r.status == 0 ? "" : r.err;
}

/* The string value of the XPath expression on the document's bytes. */
std::string xpath(const std::string &document, const char *expression)
{
	xmlDocPtr doc = xmlReadMemory(document.data(), (int)document.size(), NULL, NULL, XML_PARSE_NONET);
	xmlXPathContextPtr context = doc ? xmlXPathNewContext(doc) : NULL;
	xmlXPathObjectPtr result = context ? xmlXPathEvalExpression(BAD_CAST expression, context) : NULL;
	xmlChar *text = result ? xmlXPathCastToString(result) : NULL;
	std::string value = text ? (const char *)text : "(no document)";

	xmlFree(text);
	xmlXPathFreeObject(result);
	xmlXPathFreeContext(context);
	xmlFreeDoc(doc);
	return value;
}

/* What a shell command writes on standard output, without the line feed at
 * its end. */
std::string shell(const std::string &command)
{
	std::string out = support::run("/bin/sh", { "sh", "-c", command }).out;

	if (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

/* The names in dir that begin with prefix. */
std::vector<std::string> names_with_prefix(const std::string &dir, const std::string &prefix)
{
	std::vector<std::string> names;

	for (const auto &e : std::filesystem::directory_iterator(dir))
		if (!e.path().filename().string().compare(0, prefix.size(), prefix))
			names.push_back(e.path().filename().string());
	return names;
}

TEST(CollectRun, FixtureDocuments)
{
	const char *fixtures[] = { "machine", "container" };
	Scratch scratch;

	for (const char *fixture : fixtures) {
		std::string root = std::string(FIXTURES "/") + fixture, path = scratch.dir + "/" + fixture + ".xml";
		support::RunResult r = collect({ "--output=-" }, { "INVENTORY_COLLECT_ROOT=" + root });
		EXPECT_EQ(r.status, 0) << fixture;
		EXPECT_EQ(r.err, "") << fixture;
		EXPECT_EQ(r.out, support::read_file(root + ".xml")) << fixture;
		support::write_file(path, r.out);
		EXPECT_EQ(schema_errors(path), "") << fixture;
	}
}

struct MachineRow {
	const char *user;
	bool unprivileged;
};

TEST(CollectRun, ThisMachineAsRootAndAsNobody)
{
	const MachineRow rows[] = { { "root", false }, { "nobody", true } };
	std::string installed = shell("dpkg-query -W -f='${db:Status-Status}\\n' | grep -c '^installed$'");
	std::string pretty = shell(". /etc/os-release 2> /dev/null || . /usr/lib/os-release; printf %s \"$PRETTY_NAME\"");
	std::string meminfo = support::read_file("/proc/meminfo");
	char hostname[256] = "";
	Scratch scratch;

	if (geteuid() != 0)
		GTEST_SKIP() << "running as root and as nobody needs root";
	gethostname(hostname, sizeof(hostname) - 1);
	unsigned long long total = strtoull(meminfo.c_str() + meminfo.find("MemTotal:") + 9, NULL, 10) * 1024;
	for (const auto &row : rows) {
		std::vector<std::string> documents;
		for (int run = 0; run < 2; run++) {
			std::string path = scratch.dir + "/" + row.user + ".xml";
			std::vector<std::string> argv = { "setpriv", "--reuid=" + std::to_string(row.unprivileged ? NOBODY : 0),
							  "--regid=" + std::to_string(row.unprivileged ? NOBODY : 0),
							  "--clear-groups", COLLECT, "--output=" + path };
			support::RunResult r = support::run("/usr/bin/setpriv", argv, "/", support::agent_environment());
			struct stat st = {};
			ASSERT_EQ(r.status, 0) << row.user << ": " << r.err;
			EXPECT_EQ(r.err, "") << row.user;
			ASSERT_EQ(stat(path.c_str(), &st), 0) << row.user;
			EXPECT_EQ(st.st_mode & 07777, 0640u) << row.user;
			EXPECT_EQ(st.st_uid, row.unprivileged ? (uid_t)NOBODY : 0) << row.user;
			EXPECT_EQ(schema_errors(path), "") << row.user;
			documents.push_back(support::read_file(path));
		}
		const std::string &d = documents[0];
		EXPECT_EQ(documents[1], d) << row.user << ": a second run wrote other bytes";
		EXPECT_EQ(xpath(d, "string(/inventory/packages/@count)"), installed) << row.user;
		EXPECT_EQ(xpath(d, "string(count(/inventory/packages/package))"), installed) << row.user;
		EXPECT_EQ(xpath(d, "string(/inventory/memory)"), std::to_string(total)) << row.user;
		EXPECT_EQ(xpath(d, "string(/inventory/hostname)"), hostname) << row.user;
		EXPECT_EQ(xpath(d, "string(/inventory/system/description)"), pretty) << row.user;
		EXPECT_EQ(names_with_prefix(scratch.dir, "."), std::vector<std::string>()) << "temporary files left";
		if (row.unprivileged) {
			/* root-only files: left out, not a failure */
			EXPECT_EQ(xpath(d, "string(count(/inventory/hardware/serial | /inventory/hardware/uuid))"), "0");
		}
	}
}

TEST(CollectRun, KilledMidWriteKeepsTheOldDocument)
{
	Scratch scratch;
	std::string path = scratch.dir + "/collect-data.xml", old = "<inventory>the old one</inventory>\n";
	std::vector<std::string> env = support::agent_environment();
	int status = 0;

	support::write_file(path, old);
	env.push_back("INVENTORY_COLLECT_TEST_STOP=1");
	support::Child child = support::start(COLLECT, { "inventory-collect", "--output=" + path }, "", env);
	/* stopped by itself with half of the document in its temporary file */
	ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
	ASSERT_TRUE(WIFSTOPPED(status));
	std::vector<std::string> temporary = names_with_prefix(scratch.dir, ".collect-data.xml.");
	ASSERT_EQ(temporary.size(), 1u);
	std::string part = support::read_file(scratch.dir + "/" + temporary[0]);
	EXPECT_GT(part.size(), 0u);
	EXPECT_EQ(part.compare(0, 5, "<?xml"), 0);
	EXPECT_EQ(support::read_file(path), old);
	kill(child.pid, SIGKILL);
	support::RunResult r = support::finish(child);
	EXPECT_TRUE(r.signaled);
	EXPECT_EQ(support::read_file(path), old);

	/* the next run replaces it whole */
	EXPECT_EQ(collect({ "--output=" + path }).status, 0);
	EXPECT_EQ(schema_errors(path), "");
	EXPECT_EQ(support::read_file(path), collect({ "--output=-" }).out);
}

TEST(CollectRun, FindsTheInstallationsDocument)
{
	support::Installation installation("1.0.0", "<old/>\n");
	std::string collector = installation.prefix() + "bin/inventory-collect";
	support::RunResult r = support::run(collector, { collector }, "/", support::agent_environment());

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(schema_errors(installation.inventory_file()), "");
	EXPECT_EQ(support::read_file(installation.inventory_file()), collect({ "--output=-" }).out);
}

struct FailureRow {
	std::vector<std::string> args;
	const char *err;
};

TEST(CollectRun, Failures)
{
	const FailureRow rows[] = {
		{ { "--output=/nonexistent/inventory/collect-data.xml" },
		  "inventory-collect: cannot create a temporary file in /nonexistent/inventory: No such file or directory\n" },
		{ { "--bogus" }, "inventory-collect: unrecognized option '--bogus'\ninventory-collect: bad command line (see --help)\n" },
		{ { "extra" }, "inventory-collect: unexpected argument: extra\n" },
		{ { "--output=" }, "inventory-collect: the output is an empty name\n" },
	};

	for (const auto &row : rows) {
		support::RunResult r = collect(row.args);
		EXPECT_EQ(r.status, 1) << row.args[0];
		EXPECT_EQ(r.err, row.err) << row.args[0];
		EXPECT_EQ(r.out, "") << row.args[0];
	}
}

} // namespace
