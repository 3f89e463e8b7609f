/*
 * The success paths of both jobs under valgrind's memcheck: no invalid access
 * and no lost memory, the interface name and the proxy password included.
 * A sanitizer build cannot run under valgrind; it checks the same paths with
 * AddressSanitizer instead.
 */
#include "agent_case.h"
#include "installation.h"
#include "process.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct MemcheckCase {
	const char *name;
	std::vector<std::string> args;
	std::vector<support::Reply> replies;
	std::optional<std::string> inventory;
	int status;
	std::string out;
};

bool valgrind_usable()
{
#ifdef AGENT_SANITIZED
	return false;
#else
	return access("/usr/bin/valgrind", X_OK) == 0;
#endif
}

TEST(Memcheck, SuccessPathsLoseNothing)
{
	if (!valgrind_usable())
		GTEST_SKIP() << "valgrind is not installed, or this is a sanitizer build";

	const MemcheckCase cases[] = {
		{"update check, up to date", {"-u"}, {version_is("1.0.0")}, std::nullopt, 0, ""},
		{"update check, out of date", {"-u"}, {version_is("2.0.0"), link_is("http://x/agent")}, std::nullopt, 4,
		 "http://x/agent\n"},
		{"upload through a bound interface", {"-i", "-n", "lo", "-I", "12345678"}, {upload_says("Success")},
		 "<inventory>caf\xe9 &amp; more</inventory>\n", 0, "XML data sent successfully\n"},
		{"upload through a proxy with credentials", {"-i", "-H", "127.0.0.1", "-U", "user", "-w", "secret"},
		 {upload_says("Success")}, "<inventory/>", 0, "XML data sent successfully\n"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		support::Installation inst("1.0.0\n", c.inventory);
		support::ScriptedService service(c.replies);
		std::vector<std::string> argv = {"valgrind", "--quiet", "--leak-check=full",
						 "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
						 inst.client()};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		argv.insert(argv.end(), {"-l", service.url(), "-p", std::to_string(service.port())});

		support::RunResult r = support::run("/usr/bin/valgrind", argv, inst.root());
		service.stop();

		/* memcheck turns any error or lost block into status 99. */
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_EQ(r.out, c.out);
	}
}

} // namespace
