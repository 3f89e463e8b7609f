/*
 * The serializer of request texts (the schema type xsd:string of the
 * contract's parameters). Services of this contract read texts escaped the
 * way this file writes them; the runtime's own string writer escapes a few
 * bytes differently, so request texts do not go through it.
 *
 * Reading a text is the runtime's ordinary string reader.
 */
#include "soapH.h"
#include "contract.h"

#include <string.h>

/* How one byte of a text goes out in character data: its replacement, or the
 * byte itself when length is 0. Bytes from 128 on are taken as ISO-8859-1 and
 * written in UTF-8. */
struct escape {
	char text[6];
	unsigned char length;
};

struct escape_table {
	struct escape of[256];

	escape_table() : of()
	{
		static const struct {
			unsigned char byte;
			const char *text;
		} entities[] = {
			{ '&', "&amp;" }, { '<', "&lt;" }, { '>', "&gt;" }, { '\r', "&#xD;" }, { '\n', "&#xA;" },
		};
		for (const auto &e : entities) {
			strcpy(of[e.byte].text, e.text);
			of[e.byte].length = (unsigned char)strlen(e.text);
		}
		for (int c = 0x80; c < 0x100; c++) {
			of[c].text[0] = (char)(0xC0 | (c >> 6));
			of[c].text[1] = (char)(0x80 | (c & 0x3F));
			of[c].length = 2;
		}
	}
};

static const struct escape_table escapes;

/* The number of bytes that write_text sends for s. */
static size_t escaped_length(const char *s)
{
	size_t n = 0;

	for (const unsigned char *p = (const unsigned char *)s; *p; p++)
		n += escapes.of[*p].length ? escapes.of[*p].length : 1;
	return n;
}

/* Writes the zero-terminated text s as character data, one send per run of
 * plain bytes and one per escape. While the runtime only counts the bytes of
 * the message, the count is added at once. Returns the runtime's error code. */
int write_text(struct soap *soap, const char *s)
{
	const char *run = s;

	if ((soap->mode & SOAP_IO_LENGTH) && !soap->fpreparesend && !soap->ffiltersend) {
		soap->count += escaped_length(s);
		return SOAP_OK;
	}
	for (; *s; s++) {
		const struct escape *e = &escapes.of[(unsigned char)*s];
		if (!e->length)
			continue;
		if (soap_send_raw(soap, run, (size_t)(s - run)) || soap_send_raw(soap, e->text, e->length))
			return soap->error;
		run = s + 1;
	}
	return soap_send_raw(soap, run, (size_t)(s - run));
}

void soap_default_xsd__string(struct soap *soap, char **a)
{
	(void)soap;
	*a = NULL;
}

/* Request texts are written in place, never as shared multi-references. */
void soap_serialize_xsd__string(struct soap *soap, char *const *a)
{
	(void)soap;
	(void)a;
}

const char *soap_xsd__string2s(struct soap *soap, char *s)
{
	(void)soap;
	return s;
}

int soap_s2xsd__string(struct soap *soap, const char *s, char **a)
{
	*a = soap_strdup(soap, s);
	return s && !*a ? soap->error = SOAP_EOM : SOAP_OK;
}

/* A text that is none is left out altogether (no element, no xsi:nil); an
 * empty one is a start tag and an end tag. */
int soap_out_xsd__string(struct soap *soap, const char *tag, int id, char *const *a, const char *type)
{
	(void)id;
	if (!*a)
		return SOAP_OK;
	if (soap_element_begin_out(soap, tag, 0, type) || write_text(soap, *a))
		return soap->error;
	return soap_element_end_out(soap, tag);
}

char **soap_in_xsd__string(struct soap *soap, const char *tag, char **a, const char *type)
{
	return soap_in_string(soap, tag, a, type);
}
