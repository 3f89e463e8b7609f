#include "installation.h"

#include "files.h"
#include "process.h"

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace support {

Installation::Installation(const std::optional<std::string> &version, const std::optional<std::string> &inventory)
	: root_(make_temporary_directory("agent-test-"))
{
	/* As an admin installs the agent: the install rules of this build, which
	 * copy it (the agent may resolve its own location, and that must lead
	 * into this installation) and write the build's version. */
	RunResult r = run(CMAKE_COMMAND, {"cmake", "--install", AGENT_BUILD_DIR, "--prefix", prefix()});
	if (r.status != 0) {
		std::error_code ignored;
		fs::remove_all(root_, ignored);
		throw std::runtime_error("cmake --install failed: " + r.err);
	}
	if (version)
		write_file("inst/conf/version", *version);
	else
		fs::remove(version_file());
	fs::create_directories(root_ + "/data");
	if (inventory)
		write_file("data/collect-data.xml", *inventory);
}

Installation::~Installation()
{
	std::error_code ignored;
	fs::remove_all(root_, ignored);
}

void Installation::write_file(const std::string &relative, const std::string &bytes) const
{
	support::write_file(root_ + "/" + relative, bytes);
}

} // namespace support
