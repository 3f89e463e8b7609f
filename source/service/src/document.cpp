/*
 * What the service looks at in an inventory document before storing it: that
 * it is well-formed XML, the values of its fields, and its SHA-256.
 */
#include "fields.h"
#include "service.h"
#include "store.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <openssl/evp.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

enum { DEPTH_MAX = 10000 };			/* nesting of elements */
enum { EXPANSION_MAX = 64 << 20 };		/* bytes of entities' text expanded */

/* Where the parser's first complaint goes, and what it has met. */
struct reason {
	char *text;
	size_t size;
	int limit;			/* the complaint is a limit, not a fault of the XML */
	int depth;			/* elements open */
	unsigned long long expanded;	/* bytes of entities' text looked up */
	int tree;			/* the tree is built */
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
 * when there is one. */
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
}

/* An element closes. */
static void end_element(void *ctxt, const xmlChar *name, const xmlChar *prefix, const xmlChar *uri)
{
	struct reason *why = reason_of(ctxt);

	why->depth--;
	if (why->tree)
		xmlSAX2EndElementNs(ctxt, name, prefix, uri);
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

/* Returns 0 when doc (size bytes) is a well-formed XML document, with the
 * values of fields taken from it into values (none when fields is NULL or
 * empty); else -1, with the parser's reason in why, -3 when the document
 * runs past a limit of the service (why says which), or -2 when memory ran
 * out for the fields. The parser's own limits of sizes are lifted
 * (XML_PARSE_HUGE: the request's size is already bounded by --max-size);
 * the nesting and the expansion of entities have this service's bounds. The document is parsed once: without fields the
 * parser only reads and builds no tree of the elements, so that a large
 * document costs little memory; with fields it builds the tree that their
 * XPath expressions need. It fetches nothing from the network. Declarations
 * in the document's own DTD are kept, so that its entities are known. */
int document_check(const char *doc, size_t size, const struct fields *fields, struct field_values *values, char *why,
		   size_t why_size)
{
	struct reason reason = { why, why_size, 0, 0, 0, 0 };
	int tree = fields && fields->count > 0;
	xmlParserCtxtPtr ctxt;
	int well_formed, status = 0;

	why[0] = '\0';
	if (values)
		values->count = 0;
	if (size > INT_MAX) {
		snprintf(why, why_size, "documents of more than %d bytes cannot be checked", INT_MAX);
		return -3;
	}
	ctxt = xmlCreateMemoryParserCtxt(doc, (int)size);
	if (!ctxt) {
		snprintf(why, why_size, "no memory to check the document");
		return -1;
	}
	xmlSAXVersion(ctxt->sax, 2);
	reason.tree = tree;
	ctxt->sax->startElementNs = start_element;
	ctxt->sax->endElementNs = end_element;
	ctxt->sax->getEntity = get_entity;
	if (!tree) {
		ctxt->sax->characters = NULL;
		ctxt->sax->ignorableWhitespace = NULL;
		ctxt->sax->cdataBlock = NULL;
		ctxt->sax->comment = NULL;
		ctxt->sax->processingInstruction = NULL;
		ctxt->sax->reference = NULL;
	}
	ctxt->sax->serror = note_error;
	ctxt->_private = &reason;
	xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT |
				      XML_PARSE_HUGE);
	xmlParseDocument(ctxt);
	well_formed = ctxt->wellFormed && !reason.limit;
	if (well_formed && tree && (!ctxt->myDoc || fields_take(fields, ctxt->myDoc, values))) {
		snprintf(why, why_size, "no memory to take the fields");
		status = -2;
	}
	if (ctxt->myDoc)
		xmlFreeDoc(ctxt->myDoc);
	xmlFreeParserCtxt(ctxt);
	if (reason.limit)
		return -3;
	if (!well_formed) {
		if (!why[0])
			snprintf(why, why_size, "parse error");
		return -1;
	}
	return status;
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

/* Sets the machine key and the fields of u from the values of the fields
 * f, with pairs (FIELDS_MAX of them) to hold the fields: the key is the key
 * field's value, or the agent's address (u->peer) when there is no key
 * field or the document left it empty. */
void upload_describe(struct upload *u, const struct fields *f, const struct field_values *values,
		     struct field_value *pairs)
{
	u->machine = u->peer;
	if (f->key >= 0 && f->key < values->count && values->value[f->key][0])
		u->machine = values->value[f->key];
	for (int i = 0; i < values->count; i++)
		pairs[i] = { f->items[i].name, values->value[i] };
	u->fields = pairs;
	u->nfields = values->count;
}
