/*
 * What the agent and the service share of the contract besides the code that
 * soapcpp2 generates from tamrel.h: the writing of request texts and the
 * sending of one message. Each side compiles these files against its own
 * generated code.
 */
#ifndef CONTRACT_H
#define CONTRACT_H

#include <stddef.h>

struct soap;

/* One outgoing message: an envelope whose Body holds one element. */
struct message {
	const void *content;	/* what the callbacks below write */
	/* Serializes the content's shared parts ahead of writing (the
	 * runtime's multi-reference pass). */
	void (*serialize)(struct soap *soap, const void *content);
	/* Writes the Body's element. Returns 0, or the error code. */
	int (*put)(struct soap *soap, const void *content);
	/* Ends the envelope. Returns 0, or the error code. */
	int (*end_envelope)(struct soap *soap);
	/* Begins the sending, once the length is known: the HTTP head of a
	 * request or of an answer. Returns 0, or the error code. */
	int (*begin_send)(struct soap *soap, const void *content);
};

/* message.cpp */
int send_message(struct soap *soap, const struct message *m);

/* A text whose escaped length a side knows before the message is sent,
 * so that write_text needs not count it; the text must not change until
 * the message is sent. */
struct known_text {
	const char *text;
	size_t length;			/* what write_text sends for it */
};

/* text.cpp */
int write_text(struct soap *soap, const char *s);
/* The number of bytes that write_text sends for the n bytes at s (no zero
 * among them), counted block by block as a text is read. */
size_t escaped_length(const char *s, size_t n);

/* The known text of the call on soap, or NULL. Each side defines it: the
 * agent keeps one per SOAP context, the service none. */
const struct known_text *known_text_of(struct soap *soap);

#endif
