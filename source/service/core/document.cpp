/*
 * What the service looks at in an inventory document before storing it: that
 * it is well-formed XML, the values of its fields, and its SHA-256.
 */
#include "document.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <openssl/evp.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>

enum { DEPTH_MAX = 10000 };			/* nesting of elements */
enum { EXPANSION_MAX = 64 << 20 };		/* bytes of entities' text expanded */
/* What every parse of a document takes: nothing from the network, no
 * complaint printed, the parser's own size limits lifted (the service's
 * bounds stand in for them). */

/* Where the parser's first complaint goes, and what it has met. */
struct reason {
	char *text;
	size_t size;
	int limit;			/* the complaint is a limit, not a fault of the XML */
	int depth;			/* elements open */
	unsigned long long expanded;	/* bytes of entities' text looked up */
	int tree;			/* the tree is built */
	struct field_reader *reader;	/* or NULL: takes the fields without a tree */
};

/* The reason of the parser context ctxt. */
static struct reason *reason_of(void *ctxt)
{
	return (struct reason *)((xmlParserCtxtPtr)ctxt)->_private;
}

/* Stops the parser of ctxt at a limit of the service, saying which. */
static void stop_at_limit(xmlParserCtxtPtr ctxt, const char *what)
{
	struct reason *why = reason_of(ctxt);

	if (!why->text[0]) {
		snprintf(why->text, why->size, "line %d: %s", xmlSAX2GetLineNumber(ctxt), what);
		why->limit = 1;
	}
	xmlStopParser(ctxt);
}

/* An element opens: counted against DEPTH_MAX, and built into the tree
 * when there is one, or told to the fields' reader. */
static void start_element(void *ctxt, const xmlChar *name, const xmlChar *prefix, const xmlChar *uri,
			  int nb_namespaces, const xmlChar **namespaces, int nb_attributes, int nb_defaulted,
			  const xmlChar **attributes)
{
	struct reason *why = reason_of(ctxt);
	char what[64];

	if (++why->depth > DEPTH_MAX) {
		snprintf(what, sizeof(what), "elements nested deeper than %d", DEPTH_MAX);
		stop_at_limit((xmlParserCtxtPtr)ctxt, what);
		return;
	}
	if (why->tree)
		xmlSAX2StartElementNs(ctxt, name, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
				      attributes);
	else if (why->reader)
		/* the tree leaves out the attributes that a DTD defaults */
		field_reader_open(why->reader, (const char *)name, (const char *)prefix, (const char *)uri,
				  nb_attributes - nb_defaulted, attributes);
}

/* An element closes. */
static void end_element(void *ctxt, const xmlChar *name, const xmlChar *prefix, const xmlChar *uri)
{
	struct reason *why = reason_of(ctxt);

	why->depth--;
	if (why->tree)
		xmlSAX2EndElementNs(ctxt, name, prefix, uri);
	else if (why->reader)
		field_reader_close(why->reader);
}

/* Character data, the characters of a reference or a CDATA section: told
 * to the fields' reader. */
static void characters(void *ctxt, const xmlChar *text, int n)
{
	field_reader_text(reason_of(ctxt)->reader, (const char *)text, (size_t)n);
}

/* A comment, passed over by the fields' reader. */
static void pass_comment(void *ctxt, const xmlChar *text)
{
	(void)ctxt;
	(void)text;
}

/* A processing instruction, passed over by the fields' reader. */
static void pass_instruction(void *ctxt, const xmlChar *target, const xmlChar *data)
{
	(void)ctxt;
	(void)target;
	(void)data;
}

/* The document type declaration comes, before any element: from here on
 * the tree is built after all, and the fields taken from it. What the DTD
 * may declare (entities, defaulted attributes) changes what the document
 * holds, and the tree is what tells it. */
static void internal_subset(void *ctxt, const xmlChar *name, const xmlChar *external_id, const xmlChar *system_id)
{
	xmlParserCtxtPtr p = (xmlParserCtxtPtr)ctxt;
	struct reason *why = reason_of(ctxt);
	xmlSAXHandler sax2;

	xmlSAX2InternalSubset(ctxt, name, external_id, system_id);
	if (!why->reader)
		return;
	field_reader_free(why->reader);
	why->reader = NULL;
	why->tree = 1;
	xmlSAXVersion(&sax2, 2);
	p->sax->characters = sax2.characters;
	p->sax->ignorableWhitespace = sax2.ignorableWhitespace;
	p->sax->cdataBlock = sax2.cdataBlock;
	p->sax->comment = sax2.comment;
	p->sax->processingInstruction = sax2.processingInstruction;
}

