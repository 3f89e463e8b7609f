/*
 * Command-line options as rows of a table, turned into getopt_long's tables
 * and into help lines. Every program's options use it, and each of the
 * service's commands.
 */
#ifndef OPTION_TABLE_H
#define OPTION_TABLE_H

#include <getopt.h>
#include <stddef.h>
#include <stdio.h>

/* One option: short letter, long name, argument (NULL: none), help line. */
struct option_row {
	int letter;
	const char *name;
	const char *argument;
	const char *help;
};

/* Enough room for getopt_long's tables of n rows. */
#define OPTION_SHORTS(n) (3 * (n) + 2)

void option_tables(const struct option_row *rows, size_t n, const char *only, const char *prefix,
		   struct option *longs, char *shorts);
void option_help(FILE *out, const struct option_row *rows, size_t n, const char *only, int width);

#endif
