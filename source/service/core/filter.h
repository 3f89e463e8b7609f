/*
 * Filters: the one language in which the commands, the pages and the
 * exports choose machines by the values of their fields. A filter is one
 * word; several combine with AND.
 *
 *   FIELD=VALUE     a value of FIELD is VALUE (FIELD= : FIELD has none)
 *   FIELD!=VALUE    no value of FIELD is VALUE (FIELD!= : FIELD has one)
 *   FIELD~TEXT      a value of FIELD holds TEXT (ASCII case ignored)
 *   FIELD<N, FIELD>N  a value of FIELD is a number below or above N
 *   seen<SPAN, seen>SPAN  last seen less or more than SPAN ago (7d, 12h)
 *   FIELD=NAME<VERSION  for a field whose values have versions (package):
 *                   a value NAME whose version is below VERSION in
 *                   Debian's order; also <=, =, >= and >
 *
 * Parsing only reads the text against the field names; the stores turn a
 * filter into SQL with every value bound, and compare versions with
 * filter_version_matches.
 */
#ifndef FILTER_H
#define FILTER_H

#include "fields.h"

#include <stddef.h>

enum { FILTERS_MAX = 32 };		/* filters in one query */
enum { FILTER_TEXT_MAX = 1100 };	/* bytes of one filter's word */

enum filter_op {
	FILTER_EQUAL,			/* FIELD=VALUE; an empty value: no value */
	FILTER_NOT_EQUAL,		/* FIELD!=VALUE; an empty value: some value */
	FILTER_CONTAINS,		/* FIELD~TEXT */
	FILTER_BELOW,			/* FIELD<N */
	FILTER_ABOVE,			/* FIELD>N */
	FILTER_SEEN_SINCE,		/* seen<SPAN: last seen at time or later */
	FILTER_SEEN_BEFORE,		/* seen>SPAN: last seen before time */
	FILTER_VERSION,			/* FIELD=NAME OP VERSION */
};

/* How a version compares, in FILTER_VERSION. */
enum version_op {
	VERSION_BELOW,			/* < */
	VERSION_AT_MOST,		/* <= */
	VERSION_SAME,			/* = */
	VERSION_AT_LEAST,		/* >= */
	VERSION_ABOVE,			/* > */
};

struct filter {
	char field[FIELD_NAME_MAX + 1];		/* "" for seen */
	enum filter_op op;
	char value[FILTER_TEXT_MAX];		/* the value, text, or the package's name */
	double number;				/* FILTER_BELOW, FILTER_ABOVE */
	long long time;				/* FILTER_SEEN_*: the time SPAN before now */
	enum version_op version_op;		/* FILTER_VERSION */
	char version[FILTER_TEXT_MAX];
};

/* The fields that filters may name: their names and whether their values
 * have versions, count of each. */
struct filter_fields {
	const char (*name)[FIELD_NAME_MAX + 1];
	const int *versioned;
	int count;
};

/* Reads the filter in text, against the fields known, with now the time
 * that spans go back from, into *f. Returns 0, or -1 with the reason in why
 * (naming the filter and its wrong part). */
int filter_parse(const char *text, const struct filter_fields *known, long long now, struct filter *f, char *why,
		 size_t why_size);

/* Debian's order of two versions (libapt-pkg): below 0, 0 or above 0 as a
 * comes before, is the same as, or comes after b. */
int version_compare(const char *a, const char *b);

/* Whether version passes the version comparison of f (FILTER_VERSION). */
int filter_version_matches(const struct filter *f, const char *version);

#endif
