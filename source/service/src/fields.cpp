/*
 * Fields taken from inventory documents by XPath. Each setting is checked
 * when it is given: its name, and its XPath compiled and tried on a small
 * document, so that a malformed expression or an unknown function stops the
 * service at its start rather than leaving every field empty. A value is the
 * expression's string value (XPath's string()), without the white space
 * around it, cut to FIELD_VALUE_MAX bytes at a character boundary.
 */
#include "fields.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Where an XPath complaint goes. */
struct complaint {
	char *text;
	size_t size;
};

/* Keeps the first error that XPath reports, with where it is. libxml2
 * leaves the message out of the errors it gives an XPath context. */
static void note_xpath_error(void *data, xmlErrorPtr error)
{
	static const struct {
		int code;
		const char *text;
	} reasons[] = {
		{ XML_XPATH_UNKNOWN_FUNC_ERROR, "unknown function" },
		{ XML_XPATH_UNDEF_VARIABLE_ERROR, "unknown variable" },
		{ XML_XPATH_UNDEF_PREFIX_ERROR, "unknown namespace prefix" },
		{ XML_XPATH_UNFINISHED_LITERAL_ERROR, "unfinished literal" },
		{ XML_XPATH_INVALID_PREDICATE_ERROR, "invalid predicate" },
		{ XML_XPATH_EXPR_ERROR, "invalid expression" },
		{ XML_XPATH_INVALID_ARITY, "wrong number of arguments" },
		{ XML_XPATH_INVALID_TYPE, "wrong type of argument" },
	};
	struct complaint *c = (struct complaint *)data;
	const char *text = "not a valid expression";

	if (!c || c->text[0] || !error)
		return;
	for (const auto &r : reasons)
		if (error->code == r.code)
			text = r.text;
	snprintf(c->text, c->size, "%s at character %d", text, error->int1 + 1);
}

/* Keeps what libxml2 writes besides its structured errors off standard
 * error while a setting is checked. */
static void quiet(void *data, const char *format, ...)
{
	(void)data;
	(void)format;
}

/* Drops XPath errors: a document that lacks what an expression asks for
 * gets an empty value, not a complaint. */
static void ignore_xpath_error(void *data, xmlErrorPtr error)
{
	(void)data;
	(void)error;
}

void fields_init(struct fields *f)
{
	memset(f, 0, sizeof(*f));
	f->key = -1;
}

/* Whether name can name a field: a letter or underscore, then letters,
 * digits, underscores or hyphens, at most FIELD_NAME_MAX bytes. */
static int valid_name(const char *name, size_t n)
{
	if (!n || n > FIELD_NAME_MAX)
		return 0;
	for (size_t i = 0; i < n; i++) {
		char c = name[i];
		int letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
		if (!letter && (!i || !((c >= '0' && c <= '9') || c == '-')))
			return 0;
	}
	return 1;
}

/* The index of the field called name, or -1. */
int fields_find(const struct fields *f, const char *name)
{
	for (int i = 0; i < f->count; i++)
		if (!strcmp(f->items[i].name, name))
			return i;
	return -1;
}

/* Compiles xpath and tries it on a small document. Returns the compiled
 * expression, or NULL with the reason in why. */
static xmlXPathCompExprPtr compile(const char *xpath, char *why, size_t why_size)
{
	static const char trial[] = "<inventory/>";
	struct complaint c = { why, why_size };
	xmlDocPtr doc = xmlReadMemory(trial, sizeof(trial) - 1, NULL, NULL, XML_PARSE_NONET);
	xmlXPathContextPtr context = doc ? xmlXPathNewContext(doc) : NULL;
	xmlXPathCompExprPtr compiled = NULL;
	xmlXPathObjectPtr result = NULL;

	why[0] = '\0';
	if (!context) {
		snprintf(why, why_size, "out of memory");
		xmlFreeDoc(doc);
		return NULL;
	}
	context->error = note_xpath_error;
	context->userData = &c;
	xmlSetGenericErrorFunc(NULL, quiet);
	compiled = xmlXPathCtxtCompile(context, (const xmlChar *)xpath);
	if (compiled)
		result = xmlXPathCompiledEval(compiled, context);
	xmlSetGenericErrorFunc(NULL, NULL);
	if (compiled && !result) {
		xmlXPathFreeCompExpr(compiled);
		compiled = NULL;
	}
	if (!compiled && !why[0])
		snprintf(why, why_size, "not a valid expression");
	xmlXPathFreeObject(result);
	xmlXPathFreeContext(context);
	xmlFreeDoc(doc);
	return compiled;
}

/* Adds the field that setting ("NAME=XPATH") describes. Returns 0, or -1
 * with the reason in why. */
