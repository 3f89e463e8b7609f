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

#endif