/* An entity is looked up to be expanded: its text counts against
 * EXPANSION_MAX, which stands in for the parser's own guard against
 * entities that expand to billions of bytes (XML_PARSE_HUGE lifts it). */
static xmlEntityPtr get_entity(void *ctxt, const xmlChar *name)
{
	struct reason *why = reason_of(ctxt);
	xmlEntityPtr e = xmlSAX2GetEntity(ctxt, name);
	char what[64];

	if (e && e->etype == XML_INTERNAL_GENERAL_ENTITY) {
		why->expanded += (unsigned long long)e->length;
		if (why->expanded > EXPANSION_MAX) {
			snprintf(what, sizeof(what), "entities expanding past %d bytes", EXPANSION_MAX);
			stop_at_limit((xmlParserCtxtPtr)ctxt, what);
			return NULL;
		}
	}
	return e;
}

/* What the entities of a tree expand to, each counted once. */
typedef std::unordered_map<const xmlEntity *, unsigned long long> expansions;

static unsigned long long references_in(xmlNodePtr list, expansions *known, xmlNodePtr *past);

/* The bytes that a reference to the internal entity e expands to, as the
 * parser counts them when it expands every reference anew (get_entity):
 * its text and, for each reference in it, that entity's expansion; at most
 * EXPANSION_MAX + 1. An entity that refers to itself counts once. */
static unsigned long long expansion_of(xmlEntityPtr e, expansions *known)
{
	auto found = known->find(e);
	unsigned long long bytes;

	if (found != known->end())
		return found->second;
	(*known)[e] = (unsigned long long)e->length;
	bytes = (unsigned long long)e->length + references_in(e->children, known, NULL);
	if (bytes > EXPANSION_MAX)
		bytes = EXPANSION_MAX + 1ULL;
	(*known)[e] = bytes;
	return bytes;
}

/* The bytes that the references to internal entities in the nodes from
 * list on, their attributes and their descendants, expand to, counted until
 * they pass EXPANSION_MAX; with the reference that passes it in *past (when
 * past is not NULL). A reference's node is not descended into: its child is
 * the entity's declaration. */
static unsigned long long references_in(xmlNodePtr list, expansions *known, xmlNodePtr *past)
{
	xmlNodePtr n = list, top = list ? list->parent : NULL;
	unsigned long long bytes = 0;

	while (n && bytes <= EXPANSION_MAX) {
		if (n->type == XML_ENTITY_REF_NODE) {
			xmlEntityPtr e = xmlGetDocEntity(n->doc, n->name);

			if (e && e->etype == XML_INTERNAL_GENERAL_ENTITY)
				bytes += expansion_of(e, known);
		} else if (n->type == XML_ELEMENT_NODE) {
			for (xmlAttrPtr a = n->properties; a && bytes <= EXPANSION_MAX; a = a->next)
				bytes += references_in(a->children, known, NULL);
		}
		if (bytes > EXPANSION_MAX) {
			if (past)
				*past = n;
			break;
		}
		if (n->type == XML_ELEMENT_NODE && n->children) {
			n = n->children;
			continue;
		}
		while (n && !n->next) {
			n = n->parent;
			if (n == top)
				n = NULL;
		}
		if (n)
			n = n->next;
	}
	return bytes;
}

/* Whether the references to entities in the tree doc expand past
 * EXPANSION_MAX, with the line of the one that passes it in *line. The
 * tree holds each entity's expansion once, where the parser without a tree
 * expands each reference anew and counts it (get_entity); XPath expands
 * every reference again when it takes a string value, so that a few
 * kilobytes of nested entities would make gigabytes of it. The tree is
 * held to the same bound as the parse without it. */
static int expands_past_limit(xmlDocPtr doc, int *line)
{
	expansions known;
	xmlNodePtr past = NULL;

	if (!doc->intSubset || !doc->intSubset->entities)
		return 0;
	references_in(xmlDocGetRootElement(doc), &known, &past);
	if (!past)
		return 0;
	*line = (int)xmlGetLineNo(past);
	return 1;
}

