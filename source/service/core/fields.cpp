/*
 * Fields taken from inventory documents by XPath. Each setting is checked
 * when it is given: its name, and its XPath compiled and tried on a small
 * document, so that a malformed expression or an unknown function stops the
 * service at its start rather than leaving every field empty. A value is the
 * expression's string value (XPath's string()), without the white space
 * around it, cut to FIELD_VALUE_MAX bytes at a character boundary.
 *
 * Most fields are simple paths such as /inventory/hostname or
 * /inventory/bios/@serial: those values are taken while the document is
 * parsed (field_reader_*), without building its tree, which costs the
 * service more than the parse itself. The value is the one the tree and
 * XPath give; any other expression takes the tree's way.
 */
#include "fields.h"
#include "settings_file.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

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

/* Whether c may be the first (first) or a further character of a name in
 * a simple path: ASCII letters, '_', and then digits, '-' and '.'. Other
 * names, valid as they may be, take the tree's way. */
static int name_char(char c, int first)
{
	if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
		return 1;
	return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

/* The element names of xpath when it is a simple path: an absolute path of
 * child steps naming elements by their plain name (/a/b), optionally ending
 * in one attribute step (/a/b/@c), optionally the whole in string(...).
 * Returns them NULL-terminated in one allocation with their text, their
 * number in *nsteps and the attribute's name or NULL in *attribute; NULL
 * when xpath is anything else (a prefix, *, a predicate, //, an axis, a
 * space, a function) or memory ran out. Such a name matches only elements
 * and attributes in no namespace, as XPath's does. */
static char **simple_path(const char *xpath, int *nsteps, const char **attribute)
{
	const char *p = xpath, *end = xpath + strlen(xpath);
	int steps = 0, last = 0;
	char **names, *text, *c;

	if (end - p > 8 && !strncmp(p, "string(", 7) && end[-1] == ')') {
		p += 7;
		end--;
	}
	for (const char *q = p; q < end;) {
		const char *start;

		if (*q != '/' || last)
			return NULL;
		if (*++q == '@') {
			last = 1;
			q++;
		}
		for (start = q; q < end && name_char(*q, q == start); q++)
			;
		if (q == start)
			return NULL;
		steps += !last;
	}
	if (!steps)
		return NULL;
	names = (char **)malloc((steps + 1) * sizeof(char *) + (size_t)(end - p) + 1);
	if (!names)
		return NULL;
	text = (char *)(names + steps + 1);
	memcpy(text, p, (size_t)(end - p));
	text[end - p] = '\0';
	*nsteps = 0;
	*attribute = NULL;
	for (c = text; *c;) {
		*c++ = '\0';
		if (*c == '@')
			*attribute = ++c;
		else
			names[(*nsteps)++] = c;
		while (*c && *c != '/')
			c++;
	}
	names[*nsteps] = NULL;
	return names;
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
	/* without memory for its names a simple path takes the tree's way */
	field->steps = simple_path(field->xpath, &field->nsteps, &field->attribute);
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

/* Adds the fields that the settings file at path sets, FIELD_NAME=XPATH,
 * and copies the name that MACHINE_KEY=NAME sets into key and its line
 * into *key_line. The file is read as systemd's EnvironmentFile= reads it
 * (settings_file.h), so that the service and its unit take the same values;
 * its other settings are the unit's. Returns 0, or -1 with the reason in
 * why: "PATH line N: what is wrong". */
int fields_read_file(struct fields *f, const char *path, char *key, size_t key_size, int *key_line, char *why,
		     size_t why_size)
{
	std::vector<setting> settings;
	char reason[512];

	if (settings_read(path, &settings, why, why_size))
		return -1;
	for (const auto &s : settings) {
		if (!s.name.compare(0, 6, "FIELD_")) {
			std::string field = s.name.substr(6) + "=" + s.value;

			if (fields_add(f, field.c_str(), reason, sizeof(reason))) {
				snprintf(why, why_size, "%s line %d: %s", path, s.line, reason);
				return -1;
			}
		} else if (s.name == "MACHINE_KEY") {
			snprintf(key, key_size, "%s", s.value.c_str());
			*key_line = s.line;
		}
	}
	return 0;
}

void fields_free(struct fields *f)
{
	for (int i = 0; i < f->count; i++) {
		xmlXPathFreeCompExpr((xmlXPathCompExprPtr)f->items[i].compiled);
		free(f->items[i].xpath);
		free(f->items[i].steps);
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

/* What the reader keeps for one field. */
struct field_state {
	int matched;			/* open elements from the root that match its first steps */
	int taking;			/* depth of the element whose text it takes; 0: none */
	int found;			/* its first node in document order was met */
	size_t length;
	char text[FIELD_VALUE_MAX + 3];	/* as much of the value as trimmed() needs */
};

struct field_reader {
	const struct fields *fields;
	int depth;			/* elements open */
	int pending;			/* fields not found yet */
	int taking;			/* fields taking text now */
	struct field_state *state;	/* one per field */
};

/* Whether every field is a simple path, so that a reader can take them. */
int fields_simple(const struct fields *f)
{
	for (int i = 0; i < f->count; i++)
		if (!f->items[i].steps)
			return 0;
	return f->count > 0;
}

/* A reader of the fields f, all simple paths, for one document. Returns
 * it, or NULL when memory ran out or a field is not a simple path. */
struct field_reader *field_reader_new(const struct fields *f)
{
	struct field_reader *r;

	if (!fields_simple(f))
		return NULL;
	r = (struct field_reader *)malloc(sizeof(*r) + (size_t)f->count * sizeof(struct field_state));
	if (!r)
		return NULL;
	r->fields = f;
	r->depth = 0;
	r->pending = f->count;
	r->taking = 0;
	r->state = (struct field_state *)(r + 1);
	for (int i = 0; i < f->count; i++) {
		r->state[i].matched = 0;
		r->state[i].taking = 0;
		r->state[i].found = 0;
		r->state[i].length = 0;
	}
	return r;
}

/* Adds n bytes of a value's text to what s keeps, as much as trimmed()
 * needs to give the whole value's result: none of the blanks before it,
 * FIELD_VALUE_MAX + 1 bytes from its first non-blank, and after them one
 * non-blank byte more when one comes, which tells trimmed() that the value
 * goes on past its cut. */
static void keep(struct field_state *s, const char *text, size_t n)
{
	const char *end = text + n;
	size_t room;

	if (!s->length)
		while (text < end && blank(*text))
			text++;
	room = s->length <= FIELD_VALUE_MAX ? FIELD_VALUE_MAX + 1 - s->length : 0;
	if (room > (size_t)(end - text))
		room = (size_t)(end - text);
	memcpy(s->text + s->length, text, room);
	s->length += room;
	text += room;
	if (s->length == FIELD_VALUE_MAX + 1)
		for (; text < end; text++)
			if (!blank(*text)) {
				s->text[s->length++] = *text;
				break;
			}
}

/* Adds an attribute's value (value to end, as SAX2 gives it) to what s
 * keeps. Without entity substitution libxml2 hands SAX2 every '&' of a
 * value as the reference "&#38;", which its tree builder decodes; so does
 * this. No other reference is left in a value where no DTD was read. */
static void keep_value(struct field_state *s, const char *value, const char *end)
{
	while (value < end) {
		const char *amp = (const char *)memchr(value, '&', (size_t)(end - value));

		if (!amp) {
			keep(s, value, (size_t)(end - value));
			return;
		}
		keep(s, value, (size_t)(amp - value));
		keep(s, "&", 1);
		value = amp + (end - amp >= 5 && !memcmp(amp, "&#38;", 5) ? 5 : 1);
	}
}

/* An element opens, named name in the namespace uri (NULL: none) with
 * prefix, with its nattributes attributes. A field whose path it ends
 * starts taking its text, or takes its attribute when it has it. */
void field_reader_open(struct field_reader *r, const char *name, const char *prefix, const char *uri,
		       int nattributes, const unsigned char **attributes)
{
	int depth = ++r->depth;

	/* a plain name in XPath matches elements in no namespace only; an
	 * undeclared prefix leaves the element "p:name" in no namespace */
	if (!r->pending || prefix || uri)
		return;
	for (int i = 0; i < r->fields->count; i++) {
		const struct field *f = &r->fields->items[i];
		struct field_state *s = &r->state[i];

		if (s->found || s->matched != depth - 1 || depth > f->nsteps || strcmp(name, f->steps[depth - 1]))
			continue;
		s->matched = depth;
		if (depth < f->nsteps)
			continue;
		if (!f->attribute) {
			s->found = 1;
			r->pending--;
			s->taking = depth;
			r->taking++;
			continue;
		}
		for (int a = 0; a < nattributes; a++) {
			const unsigned char **at = attributes + 5 * a;

			if (!at[1] && !strcmp((const char *)at[0], f->attribute)) {
				keep_value(s, (const char *)at[3], (const char *)at[4]);
				s->found = 1;
				r->pending--;
				break;
			}
		}
	}
}

/* The element open last closes. */
void field_reader_close(struct field_reader *r)
{
	int depth = r->depth--;

	if (!r->pending && !r->taking)
		return;
	for (int i = 0; i < r->fields->count; i++) {
		struct field_state *s = &r->state[i];

		if (s->taking == depth) {
			s->taking = 0;
			r->taking--;
		}
		if (s->matched == depth)
			s->matched = depth - 1;
	}
}

/* Character data (text, CDATA, a reference's characters) of the element
 * open last: the fields taking text keep it. */
void field_reader_text(struct field_reader *r, const char *text, size_t size)
{
	if (!r->taking)
		return;
	for (int i = 0; i < r->fields->count; i++)
		if (r->state[i].taking)
			keep(&r->state[i], text, size);
}

/* Gives the values that r took from a whole, well-formed document into
 * values. Returns 0, or -1 when memory ran out (values then holds none). */
int field_reader_take(struct field_reader *r, struct field_values *values)
{
	memset(values, 0, sizeof(*values));
	for (int i = 0; i < r->fields->count; i++) {
		r->state[i].text[r->state[i].length] = '\0';
		values->value[i] = trimmed(r->state[i].text);
		values->count = i + 1;
		if (!values->value[i]) {
			field_values_free(values);
			return -1;
		}
	}
	return 0;
}

void field_reader_free(struct field_reader *r)
{
	free(r);
}
