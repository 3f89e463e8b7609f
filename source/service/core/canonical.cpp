/*
 * The canonical form of an inventory document, for comparing two of them:
 * libxml2's Canonical XML 1.0 without comments (attributes in one order,
 * entities and character references written out, empty elements alike),
 * from a tree without the white space between elements, then laid out one
 * element per line with two spaces of indentation per level. Two documents
 * that differ only in attribute order, indentation or encoding have the same
 * form.
 */
#include "diff.h"
#include "document.h"

#include <libxml/c14n.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Bytes of entities' text that the expansion of one document may copy: a
 * document stored before the check of arrivals had its bound, or read by a
 * command from any store, must not make the copies grow past memory. */
enum { EXPANSION_MAX = 64 << 20 };

/* Why an expansion stopped. */
enum { EXPANDED, EXPANSION_NO_MEMORY = -1, EXPANSION_PAST_LIMIT = -2 };

/* Replaces every entity reference among the children of node, and further
 * down, by a copy of what the entity holds; an external entity, which is
 * never loaded, holds nothing. Canonical XML has no entity references.
 * *left is the bytes of entities' text that may still be copied. Returns
 * EXPANDED, EXPANSION_NO_MEMORY or EXPANSION_PAST_LIMIT. */
static int expand_references(xmlNodePtr node, long long *left)
{
	for (xmlNodePtr child = node->children, next; child; child = next) {
		int rc;
		next = child->next;
		if (child->type == XML_ELEMENT_NODE) {
			if ((rc = expand_references(child, left)))
				return rc;
		} else if (child->type == XML_ENTITY_REF_NODE) {
			/* The copy is expanded in a holder of its own before it
			 * takes the reference's place. */
			xmlEntityPtr entity = xmlGetDocEntity(child->doc, child->name);
			int copied = entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && entity->children;
			if (copied && (*left -= entity->length > 0 ? entity->length : 1) < 0)
				return EXPANSION_PAST_LIMIT;
			xmlNodePtr holder = xmlNewDocNode(child->doc, NULL, (const xmlChar *)"holder", NULL);
			if (!holder)
				return EXPANSION_NO_MEMORY;
			if (copied)
				xmlAddChildList(holder, xmlDocCopyNodeList(child->doc, entity->children));
			if ((rc = expand_references(holder, left))) {
				xmlFreeNode(holder);
				return rc;
			}
			while (holder->children) {
				xmlNodePtr moved = holder->children;
				xmlUnlinkNode(moved);
				xmlAddPrevSibling(child, moved);	/* may merge it into a text beside */
			}
			xmlFreeNode(holder);
			xmlUnlinkNode(child);
			xmlFreeNode(child);
		}
	}
	return EXPANDED;
}

/* Writes the canonical form of doc (size bytes) into a new buffer *text of
 * *length bytes, ending with a line end. Returns 0, or -1 with the reason in
 * why (not well-formed, entities expanding past EXPANSION_MAX, or no
 * memory). */
int canonical_form(const char *doc, size_t size, char **text, size_t *length, char *why, size_t why_size)
{
	xmlDocPtr tree = NULL, canonical = NULL;
	xmlChar *c14n = NULL;
	xmlBufferPtr buffer = NULL;
	xmlSaveCtxtPtr save = NULL;
	long long left = EXPANSION_MAX;
	int n = -1, status = -1, expanded;
	enum verdict verdict;

	*text = NULL;
	*length = 0;
	snprintf(why, why_size, "out of memory");
	if (size > INT_MAX) {
		snprintf(why, why_size, "document too large");
		return -1;
	}
	tree = document_tree(doc, size, XML_PARSE_NOBLANKS, why, why_size, &verdict);
	if (!tree) {
		/* a bound of the service is said as such; the parser's
		 * complaints are summed up */
		if (verdict == DOCUMENT_MALFORMED)
			snprintf(why, why_size, "not well-formed XML");
		return -1;
	}
	expanded = xmlDocGetRootElement(tree) ? expand_references((xmlNodePtr)tree, &left) : EXPANDED;
	if (expanded == EXPANSION_PAST_LIMIT)
		snprintf(why, why_size, "entities expanding past %d bytes", EXPANSION_MAX);
	if (expanded != EXPANDED)
		goto out;
	n = xmlC14NDocDumpMemory(tree, NULL, XML_C14N_1_0, NULL, 0, &c14n);
	if (n < 0)
		goto out;
	/* Canonical XML is UTF-8 without a declaration */
	canonical = document_tree((const char *)c14n, (size_t)n, XML_PARSE_NOBLANKS, why, why_size, NULL);
	if (canonical)
		snprintf(why, why_size, "out of memory");
	buffer = xmlBufferCreate();
	if (!canonical || !buffer)
		goto out;
	save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
	if (!save)
		goto out;
	n = (int)xmlSaveDoc(save, canonical);
	if (xmlSaveClose(save) < 0 || n < 0) {
		save = NULL;
		goto out;
	}
	save = NULL;
	*length = (size_t)xmlBufferLength(buffer);
	*text = (char *)malloc(*length + 2);
	if (!*text)
		goto out;
	memcpy(*text, xmlBufferContent(buffer), *length);
	if (!*length || (*text)[*length - 1] != '\n')
		(*text)[(*length)++] = '\n';
	(*text)[*length] = '\0';
	status = 0;
out:
	if (save)
		xmlSaveClose(save);
	xmlBufferFree(buffer);
	xmlFreeDoc(canonical);
	xmlFree(c14n);
	xmlFreeDoc(tree);
	return status;
}
