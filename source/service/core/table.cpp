/*
 * Tables written for people and programs. Tab-separated lines keep one row
 * per line: a tab, a line end or a backslash in a value is written as \t,
 * \n, \r or \\. CSV quotes a value that holds a comma, a quote or a line end
 * and doubles its quotes. JSON is an array of objects keyed by the column
 * names; text that is not UTF-8 has its stray bytes replaced by U+FFFD.
 */
#include "table.h"

#include <string.h>

/* The format that text names: tsv, csv or json. Returns 0, or -1 for any
 * other. */
int table_format_parse(const char *text, enum table_format *format)
{
	static const struct {
		const char *name;
		enum table_format format;
	} names[] = { { "tsv", TABLE_TSV }, { "csv", TABLE_CSV }, { "json", TABLE_JSON } };

	for (const auto &n : names)
		if (!strcmp(text, n.name)) {
			*format = n.format;
			return 0;
		}
	return -1;
}

struct cell cell_text(const char *text)
{
	return { text ? CELL_TEXT : CELL_NULL, text, 0 };
}

struct cell cell_integer(long long n)
{
	return { CELL_INTEGER, NULL, n };
}

struct cell cell_boolean(int yes)
{
	return { CELL_BOOLEAN, NULL, yes ? 1 : 0 };
}

/* Writes text as one tab-separated value. */
static void put_tsv(FILE *out, const char *text)
{
	for (const char *c = text; *c; c++)
		switch (*c) {
		case '\t': fputs("\\t", out); break;
		case '\n': fputs("\\n", out); break;
		case '\r': fputs("\\r", out); break;
		case '\\': fputs("\\\\", out); break;
		default: putc(*c, out);
		}
}

/* Writes text as one CSV value, quoted when it must be. For a spreadsheet
 * a text that begins as a formula would (=, +, -, @, a tab or a carriage
 * return) gets a ' before it, which the spreadsheet takes as "text". */
static void put_csv(FILE *out, const char *text, int spreadsheet)
{
	const char *mark = spreadsheet && *text && strchr("=+-@\t\r", *text) ? "'" : "";

	if (!strpbrk(text, ",\"\r\n")) {
		fputs(mark, out);
		fputs(text, out);
		return;
	}
	putc('"', out);
	fputs(mark, out);
	for (const char *c = text; *c; c++) {
		if (*c == '"')
			putc('"', out);
		putc(*c, out);
	}
	putc('"', out);
}

/* The length of the UTF-8 sequence at s (1 to 4), or 0 when s does not start
 * a valid one. */
static size_t utf8_length(const unsigned char *s)
{
	size_t n;
	unsigned int c;

	if (s[0] < 0x80)
		return 1;
	if (s[0] >= 0xc2 && s[0] <= 0xdf)
		n = 2, c = s[0] & 0x1f;
	else if (s[0] >= 0xe0 && s[0] <= 0xef)
		n = 3, c = s[0] & 0x0f;
	else if (s[0] >= 0xf0 && s[0] <= 0xf4)
		n = 4, c = s[0] & 0x07;
	else
		return 0;
	for (size_t i = 1; i < n; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return 0;
		c = (c << 6) | (s[i] & 0x3f);
	}
	/* no overlong forms, no surrogates, nothing past U+10FFFF */
	if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10ffff)) || (c >= 0xd800 && c <= 0xdfff))
		return 0;
	return n;
}

/* Writes text as a JSON string: runs of bytes that need no escape go out
 * in one write, as most text is such a run. */
static void put_json(FILE *out, const char *text)
{
	const unsigned char *c = (const unsigned char *)text;
	const unsigned char *run = c;

	putc('"', out);
	while (*c) {
		size_t n = utf8_length(c);

		if (n && *c != '"' && *c != '\\' && *c >= 0x20) {
			c += n;
			continue;
		}
		fwrite(run, 1, c - run, out);
		if (!n) {
			fputs("\\ufffd", out);
			c++;
		} else if (*c < 0x20) {
			fprintf(out, "\\u%04x", *c++);
		} else {
			putc('\\', out);
			putc(*c++, out);
		}
		run = c;
	}
	fwrite(run, 1, c - run, out);
	putc('"', out);
}

void json_string(FILE *out, const char *text)
{
	put_json(out, text);
}

/* Writes one value in the table's format. */
static void put_cell(struct table *t, const struct cell *v)
{
	if (v->kind == CELL_INTEGER) {
		fprintf(t->out, "%lld", v->integer);
	} else if (v->kind == CELL_BOOLEAN) {
		if (t->format == TABLE_JSON)
			fputs(v->integer ? "true" : "false", t->out);
		else
			fputs(v->integer ? "yes" : "no", t->out);
	} else if (v->kind == CELL_NULL) {
		if (t->format == TABLE_JSON)
			fputs("null", t->out);
	} else if (t->format == TABLE_TSV) {
		put_tsv(t->out, v->text);
	} else if (t->format == TABLE_CSV || t->format == TABLE_SPREADSHEET_CSV) {
		put_csv(t->out, v->text, t->format == TABLE_SPREADSHEET_CSV);
	} else {
		put_json(t->out, v->text);
	}
}

/* Starts a table on out: the line of column names, or the opening of the
 * JSON array. */
void table_begin(struct table *t, enum table_format format, FILE *out, const char *const *columns, size_t ncolumns)
{
	t->format = format;
	t->out = out;
	t->columns = columns;
	t->ncolumns = ncolumns;
	t->rows = 0;
	if (format == TABLE_JSON) {
		putc('[', out);
		return;
	}
	for (size_t i = 0; i < ncolumns; i++) {
		struct cell name = cell_text(columns[i]);
		if (i)
			putc(format == TABLE_TSV ? '\t' : ',', out);
		put_cell(t, &name);
	}
	fputs(format == TABLE_TSV ? "\n" : "\r\n", out);
}

/* Writes one row of ncolumns cells. */
void table_row(struct table *t, const struct cell *cells)
{
	if (t->format == TABLE_JSON) {
		fputs(t->rows ? ",\n{" : "\n{", t->out);
		for (size_t i = 0; i < t->ncolumns; i++) {
			if (i)
				putc(',', t->out);
			put_json(t->out, t->columns[i]);
			putc(':', t->out);
			put_cell(t, &cells[i]);
		}
		putc('}', t->out);
	} else {
		for (size_t i = 0; i < t->ncolumns; i++) {
			if (i)
				putc(t->format == TABLE_TSV ? '\t' : ',', t->out);
			put_cell(t, &cells[i]);
		}
		fputs(t->format == TABLE_TSV ? "\n" : "\r\n", t->out);
	}
	t->rows++;
}

/* Ends the table. Returns 0, or -1 when writing failed. */
int table_end(struct table *t)
{
	if (t->format == TABLE_JSON)
		fputs(t->rows ? "\n]\n" : "]\n", t->out);
	return fflush(t->out) || ferror(t->out) ? -1 : 0;
}