/* Keeps the first error that the parser reports, as "line N: message", on
 * one line. The parser context carries the reason. */
static void note_error(void *ctxt, xmlErrorPtr error)
{
	struct reason *why = reason_of(ctxt);
	size_t n;

	if (why->text[0] || !error || error->level < XML_ERR_ERROR)
		return;
	/* what the parser cannot hold is a limit, not malformed XML */
	why->limit = error->code == XML_ERR_NO_MEMORY ||
		     (error->message && (strstr(error->message, "huge") || strstr(error->message, "Excessive")));
	snprintf(why->text, why->size, "line %d: %s", error->line, error->message ? error->message : "parse error");
	n = strlen(why->text);
	while (n && (why->text[n - 1] == '\n' || why->text[n - 1] == ' '))
		why->text[--n] = '\0';
	for (char *c = why->text; *c; c++)
		if (*c == '\n')
			*c = ' ';
}

/* Returns DOCUMENT_WELL_FORMED when doc (size bytes) is a well-formed XML
 * document, with the values of fields taken from it into values (none when
 * fields is NULL or empty); else DOCUMENT_MALFORMED, with the parser's
 * reason in why, DOCUMENT_PAST_LIMIT when the document runs past a limit of
 * the service (why says which), or DOCUMENT_NO_MEMORY when memory ran out
 * for the fields. The parser's own limits of sizes are lifted
 * (DOCUMENT_CHECK_PARSE); the nesting and the expansion of entities have
 * this service's bounds. The document is parsed once. Without fields
 * the parser builds no tree of the elements, so that a large document
 * costs little memory; fields that are all simple paths are taken as the
 * parser goes (field_reader_*), still without a tree, until a document
 * type declaration comes; other fields, and those of a document with a
 * DTD, are taken from the tree that the parser builds. It fetches nothing
 * from the network. Declarations in the document's own DTD are kept, so
 * that its entities are known. */
enum verdict document_check(const char *doc, size_t size, const struct fields *fields, struct field_values *values,
			    char *why, size_t why_size)
{
	struct reason reason = { why, why_size, 0, 0, 0, 0, NULL };
	int with_fields = fields && fields->count > 0;
	xmlParserCtxtPtr ctxt;
	enum verdict status = DOCUMENT_WELL_FORMED;
	int well_formed, line;

	why[0] = '\0';
	if (values)
		values->count = 0;
	if (size > INT_MAX) {
		snprintf(why, why_size, "documents of more than %d bytes cannot be checked", INT_MAX);
		return DOCUMENT_PAST_LIMIT;
	}
	/* the parser copies the document: libxml2 2.9's reading of a caller's
	 * buffer in place (xmlParserInputBufferCreateStatic) cannot convert an
	 * encoding and breaks its pull parser */
	ctxt = xmlCreateMemoryParserCtxt(doc, (int)size);
	if (!ctxt) {
		snprintf(why, why_size, "no memory to check the document");
		return DOCUMENT_MALFORMED;
	}
	xmlSAXVersion(ctxt->sax, 2);
	/* without memory for a reader the tree takes the fields */
	reason.reader = with_fields ? field_reader_new(fields) : NULL;
	reason.tree = with_fields && !reason.reader;
	ctxt->sax->startElementNs = start_element;
	ctxt->sax->endElementNs = end_element;
	ctxt->sax->getEntity = get_entity;
	ctxt->sax->internalSubset = internal_subset;
	if (reason.reader) {
		/* one function for both, as in the tree, so that the parser never
		 * asks whether blanks could be ignored; comments and processing
		 * instructions are handed on as to the tree, since the parser's
		 * complaints about them say more when someone takes them */
		ctxt->sax->characters = characters;
		ctxt->sax->ignorableWhitespace = characters;
		ctxt->sax->cdataBlock = characters;
		ctxt->sax->comment = pass_comment;
		ctxt->sax->processingInstruction = pass_instruction;
	} else if (!reason.tree) {
		ctxt->sax->characters = NULL;
		ctxt->sax->ignorableWhitespace = NULL;
		ctxt->sax->cdataBlock = NULL;
		ctxt->sax->comment = NULL;
		ctxt->sax->processingInstruction = NULL;
		ctxt->sax->reference = NULL;
	}
	ctxt->sax->serror = note_error;
	ctxt->_private = &reason;
	xmlCtxtUseOptions(ctxt, DOCUMENT_CHECK_PARSE);
	xmlParseDocument(ctxt);
	well_formed = ctxt->wellFormed && !reason.limit;
	if (well_formed && reason.reader && field_reader_take(reason.reader, values)) {
		snprintf(why, why_size, "no memory to take the fields");
		status = DOCUMENT_NO_MEMORY;
	}
	if (well_formed && reason.tree && ctxt->myDoc && expands_past_limit(ctxt->myDoc, &line)) {
		snprintf(why, why_size, "line %d: entities expanding past %d bytes", line, EXPANSION_MAX);
		reason.limit = 1;
		well_formed = 0;
	}
	if (well_formed && reason.tree && (!ctxt->myDoc || fields_take(fields, ctxt->myDoc, values))) {
		snprintf(why, why_size, "no memory to take the fields");
		status = DOCUMENT_NO_MEMORY;
	}
	field_reader_free(reason.reader);
	if (ctxt->myDoc)
		xmlFreeDoc(ctxt->myDoc);
	xmlFreeParserCtxt(ctxt);
	if (reason.limit)
		return DOCUMENT_PAST_LIMIT;
	if (!well_formed) {
		if (!why[0])
			snprintf(why, why_size, "parse error");
		return DOCUMENT_MALFORMED;
	}
	return status;
}

