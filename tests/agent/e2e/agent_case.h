/*
 * One end-to-end run of the agent, held as data: the command line, the files
 * of its installation, what the scripted service answers on each connection,
 * and what the run must show (exit status, standard output, standard error
 * and the requests the service received).
 *
 * Texts may name these places, filled in for each run:
 *   {url}      the scripted service's URL, http://127.0.0.1:<port>/axis/Tamrel
 *   {port}     the scripted service's port
 *   {refused}  a URL on 127.0.0.1 whose port refuses connections
 *   {root}     the temporary directory, with a trailing slash
 *   {inst}     the installation directory, <root>inst/
 *   {argv0}    the invocation path of the run
 *   {help}     the agent's help text
 */
#ifndef E2E_AGENT_CASE_H
#define E2E_AGENT_CASE_H

#include "scripted_service.h"
#include "soap_text.h"

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

struct AgentCase {
	const char *name;
	std::vector<std::string> args;			/* the words after the invocation path */
	std::optional<std::string> version = "1.0.0\n";	/* conf/version; none: no such file */
	std::optional<std::string> inventory = std::nullopt; /* data/collect-data.xml; none: no such file */
	std::vector<support::Reply> replies = {};	/* one per connection, in order */

	int status = 0;
	std::string out = "";
	std::string err = "";
	bool err_starts_only = false;			/* err is only the beginning of standard error */

	std::vector<std::string> calls = {};		/* the operation of each request received, in order */
	std::optional<std::string> sent_inventory = std::nullopt; /* the <inventory> element's content, as sent */
	std::vector<std::string> every_request_has = {};
	std::vector<std::string> no_request_has = {};
	std::vector<std::string> requests = {};		/* when given: every request received, byte for byte */
	std::vector<std::string> peers = {};		/* when given: the source address of each connection, in order */

	std::string argv0 = "{inst}bin/client";
	std::string cwd = "";				/* relative to {root} */
	std::vector<std::pair<std::string, std::string>> files = {}; /* more files, relative to {root} */
	std::vector<std::pair<std::string, std::string>> links = {}; /* symbolic links, relative to {root}: path, target */
	std::vector<std::string> copies = {};		/* copies of the installed agent, relative to {root} */
	std::string program = "{inst}bin/client";	/* the file started, as argv0 names it or not */
	std::string search_path = "";			/* when given: started by a shell through this PATH */

	const char *known_fault = nullptr;		/* the agent disagrees; the run is skipped, see the text */
};

inline void PrintTo(const AgentCase &c, std::ostream *os)
{
	*os << c.name;
}

class AgentRun : public testing::TestWithParam<AgentCase> {};

/* Runs one case and checks the run against the row: the body of every
 * AgentRun test, and of fixtures that prepare more around the run. */
void run_agent_case(const AgentCase &c);

/* Names each instance after its row. */
struct CaseName {
	std::string operator()(const testing::TestParamInfo<AgentCase> &info) const { return info.param.name; }
};

/* Texts shared by the tables. */

extern const char kHelp[];
extern const char kUpToDate[];
extern const char kOutOfDate[];

using support::fault_report;

/* The report of a call whose connection was refused. */
extern const std::string kRefusedReport;

/* Scripted answers of the three operations the agent calls. */
inline support::Reply version_is(const std::string &v)
{
	return support::answer(support::soap_answer("getAgentVersionResponse", v));
}
inline support::Reply link_is(const std::string &link)
{
	return support::answer(support::soap_answer("getUpdateLinkResponse", link));
}
inline support::Reply upload_says(const std::string &verdict)
{
	return support::answer(support::soap_answer("setInventoryResponse", verdict));
}
inline support::Reply raw(const std::string &bytes)
{
	return support::answer(bytes);
}

#endif
