/*
 * Moves the calling thread into a fresh network namespace with unshare() and back with setns(),
 * through the descriptor home_. The constructor does not throw for a refused step: it records the
 * reason in refusal_, which the destructor also reads to learn whether there is a move to undo.
 */
#include "network_namespace.h"

#include "process.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {

namespace {

/* The ip program of iproute2, or the empty string. */
std::string ip_program()
{
	for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
		if (access(path, X_OK) == 0)
			return path;
	return "";
}

} // namespace

NetworkNamespace::NetworkNamespace()
{
	/* The thread's own namespace, not the process's: only this thread moves. */
	home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
	if (home_ < 0) {
		refusal_ = std::string("cannot open /proc/thread-self/ns/net: ") + strerror(errno);
		return;
	}
	if (ip_program().empty()) {
		refusal_ = "ip (iproute2) is not installed";
		return;
	}
	// home_ must be open by now: after unshare() the same /proc link leads to the new namespace.
	if (unshare(CLONE_NEWNET) < 0) {
		refusal_ = std::string("a new network namespace is not permitted here (unshare: ") + strerror(errno) +
			   "); it needs root or CAP_SYS_ADMIN";
		return;
	}
	std::string failed = ip({"link", "set", "lo", "up"});
	if (!failed.empty()) {
		// Goes back at once, since the destructor skips setns() when refusal_ is set.
		setns(home_, CLONE_NEWNET);
		refusal_ = "loopback of the new namespace stays down: " + failed;
	}
}

NetworkNamespace::~NetworkNamespace()
{
	if (home_ < 0)
		return;
	if (refusal_.empty())
		setns(home_, CLONE_NEWNET);
	close(home_);
}

std::string NetworkNamespace::ip(const std::vector<std::string> &args) const
{
	std::vector<std::string> argv = {"ip"};
	argv.insert(argv.end(), args.begin(), args.end());
	RunResult r = run(ip_program(), argv);
	if (r.status == 0 && !r.signaled)
		return "";
	std::string command = "ip";
	for (const std::string &a : args)
		command += " " + a;
	// Reads like "ip link set lo up: " and then ip's standard error, or "status 1" when it wrote
	// none.
	return command + ": " + (r.err.empty() ? "status " + std::to_string(r.status) : r.err);
}

} // namespace support