int fields_add(struct fields *f, const char *setting, char *why, size_t why_size)
{
	const char *equals = strchr(setting, '=');
	size_t n = equals ? (size_t)(equals - setting) : 0;
	char reason[256];
	struct field *field;

	if (!equals || !valid_name(setting, n) || !equals[1]) {
		snprintf(why, why_size, "a field is NAME=XPATH, with a NAME of letters, digits, '_' and '-': %s",
			 setting);
		return -1;
	}
	if (f->count == FIELDS_MAX) {
		snprintf(why, why_size, "at most %d fields", FIELDS_MAX);
		return -1;
	}
	field = &f->items[f->count];
	memcpy(field->name, setting, n);
	field->name[n] = '\0';
	if (fields_find(f, field->name) >= 0) {
		snprintf(why, why_size, "field %s given twice", field->name);
		return -1;
	}
	field->compiled = compile(equals + 1, reason, sizeof(reason));
	if (!field->compiled) {
		snprintf(why, why_size, "field %s: invalid XPath %s: %s", field->name, equals + 1, reason);
		return -1;
	}
	field->xpath = strdup(equals + 1);
	if (!field->xpath) {
		xmlXPathFreeCompExpr((xmlXPathCompExprPtr)field->compiled);
		snprintf(why, why_size, "out of memory");
		return -1;
	}
	f->count++;
	return 0;
}

/* Makes the field called name the machine key. Returns 0, or -1 with the
 * reason in why when there is no such field. */
int fields_set_key(struct fields *f, const char *name, char *why, size_t why_size)
{
	f->key = fields_find(f, name);
	if (f->key >= 0)
		return 0;
	snprintf(why, why_size, "the machine key %s is not a field (give it with --field=%s=XPATH)", name, name);
	return -1;
}

/* Removes the quotes around value (a copy of the value part of a line),
 * when it has a pair of them, as a shell or systemd would. */
static void unquote(char *value)
{
	size_t n = strlen(value);

	if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0]) {
		memmove(value, value + 1, n - 2);
		value[n - 2] = '\0';
	}
}

/* Adds the fields that the settings file at path sets, in lines of
 * FIELD_NAME=XPATH, and copies a MACHINE_KEY=NAME line's name into key.
 * Blank lines, comments (#) and other settings are passed over: the file is
 * the package's settings file, which holds the other options too. Returns
 * 0, or -1 with the reason in why. */
int fields_read_file(struct fields *f, const char *path, char *key, size_t key_size, char *why, size_t why_size)
{
	FILE *in = fopen(path, "r");
	char line[4096], reason[512];
	int number = 0, status = 0;

	if (!in) {
		snprintf(why, why_size, "cannot read the settings file %s: %s", path, strerror(errno));
		return -1;
	}
	while (!status && fgets(line, sizeof(line), in)) {
		char *start = line, *end = line + strlen(line);

		number++;
		while (end > start && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t'))
			*--end = '\0';
		while (*start == ' ' || *start == '\t')
			start++;
		if (!strncmp(start, "FIELD_", 6)) {
			unquote(strchr(start, '=') ? strchr(start, '=') + 1 : end);
			if (fields_add(f, start + 6, reason, sizeof(reason)))
				status = -1;
		} else if (!strncmp(start, "MACHINE_KEY=", 12)) {
			unquote(start + 12);
			snprintf(key, key_size, "%s", start + 12);
		}
		if (status)
			snprintf(why, why_size, "%s line %d: %s", path, number, reason);
	}
	fclose(in);
	return status;
}

void fields_free(struct fields *f)
{
	for (int i = 0; i < f->count; i++) {
		xmlXPathFreeCompExpr((xmlXPathCompExprPtr)f->items[i].compiled);
		free(f->items[i].xpath);
	}
	fields_init(f);
}

/* Whether c is XML white space. */
static int blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* A copy of text without the white space around it, cut to
 * FIELD_VALUE_MAX bytes without splitting a UTF-8 character. Returns it, or
 * NULL when memory ran out. */
static char *trimmed(const char *text)
{
	size_t start = 0, end = strlen(text);
	char *copy;

	while (start < end && blank(text[start]))
		start++;
	while (end > start && blank(text[end - 1]))
		end--;
	if (end - start > FIELD_VALUE_MAX) {
		end = start + FIELD_VALUE_MAX;
		while (end > start && ((unsigned char)text[end] & 0xc0) == 0x80)
			end--;
	}
	copy = (char *)malloc(end - start + 1);
	if (copy) {
		memcpy(copy, text + start, end - start);
		copy[end - start] = '\0';
	}
	return copy;
}

/* Takes every field's value from the document doc (an xmlDocPtr) into
 * values. Returns 0, or -1 when memory ran out (values then holds none). */
int fields_take(const struct fields *f, void *doc, struct field_values *values)
{
	xmlXPathContextPtr context = xmlXPathNewContext((xmlDocPtr)doc);

	memset(values, 0, sizeof(*values));
	if (!context)
		return -1;
	context->error = ignore_xpath_error;
	for (int i = 0; i < f->count; i++) {
		xmlXPathObjectPtr result = xmlXPathCompiledEval((xmlXPathCompExprPtr)f->items[i].compiled, context);
		xmlChar *text = result ? xmlXPathCastToString(result) : NULL;

		values->value[i] = trimmed(text ? (const char *)text : "");
		xmlFree(text);
		xmlXPathFreeObject(result);
		values->count = i + 1;
		if (!values->value[i]) {
			xmlXPathFreeContext(context);
			field_values_free(values);
			return -1;
		}
	}
	xmlXPathFreeContext(context);
	return 0;
}

void field_values_free(struct field_values *values)
{
	for (int i = 0; i < values->count; i++)
		free(values->value[i]);
	memset(values, 0, sizeof(*values));
}
