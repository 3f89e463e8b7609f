#include "installation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace support {

const std::string &built_client()
{
	static const std::string path = AGENT_CLIENT_BINARY;
	return path;
}

Installation::Installation(const std::optional<std::string> &version, const std::optional<std::string> &inventory,
			   const std::string &client)
{
	std::string pattern = (fs::temp_directory_path() / "agent-test-XXXXXX").string();
	if (!mkdtemp(pattern.data()))
		throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
	root_ = fs::canonical(pattern).string();

	fs::create_directories(root_ + "/inst/bin");
	fs::create_directories(root_ + "/inst/conf");
	fs::create_directories(root_ + "/data");
	/* A copy, not a link: the agent may resolve its own location, and that
	 * must lead into this installation. */
	fs::copy_file(client, this->client());
	fs::permissions(this->client(), fs::perms::owner_all, fs::perm_options::replace);
	if (version)
		write_file("inst/conf/version", *version);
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
	fs::path path = fs::path(root_) / relative;
	fs::create_directories(path.parent_path());
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path.string());
}

} // namespace support
