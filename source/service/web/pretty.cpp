/*
 * A stored document laid out again for reading: one element per line,
 * indented, in UTF-8.
 */
#include "document.h"
#include "pages.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

/* The document pretty-printed in UTF-8 into *out. Returns 0, or -1 when
 * it cannot be read as XML. Nothing is fetched and no entity is expanded;
 * it is read as the upload's check read it (document_tree). */
int pretty_print(const struct stored_document *doc, std::string *out)
{
	char why[256];
	xmlDocPtr tree = document_tree(doc->document, doc->size, XML_PARSE_NOBLANKS, why, sizeof(why), NULL);
	xmlChar *text = NULL;
	int length = 0;

	if (!tree)
		return -1;
	xmlDocDumpFormatMemoryEnc(tree, &text, &length, "UTF-8", 1);
	xmlFreeDoc(tree);
	if (!text)
		return -1;
	out->assign((const char *)text, (size_t)length);
	xmlFree(text);
	return 0;
}
