/*
 * A request's texts read straight from the request in memory. The runtime's
 * string reader takes a text character by character through its XML parser,
 * which costs more than anything else the service does with an upload. Most
 * texts are plain: characters and references up to the end tag. Such a text
 * is decoded here in one pass over the request's bytes, and the runtime is
 * then moved past it through its own receive routine, so that what it
 * counts and holds stays as if it had read the text itself. Anything else
 * (markup inside the text, a carriage return, a reference this file does not
 * know, a byte sequence that is not UTF-8, an element with a type, an id, a
 * reference or nil, a request not read straight from memory) is left to the
 * runtime's reader, from where this file stopped: a text's result never
 * depends on which of the two read it.
 */
#include "request_text.h"

#include "stdsoap2.h"

#include <string.h>

/* soap_in_string, generated from the contract for each side. */
extern char **soap_in_string(struct soap *soap, const char *tag, char **a, const char *type);

/* The runtime reads a reference of at most eight bytes, "&" and ";"
 * included, as the character it stands for; of a longer one (leading zeros,
 * or five hexadecimal digits) it keeps a part as text. Those are left to it. */
enum { REFERENCE_MAX = 8 };

/* What a byte is in a text: passed on as it is, the start of a reference,
 * the first of a UTF-8 sequence, or one for the runtime's reader ('<', a
 * carriage return, other control characters). */
enum byte_kind { PLAIN, REFERENCE, MULTIBYTE, OTHER };

struct byte_kinds {
	unsigned char of[256];

	byte_kinds() : of()
	{
		for (int c = 0; c < 0x20; c++)
			of[c] = OTHER;
		of['\t'] = of['\n'] = PLAIN;
		of['&'] = REFERENCE;
		of['<'] = OTHER;
		for (int c = 0x80; c < 0x100; c++)
			of[c] = MULTIBYTE;
	}
};

static const struct byte_kinds kinds;

/* Whether the element that the runtime has peeked at is a plain text
 * element called tag (any name when tag is NULL): it has content, and no
 * type, id, reference or nil that the runtime's reader would act on. */
static int plain_element(struct soap *soap, const char *tag)
{
	return soap->body && !soap->null && !soap->other && !*soap->type && !*soap->id && !*soap->href &&
	       (!tag || !soap_match_tag(soap, soap->tag, tag));
}

/* Where in the request the runtime's next byte is. Returns 0 with *at set,
 * or -1 when the runtime's buffer is not the request's bytes as given (a
 * character read ahead, or bytes changed on the way). */
static int runtime_position(struct soap *soap, const struct request_bytes *r, size_t *at)
{
	size_t held = soap->buflen - soap->bufidx;

	if (soap->ahead || soap->bufidx > soap->buflen || soap->buflen > *r->given || *r->given > r->size)
		return -1;
	*at = *r->given - held;
	return memcmp(soap->buf + soap->bufidx, r->bytes + *at, held) ? -1 : 0;
}

/* The character that the reference at p (before end) stands for: one of
 * the five named ones or a decimal or hexadecimal character reference of at
 * most REFERENCE_MAX bytes. Returns the reference's length with *c set, or 0
 * for any other (and for &#0; and the code points that are no characters). */
