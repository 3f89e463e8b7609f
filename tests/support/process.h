/*
 * Runs a program as a child process, without a shell, and collects what it
 * wrote and how it ended.
 */
#ifndef SUPPORT_PROCESS_H
#define SUPPORT_PROCESS_H

#include <string>
#include <vector>

namespace support {

struct RunResult {
	int status = -1;	/* exit status; 128 + the signal's number when a signal ended it */
	bool signaled = false;
	std::string out;	/* every byte of standard output */
	std::string err;	/* every byte of standard error */
};

/* Runs program with argv (argv[0] included, chosen freely) in directory cwd
 * (empty: the current one), with standard input from /dev/null and the test's
 * environment, in which each "NAME=value" of env takes the place of NAME. */
RunResult run(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd = "",
	      const std::vector<std::string> &env = {});

/* The environment change under which the agent runs in tests. The agent ends
 * every run through exit() and leaves what lives until the process ends
 * unreleased, by design; under AddressSanitizer the leak check would report
 * that and change the exit status, so it is switched off for the agent
 * alone. Address and undefined-behaviour checks stay on. */
std::vector<std::string> agent_environment();

} // namespace support

#endif
