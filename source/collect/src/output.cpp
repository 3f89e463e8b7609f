/*
 * The document replaces the previous one atomically: it is written to a
 * temporary file in the same directory, flushed to disk, given its mode and
 * renamed over the old one, and the directory is flushed too. A reader (the
 * agent) sees the old document or the new one, never a part; a run that
 * fails or is killed leaves the old one.
 */
#include "collect.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { DOCUMENT_MODE = 0640 };	/* the agent, run by root, reads it; other users do not */

/* Writes the n bytes at data to fd. Returns 0, or -1 with errno. */
static int write_all(int fd, const char *data, size_t n)
{
	while (n) {
		ssize_t written = write(fd, data, n);
		if (written < 0 && errno == EINTR)
			continue;
		if (written < 0)
			return -1;
		data += written;
		n -= (size_t)written;
	}
	return 0;
}

/* The directory part of path: "." for a bare name, "/" for a name in /. */
static std::string directory_of(const std::string &path)
{
	size_t slash = path.find_last_of('/');

	if (slash == std::string::npos)
		return ".";
	return slash ? path.substr(0, slash) : "/";
}

/* Flushes the directory at path to disk, so that a rename in it lasts.
 * Returns 0, or -1 with errno. */
static int sync_directory(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int rc;

	if (fd < 0)
		return -1;
	rc = fsync(fd);
	close(fd);
	return rc;
}

/* Puts bytes in the file at path in place of what it held, atomically, with
 * mode 0640. stop_midway (for tests alone) stops the process with SIGSTOP
 * when half of the bytes are in the temporary file, so that a test can kill
 * it there. Returns 0, or -1 with the reason in *why; the temporary file is
 * then removed. */
int replace_file(const std::string &path, const std::string &bytes, bool stop_midway, std::string *why)
{
	std::string directory = directory_of(path);
	size_t slash = path.find_last_of('/');
	std::string temporary = directory + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
	size_t half = bytes.size() / 2;
	int fd = mkostemp(&temporary[0], O_CLOEXEC), error;

	if (fd < 0) {
		*why = "cannot create a temporary file in " + directory + ": " + strerror(errno);
		return -1;
	}
	if (fchmod(fd, DOCUMENT_MODE) || write_all(fd, bytes.data(), half))
		goto failed;
	if (stop_midway)
		raise(SIGSTOP);
	if (write_all(fd, bytes.data() + half, bytes.size() - half) || fsync(fd))
		goto failed;
	error = close(fd);
	fd = -1;
	if (error || rename(temporary.c_str(), path.c_str()))
		goto failed;
	if (sync_directory(directory)) {
		*why = "cannot flush the directory " + directory + " to disk: " + strerror(errno);
		return -1;
	}
	return 0;

failed:
	error = errno;
	if (fd >= 0)
		close(fd);
	unlink(temporary.c_str());
	*why = "cannot write " + path + ": " + strerror(error);
	return -1;
}