static size_t reference(const char *p, const char *end, unsigned long *c)
{
	static const struct {
		const char *text;
		size_t length;
		char c;
	} named[] = { { "&lt;", 4, '<' }, { "&gt;", 4, '>' }, { "&amp;", 5, '&' }, { "&quot;", 6, '"' },
		      { "&apos;", 6, '\'' } };
	const char *q = p + 2;
	unsigned long value = 0;
	int base = 10, digits = 0;

	if (end - p > 1 && p[1] != '#') {
		for (const auto &n : named)
			if (p[1] == n.text[1] && (size_t)(end - p) >= n.length && !memcmp(p, n.text, n.length)) {
				*c = (unsigned char)n.c;
				return n.length;
			}
		return 0;
	}
	if (end - p < 4 || p[1] != '#')
		return 0;
	if (*q == 'x') {
		base = 16;
		q++;
	}
	for (; q < end; q++, digits++) {
		int d = *q >= '0' && *q <= '9' ? *q - '0' : base == 16 && *q >= 'a' && *q <= 'f' ? *q - 'a' + 10
			: base == 16 && *q >= 'A' && *q <= 'F'				 ? *q - 'A' + 10
											 : -1;
		if (d < 0)
			break;
		value = value * (unsigned long)base + (unsigned long)d;
		if (value > 0x10ffff)
			return 0;
	}
	if (q == end || *q != ';' || !digits || !value || (value >= 0xd800 && value <= 0xdfff) ||
	    q + 1 - p > REFERENCE_MAX)
		return 0;
	*c = value;
	return (size_t)(q + 1 - p);
}

/* The length of the UTF-8 sequence at p (before end): 2 to 4, or 0 when it
 * is not a whole, shortest, valid one. */
static size_t utf8_sequence(const unsigned char *p, const unsigned char *end)
{
	size_t n = p[0] >= 0xc2 && p[0] <= 0xdf ? 2 : p[0] >= 0xe0 && p[0] <= 0xef ? 3 : p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : 0;
	unsigned long c;

	if (!n || (size_t)(end - p) < n)
		return 0;
	c = p[0] & (0xff >> (n + 1));
	for (size_t i = 1; i < n; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return 0;
		c = c << 6 | (p[i] & 0x3f);
	}
	if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10ffff)) || (c >= 0xd800 && c <= 0xdfff))
		return 0;
	return n;
}

/* Writes the character c at out in UTF-8. Returns the bytes written. */
static size_t put_utf8(char *out, unsigned long c)
{
	if (c < 0x80) {
		out[0] = (char)c;
		return 1;
	}
	if (c < 0x800) {
		out[0] = (char)(0xc0 | c >> 6);
		out[1] = (char)(0x80 | (c & 0x3f));
		return 2;
	}
	if (c < 0x10000) {
		out[0] = (char)(0xe0 | c >> 12);
		out[1] = (char)(0x80 | (c >> 6 & 0x3f));
		out[2] = (char)(0x80 | (c & 0x3f));
		return 3;
	}
	out[0] = (char)(0xf0 | c >> 18);
	out[1] = (char)(0x80 | (c >> 12 & 0x3f));
	out[2] = (char)(0x80 | (c >> 6 & 0x3f));
	out[3] = (char)(0x80 | (c & 0x3f));
	return 4;
}

/* Decodes the n bytes of character data at p into out (room for n bytes
 * and a zero): characters above 127 are kept in UTF-8 when utf8 is set, as
 * the runtime keeps them then. Returns the decoded length, or -1 at
 * anything the runtime's reader must see. */
static long decode(const char *p, size_t n, char *out, int utf8)
{
	const char *end = p + n;
	char *o = out;

	while (p < end) {
		const char *run = p;
		unsigned long c;
		size_t length;

		while (p < end && kinds.of[(unsigned char)*p] == PLAIN)
			p++;
		memcpy(o, run, (size_t)(p - run));
		o += p - run;
		if (p == end)
			break;
		switch (kinds.of[(unsigned char)*p]) {
		case REFERENCE:
			if (!(length = reference(p, end, &c)) || (c >= 0x80 && !utf8))
				return -1;
			o += put_utf8(o, c);
			p += length;
			break;
		case MULTIBYTE:
			if (!utf8 || !(length = utf8_sequence((const unsigned char *)p, (const unsigned char *)end)))
				return -1;
			memcpy(o, p, length);
			o += length;
			p += length;
			break;
		default:
			return -1;
		}
	}
	*o = '\0';
	return o - out;
}

/* Moves the runtime on to the request's byte at, which lies at or past the
 * byte it would read next, through its receive routine. Returns 0, or the
 * runtime's error code. */
