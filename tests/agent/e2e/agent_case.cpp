/*
 * The one runner of every end-to-end case: lays out a temporary installation,
 * starts the scripted service, runs the installed agent as a process, stops
 * the service, then compares the run and the requests with the row.
 */
#include "agent_case.h"

#include "installation.h"
#include "process.h"

#include <filesystem>

using namespace support;

const char kHelp[] =
	"USAGE: client URL [OPTION] [INEP] [MAC] [PROXY_HOST [PROXY_PORT [PROXY_USERID PROXY_PASSWD]]]\n"
	"\n"
	"-i, --inventory       Inventory option which sends the XML data\n"
	"-u, --update          Update option which checks for updates\n"
	"-l, --url=URL         URL used to connect to the server\n"
	"-I, --inep=INEP       INEP of the school\n"
	"-H, --phost=host      Proxy host\n"
	"-p, --pport=port      Proxy port\n"
	"-U, --puid=userid     Proxy user id\n"
	"-w, --ppasswd=pswd    Proxy password\n"
	"-h, --help            Show this help\n"
	"-n, --nic=eth0        Network interface to be bound\n";

// Plain arrays are ready before any dynamic initialisation, so the case tables in other files can
// copy them whatever order the files are initialised in.
const char kUpToDate[] = "Client version up-to-date\n";
const char kOutOfDate[] = "ERROR (4): Client version out-of-date. Update client.\n";

const std::string kRefusedReport =
	fault_report("SOAP 1.1", "SOAP-ENV:Client", "Connection refused", "connect failed in tcp_connect()");

namespace {

using Places = std::vector<std::pair<std::string, std::string>>;

// Replaces the places one after another in list order: a value put in by an earlier place is still
// searched for the later ones. Names must not be empty, and a name that is not in the list stays
// in the text as it is.
std::string fill(std::string text, const Places &places)
{
	for (const auto &[name, value] : places) {
		size_t at = 0;
		while ((at = text.find(name, at)) != std::string::npos) {
			text.replace(at, name.size(), value);
			// Goes on behind the inserted value; a value containing its own name would otherwise
			// be replaced without end.
			at += value.size();
		}
	}
	return text;
}

} // namespace

void run_agent_case(const AgentCase &c)
{
	if (c.known_fault)
		GTEST_SKIP() << c.known_fault;

	Installation inst(c.version, c.inventory);
	for (const auto &[path, bytes] : c.files)
		inst.write_file(path, bytes);
	ScriptedService service(c.replies);
	RefusingPort refusing;

	Places places = {
		{"{url}", service.url()},
		{"{port}", std::to_string(service.port())},
		{"{refused}", refusing.url()},
		{"{inst}", inst.prefix()},
		{"{root}", inst.root() + "/"},
		{"{help}", kHelp},
	};
	// Filled before {argv0} joins the list, so the invocation path cannot refer to itself, while
	// arguments and expected texts can.
	std::string argv0 = fill(c.argv0, places);
	places.push_back({"{argv0}", argv0});
	std::vector<std::string> argv = {argv0};
	for (const std::string &a : c.args)
		argv.push_back(fill(a, places));

	// Creating a link fails where a file already stands. A row that links over an installed file
	// must therefore leave that file out, as the /dev/zero row does by setting version to none.
	for (const auto &[path, target] : c.links) {
		std::filesystem::create_directories(std::filesystem::path(inst.root() + "/" + path).parent_path());
		std::filesystem::create_symlink(fill(target, places), inst.root() + "/" + path);
	}
	for (const std::string &path : c.copies) {
		std::filesystem::create_directories(std::filesystem::path(inst.root() + "/" + path).parent_path());
		std::filesystem::copy_file(inst.client(), inst.root() + "/" + path);
	}
	std::string program = fill(c.program, places);
	std::vector<std::string> env = agent_environment();
	if (!c.search_path.empty()) {
		/* As a shell finds a command: argv[0] stays the word typed */
		program = "/bin/sh";
		// The shell takes the first word after the script as $0 and the rest as $@: {client, -u}
		// becomes sh -c '...' client -u. Because of exec the agent replaces the shell, so the
		// status or signal seen is its own. The row's program is not used here.
		argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\""});
		env.push_back("PATH=" + fill(c.search_path, places));
	}

	RunResult r = run(program, argv, inst.root() + "/" + c.cwd, env);
	service.stop();

	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.out, fill(c.out, places));
	if (c.err_starts_only) {
		// substr stops at the end of a shorter text, so output that is too short fails the
		// comparison instead of throwing.
		EXPECT_EQ(r.err.substr(0, fill(c.err, places).size()), fill(c.err, places)) << "whole: " << r.err;
	} else {
		EXPECT_EQ(r.err, fill(c.err, places));
	}

	std::vector<std::string> requests = service.requests();
	if (!c.peers.empty()) {
		EXPECT_EQ(service.peers(), c.peers);
	}
	std::vector<std::string> calls;
	for (const std::string &request : requests)
		calls.push_back(operation_of(request));
	// Compared in every run: a row that lists no calls demands that no request arrived.
	EXPECT_EQ(calls, c.calls);
	if (c.sent_inventory) {
		// Without this the loop below would pass when nothing was sent.
		EXPECT_FALSE(requests.empty());
		for (const std::string &request : requests)
			EXPECT_EQ(element_content(request, "inventory"), c.sent_inventory);
	}
	if (!c.requests.empty()) {
		std::vector<std::string> expected;
		for (const std::string &request : c.requests)
			expected.push_back(fill(request, places));
		EXPECT_EQ(requests, expected);
	}
	for (const std::string &request : requests) {
		for (const std::string &text : c.every_request_has)
			EXPECT_NE(request.find(fill(text, places)), std::string::npos)
				<< "missing " << fill(text, places) << " in\n" << request;
		for (const std::string &text : c.no_request_has)
			EXPECT_EQ(request.find(fill(text, places)), std::string::npos)
				<< "unwanted " << fill(text, places) << " in\n" << request;
	}
}

TEST_P(AgentRun, Behaves)
{
	run_agent_case(GetParam());
}
