/*
 * Tables written for people and programs: tab-separated lines, CSV or a JSON
 * array of objects, one row at a time.
 */
#ifndef TABLE_H
#define TABLE_H

#include <stddef.h>
#include <stdio.h>

/* TABLE_SPREADSHEET_CSV is CSV whose texts cannot be taken for formulas
 * (the web view's download); the commands write TABLE_CSV, as given. */
enum table_format { TABLE_TSV, TABLE_CSV, TABLE_JSON, TABLE_SPREADSHEET_CSV };

enum cell_kind { CELL_NULL, CELL_TEXT, CELL_INTEGER, CELL_BOOLEAN };

/* One value of a row. NULL shows as an empty value, or null in JSON. */
struct cell {
	enum cell_kind kind;
	const char *text;	/* CELL_TEXT */
	long long integer;	/* CELL_INTEGER; CELL_BOOLEAN: 0 or 1 */
};

struct table {
	enum table_format format;
	FILE *out;
	const char *const *columns;	/* the column names */
	size_t ncolumns;
	long long rows;			/* rows written so far */
};

int table_format_parse(const char *text, enum table_format *format);
void table_begin(struct table *t, enum table_format format, FILE *out, const char *const *columns, size_t ncolumns);
void table_row(struct table *t, const struct cell *cells);
int table_end(struct table *t);

/* Writes text as a JSON string, as the JSON tables write their values. */
void json_string(FILE *out, const char *text);

struct cell cell_text(const char *text);
struct cell cell_integer(long long n);
struct cell cell_boolean(int yes);

#endif
