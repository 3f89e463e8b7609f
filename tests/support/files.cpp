/*
 * Wraps mkdtemp, file streams and std::filesystem so that tests handle files whole, as raw bytes
 * in binary mode.
 */
#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace support {

std::string make_temporary_directory(const std::string &prefix)
{
	std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
	// mkdtemp puts the random characters into pattern's own buffer, so pattern names the new
	// directory afterwards.
	if (!mkdtemp(pattern.data()))
		throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
	// canonical() needs an existing path, so it comes after mkdtemp; it resolves symbolic links.
	return fs::canonical(pattern).string();
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

} // namespace support
