/*
 * Command-line options as rows of a table (option_table.h).
 */
#include "option_table.h"

#include <stdio.h>
#include <string.h>

/* Whether row r is among the letters of only (all are when only is NULL). */
static int chosen(const struct option_row *r, const char *only)
{
	return !only || strchr(only, r->letter);
}

/* Fills getopt_long's tables from the rows among only: longs (room for n +
 * 1 entries) and shorts (OPTION_SHORTS(n) bytes), which starts with
 * prefix ("+" stops at the first word that is not an option). */
void option_tables(const struct option_row *rows, size_t n, const char *only, const char *prefix,
		   struct option *longs, char *shorts)
{
	size_t count = 0;
	char *p = shorts;

	for (const char *c = prefix; *c; c++)
		*p++ = *c;
	for (size_t i = 0; i < n; i++) {
		if (!chosen(&rows[i], only))
			continue;
		longs[count++] = { rows[i].name, rows[i].argument ? required_argument : no_argument, NULL, rows[i].letter };
		*p++ = (char)rows[i].letter;
		if (rows[i].argument)
			*p++ = ':';
	}
	longs[count] = { NULL, 0, NULL, 0 };
	*p = '\0';
}

/* Writes a help line for each row among only on out, the option in a
 * column width characters wide; an option wider than that has its help on
 * a line of its own, in the same column. */
void option_help(FILE *out, const struct option_row *rows, size_t n, const char *only, int width)
{
	char left[80];

	for (size_t i = 0; i < n; i++) {
		if (!chosen(&rows[i], only))
			continue;
		if (rows[i].argument)
			snprintf(left, sizeof(left), "-%c, --%s=%s", rows[i].letter, rows[i].name, rows[i].argument);
		else
			snprintf(left, sizeof(left), "-%c, --%s", rows[i].letter, rows[i].name);
		if (strlen(left) >= (size_t)width)
			fprintf(out, "%s\n%*s%s\n", left, width, "", rows[i].help);
		else
			fprintf(out, "%-*s%s\n", width, left, rows[i].help);
	}
}
