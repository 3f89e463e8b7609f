/*
 * The web view's templates: parts of the compiled-in files with their
 * values put in, escaped; and the escapes of texts for HTML and URLs.
 */
#include "template.h"

#include <string.h>

/* The compiled-in file name, or NULL. */
const struct web_file *web_file_named(const char *name)
{
	for (const struct web_file *f = web_files; f->name; f++)
		if (!strcmp(f->name, name))
			return f;
	return NULL;
}

/* Appends length bytes of text to out with the five characters that mean
 * something in HTML text or a quoted attribute written as entities. */
void html_escape(std::string *out, const char *text, size_t length)
{
	for (size_t i = 0; i < length; i++)
		switch (text[i]) {
		case '&': *out += "&amp;"; break;
		case '<': *out += "&lt;"; break;
		case '>': *out += "&gt;"; break;
		case '"': *out += "&quot;"; break;
		case '\'': *out += "&#39;"; break;
		default: *out += text[i];
		}
}

/* Appends text to out as one URL path segment or query value: every byte
 * but letters, digits and - . _ ~ written %XX. */
void url_escape(std::string *out, const char *text)
{
	static const char hex[] = "0123456789ABCDEF";

	for (const unsigned char *c = (const unsigned char *)text; *c; c++) {
		if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
		    strchr("-._~", *c)) {
			*out += (char)*c;
			continue;
		}
		*out += '%';
		*out += hex[*c >> 4];
		*out += hex[*c & 15];
	}
}

/* The value of the hexadecimal digit c, or -1. */
static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Decodes the %XX escapes of length bytes of text into *out, and + as a
 * space when plus is set (a form's query). Returns 0, or -1 for a broken
 * escape or a decoded zero byte. */
int url_unescape(const char *text, size_t length, int plus, std::string *out)
{
	out->clear();
	for (size_t i = 0; i < length; i++) {
		if (text[i] == '+' && plus) {
			*out += ' ';
		} else if (text[i] != '%') {
			*out += text[i];
		} else {
			int high = i + 2 < length ? hex_digit(text[i + 1]) : -1;
			int low = i + 2 < length ? hex_digit(text[i + 2]) : -1;
			if (high < 0 || low < 0 || (high == 0 && low == 0))
				return -1;
			*out += (char)(high * 16 + low);
			i += 2;
		}
	}
	return 0;
}

/* The part named part of text (size bytes) into *begin and *end. Returns 0,
 * or -1 when the file has no such part. */
static int find_part(const char *text, size_t size, const char *part, const char **begin, const char **end)
{
	std::string marker = std::string("<!-- part ") + part + " -->\n";
	const char *at = text, *stop = text + size, *next;

	/* the marker begins the file or a line */
	while ((at = (const char *)memmem(at, (size_t)(stop - at), marker.data(), marker.size())) &&
	       at != text && at[-1] != '\n')
		at += marker.size();
	if (!at)
		return -1;
	*begin = at + marker.size();
	next = (const char *)memmem(*begin, (size_t)(stop - *begin), "\n<!-- part ", 11);
	*end = next ? next + 1 : stop;
	return 0;
}

/* Appends the part named part of the compiled-in file to out, each
 * placeholder replaced by the value of its slot among the nslots at slots:
 * {{name}} escaped, {{{name}}} as it is (only for a RAW_HTML slot). Returns 0, or -1 for an unknown file,
 * part or placeholder, or raw HTML asked of a value that is not. */
int render_slots(std::string *out, const char *file, const char *part, const struct slot *slots, size_t nslots)
{
	const struct web_file *f = web_file_named(file);
	const char *p = NULL, *end = NULL;

	if (!f || find_part(f->data, f->size, part, &p, &end))
		return -1;
	while (p < end) {
		const char *open = (const char *)memmem(p, (size_t)(end - p), "{{", 2), *close;
		if (!open) {
			out->append(p, (size_t)(end - p));
			break;
		}
		out->append(p, (size_t)(open - p));
		int raw = open + 2 < end && open[2] == '{';
		const char *name = open + 2 + raw;
		close = (const char *)memmem(name, (size_t)(end - name), raw ? "}}}" : "}}", raw ? 3 : 2);
		if (!close)
			return -1;
		const struct slot *s = NULL;
		for (size_t i = 0; i < nslots && !s; i++)
			if (strlen(slots[i].name) == (size_t)(close - name) && !memcmp(slots[i].name, name, close - name))
				s = &slots[i];
		if (!s || (s->html == RAW_HTML) != raw)
			return -1;
		if (raw)
			*out += s->value;
		else
			html_escape(out, s->value, strlen(s->value));
		p = close + 2 + raw;
	}
	return 0;
}
