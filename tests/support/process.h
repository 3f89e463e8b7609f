/*
 * Runs a program as a child process, without a shell, and collects what it
 * wrote and how it ended.
 */
#ifndef SUPPORT_PROCESS_H
#define SUPPORT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

struct RunResult {
	int status = -1;	/* exit status; 128 + the signal's number when a signal ended it */
	bool signaled = false;
	std::string out;	/* every byte of standard output */
	std::string err;	/* every byte of standard error */
};

/* A child that start() started: its process id and the read ends of the
 * pipes of its standard output and standard error (-1: none). */
struct Child {
	pid_t pid = -1;
	int out = -1;
	int err = -1;
};

/* Starts program with argv (argv[0] included, chosen freely) in directory cwd
 * (empty: the current one), with standard input from /dev/null and the test's
 * environment, in which each "NAME=value" of env takes the place of NAME.
 * Standard output goes to a pipe; standard error too, or, when err_file is
 * given, to the end of that file. Throws std::runtime_error when the program
 * cannot be started. */
Child start(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd = "",
	    const std::vector<std::string> &env = {}, const std::string &err_file = "");

/* Reads the child's pipes to their end, then waits for it to end. */
RunResult finish(Child &child);

/* Runs program to its end: start(), then finish(). */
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
