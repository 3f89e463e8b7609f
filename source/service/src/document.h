/*
 * The parse of a stored document into a tree, for the pages and the diff:
 * with the options and the bounds of the upload's check (document.cpp), so
 * that a document the check took is never called malformed later.
 */
#ifndef DOCUMENT_H
#define DOCUMENT_H

#include <libxml/tree.h>

#include <stddef.h>

xmlDocPtr document_tree(const char *doc, size_t size, int extra_options, char *why, size_t why_size);

#endif
