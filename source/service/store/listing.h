/*
 * The store's listings as tables (TSV, CSV or JSON, table.h): the uploads
 * and the machines with the values of their fields, as the commands print
 * them and the web view offers them.
 */
#ifndef LISTING_H
#define LISTING_H

#include "store.h"
#include "table.h"

#include <stdio.h>

#include <string>
#include <vector>

/* Writes the uploads that filter lets through, oldest first, in format to
 * out. Returns 0, or -1 after saying why. */
int uploads_table(struct store *store, const struct upload_filter *filter, enum table_format format, FILE *out);

/* Writes the machines that filter lets through, by key, in format to out.
 * Returns 0, or -1 after saying why. */
int machines_table(struct store *store, const struct machine_filter *filter, enum table_format format, FILE *out);

/* Reads the n filter texts against the store's field names into filters.
 * Returns 0; 1 with the reason in why when a filter cannot be read; -1
 * when the store cannot (said). */
int read_filters(struct store *store, const char *const *texts, int n, std::vector<struct filter> &filters, char *why,
		 size_t why_size);

/* One school as the schools listing shows it. */
struct school {
	std::string inep, label, last_seen;
	long long machines, seen, stale;
};

/* The schools of the machines that query lets through into schools: seen,
 * those seen at seen_since or later; stale, those last seen before
 * stale_before. Returns 0, or -1 after saying why. */
int schools_of(struct store *store, const struct machine_query *query, long long seen_since, long long stale_before,
	       std::vector<struct school> &schools);

/* One page of the schools of schools_of: those whose INEP comes after
 * after ("": from the first), at most per, then, on the page where they
 * end, the machines without an INEP (INEP ""), when there are such.
 * *more says whether schools follow the page. Returns 0, or -1. */
int school_page(struct store *store, const struct machine_query *query, const std::string &after, long long per,
		long long seen_since, long long stale_before, std::vector<struct school> &schools, int *more);

/* Writes schools in format to out, with the column of the machines seen
 * named seen. Returns 0, or -1 after saying why. */
int schools_table(const std::vector<struct school> &schools, const char *seen, enum table_format format, FILE *out);

/* Bands of numbers for a count: their bounds, ascending, each with the
 * text it was given as. */
struct bands {
	std::vector<double> bounds;
	std::vector<std::string> texts;
};

/* Reads text, bounds apart by commas, each a number with an optional K, M,
 * G or T (powers of 1024), ascending, into *b. Returns 0, or -1 with the
 * reason in why. */
int bands_parse(const char *text, struct bands *b, char *why, size_t why_size);

/* Reads what --by or by= names, FIELD or FIELD=NAME (the versions of NAME,
 * for a field whose values have versions), against the store's fields, into
 * *q's field and versions_of, which point into by (modified). Returns 0;
 * 1 with the reason in why when it names no such thing; -1 when the store
 * cannot say (said). */
int count_subject(struct store *store, char *by, struct count_query *q, char *why, size_t why_size);

/* One line of a count: a value, a version or a band ("" for the machines
 * with none), and its machines. */
struct count_line {
	std::string value;
	long long machines;
};

/* The count q, in bands when b has bounds, into lines: by value, the
 * machines with none last. Returns 0, or -1 after saying why. */
int count_lines(struct store *store, const struct count_query *q, const struct bands *b,
		std::vector<struct count_line> &lines);

/* Writes lines in format to out, the first column named column. Returns 0,
 * or -1 after saying why. */
int count_table(const std::vector<struct count_line> &lines, const char *column, enum table_format format, FILE *out);

#endif
