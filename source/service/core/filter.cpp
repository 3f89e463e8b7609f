/*
 * The filters' language (filter.h): one word read into a filter, with an
 * error that names the word and its wrong part; and Debian's order of
 * versions, from libapt-pkg.
 */
#include "filter.h"
#include "when.h"

#include <apt-pkg/debversion.h>
#include <libxml/xmlstring.h>

#include <stdio.h>
#include <string.h>

#include <string>

/* The operators, longest first so that "!=" is not read as "!" then "=". */
static const struct {
	const char *text;
	enum filter_op op;
} operators[] = {
	{ "!=", FILTER_NOT_EQUAL }, { "=", FILTER_EQUAL }, { "~", FILTER_CONTAINS },
	{ "<", FILTER_BELOW },	    { ">", FILTER_ABOVE },
};

/* The comparisons of a version, longest first. */
static const struct {
	const char *text;
	enum version_op op;
} version_operators[] = {
	{ "<=", VERSION_AT_MOST }, { ">=", VERSION_AT_LEAST }, { "<", VERSION_BELOW },
	{ ">", VERSION_ABOVE },	   { "=", VERSION_SAME },
};

/* The length of the field name at the start of text: a letter or '_',
 * then letters, digits, '_' or '-'. */
static size_t name_length(const char *text)
{
	size_t n = 0;

	for (;; n++) {
		char c = text[n];
		int letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
		if (!letter && (!n || !((c >= '0' && c <= '9') || c == '-')))
			return n;
	}
}

/* Whether text is a span such as 7d: digits, then one of s, m, h, d, w. */
static int span(const char *text)
{
	size_t digits = strspn(text, "0123456789");

	return digits > 0 && digits <= 9 && text[digits] && strchr("smhdw", text[digits]) && !text[digits + 1];
}

/* Whether text may be a Debian version: [EPOCH:]UPSTREAM[-REVISION] of
 * letters, digits and . + ~ - : with an epoch of digits. */
static int debian_version(const char *text)
{
	const char *colon = strchr(text, ':');

	if (!*text || strspn(text, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+~-:") != strlen(text))
		return 0;
	if (!colon)
		return 1;
	return colon > text && strspn(text, "0123456789") == (size_t)(colon - text) && colon[1];
}

/* The names of the fields known, separated by ", ". */
static std::string field_list(const struct filter_fields *known)
{
	std::string list;

	for (int i = 0; i < known->count; i++)
		list += (i ? ", " : "") + std::string(known->name[i]);
	return list.empty() ? "none" : list;
}

/* The index of field among those known, or -1. */
static int known_field(const struct filter_fields *known, const char *field)
{
	for (int i = 0; i < known->count; i++)
		if (!strcmp(known->name[i], field))
			return i;
	return -1;
}

/* Reads NAME OP VERSION from the value of f (a field with versions) when
 * it holds a comparison. Returns 0, or -1 with the reason in why. */
static int parse_version(const char *text, struct filter *f, char *why, size_t why_size)
{
	size_t at = strcspn(f->value, "<>=");
	const char *rest = f->value + at;

	if (!*rest)
		return 0;
	for (const auto &v : version_operators) {
		size_t n = strlen(v.text);
		if (strncmp(rest, v.text, n))
			continue;
		if (!at) {
			snprintf(why, why_size, "filter \"%s\": no name before \"%s\" (%s=NAME%sVERSION)", text, v.text,
				 f->field, v.text);
			return -1;
		}
		if (!debian_version(rest + n)) {
			snprintf(why, why_size, "filter \"%s\": \"%s\" after \"%s\" is not a Debian version", text, rest + n,
				 v.text);
			return -1;
		}
		snprintf(f->version, sizeof(f->version), "%s", rest + n);
		f->version_op = v.op;
		f->op = FILTER_VERSION;
		f->value[at] = '\0';
		return 0;
	}
	return 0;
}

int filter_parse(const char *text, const struct filter_fields *known, long long now, struct filter *f, char *why,
		 size_t why_size)
{
	size_t n = name_length(text);
	const char *at = text + n, *value = NULL;

	memset(f, 0, sizeof(*f));
	if (strlen(text) >= FILTER_TEXT_MAX) {
		snprintf(why, why_size, "filter \"%.40s...\": longer than %d bytes", text, FILTER_TEXT_MAX - 1);
		return -1;
	}
	if (!xmlCheckUTF8((const xmlChar *)text)) {
		snprintf(why, why_size, "filter \"%s\": not UTF-8", text);
		return -1;
	}
	if (!n) {
		snprintf(why, why_size,
			 "filter \"%s\": no field name at its start (FIELD=VALUE, FIELD!=VALUE, FIELD~TEXT, FIELD<N, "
			 "FIELD>N, seen<SPAN, seen>SPAN)",
			 text);
		return -1;
	}
	snprintf(f->field, sizeof(f->field), "%.*s", (int)n, text);
	for (const auto &o : operators)
		if (!value && !strncmp(at, o.text, strlen(o.text))) {
			f->op = o.op;
			value = at + strlen(o.text);
		}
	if (!value) {
		snprintf(why, why_size, "filter \"%s\": no operator after \"%s\" (=, !=, ~, < or >)", text, f->field);
		return -1;
	}
	snprintf(f->value, sizeof(f->value), "%s", value);
	if (!strcmp(f->field, "seen")) {
		if ((f->op != FILTER_BELOW && f->op != FILTER_ABOVE) || !span(value) || when_parse(value, now, &f->time)) {
			snprintf(why, why_size, "filter \"%s\": seen takes < or > and a span such as 7d, 12h or 2w", text);
			return -1;
		}
		f->op = f->op == FILTER_BELOW ? FILTER_SEEN_SINCE : FILTER_SEEN_BEFORE;
		f->field[0] = '\0';
		return 0;
	}
	int i = known_field(known, f->field);
	if (i < 0) {
		snprintf(why, why_size, "filter \"%s\": no field \"%s\" (the fields: %s)", text, f->field,
			 field_list(known).c_str());
		return -1;
	}
	if (f->op == FILTER_CONTAINS && !*value) {
		snprintf(why, why_size, "filter \"%s\": no text to look for after \"~\"", text);
		return -1;
	}
	if ((f->op == FILTER_BELOW || f->op == FILTER_ABOVE) && !value_number(value, &f->number)) {
		snprintf(why, why_size, "filter \"%s\": \"%s\" is not a number (digits, a '-' before, a '.' within)",
			 text, value);
		return -1;
	}
	if (f->op == FILTER_EQUAL && known->versioned[i])
		return parse_version(text, f, why, why_size);
	return 0;
}

int version_compare(const char *a, const char *b)
{
	return debVS.CmpVersion(std::string(a), std::string(b));
}

int filter_version_matches(const struct filter *f, const char *version)
{
	int c = version_compare(version, f->version);

	switch (f->version_op) {
	case VERSION_BELOW: return c < 0;
	case VERSION_AT_MOST: return c <= 0;
	case VERSION_SAME: return c == 0;
	case VERSION_AT_LEAST: return c >= 0;
	case VERSION_ABOVE: return c > 0;
	}
	return 0;
}
