/*
 * Fields: named values that settings take from every inventory document by
 * XPath, such as hostname=/inventory/hostname. One of them may be the
 * machine key, which tells the uploads of one machine from another's.
 *
 * A path that selects several nodes gives a value for each (every package,
 * every MAC address); a field may also give each value a version, by an
 * XPath relative to the value's node after a ';':
 * package=/inventory/packages/package/@name;../@version.
 */
#ifndef FIELDS_H
#define FIELDS_H

#include <stddef.h>

enum { FIELDS_MAX = 32 };		/* fields a service takes */
enum { FIELD_NAME_MAX = 64 };		/* bytes of a field's name */
enum { FIELD_VALUE_MAX = 1024 };	/* bytes of a value kept; longer ones are cut */
enum { FIELD_VALUES_MAX = 100000 };	/* values kept of one field in one document */

struct field {
	char name[FIELD_NAME_MAX + 1];
	char *xpath;			/* as given */
	void *compiled;			/* its compiled form (xmlXPathCompExprPtr) */
	char **steps;			/* a simple path's element names, NULL-terminated; NULL: not simple */
	int nsteps;
	const char *attribute;		/* a simple path's last step @NAME, or NULL */
	int first;			/* a simple path in string(): its first node alone */
	char *version;			/* the XPath of each value's version, as given, or NULL */
	void *version_compiled;		/* its compiled form */
	const char *version_attribute;	/* a simple path's version ../@NAME: NAME, or NULL */
};

struct fields {
	struct field items[FIELDS_MAX];
	int count;
	int key;			/* the machine key's index; -1: the agent's address */
};

/* Every value of one field in one document, in document order: the
 * string values of the nodes its path selects (or the expression's one
 * value when it is no node-set), empty ones left out; versions[i] is the
 * version of values[i], NULL when it has none or the field takes none. */
struct value_list {
	char **values;
	char **versions;
	int count;
};

/* The values of one document's fields, in the order of the settings: each
 * field's values joined by a space, as listings show it (allocated, ""
 * when the document lacks it, cut to FIELD_VALUE_MAX bytes), and every
 * value of it in lists. */
struct field_values {
	char *value[FIELDS_MAX];
	int count;
	struct value_list lists[FIELDS_MAX];
};

void fields_init(struct fields *f);
int fields_add(struct fields *f, const char *setting, char *why, size_t why_size);
int fields_set_key(struct fields *f, const char *name, char *why, size_t why_size);
int fields_find(const struct fields *f, const char *name);
int fields_read_file(struct fields *f, const char *path, char *key, size_t key_size, int *key_line, char *why,
		     size_t why_size);
void fields_free(struct fields *f);

/* Whether value is a decimal number as filters compare them (an optional
 * '-', digits, optionally '.' and digits), with it in *number. */
int value_number(const char *value, double *number);

/* doc is the libxml2 tree (xmlDocPtr) of a well-formed document. */
int fields_take(const struct fields *f, void *doc, struct field_values *values);
void field_values_free(struct field_values *values);

/* Taking the values while a document is parsed, without its tree, when
 * every field is a simple path (fields_simple): the parser's SAX2 events
 * are told to the reader, which keeps what the paths select. attributes are
 * libxml2's SAX2 quintuples (local name, prefix, URI, value, value's end). */
struct field_reader;
int fields_simple(const struct fields *f);
struct field_reader *field_reader_new(const struct fields *f);
void field_reader_open(struct field_reader *r, const char *name, const char *prefix, const char *uri,
		       int nattributes, const unsigned char **attributes);
void field_reader_close(struct field_reader *r);
void field_reader_text(struct field_reader *r, const char *text, size_t size);
int field_reader_take(struct field_reader *r, struct field_values *values);
void field_reader_free(struct field_reader *r);

#endif
