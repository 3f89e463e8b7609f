/*
 * A network namespace of the calling thread's own, for tests that need
 * interfaces and addresses that the machine does not have.
 *
 * The calling thread leaves its namespace for a new one, in which only the
 * loopback interface exists (and is up), and goes back when the object is
 * destroyed. Threads and processes that the thread starts meanwhile (a
 * scripted service, the agent, ip) live in the new namespace too. The
 * namespace has no name: it ends, with every interface made in it, once the
 * last of them has ended, so nothing is left behind even by a test that
 * crashes.
 */
#ifndef SUPPORT_NETWORK_NAMESPACE_H
#define SUPPORT_NETWORK_NAMESPACE_H

#include <string>
#include <vector>

namespace support {

class NetworkNamespace {
public:
	NetworkNamespace();
	~NetworkNamespace();
	NetworkNamespace(const NetworkNamespace &) = delete;
	NetworkNamespace &operator=(const NetworkNamespace &) = delete;

	/* Empty when the thread is in its new namespace; else why it is not
	 * (the system did not permit it), and the thread stayed where it was. */
	const std::string &refusal() const { return refusal_; }

	/* Runs ip(8) with args in the namespace. Returns its diagnostics when
	 * it failed, else the empty string. */
	std::string ip(const std::vector<std::string> &args) const;

private:
	int home_ = -1;	/* the namespace the thread came from */
	std::string refusal_;
};

} // namespace support

#endif
