/*
 * Starts programs with posix_spawn and gathers their output through pipes. start() hands over a
 * Child that owns the read ends and the process id; finish() drains and closes the pipes, reaps
 * the process and sets the fields back to -1, so each Child is finished once. run() joins the two
 * for callers that have nothing to do in between.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace support {

namespace {

// The posix_spawn family returns its error number instead of setting errno, hence rc goes to
// strerror.
void check(int rc, const char *what)
{
	if (rc != 0)
		throw std::runtime_error(std::string(what) + ": " + strerror(rc));
}

} // namespace

std::vector<std::string> agent_environment()
{
	// The test's own options are kept and the leak setting goes last, where it overrides an
	// earlier one: "a=1" becomes "ASAN_OPTIONS=a=1:detect_leaks=0".
	const char *asan = getenv("ASAN_OPTIONS");
	std::string options = asan && *asan ? std::string(asan) + ":" : "";
	return {"ASAN_OPTIONS=" + options + "detect_leaks=0"};
}

Child start(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd,
	    const std::vector<std::string> &env, const std::string &err_file)
{
	int out[2], err[2] = {-1, -1};
	// Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes at 1
	// and 2 stay open across exec.
	if (pipe2(out, O_CLOEXEC) < 0)
		throw std::runtime_error(std::string("pipe: ") + strerror(errno));
	if (err_file.empty() && pipe2(err, O_CLOEXEC) < 0) {
		close(out[0]);
		close(out[1]);
		throw std::runtime_error(std::string("pipe: ") + strerror(errno));
	}

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "spawn actions");
	check(posix_spawn_file_actions_adddup2(&actions, out[1], 1), "spawn actions");
	if (err_file.empty())
		check(posix_spawn_file_actions_adddup2(&actions, err[1], 2), "spawn actions");
	else
		check(posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644),
		      "spawn actions");
	if (!cwd.empty())
		check(posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()), "spawn actions");

	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	std::vector<std::string> vars;
	for (char **e = environ; *e; e++) {
		std::string var = *e;
		bool replaced = false;
		// Compares up to and including the "=": for "PATH=/x" that is the five characters "PATH=",
		// so PATH is replaced but PATH_INFO is kept.
		for (const std::string &o : env)
			replaced = replaced || o.compare(0, o.find('=') + 1, var, 0, o.find('=') + 1) == 0;
		if (!replaced)
			vars.push_back(var);
	}
	vars.insert(vars.end(), env.begin(), env.end());
	std::vector<char *> envp;
	for (const std::string &v : vars)
		envp.push_back(const_cast<char *>(v.c_str()));
	envp.push_back(nullptr);

	Child child;
	int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	// The parent must drop its write ends, or finish() would never see the end of the pipes.
	close(out[1]);
	if (err[1] >= 0)
		close(err[1]);
	child.out = out[0];
	child.err = err[0];
	if (rc != 0) {
		close(child.out);
		if (child.err >= 0)
			close(child.err);
		check(rc, ("posix_spawn " + program).c_str());
	}
	return child;
}

RunResult finish(Child &child)
{
	/* Both pipes are drained together: a child that fills one while the
	 * other is read would otherwise block for ever. */
	RunResult result;
	pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
	std::string *sinks[2] = {&result.out, &result.err};
	int open_pipes = 0;
	// A descriptor of -1 (standard error sent to a file) is not counted, and poll() ignores it.
	for (pollfd &p : fds)
		open_pipes += p.fd >= 0;
	while (open_pipes > 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !fds[i].revents)
				continue;
			char buf[65536];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n < 0 && errno == EINTR)
				continue;
			// End of input and a read error both retire the pipe; the loop ends when none is left.
			if (n <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_pipes--;
				continue;
			}
			sinks[i]->append(buf, static_cast<size_t>(n));
		}
	}
	for (pollfd &p : fds)
		if (p.fd >= 0)
			close(p.fd);
	child.out = child.err = -1;

	int wstatus;
	while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR)
		;
	if (WIFEXITED(wstatus)) {
		result.status = WEXITSTATUS(wstatus);
	} else if (WIFSIGNALED(wstatus)) {
		result.signaled = true;
		// Follows the shell's convention: a child killed by SIGKILL (9) gets 137.
		result.status = 128 + WTERMSIG(wstatus);
	}
	child.pid = -1;
	return result;
}

RunResult run(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd,
	      const std::vector<std::string> &env)
{
	Child child = start(program, argv, cwd, env);
	return finish(child);
}

} // namespace support
