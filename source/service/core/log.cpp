/*
 * The service's log (log.h). Each line is written with one call, so that
 * the lines of the workers do not mingle.
 */
#include "log.h"
#include "when.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int stamped;	/* lines begin with the time */

/* Whether the descriptor fd is the journal's stream: systemd names it in
 * JOURNAL_STREAM as "device:inode". */
int log_is_journal(int fd)
{
	const char *stream = getenv("JOURNAL_STREAM");
	unsigned long long device, inode;
	struct stat st;

	if (!stream || sscanf(stream, "%llu:%llu", &device, &inode) != 2 || fstat(fd, &st))
		return 0;
	return (unsigned long long)st.st_dev == device && (unsigned long long)st.st_ino == inode;
}

/* Stamps the lines from here on with the time, unless standard error is the
 * journal. The serving process calls it; the commands write for a person at
 * a terminal and do not. */
void log_stamps(void)
{
	stamped = !log_is_journal(STDERR_FILENO);
}

/* Writes "inventory-service: ", the formatted message and a line end on
 * standard error, after the time when lines are stamped. */
void say(const char *format, ...)
{
	char line[2048], stamp[WHEN_TEXT];
	size_t n = 0;
	va_list args;

	if (stamped) {
		when_format(when_now(), stamp);
		n = (size_t)snprintf(line, sizeof(line), "%s ", stamp);
	}
	n += (size_t)snprintf(line + n, sizeof(line) - n, "inventory-service: ");
	va_start(args, format);
	vsnprintf(line + n, sizeof(line) - n - 1, format, args);
	va_end(args);
	n = strlen(line);
	line[n++] = '\n';
	fwrite(line, 1, n, stderr);
}

/* Says "ERROR (1): " and the reason, formatted, on standard error, as a
 * command tells bad input (no time stamp: a command's words are for the
 * terminal). Returns 1, the exit status of bad input. */
int command_error(const char *format, ...)
{
	va_list args;

	fputs("ERROR (1): ", stderr);
	va_start(args, format);
	vfprintf(stderr, format, args);
	va_end(args);
	fputs("\n", stderr);
	return 1;
}
