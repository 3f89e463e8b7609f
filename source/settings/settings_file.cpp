/*
 * Settings files read as systemd's EnvironmentFile= reads them
 * (settings_file.h). Character by character:
 *
 *   - blank lines, and lines whose first non-blank is '#' or ';', are
 *     passed over; so are blanks before a name, around '=' and after a
 *     plain value
 *   - 'single quotes' keep everything, line ends included
 *   - "double quotes" keep everything but \" \\ \` \$, which stand for the
 *     character, and a backslash before a line end, which joins the lines;
 *     any other backslash stays
 *   - outside quotes, a backslash keeps the character after it (a blank
 *     too), and before a line end joins the lines
 *   - quoted and plain parts after '=' make one value: A="x" 'y' z is xyz
 *   - a later line of the same name wins
 */
#include "settings_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

enum state {
	BEFORE_NAME,
	NAME,
	BEFORE_VALUE,			/* after '=', and after a closing quote */
	VALUE,
	VALUE_ESCAPE,
	SINGLE_QUOTED,
	DOUBLE_QUOTED,
	DOUBLE_QUOTED_ESCAPE,
	COMMENT,
	COMMENT_ESCAPE,
};

/* Where the reading of a file stands. */
struct reading {
	const char *path;
	enum state state;
	std::string name, value;
	size_t name_blanks;		/* where the name's trailing blanks start, or npos */
	size_t value_blanks;		/* where a plain value's trailing blanks start, or npos */
	int line;			/* the line being read */
	int name_line;			/* where the setting being read starts */
	int quote_line;			/* where the open quote was opened */
	std::vector<setting> *out;
	char *why;
	size_t why_size;
};

static const char line_ends[] = "\n\r";
static const char blanks[] = " \t\n\r";

/* Whether c is one of the characters of set (not its zero byte). */
static int one_of(char c, const char *set)
{
	return c && strchr(set, c);
}

/* text as a message may show it: printable ASCII, at most 64 bytes, any
 * other byte as '?'. */
static std::string shown(const std::string &text)
{
	std::string out;

	for (size_t i = 0; i < text.size() && out.size() < 64; i++)
		out += text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
	return out;
}

/* Writes "PATH line N: " and the message into r's why. Returns -1. */
static int refuse(struct reading *r, int line, const std::string &message)
{
	snprintf(r->why, r->why_size, "%s line %d: %s", r->path, line, message.c_str());
	return -1;
}

/* Whether the n bytes at p are well-formed UTF-8: no overlong form, no
 * surrogate, nothing past U+10FFFF. */
