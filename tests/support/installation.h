/*
 * A temporary installation of the agent, laid out as it is on a school
 * computer:
 *
 *   <root>/inst/bin/client            the agent, by cmake --install of this build
 *   <root>/inst/conf/version          the installed version, when given
 *   <root>/data/collect-data.xml      the inventory document, when given
 *
 * <root> is a new directory under the system's temporary directory, given as
 * its canonical path (the agent may learn its location from the system, which
 * reports canonical paths). Everything goes when the object does.
 */
#ifndef SUPPORT_INSTALLATION_H
#define SUPPORT_INSTALLATION_H

#include <optional>
#include <string>

namespace support {

class Installation {
public:
	/* Throws std::runtime_error when the installation cannot be made. */
	Installation(const std::optional<std::string> &version, const std::optional<std::string> &inventory);
	~Installation();
	Installation(const Installation &) = delete;
	Installation &operator=(const Installation &) = delete;

	/* The temporary directory, without a trailing slash. */
	const std::string &root() const { return root_; }
	/* The installation directory with its trailing slash: <root>/inst/. */
	std::string prefix() const { return root_ + "/inst/"; }
	/* The agent's path: <root>/inst/bin/client. */
	std::string client() const { return root_ + "/inst/bin/client"; }
	std::string version_file() const { return root_ + "/inst/conf/version"; }
	std::string inventory_file() const { return root_ + "/data/collect-data.xml"; }

	/* Writes bytes to <root>/relative, making the directories on the way. */
	void write_file(const std::string &relative, const std::string &bytes) const;

private:
	std::string root_;
};

} // namespace support

#endif
