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
 * XPath give; any other expression takes the tree's way. So does a simple
 * path whose version is anything but its element's attribute (../@NAME
 * after a path ending in an attribute).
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

/* Where the version of an XPath setting begins: its first ';' outside a
 * literal (XPath has no ';' of its own), or NULL. */
static const char *version_separator(const char *xpath)
{
	char quote = 0;

	for (const char *c = xpath; *c; c++) {
		if (quote && *c == quote)
			quote = 0;
		else if (!quote && (*c == '\'' || *c == '"'))
			quote = *c;
		else if (!quote && *c == ';')
			return c;
	}
	return NULL;
}

/* The attribute NAME of a version ../@NAME, which the reader takes from
 * the element of a simple path's attribute; NULL for any other version. */
static const char *sibling_attribute(const char *version)
{
	if (strncmp(version, "../@", 4) || !version[4])
		return NULL;
	for (const char *c = version + 4; *c; c++)
		if (!name_char(*c, c == version + 4))
			return NULL;
	return version + 4;
}

/* Compiles the version part of field (after the ';' of setting), which
 * sets it. Returns 0, or -1 with the reason in why. */
static int add_version(struct field *field, const char *version, char *why, size_t why_size)
{
	char reason[256];

	field->version_compiled = compile(version, reason, sizeof(reason));
	if (!field->version_compiled) {
		snprintf(why, why_size, "field %s: invalid XPath of the version %s: %s", field->name, version, reason);
		return -1;
	}
	field->version = strdup(version);
	if (!field->version) {
		snprintf(why, why_size, "out of memory");
		return -1;
	}
	return 0;
}

/* Frees what field holds. */
static void field_free(struct field *field)
{
	xmlXPathFreeCompExpr((xmlXPathCompExprPtr)field->compiled);
	xmlXPathFreeCompExpr((xmlXPathCompExprPtr)field->version_compiled);
	free(field->xpath);
	free(field->steps);
	free(field->version);
	memset(field, 0, sizeof(*field));
}

/* Adds the field that setting ("NAME=XPATH" or "NAME=XPATH;VERSION")
 * describes. Returns 0, or -1 with the reason in why. */
