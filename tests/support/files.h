/*
 * Files and directories of tests: temporary directories, whole files read
 * and written.
 */
#ifndef SUPPORT_FILES_H
#define SUPPORT_FILES_H

#include <string>

namespace support {

/* A new directory under the system's temporary directory, named prefix and
 * six random characters, as its canonical path. Throws std::runtime_error. */
std::string make_temporary_directory(const std::string &prefix);

/* Every byte of the file at path; "" when it cannot be read. */
std::string read_file(const std::string &path);

/* Writes bytes to the file at path, in place of what it held, making the
 * directories on the way. Throws std::runtime_error. */
void write_file(const std::string &path, const std::string &bytes);

} // namespace support

#endif
