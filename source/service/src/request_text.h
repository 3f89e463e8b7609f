/*
 * The reading of a request's texts (the contract's xsd:string parameters)
 * straight from the request in memory, where the runtime's own string
 * reader would take each character through its parser.
 */
#ifndef REQUEST_TEXT_H
#define REQUEST_TEXT_H

#include <stddef.h>

struct soap;

/* The request that the runtime reads, whole in memory: its bytes (head and
 * body, as framed with a Content-Length), and how many of them the
 * runtime's receive routine has been given so far (kept up to date by it). */
struct request_bytes {
	const char *bytes;
	size_t size;
	const size_t *given;
};

/* Reads the text element tag (NULL: any) into *a, as the runtime's string
 * reader soap_in_string does, with the same result and the same errors. */
char **read_request_text(struct soap *soap, const char *tag, char **a, const char *type,
			 const struct request_bytes *request);

/* Whether the n bytes of markup at p hold a reference to the zero
 * character, which XML forbids and a C string cannot hold. */
int has_zero_reference(const char *p, size_t n);

#endif
