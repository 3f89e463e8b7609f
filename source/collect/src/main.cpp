/*
 * inventory-collect: writes this machine's inventory document, the one that
 * the inventory agent sends. It reads the machine's own files (sources.cpp)
 * and runs no other program and opens no connection; the document
 * (document.cpp, described by collect-data.xsd) replaces the previous one
 * atomically (output.cpp). Exit status 0, or 1 with one line on standard
 * error.
 *
 * Two environment variables are for the project's tests alone, never set
 * on a machine: INVENTORY_COLLECT_ROOT reads the machine's files from a
 * fixture tree instead, and INVENTORY_COLLECT_TEST_STOP=1 stops the process
 * halfway through writing the document, so that a test can kill it there.
 */
#include "collect.h"
#include "option_table.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { DONE = 0, FAILED = 1 };
enum { HELP_COLUMN = 22 };	/* width of the help text's option column */

/* Where the installation's document is, from the installation directory
 * (the one holding bin/), as the agent finds it. */
static const char DOCUMENT[] = "/../data/collect-data.xml";

/* The options, in the order of the help text (options.def, which the
 * manual page is made from too); getopt_long's tables are made from this
 * one. */
static const struct option_row options[] = {
#define OPTION(letter, name, argument, help, manual) { letter, name, argument, help },
#include "../options.def"
#undef OPTION
};
enum { OPTIONS = sizeof(options) / sizeof(options[0]) };

/* Writes "inventory-collect: " and message to standard error, and ends the
 * run with status FAILED. */
__attribute__((noreturn))
static void fail(const std::string &message)
{
	fprintf(stderr, "inventory-collect: %s\n", message.c_str());
	exit(FAILED);
}

/* Writes the help text to standard output. */
static void print_help(void)
{
	printf("Usage: inventory-collect [--output=FILE]\n"
	       "Writes this machine's inventory document, by default the one the agent sends.\n\n");
	option_help(stdout, options, OPTIONS, NULL, HELP_COLUMN);
}

/* The output named on the command line, or NULL for the installation's
 * document. Ends the run for -h (DONE) and for a bad command line
 * (FAILED, after getopt_long's own message). */
static const char *parse_options(int argc, char **argv)
{
	struct option long_options[OPTIONS + 1];
	char short_options[OPTION_SHORTS(OPTIONS)];
	const char *output = NULL;
	int c;

	option_tables(options, OPTIONS, NULL, "", long_options, short_options);
	while ((c = getopt_long(argc, argv, short_options, long_options, NULL)) != -1) {
		switch (c) {
		case 'o':
			output = optarg;
			break;
		case 'h':
			print_help();
			exit(DONE);
		default:
			fail("bad command line (see --help)");
		}
	}
	if (optind < argc)
		fail(std::string("unexpected argument: ") + argv[optind]);
	if (output && !*output)
		fail("the output is an empty name");
	return output;
}

/* The installation's document: its directory is the one above the bin/
 * directory that holds this program. */
static std::string installed_document(void)
{
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	std::string path;
	size_t slash;

	if (n <= 0)
		fail("cannot find this program's installation (/proc/self/exe); give --output");
	path.assign(self, (size_t)n);
	for (int up = 0; up < 2; up++) {
		slash = path.find_last_of('/');
		if (slash == std::string::npos)
			fail("cannot find this program's installation from " + std::string(self, (size_t)n));
		path.erase(slash);
	}
	return path + DOCUMENT;
}

/* Writes bytes to standard output. */
static void write_standard_output(const std::string &bytes)
{
	if (fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout))
		fail("cannot write to standard output");
}

int main(int argc, char **argv)
{
	const char *output = parse_options(argc, argv);
	const char *root = getenv("INVENTORY_COLLECT_ROOT");
	const char *stop = getenv("INVENTORY_COLLECT_TEST_STOP");
	roots r = { root ? root : "" };
	std::string document, why;
	inventory inv;

	if (read_inventory(r, &inv, &why))
		fail(why);

	if (write_document(inv, &document))
		fail("out of memory for the document");
	if (output && !strcmp(output, "-")) {
		write_standard_output(document);
		return DONE;
	}
	if (replace_file(output ? output : installed_document(), document, stop && !strcmp(stop, "1"), &why))
		fail(why);
	return DONE;
}
