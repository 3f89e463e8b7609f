/*
 * What the service looks at in an inventory document before storing it:
 * that it is well-formed XML, the values of its fields, and its SHA-256.
 */
#ifndef DOCUMENT_H
#define DOCUMENT_H

#include "fields.h"

#include <libxml/parser.h>
#include <stddef.h>

/* What document_check says of a document. */
enum verdict {
	DOCUMENT_WELL_FORMED = 0,	/* its fields taken */
	DOCUMENT_MALFORMED = -1,	/* not well-formed XML */
	DOCUMENT_NO_MEMORY = -2,	/* well-formed, but no memory for its fields */
	DOCUMENT_PAST_LIMIT = -3,	/* it runs past a limit of the service */
};

/* How the service's libxml2 parser reads every document, set here only:
 * nothing fetched from the network, no complaint printed (the callers say
 * why themselves). The check lifts the parser's own limits of sizes
 * (the request's size is already bounded by --max-size) and keeps no
 * strings it can share; a tree to lay out again drops the blanks between
 * elements. */
enum {
	DOCUMENT_PARSE = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING,
	DOCUMENT_CHECK_PARSE = DOCUMENT_PARSE | XML_PARSE_COMPACT | XML_PARSE_HUGE,
};

enum verdict document_check(const char *doc, size_t size, const struct fields *fields, struct field_values *values,
			    char *why, size_t why_size);

/* The tree of the size bytes at doc, read with the options and the bounds
 * of document_check and extra_options besides (XML_PARSE_NOBLANKS
 * for a tree to lay out again), so that a document the
 * check took is never called malformed later; or NULL with the reason in
 * why and, when verdict is not NULL, DOCUMENT_MALFORMED or
 * DOCUMENT_PAST_LIMIT in *verdict. Free it with xmlFreeDoc. */
xmlDocPtr document_tree(const char *doc, size_t size, int extra_options, char *why, size_t why_size,
			enum verdict *verdict);
void document_sha256(const char *doc, size_t size, char hex[65]);

#endif