int fields_add(struct fields *f, const char *setting, char *why, size_t why_size)
{
	const char *equals = strchr(setting, '=');
	size_t n = equals ? (size_t)(equals - setting) : 0;
	char reason[256];
	struct field *field;
	std::string path;
	const char *semicolon;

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
	memset(field, 0, sizeof(*field));
	memcpy(field->name, setting, n);
	field->name[n] = '\0';
	if (fields_find(f, field->name) >= 0) {
		snprintf(why, why_size, "field %s given twice", field->name);
		return -1;
	}
	semicolon = version_separator(equals + 1);
	path = semicolon ? std::string(equals + 1, semicolon) : std::string(equals + 1);
	if (semicolon && (path.empty() || !semicolon[1])) {
		snprintf(why, why_size, "field %s: a field with versions is NAME=XPATH;VERSION: %s", field->name, setting);
		return -1;
	}
	field->compiled = compile(path.c_str(), reason, sizeof(reason));
	if (!field->compiled) {
		snprintf(why, why_size, "field %s: invalid XPath %s: %s", field->name, path.c_str(), reason);
		return -1;
	}
	field->xpath = strdup(path.c_str());
	if (!field->xpath) {
		field_free(field);
		snprintf(why, why_size, "out of memory");
		return -1;
	}
	if (semicolon && add_version(field, semicolon + 1, why, why_size)) {
		field_free(field);
		return -1;
	}
	/* without memory for its names a simple path takes the tree's way */
	field->steps = simple_path(field->xpath, &field->nsteps, &field->attribute);
	/* string() of a node-set is its first node's */
	field->first = field->steps && !strncmp(field->xpath, "string(", 7);
	if (field->version && field->steps) {
		field->version_attribute = field->attribute ? sibling_attribute(field->version) : NULL;
		if (!field->version_attribute) {
			free(field->steps);
			field->steps = NULL;
			field->attribute = NULL;
		}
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
	for (int i = 0; i < f->count; i++)
		field_free(&f->items[i]);
	fields_init(f);
}

int value_number(const char *value, double *number)
{
	const char *c = value;

	if (*c == '-')
		c++;
	if (*c < '0' || *c > '9')
		return 0;
	while (*c >= '0' && *c <= '9')
		c++;
	if (*c == '.') {
		if (c[1] < '0' || c[1] > '9')
			return 0;
		for (c++; *c >= '0' && *c <= '9'; c++)
			;
	}
	if (*c)
		return 0;
	*number = strtod(value, NULL);
	return 1;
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

/* A copy of text cut to FIELD_VALUE_MAX bytes without splitting a UTF-8
 * character. Returns it, or NULL when memory ran out. */
static char *cut(const std::string &text)
{
	size_t end = text.size();

	if (end > FIELD_VALUE_MAX) {
		end = FIELD_VALUE_MAX;
		while (end > 0 && ((unsigned char)text[end] & 0xc0) == 0x80)
			end--;
	}
	return strndup(text.data(), end);
}

/* The values of one field as they are taken, before they are given. */
struct taken {
	std::vector<std::string> values;
	std::vector<std::string> versions;
	std::vector<char> versioned;	/* versions[i] is one */
};

/* Adds the value text (with its version when version is not NULL) to t,
 * both without the white space around them; an empty value is none, and
 * past FIELD_VALUES_MAX values no more are kept. Returns 0, or -1 when
 * memory ran out. */
static int take_value(struct taken *t, const char *text, const char *version)
{
	char *value = trimmed(text), *v = version ? trimmed(version) : NULL;
	int rc = value && (!version || v) ? 0 : -1;

	if (!rc && value[0] && t->values.size() < FIELD_VALUES_MAX) {
		t->values.push_back(value);
		t->versions.push_back(v ? v : "");
		t->versioned.push_back(v && v[0]);
	}
	free(value);
	free(v);
	return rc;
}

/* Gives the values of t as field i of values: the list and the listing's
 * value, their values joined by a space. Returns 0, or -1 when memory ran
 * out. */
static int give_values(const struct taken *t, struct field_values *values, int i)
{
	struct value_list *l = &values->lists[i];
	size_t n = t->values.size();
	std::string joined;

	values->count = i + 1;
	for (size_t k = 0; k < n && joined.size() <= FIELD_VALUE_MAX; k++)
		joined += (k ? " " : "") + t->values[k];
	values->value[i] = cut(joined);
	if (!values->value[i] || !n)
		return values->value[i] ? 0 : -1;
	l->values = (char **)calloc(n, sizeof(char *));
	l->versions = (char **)calloc(n, sizeof(char *));
	if (!l->values || !l->versions)
		return -1;
	for (size_t k = 0; k < n; k++, l->count++) {
		l->values[k] = strdup(t->values[k].c_str());
		l->versions[k] = t->versioned[k] ? strdup(t->versions[k].c_str()) : NULL;
		if (!l->values[k] || (t->versioned[k] && !l->versions[k])) {
			l->count++;
			return -1;
		}
	}
	return 0;
}

/* The string value of the compiled expression version with node as its
 * context node, in context. Returns it (xmlFree it), or NULL when memory
 * ran out. */
static xmlChar *version_of(xmlXPathContextPtr context, void *version, xmlNodePtr node)
{
	xmlXPathObjectPtr result;
	xmlChar *text;

	context->node = node;
	result = xmlXPathCompiledEval((xmlXPathCompExprPtr)version, context);
	context->node = NULL;
	text = result ? xmlXPathCastToString(result) : xmlStrdup((const xmlChar *)"");
	xmlXPathFreeObject(result);
	return text;
}

/* Takes the values of field from the result of its expression into t:
 * each node's string value with its version, or the one value of a result
 * that is no node-set. Returns 0, or -1 when memory ran out. */
static int take_result(const struct field *field, xmlXPathContextPtr context, xmlXPathObjectPtr result,
		       struct taken *t)
{
	xmlNodeSetPtr nodes = result && result->type == XPATH_NODESET ? result->nodesetval : NULL;
	xmlChar *text, *version;
	int rc = 0;

	if (result && result->type != XPATH_NODESET) {
		text = xmlXPathCastToString(result);
		rc = text ? take_value(t, (const char *)text, NULL) : -1;
		xmlFree(text);
	}
	for (int k = 0; !rc && nodes && k < nodes->nodeNr && t->values.size() < FIELD_VALUES_MAX; k++) {
		text = xmlXPathCastNodeToString(nodes->nodeTab[k]);
		version = field->version_compiled ? version_of(context, field->version_compiled, nodes->nodeTab[k])
						  : NULL;
		rc = text && (version || !field->version_compiled)
			     ? take_value(t, (const char *)text, (const char *)version)
			     : -1;
		xmlFree(text);
		xmlFree(version);
	}
	return rc;
}

/* Takes every field's values from the document doc (an xmlDocPtr) into
 * values. Returns 0, or -1 when memory ran out (values then holds none). */
int fields_take(const struct fields *f, void *doc, struct field_values *values)
{
	xmlXPathContextPtr context = xmlXPathNewContext((xmlDocPtr)doc);
	int rc = 0;

	memset(values, 0, sizeof(*values));
	if (!context)
		return -1;
	context->error = ignore_xpath_error;
	for (int i = 0; !rc && i < f->count; i++) {
		xmlXPathObjectPtr result = xmlXPathCompiledEval((xmlXPathCompExprPtr)f->items[i].compiled, context);
		struct taken t;

		rc = take_result(&f->items[i], context, result, &t) || give_values(&t, values, i) ? -1 : 0;
		xmlXPathFreeObject(result);
	}
	xmlXPathFreeContext(context);
	if (rc)
		field_values_free(values);
	return rc;
}

void field_values_free(struct field_values *values)
{
	for (int i = 0; i < values->count; i++) {
		struct value_list *l = &values->lists[i];
		for (int k = 0; k < l->count; k++) {
			free(l->values[k]);
			free(l->versions[k]);
		}
		free(l->values);
		free(l->versions);
		free(values->value[i]);
	}
	memset(values, 0, sizeof(*values));
}

/* As much of one value's text as trimmed() needs. */
struct value_text {
	size_t length;
	char text[FIELD_VALUE_MAX + 3];
};

/* What the reader keeps for one field. */
struct field_state {
	int matched;			/* open elements from the root that match its first steps */
	int taking;			/* depth of the element whose text it takes; 0: none */
	int found;			/* a node was met (string(): its first only counts) */
	struct value_text text;		/* of the value being taken */
	struct taken taken;		/* the values taken so far */
};

struct field_reader {
	const struct fields *fields;
	int depth;			/* elements open */
	int taking;			/* fields taking text now */
	int failed;			/* memory ran out */
	std::vector<struct field_state> state;	/* one per field */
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
	r = new struct field_reader;
	r->fields = f;
	r->depth = 0;
	r->taking = 0;
	r->failed = 0;
	r->state.resize((size_t)f->count);
	for (auto &s : r->state) {
		s.matched = 0;
		s.taking = 0;
		s.found = 0;
		s.text.length = 0;
	}
	return r;
}

/* Adds n bytes of a value's text to what s keeps, as much as trimmed()
 * needs to give the whole value's result: none of the blanks before it,
 * FIELD_VALUE_MAX + 1 bytes from its first non-blank, and after them one
 * non-blank byte more when one comes, which tells trimmed() that the value
 * goes on past its cut. */
static void keep(struct value_text *s, const char *text, size_t n)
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
static void keep_value(struct value_text *s, const char *value, const char *end)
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

/* The value of the attribute name in no namespace among the nattributes
 * SAX2 quintuples of attributes, added to what s keeps. Returns whether
 * the element has it. */
static int keep_attribute(struct value_text *s, const char *name, int nattributes, const unsigned char **attributes)
{
	for (int a = 0; a < nattributes; a++) {
		const unsigned char **at = attributes + 5 * a;

		if (!at[1] && !strcmp((const char *)at[0], name)) {
			keep_value(s, (const char *)at[3], (const char *)at[4]);
			return 1;
		}
	}
	return 0;
}

/* Ends the value that s was taking, with its version or NULL, as one of
 * its values. */
static void end_value(struct field_reader *r, struct field_state *s, const struct value_text *version)
{
	std::string v;

	if (version)
		v.assign(version->text, version->length);
	s->text.text[s->text.length] = '\0';
	if (take_value(&s->taken, s->text.text, version ? v.c_str() : NULL))
		r->failed = 1;
	s->text.length = 0;
}

/* An element opens, named name in the namespace uri (NULL: none) with
 * prefix, with its nattributes attributes. A field whose path it ends
 * starts taking its text, or takes its attribute (and the version beside
 * it) when it has it. */
void field_reader_open(struct field_reader *r, const char *name, const char *prefix, const char *uri,
		       int nattributes, const unsigned char **attributes)
{
	int depth = ++r->depth;

	/* a plain name in XPath matches elements in no namespace only; an
	 * undeclared prefix leaves the element "p:name" in no namespace */
	if (prefix || uri)
		return;
	for (int i = 0; i < r->fields->count; i++) {
		const struct field *f = &r->fields->items[i];
		struct field_state *s = &r->state[(size_t)i];
		struct value_text version;

		if ((f->first && s->found) || s->matched != depth - 1 || depth > f->nsteps ||
		    strcmp(name, f->steps[depth - 1]))
			continue;
		s->matched = depth;
		if (depth < f->nsteps)
			continue;
		if (!f->attribute) {
			s->found = 1;
			s->text.length = 0;
			s->taking = depth;
			r->taking++;
			continue;
		}
		version.length = 0;
		if (!keep_attribute(&s->text, f->attribute, nattributes, attributes))
			continue;
		s->found = 1;
		if (f->version_attribute)
			keep_attribute(&version, f->version_attribute, nattributes, attributes);
		end_value(r, s, f->version_attribute ? &version : NULL);
	}
}

/* The element open last closes: a field taking its text has its value. */
void field_reader_close(struct field_reader *r)
{
	int depth = r->depth--;

	for (size_t i = 0; i < r->state.size(); i++) {
		struct field_state *s = &r->state[i];

		if (s->taking == depth) {
			s->taking = 0;
			r->taking--;
			end_value(r, s, NULL);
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
	for (auto &s : r->state)
		if (s.taking)
			keep(&s.text, text, size);
}

/* Gives the values that r took from a whole, well-formed document into
 * values. Returns 0, or -1 when memory ran out (values then holds none). */
int field_reader_take(struct field_reader *r, struct field_values *values)
{
	memset(values, 0, sizeof(*values));
	for (size_t i = 0; !r->failed && i < r->state.size(); i++)
		if (give_values(&r->state[i].taken, values, (int)i))
			r->failed = 1;
	if (r->failed)
		field_values_free(values);
	return r->failed ? -1 : 0;
}

void field_reader_free(struct field_reader *r)
{
	delete r;
}