static int utf8_valid(const std::string &text)
{
	const unsigned char *p = (const unsigned char *)text.data(), *end = p + text.size();

	while (p < end) {
		unsigned c = *p++, more, code;

		if (c < 0x80)
			continue;
		if (c >= 0xc2 && c <= 0xdf)
			more = 1, code = c & 0x1f;
		else if (c >= 0xe0 && c <= 0xef)
			more = 2, code = c & 0x0f;
		else if (c >= 0xf0 && c <= 0xf4)
			more = 3, code = c & 0x07;
		else
			return 0;
		if ((size_t)(end - p) < more)
			return 0;
		for (unsigned i = 0; i < more; i++, p++) {
			if ((*p & 0xc0) != 0x80)
				return 0;
			code = code << 6 | (*p & 0x3f);
		}
		if ((more == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
		    (more == 3 && (code < 0x10000 || code > 0x10ffff)))
			return 0;
	}
	return 1;
}

/* Whether name is a variable's name as systemd takes it: letters, digits
 * and '_', not starting with a digit. */
static int name_valid(const std::string &name)
{
	if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
		return 0;
	for (char c : name)
		if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
			return 0;
	return 1;
}

/* Ends the setting that r has read: its name and value trimmed as systemd
 * trims them, checked, and put in r's list (in the place of an earlier one
 * of that name). Returns 0, or -1 with the reason in r's why. */
static int end_setting(struct reading *r)
{
	if (r->name_blanks != std::string::npos)
		r->name.resize(r->name_blanks);
	if (r->state == VALUE && r->value_blanks != std::string::npos)
		r->value.resize(r->value_blanks);
	if (!name_valid(r->name))
		return refuse(r, r->name_line, "\"" + shown(r->name) + "\" is not a setting's name (letters, digits and '_', "
						"not starting with a digit)");
	if (!utf8_valid(r->value))
		return refuse(r, r->name_line, "the value of " + r->name + " is not UTF-8");
	for (auto &s : *r->out)
		if (s.name == r->name) {
			s.value = r->value;
			s.line = r->name_line;
			r->name.clear();
			r->value.clear();
			return 0;
		}
	r->out->push_back({ r->name, r->value, r->name_line });
	r->name.clear();
	r->value.clear();
	return 0;
}

/* Takes the character c, which is not a line end, as the start of a line
 * or what follows blanks there. */
static void before_name(struct reading *r, char c)
{
	if (one_of(c, "#;")) {
		r->state = COMMENT;
	} else if (!one_of(c, blanks)) {
		r->state = NAME;
		r->name.assign(1, c);
		r->name_blanks = std::string::npos;
		r->name_line = r->line;
	}
}

/* Takes c as part of a name. Returns 0, or -1 at a line end: a name
 * without '='. */
static int in_name(struct reading *r, char c)
{
	if (one_of(c, line_ends))
		return refuse(r, r->name_line, "\"" + shown(r->name) + "\" is not NAME=VALUE");
	if (c == '=') {
		r->state = BEFORE_VALUE;
		r->value_blanks = std::string::npos;
		return 0;
	}
	if (!one_of(c, blanks))
		r->name_blanks = std::string::npos;
	else if (r->name_blanks == std::string::npos)
		r->name_blanks = r->name.size();
	r->name += c;
	return 0;
}

/* Takes c after '=' or a closing quote, before any plain character.
 * Returns 0, or -1 when the setting that a line end ends is refused. */
static int before_value(struct reading *r, char c)
{
	if (one_of(c, line_ends)) {
		r->state = BEFORE_NAME;
		return end_setting(r);
	}
	if (c == '\'' || c == '"') {
		r->state = c == '\'' ? SINGLE_QUOTED : DOUBLE_QUOTED;
		r->quote_line = r->line;
	} else if (c == '\\') {
		r->state = VALUE_ESCAPE;
	} else if (!one_of(c, blanks)) {
		r->state = VALUE;
		r->value += c;
	}
	return 0;
}

/* Takes c in a plain value. Returns 0, or -1 when the setting that a line
 * end ends is refused. */
static int in_value(struct reading *r, char c)
{
	if (one_of(c, line_ends)) {
		int status = end_setting(r);

		r->state = BEFORE_NAME;
		return status;
	}
	if (c == '\\') {
		r->state = VALUE_ESCAPE;
		r->value_blanks = std::string::npos;
		return 0;
	}
	if (!one_of(c, blanks))
		r->value_blanks = std::string::npos;
	else if (r->value_blanks == std::string::npos)
		r->value_blanks = r->value.size();
	r->value += c;
	return 0;
}

/* Takes c after a backslash in a plain value: itself, or nothing for a
 * line end (the lines are joined). */
static void value_escape(struct reading *r, char c)
{
	r->state = VALUE;
	if (!one_of(c, line_ends))
		r->value += c;
}

/* Takes c inside double quotes. */
static void double_quoted(struct reading *r, char c)
{
	if (c == '"')
		r->state = BEFORE_VALUE;
	else if (c == '\\')
		r->state = DOUBLE_QUOTED_ESCAPE;
	else
		r->value += c;
}

/* Takes c after a backslash inside double quotes: the character for one
 * that the shell escapes there, nothing for a newline, else the backslash
 * and c. */
static void double_quoted_escape(struct reading *r, char c)
{
	r->state = DOUBLE_QUOTED;
	if (one_of(c, "\"\\`$"))
		r->value += c;
	else if (c != '\n')
		r->value.append(1, '\\').append(1, c);
}

/* Takes c in a comment. Returns 0, or -1 for a backslash before the line's
 * end: systemd up to version 253 reads the next line as more comment,
 * later versions as a line of its own. */
static int in_comment(struct reading *r, char c)
{
	if (r->state == COMMENT_ESCAPE && one_of(c, line_ends))
		return refuse(r, r->line, "a comment ends in a backslash, which versions of systemd read differently "
					  "(the next line is more comment, or a setting)");
	if (r->state == COMMENT && c == '\\')
		r->state = COMMENT_ESCAPE;
	else if (one_of(c, line_ends))
		r->state = BEFORE_NAME;
	else
		r->state = COMMENT;
	return 0;
}

/* Takes one character c of the file. Returns 0, or -1 with the reason in
 * r's why. */
static int take(struct reading *r, char c)
{
	switch (r->state) {
	case BEFORE_NAME: before_name(r, c); return 0;
	case NAME: return in_name(r, c);
	case BEFORE_VALUE: return before_value(r, c);
	case VALUE: return in_value(r, c);
	case VALUE_ESCAPE: value_escape(r, c); return 0;
	case SINGLE_QUOTED:
		if (c == '\'')
			r->state = BEFORE_VALUE;
		else
			r->value += c;
		return 0;
	case DOUBLE_QUOTED: double_quoted(r, c); return 0;
	case DOUBLE_QUOTED_ESCAPE: double_quoted_escape(r, c); return 0;
	case COMMENT:
	case COMMENT_ESCAPE: return in_comment(r, c);
	}
	return 0;
}

/* Ends the reading at the end of the file: the setting of the last line,
 * if any, as a line end would. Returns 0, or -1 with the reason in r's why
 * for a quote never closed and a last line that is no setting. */
static int end_of_file(struct reading *r)
{
	switch (r->state) {
	case NAME: return refuse(r, r->name_line, "\"" + shown(r->name) + "\" is not NAME=VALUE");
	case SINGLE_QUOTED:
	case DOUBLE_QUOTED:
	case DOUBLE_QUOTED_ESCAPE:
		return refuse(r, r->quote_line, "the quote opened here is never closed");
	case BEFORE_VALUE:
	case VALUE:
	case VALUE_ESCAPE: return end_setting(r);
	default: return 0;
	}
}

/* Reads the settings of text, the contents of the file at path (named in
 * the reasons), into out, in the order of their first lines. Returns 0, or
 * -1 with the reason in why: "PATH line N: what is wrong". */
int settings_parse(const std::string &text, const char *path, std::vector<setting> *out, char *why,
		   size_t why_size)
{
	struct reading r = { path, BEFORE_NAME, "", "", std::string::npos, std::string::npos, 1, 0, 0, out, why, why_size };

	out->clear();
	for (char c : text) {
		if (!c)
			return refuse(&r, r.line, "a zero byte");
		if (take(&r, c))
			return -1;
		if (c == '\n')
			r.line++;
	}
	return end_of_file(&r);
}

/* Reads the settings file at path into out (settings_parse). Returns 0, or
 * -1 with the reason in why. */
int settings_read(const char *path, std::vector<setting> *out, char *why, size_t why_size)
{
	FILE *in = fopen(path, "rb");
	std::string text;
	char buffer[4096];
	size_t n;
	int failed;

	if (!in) {
		snprintf(why, why_size, "cannot read the settings file %s: %s", path, strerror(errno));
		return -1;
	}
	while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0)
		text.append(buffer, n);
	failed = ferror(in);
	fclose(in);
	if (failed) {
		snprintf(why, why_size, "cannot read the settings file %s", path);
		return -1;
	}
	return settings_parse(text, path, out, why, why_size);
}

/* The setting called name in settings, or NULL. */
const setting *settings_find(const std::vector<setting> &settings, const char *name)
{
	for (const auto &s : settings)
		if (s.name == name)
			return &s;
	return NULL;
}
