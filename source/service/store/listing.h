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

/* Writes the uploads that filter lets through, oldest first, in format to
 * out. Returns 0, or -1 after saying why. */
int uploads_table(struct store *store, const struct upload_filter *filter, enum table_format format, FILE *out);

/* Writes the machines that filter lets through, by key, in format to out.
 * Returns 0, or -1 after saying why. */
int machines_table(struct store *store, const struct machine_filter *filter, enum table_format format, FILE *out);

#endif
