/*
 * What the service looks at in an inventory document before storing it: that
 * it is well-formed XML, and its SHA-256.
 */
#include "service.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <openssl/evp.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

/* Where the parser's first complaint goes. */
struct reason {
	char *text;
	size_t size;
};

/* Keeps the first error that the parser reports, as "line N: message", on
 * one line. The parser context carries the reason. */
static void note_error(void *ctxt, xmlErrorPtr error)
{
	struct reason *why = (struct reason *)((xmlParserCtxtPtr)ctxt)->_private;
	size_t n;

	if (why->text[0] || !error || error->level < XML_ERR_ERROR)
		return;
	snprintf(why->text, why->size, "line %d: %s", error->line, error->message ? error->message : "parse error");
	n = strlen(why->text);
	while (n && (why->text[n - 1] == '\n' || why->text[n - 1] == ' '))
		why->text[--n] = '\0';
	for (char *c = why->text; *c; c++)
		if (*c == '\n')
			*c = ' ';
}

/* Returns 0 when doc (size bytes) is a well-formed XML document; else -1,
 * with the parser's reason in why. The parser only reads: it builds no tree
 * of the elements, so that a large document costs little memory, and it
 * fetches nothing from the network. Declarations in the document's own DTD
 * are kept, so that its entities are known. */
int document_check(const char *doc, size_t size, char *why, size_t why_size)
{
	struct reason reason = { why, why_size };
	xmlParserCtxtPtr ctxt;
	int well_formed;

	why[0] = '\0';
	if (size > INT_MAX) {
		snprintf(why, why_size, "document too large to check");
		return -1;
	}
	ctxt = xmlCreateMemoryParserCtxt(doc, (int)size);
	if (!ctxt) {
		snprintf(why, why_size, "no memory to check the document");
		return -1;
	}
	xmlSAXVersion(ctxt->sax, 2);
	ctxt->sax->startElementNs = NULL;
	ctxt->sax->endElementNs = NULL;
	ctxt->sax->characters = NULL;
	ctxt->sax->ignorableWhitespace = NULL;
	ctxt->sax->cdataBlock = NULL;
	ctxt->sax->comment = NULL;
	ctxt->sax->processingInstruction = NULL;
	ctxt->sax->reference = NULL;
	ctxt->sax->serror = note_error;
	ctxt->_private = &reason;
	xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
	xmlParseDocument(ctxt);
	well_formed = ctxt->wellFormed;
	if (ctxt->myDoc)
		xmlFreeDoc(ctxt->myDoc);
	xmlFreeParserCtxt(ctxt);
	if (well_formed)
		return 0;
	if (!why[0])
		snprintf(why, why_size, "parse error");
	return -1;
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
