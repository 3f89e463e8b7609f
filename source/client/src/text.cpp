/*
 * The serializer of request texts (the schema type xsd:string of the
 * contract's parameters). Services of this contract read texts escaped the
 * way this file writes them; the runtime's own string writer escapes a few
 * bytes differently, so request texts do not go through it.
 *
 * Reading a text is the runtime's ordinary string reader.
 */
#include "soapH.h"

/* The replacement of one byte in character data, or NULL when it goes out as
 * it is. Bytes from 128 on are taken as ISO-8859-1 and written in UTF-8. */
static const char *escape_of(unsigned char c, char utf8[3])
{
	switch (c) {
	case '&':
		return "&amp;";
	case '<':
		return "&lt;";
	case '>':
		return "&gt;";
	case '\r':
		return "&#xD;";
	case '\n':
		return "&#xA;";
	}
	if (c < 0x80)
		return NULL;
	utf8[0] = (char)(0xC0 | (c >> 6));
	utf8[1] = (char)(0x80 | (c & 0x3F));
	utf8[2] = '\0';
	return utf8;
}

/* Writes the zero-terminated text s as character data, one send per run of
 * plain bytes and one per escape. Returns the runtime's error code. */
int write_text(struct soap *soap, const char *s)
{
	const char *run = s;
	char utf8[3];

	for (; *s; s++) {
		const char *esc = escape_of((unsigned char)*s, utf8);
		if (!esc)
			continue;
		if (soap_send_raw(soap, run, (size_t)(s - run)) || soap_send(soap, esc))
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
