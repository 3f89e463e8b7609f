/*
 * manual TEMPLATE SETTINGS OUTPUT: assembles a program's manual page in
 * pandoc's Markdown from its template, in which a line "@OPTIONS@" becomes
 * the OPTIONS section's items, made from the program's own table of
 * options (the file that OPTIONS_DEF names, which its help text is made
 * from too), and a line "@SETTINGS@" becomes the items of the package's
 * settings file SETTINGS, made from the file's own comments. So neither
 * text has a second copy to drift. Exits 0, or 1 after saying why.
 */
#include <ctype.h>
#include <stddef.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef AGENT_VERSION
#define AGENT_VERSION "1.0.0"
#endif

/* One option as the manual shows it. */
struct manual_row {
	char letter;
	const char *name;
	const char *argument;	/* NULL: it takes none */
	const char *description;
};

static const struct manual_row rows[] = {
#define OPTION(letter, name, argument, help, manual) { letter, name, argument, manual },
#include OPTIONS_DEF
#undef OPTION
};

/* Writes every option as one item of a definition list, in the table's
 * order: the option as the help shows it (dashes escaped, so that pandoc
 * keeps them), then its description. */
static void write_options(std::ostream &out)
{
	for (const auto &r : rows) {
		out << "**-" << r.letter << "**, **\\--" << r.name << "**";
		if (r.argument)
			out << "=*" << r.argument << "*";
		out << "\n:   " << r.description << "\n\n";
	}
}

/* text with every ASCII punctuation character escaped, so that pandoc takes
 * it as it is (no emphasis, no typographic dashes or quotes). */
static std::string literal(const std::string &text)
{
	std::string out;

	for (char c : text) {
		if (ispunct((unsigned char)c))
			out += '\\';
		out += c;
	}
	return out;
}

/* Whether line, less a leading "#", is a setting: KEY=VALUE with KEY a
 * letter or "_", then letters, digits or "_". Sets key and value. */
static bool setting_line(const std::string &line, std::string *key, std::string *value)
{
	size_t start = line.size() > 0 && line[0] == '#' ? 1 : 0, i = start;

	if (i >= line.size() || !(isalpha((unsigned char)line[i]) || line[i] == '_'))
		return false;
	while (i < line.size() && (isalnum((unsigned char)line[i]) || line[i] == '_'))
		i++;
	if (i >= line.size() || line[i] != '=')
		return false;
	*key = line.substr(start, i - start);
	*value = line.substr(i + 1);
	return true;
}

/* Writes one paragraph of the settings file: its settings as the item's
 * term, its comment as their description; a paragraph without settings as
 * it is. */
static void write_paragraph(std::ostream &out, const std::string &terms, const std::string &comment)
{
	if (terms.empty() && comment.empty())
		return;
	if (terms.empty())
		out << comment << "\n\n";
	else if (comment.empty())
		out << terms << "\n\n";
	else
		out << terms << "\n:   " << comment << "\n\n";
}

/* Writes the settings file in as definition items: each paragraph (lines
 * apart by a blank one) of comment lines and commented-out settings. */
static void write_settings(std::ostream &out, std::istream &in)
{
	std::string line, key, value, terms, comment;

	while (std::getline(in, line)) {
		if (line.empty()) {
			write_paragraph(out, terms, comment);
			terms.clear();
			comment.clear();
		} else if (setting_line(line, &key, &value)) {
			terms += (terms.empty() ? "" : ", ") + ("**" + literal(key) + "**=*" + literal(value) + "*");
		} else {
			size_t text = line.find_first_not_of("# ");
			if (text != std::string::npos)
				comment += (comment.empty() ? "" : " ") + literal(line.substr(text));
		}
	}
	write_paragraph(out, terms, comment);
}

int main(int argc, char **argv)
{
	std::string line;

	if (argc != 4) {
		fputs("usage: manual TEMPLATE SETTINGS OUTPUT\n", stderr);
		return 1;
	}
	std::ifstream page(argv[1]), settings(argv[2]);
	if (!page || !settings) {
		fprintf(stderr, "manual: cannot read %s\n", !page ? argv[1] : argv[2]);
		return 1;
	}
	std::ostringstream out;
	while (std::getline(page, line)) {
		if (line == "@OPTIONS@")
			write_options(out);
		else if (line == "@SETTINGS@")
			write_settings(out, settings);
		else
			out << line << "\n";
	}
	std::ofstream file(argv[3]);
	if (!(file << out.str()) || !file.flush()) {
		fprintf(stderr, "manual: cannot write %s\n", argv[3]);
		return 1;
	}
	return 0;
}