static int move_runtime_to(struct soap *soap, const struct request_bytes *r, size_t at)
{
	while (*r->given < at) {
		soap->bufidx = soap->buflen;
		if (soap_recv(soap))
			return soap->error ? soap->error : soap->error = SOAP_EOF;
	}
	soap->bufidx = soap->buflen - (*r->given - at);
	return SOAP_OK;
}

/* Reads the character data of the element just opened, up to its end tag,
 * straight from the request. Returns the text, or NULL with nothing read
 * when the runtime's reader must read it (soap->error is then unchanged),
 * or NULL with soap->error set. */
static char *text_in_place(struct soap *soap, const struct request_bytes *r)
{
	size_t at;
	const char *start, *lt;
	char *text;
	long length;

	if (runtime_position(soap, r, &at))
		return NULL;
	start = r->bytes + at;
	lt = (const char *)memchr(start, '<', r->size - at);
	if (!lt || lt + 1 == r->bytes + r->size || lt[1] != '/')
		return NULL;
	if (!(text = (char *)soap_malloc(soap, (size_t)(lt - start) + 1)))
		return NULL;
	length = decode(start, (size_t)(lt - start), text, (soap->mode & SOAP_C_UTFSTRING) != 0);
	if (length < 0)
		return NULL;
	if (move_runtime_to(soap, r, (size_t)(lt - r->bytes)))
		return NULL;
	return text;
}

char **read_request_text(struct soap *soap, const char *tag, char **a, const char *type,
			 const struct request_bytes *request)
{
	char *text;

	if (soap_peek_element(soap))
		return NULL;
	if (!plain_element(soap, tag) || soap->maxlength > 0)
		return soap_in_string(soap, tag, a, type);
	if (soap_element_begin_in(soap, tag, 1, NULL))
		return NULL;
	if (!a && !(a = (char **)soap_malloc(soap, sizeof(char *))))
		return NULL;
	text = text_in_place(soap, request);
	if (!text && soap->error)
		return NULL;
	if (!text && !(text = soap_string_in(soap, 1, 0, -1, NULL)))
		return NULL;
	*a = text;
	if (soap_element_end_in(soap, tag))
		return NULL;
	return a;
}

/* The length of the character reference at p (before end) when it is one
 * to the zero character ("&#0;", "&#x00;", ...), else 0. */
static size_t zero_reference(const char *p, const char *end)
{
	const char *q = p + 2;
	int digits = 0;

	if (end - p < 4 || p[1] != '#')
		return 0;
	if (*q == 'x' || *q == 'X')
		q++;
	for (; q < end && *q == '0'; q++)
		digits++;
	return digits && q < end && *q == ';' ? (size_t)(q + 1 - p) : 0;
}

/* Whether the n bytes of markup at p hold a reference to the zero
 * character outside comments, CDATA sections and processing instructions,
 * where it is text. XML forbids the character; read as a C string, a text
 * would end at it and the rest be lost. */
int has_zero_reference(const char *p, size_t n)
{
	static const struct {
		const char *open, *close;
	} passed[] = { { "<!--", "-->" }, { "<![CDATA[", "]]>" }, { "<?", "?>" } };
	const char *end = p + n;

	/* every reference starts "&#", and most requests hold none: their
	 * documents' own are escaped "&amp;#" */
	if (!memmem(p, n, "&#", 2))
		return 0;
	while (p < end) {
		const char *at = p;
		while (at < end && *at != '&' && *at != '<')
			at++;
		if (at == end)
			break;
		p = at + 1;
		if (*at == '&') {
			if (zero_reference(at, end))
				return 1;
			continue;
		}
		for (const auto &k : passed) {
			size_t lo = strlen(k.open);
			if ((size_t)(end - at) >= lo && !memcmp(at, k.open, lo)) {
				const char *close = (const char *)memmem(at + lo, (size_t)(end - at - lo), k.close,
									 strlen(k.close));
				p = close ? close + strlen(k.close) : end;
				break;
			}
		}
	}
	return 0;
}