/* Parses doc (size bytes) into a tree with the options and the bounds of
 * document_check, and extra_options besides (such as XML_PARSE_NOBLANKS).
 * Returns the tree (xmlFreeDoc it), or NULL with the reason in why and
 * what kept it from being read in *verdict (when not NULL). */
xmlDocPtr document_tree(const char *doc, size_t size, int extra_options, char *why, size_t why_size,
			enum verdict *verdict)
{
	struct reason reason = { why, why_size, 0, 0, 0, 1, NULL };
	xmlParserCtxtPtr ctxt;
	xmlDocPtr tree = NULL;
	enum verdict found = DOCUMENT_MALFORMED;
	int line;

	why[0] = '\0';
	if (size > INT_MAX) {
		snprintf(why, why_size, "documents of more than %d bytes cannot be read", INT_MAX);
		if (verdict)
			*verdict = DOCUMENT_PAST_LIMIT;
		return NULL;
	}
	ctxt = xmlCreateMemoryParserCtxt(doc, (int)size);
	if (!ctxt) {
		snprintf(why, why_size, "out of memory");
		if (verdict)
			*verdict = DOCUMENT_NO_MEMORY;
		return NULL;
	}
	xmlSAXVersion(ctxt->sax, 2);
	ctxt->sax->startElementNs = start_element;
	ctxt->sax->endElementNs = end_element;
	ctxt->sax->getEntity = get_entity;
	ctxt->sax->serror = note_error;
	ctxt->_private = &reason;
	xmlCtxtUseOptions(ctxt, DOCUMENT_CHECK_PARSE | extra_options);
	xmlParseDocument(ctxt);
	if (ctxt->wellFormed && !reason.limit && ctxt->myDoc && !expands_past_limit(ctxt->myDoc, &line)) {
		tree = ctxt->myDoc;
		ctxt->myDoc = NULL;
		found = DOCUMENT_WELL_FORMED;
	} else if (!why[0] && ctxt->wellFormed && ctxt->myDoc) {
		snprintf(why, why_size, "entities expanding past %d bytes", EXPANSION_MAX);
		found = DOCUMENT_PAST_LIMIT;
	} else if (reason.limit) {
		found = DOCUMENT_PAST_LIMIT;
	} else if (!why[0]) {
		snprintf(why, why_size, "not well-formed XML");
	}
	if (verdict)
		*verdict = found;
	if (ctxt->myDoc)
		xmlFreeDoc(ctxt->myDoc);
	xmlFreeParserCtxt(ctxt);
	return tree;
}

/* Writes the SHA-256 of doc as 64 lower-case hexadecimal digits into hex. */
void document_sha256(const char *doc, size_t size, char hex[65])
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int length = 0;

	EVP_Digest(doc, size, md, &length, EVP_sha256(), NULL);
	for (unsigned int i = 0; i < length; i++)
		snprintf(hex + 2 * i, 3, "%02x", md[i]);
	hex[2 * length] = '\0';
}
