/*
 * The reading of settings files with systemd's EnvironmentFile= rules: a
 * table of texts and the settings read from each, or the one line that
 * refuses it. The container test (tests/package/container) holds the same
 * texts to systemd's own reading.
 */
#include "settings_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* The settings of text as "NAME=VALUE|" for each, or the reason. */
std::string read_back(const std::string &text)
{
	std::vector<setting> settings;
	// Left uninitialised, so it is read only after a failure, when settings_parse has put its
	// reason there.
	char why[512];
	std::string out;

	if (settings_parse(text, "f", &settings, why, sizeof(why)))
		return std::string("ERROR ") + why;
	for (const auto &s : settings)
		out += s.name + "=" + s.value + "@" + std::to_string(s.line) + "|";
	return out;
}

TEST(SettingsFile, ReadAsSystemdReadsIt)
{
	static const struct {
		const char *name;
		// A std::string, not a C string, because one row holds a zero byte: its length of 10 is
		// given explicitly, as a plain literal would end after "B=x".
		std::string text;
		// Reasons are compared whole, so a change of wording in the parser needs the same change
		// here.
		std::string want;	/* NAME=VALUE@LINE| each, or ERROR and the reason */
	} rows[] = {
		{ "plain", "A=x\n", "A=x@1|" },
		{ "blanks around name and value", "  A = x  y \t\n", "A=x  y@1|" },
		{ "comments and blank lines", "# one\n; two\n\n   # three\nA=1\n", "A=1@5|" },
		{ "# inside a value", "A=x # y\n", "A=x # y@1|" },
		{ "double quotes and their escapes", "A=\"a \\\"b\\\" \\$c \\` \\\\ \\n\"\n", "A=a \"b\" $c ` \\ \\n@1|" },
		{ "single quotes keep backslashes", "A='x\\y \"z\"'\n", "A=x\\y \"z\"@1|" },
		{ "quoted and plain parts make one value", "A=\"x\" 'y' z w\n", "A=xyz w@1|" },
		{ "a quote inside a plain value stays", "A=x \"y\"\n", "A=x \"y\"@1|" },
		{ "a joined line outside quotes", "A=x\\\n  y\nB=2\n", "A=x  y@1|B=2@3|" },
		{ "a joined line in double quotes", "A=\"x\\\ny\"\n", "A=xy@1|" },
		{ "a line end inside quotes", "A='x\ny'\nB=\"1\n2\"\n", "A=x\ny@1|B=1\n2@3|" },
		{ "an escaped blank at the end stays", "A=x\\ \n", "A=x @1|" },
		{ "a backslash outside quotes keeps the next character", "A=a\\b\\\\c\\\"\n", "A=ab\\c\"@1|" },
		{ "blanks inside quotes stay", "A=\" x \"  \n", "A= x @1|" },
		{ "the last line of a name wins, in the first one's place", "A=1\nB=2\nA=3\n", "A=3@3|B=2@2|" },
		{ "an empty value", "A=\nB=''\n", "A=@1|B=@2|" },
		{ "no line end at the end", "A=x", "A=x@1|" },
		{ "CR LF line ends", "A=x\r\nB=y\r\n", "A=x@1|B=y@2|" },
		{ "an XPath with escaped quotes", "FIELD_x=\"/a[@b=\\\"c\\\"]\"\n", "FIELD_x=/a[@b=\"c\"]@1|" },
		{ "nothing expanded", "A=$(reboot) ${B}\n", "A=$(reboot) ${B}@1|" },
		{ "UTF-8", "A=S\xc3\xa3o Jo\xc3\xa3o\n", "A=S\xc3\xa3o Jo\xc3\xa3o@1|" },
		{ "a line without =", "A=1\nWEB yes\n", "ERROR f line 2: \"WEB yes\" is not NAME=VALUE" },
		{ "a last line without =", "A=1\nB", "ERROR f line 2: \"B\" is not NAME=VALUE" },
		{ "export before a name", "export A=1\n", "ERROR f line 1: \"export A\" is not a setting's name "
							  "(letters, digits and '_', not starting with a digit)" },
		{ "a name starting with a digit", "A=1\n\n1B=2\n", "ERROR f line 3: \"1B\" is not a setting's name "
								"(letters, digits and '_', not starting with a digit)" },
		{ "a quote never closed", "A=1\nB=\"x\ny\n", "ERROR f line 2: the quote opened here is never closed" },
		{ "a comment ending in a backslash", "A=1\n# see \\\nB=2\n",
		  "ERROR f line 2: a comment ends in a backslash, which versions of systemd read differently "
		  "(the next line is more comment, or a setting)" },
		{ "a value not UTF-8", "A=\xff\n", "ERROR f line 1: the value of A is not UTF-8" },
		{ "an overlong UTF-8 form", "A=\xc0\xaf\n", "ERROR f line 1: the value of A is not UTF-8" },
		{ "a zero byte", std::string("A=1\nB=x\0y\n", 10), "ERROR f line 2: a zero byte" },
	};

	// EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
	// failed.
	for (const auto &row : rows)
		EXPECT_EQ(row.want, read_back(row.text)) << row.name;
}

} // namespace
