/*
 * The serializer of request texts (the schema type xsd:string of the
 * contract's parameters). Services of this contract read texts escaped the
 * way this file writes them; the runtime's own string writer escapes a few
 * bytes differently, so request texts do not go through it.
 *
 * Reading a text (soap_in_xsd__string) is each side's own: the agent uses
 * the runtime's ordinary string reader; the service, which holds each request
 * whole in memory, reads plain texts straight from it (request_text.cpp).
 */
#include "soapH.h"
#include "contract.h"

#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

/* How one byte of a text goes out in character data: its replacement, or the
 * byte itself when length is 0. Bytes from 128 on are taken as ISO-8859-1 and
 * written in UTF-8. The text is padded to 8 bytes, so that it is copied in
 * one move. out is the number of bytes the byte becomes either way. */
struct escape {
	char text[8];
	unsigned char length;
};

struct escape_table {
	struct escape of[256];
	unsigned char out[256];

	escape_table() : of(), out()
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
		for (int c = 0; c < 0x100; c++)
			out[c] = of[c].length ? of[c].length : 1;
	}
};

static const struct escape_table escapes;

/* Escaped bytes are gathered in blocks of OUT_BLOCK bytes before they go to
 * the runtime's send routine; SLACK more take whole 16-byte moves. */
enum { OUT_BLOCK = 65536, SLACK = 32 };

#ifdef __SSE2__
/* The bytes among the 16 of x that need an escape, as a bit mask: the five
 * markup characters and every byte from 128 on. */
static inline unsigned special_bytes(__m128i x)
{
	__m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))),
				 _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
					      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')),
							   _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')))));
	return (unsigned)_mm_movemask_epi8(_mm_or_si128(m, x));
}

/* What 16 bytes at a time add to the length of their text: one for a byte
 * from 128 on, four for "&amp;", "&#xD;" and "&#xA;", three for "&lt;" and
 * "&gt;", in byte-wide counters that at most 63 rounds fill. */
static size_t added_length(const unsigned char *p, size_t rounds)
{
	__m128i sum = _mm_setzero_si128(), total = _mm_setzero_si128();
	size_t done = 0;

	while (done < rounds) {
		__m128i acc = _mm_setzero_si128();
		size_t stop = done + 63 < rounds ? done + 63 : rounds;
		for (; done < stop; done++, p += 16) {
			__m128i x = _mm_loadu_si128((const __m128i *)p);
			__m128i four = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')),
						    _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')),
								 _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))));
			__m128i three = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')), _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
			__m128i high = _mm_cmplt_epi8(x, _mm_setzero_si128());
			acc = _mm_add_epi8(acc, _mm_and_si128(four, _mm_set1_epi8(4)));
			acc = _mm_add_epi8(acc, _mm_and_si128(three, _mm_set1_epi8(3)));
			acc = _mm_sub_epi8(acc, high);
		}
		total = _mm_add_epi64(total, _mm_sad_epu8(acc, sum));
	}
	return (size_t)_mm_cvtsi128_si64(total) + (size_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total));
}
#endif

size_t escaped_length(const char *s, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;
	size_t length = 0, i = 0;

#ifdef __SSE2__
	length = n / 16 * 16 + added_length(p, n / 16);
	i = n / 16 * 16;
#endif
	for (; i < n; i++)
		length += escapes.out[p[i]];
	return length;
}

/* The number of bytes that write_text sends for s in the call on soap. */
static size_t text_length(struct soap *soap, const char *s)
{
	const struct known_text *known = known_text_of(soap);

	if (known && s == known->text)
		return known->length;
	return escaped_length(s, strlen(s));
}

/* Whether escaped blocks may go to the send routine directly: the runtime
 * keeps nothing of its own on the way (no store, chunks, compression or
 * filters), so flushing its buffer first keeps the bytes in order. */
static int sends_directly(struct soap *soap)
{
	soap_mode io = soap->mode & SOAP_IO;

	return (io == SOAP_IO_BUFFER || io == SOAP_IO_FLUSH) && !(soap->mode & SOAP_ENC_ZLIB) &&
	       !soap->fpreparesend && !soap->ffiltersend && soap->fsend;
}

/* Sends the n escaped bytes of block: straight to the send routine after
 * what the runtime holds, where it allows that, else through its buffer.
 * Returns the runtime's error code. */
static int send_block(struct soap *soap, const char *block, size_t n, int direct)
{
	if (!n)
		return SOAP_OK;
	if (!direct)
		return soap_send_raw(soap, block, n);
	if (soap_flush(soap))
		return soap->error;
	return soap->error = soap->fsend(soap, block, n);
}

/* Writes the zero-terminated text s as character data, escaped into blocks
 * of OUT_BLOCK bytes: plain bytes move 16 at a time up to the next byte to
 * escape. While the runtime only counts the bytes of the message, the count
 * is added at once. Returns the runtime's error code. */
int write_text(struct soap *soap, const char *s)
{
	const unsigned char *p = (const unsigned char *)s, *end;
	char block[OUT_BLOCK + SLACK];
	size_t used = 0;
	int direct;

	if ((soap->mode & SOAP_IO_LENGTH) && !soap->fpreparesend && !soap->ffiltersend) {
		soap->count += text_length(soap, s);
		return SOAP_OK;
	}
	direct = sends_directly(soap);
	end = p + strlen(s);
	while (p < end) {
		const struct escape *e;

		if (used > OUT_BLOCK) {
			if (send_block(soap, block, used, direct))
				return soap->error;
			used = 0;
		}
#ifdef __SSE2__
		if (end - p >= 16) {
			__m128i x = _mm_loadu_si128((const __m128i *)p);
			unsigned mask = special_bytes(x);

			_mm_storeu_si128((__m128i *)(block + used), x);
			if (!mask) {
				p += 16;
				used += 16;
				continue;
			}
			p += __builtin_ctz(mask);
			used += __builtin_ctz(mask);
		}
#endif
		e = &escapes.of[*p++];
		if (!e->length) {
			block[used++] = (char)p[-1];
			continue;
		}
		memcpy(block + used, e->text, sizeof(e->text));
		used += e->length;
	}
	return send_block(soap, block, used, direct);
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
