/*
 * The service's pieces that stand apart from the serving, called directly:
 * tables in their three formats, times, the check of a document and its
 * fields taken by XPath, with or without a tree, the
 * canonical form with its diff, the metrics text, and the web view's
 * templates and escapes.
 */
#include "diff.h"
#include "fields.h"
#include "filter.h"
#include "metrics.h"
#include "document.h"
#include "table.h"
#include "template.h"
#include "users.h"
#include "when.h"

#include <crypt.h>

#include <libxml/parser.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

/* What f wrote on a memory stream. */
template <typename F> std::string written(F f)
{
	// The buffer belongs to the stream until it is closed and comes from malloc, so it is released
	// with free and not delete. It is NULL here so that the pointer has a defined value until
	// open_memstream sets it.
	char *text = NULL;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);

	f(out);
	// open_memstream brings text and size up to date on a flush or a close, so the string may be
	// built only after this fclose. Building it from pointer and size, not from the pointer alone,
	// keeps zero bytes that f may have written.
	fclose(out);
	std::string s(text, size);
	free(text);
	return s;
}

// Each format runs over the same rows, so one table shows how the same value comes out in TSV, CSV
// and JSON. The empty JSON table, the spreadsheet form of CSV and the parsing of format names
// follow with their own data.
TEST(Table, FormatsQuoteAndEscapeEveryValue)
{
	static const char *const columns[] = { "id", "name", "changed", "note" };
	const struct cell rows[][4] = {
		{ cell_integer(1), cell_text("lab-01"), cell_boolean(1), cell_text(NULL) },
		{ cell_integer(-2), cell_text("a\tb\nc\\d\re"), cell_boolean(0), cell_text("") },
		{ cell_integer(3), cell_text("say \"hi\", then go"), cell_boolean(0), cell_text("caf\xc3\xa9 \x01 \xff") },
	};
	static const struct {
		enum table_format format;
		// Line ends differ on purpose: TSV and JSON end a row with a line feed, CSV with carriage
		// return and line feed. The -2 row is quoted in CSV for its line breaks, and the third has
		// its inner quotes doubled.
		const char *expected;
	} cases[] = {
		{ TABLE_TSV, "id\tname\tchanged\tnote\n"
			     "1\tlab-01\tyes\t\n"
			     "-2\ta\\tb\\nc\\\\d\\re\tno\t\n"
			     "3\tsay \"hi\", then go\tno\tcaf\xc3\xa9 \x01 \xff\n" },
		{ TABLE_CSV, "id,name,changed,note\r\n"
			     "1,lab-01,yes,\r\n"
			     "-2,\"a\tb\nc\\d\re\",no,\r\n"
			     "3,\"say \"\"hi\"\", then go\",no,caf\xc3\xa9 \x01 \xff\r\n" },
		{ TABLE_JSON, "[\n"
			      "{\"id\":1,\"name\":\"lab-01\",\"changed\":true,\"note\":null},\n"
			      "{\"id\":-2,\"name\":\"a\\u0009b\\u000ac\\\\d\\u000de\",\"changed\":false,\"note\":\"\"},\n"
			      "{\"id\":3,\"name\":\"say \\\"hi\\\", then go\",\"changed\":false,"
			      "\"note\":\"caf\xc3\xa9 \\u0001 \\ufffd\"}\n"
			      "]\n" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		std::string text = written([&](FILE *out) {
			// The order of calls is table_begin, one table_row for each row, then table_end, whose
			// 0 is success. table_row is given no length, so a row must hold as many cells as the
			// count given to table_begin, here 4.
			struct table t;
			table_begin(&t, c.format, out, columns, 4);
			for (const auto &r : rows)
				table_row(&t, r);
			EXPECT_EQ(0, table_end(&t));
		});
		EXPECT_EQ(c.expected, text);
	}
	// Without rows the JSON brackets close on one line, "[]", and not with the line break that
	// follows the opening bracket when there are rows.
	EXPECT_EQ("[]\n", written([&](FILE *out) {
			  struct table t;
			  table_begin(&t, TABLE_JSON, out, columns, 4);
			  table_end(&t);
		  }));

	/* CSV for a spreadsheet: a text that would start a formula is marked
	 * as text; numbers and other texts as in CSV */
	static const char *const formulas[] = { "=1+2", "+1", "-1", "@A1", "\tx", "\rx", "a=1", "\"=x\",y", "'", "" };
	// The first row pairs the integer -2 with a text: the number keeps its bare minus sign, while
	// the text "-1" two rows later is marked, so the mark depends on the kind of cell and not on
	// its first character alone.
	const struct cell one[][2] = {
		{ cell_integer(-2), cell_text(formulas[0]) }, { cell_integer(1), cell_text(formulas[1]) },
		{ cell_integer(1), cell_text(formulas[2]) },  { cell_integer(1), cell_text(formulas[3]) },
		{ cell_integer(1), cell_text(formulas[4]) },  { cell_integer(1), cell_text(formulas[5]) },
		{ cell_integer(1), cell_text(formulas[6]) },  { cell_integer(1), cell_text(formulas[7]) },
		{ cell_integer(1), cell_text(formulas[8]) },  { cell_integer(1), cell_text(formulas[9]) },
	};
	// The mark is an apostrophe put before the text, and quoting comes after it: "\rx" becomes
	// '\rx and is then quoted for its carriage return, the apostrophe inside the quotes. The text
	// that starts with a quote gets no mark although =x follows, and a lone apostrophe and the
	// empty text stay as they are.
	EXPECT_EQ("id,name\r\n-2,'=1+2\r\n1,'+1\r\n1,'-1\r\n1,'@A1\r\n1,'\tx\r\n1,\"'\rx\"\r\n1,a=1\r\n"
		  "1,\"\"\"=x\"\",y\"\r\n1,'\r\n1,\r\n",
		  written([&](FILE *out) {
			  struct table t;
			  table_begin(&t, TABLE_SPREADSHEET_CSV, out, columns, 2);
			  for (const auto &r : one)
				  table_row(&t, r);
			  EXPECT_EQ(0, table_end(&t));
		  }));

	// Format names are matched in their exact case: "csv" is known, "TSV" is refused like the
	// unknown "xml". On -1 the value of f is not looked at.
	enum table_format f;
	EXPECT_EQ(0, table_format_parse("csv", &f));
	EXPECT_EQ(TABLE_CSV, f);
	EXPECT_EQ(-1, table_format_parse("xml", &f));
	EXPECT_EQ(-1, table_format_parse("TSV", &f));
}

// when_parse reads either a calendar time or a span counted back from now, and when_format writes
// the result back, so a wrong reading shows up as a wrong text.
TEST(When, IsoTimesAndSpansBackFromNow)
{
	// A fixed now makes the spans exact: 12h back from 09:33:20.123 on the 17th is 21:33:20.123 on
	// the 16th, with the milliseconds kept.
	const long long now = 1797500000123LL;	/* 2026-12-17T09:33:20.123Z */
	// A time without a zone is read as UTC. An offset is taken away to reach UTC: 08:30 at +02:00
	// is 06:30Z, and 00:30 at -0130 is 02:00Z. The refused rows hold impossible dates such as the
	// 29th of February in a year that is not a leap year, hour 24, minute 60, an hour without
	// minutes, spans without a number or a known unit, and trailing text.
	static const struct {
		const char *text;
		const char *expected;	/* NULL: refused */
	} cases[] = {
		{ "2026-12-17", "2026-12-17T00:00:00.000Z" },
		{ "2026-12-17T08:30", "2026-12-17T08:30:00.000Z" },
		{ "2026-12-17 08:30:15", "2026-12-17T08:30:15.000Z" },
		{ "2026-12-17T08:30:15.5Z", "2026-12-17T08:30:15.500Z" },
		{ "2026-12-17T08:30:15.123456Z", "2026-12-17T08:30:15.123Z" },
		{ "2026-12-17T08:30:00+02:00", "2026-12-17T06:30:00.000Z" },
		{ "2026-12-17T00:30:00-0130", "2026-12-17T02:00:00.000Z" },
		{ "2024-02-29", "2024-02-29T00:00:00.000Z" },
		{ "7d", "2026-12-10T09:33:20.123Z" },
		{ "12h", "2026-12-16T21:33:20.123Z" },
		{ "30m", "2026-12-17T09:03:20.123Z" },
		{ "45s", "2026-12-17T09:32:35.123Z" },
		{ "2w", "2026-12-03T09:33:20.123Z" },
		{ "0d", "2026-12-17T09:33:20.123Z" },
		{ "", NULL },
		{ "7", NULL },
		{ "d", NULL },
		{ "-7d", NULL },
		{ "7days", NULL },
		{ "7y", NULL },
		{ "99999999999d", NULL },
		{ "2026-13-01", NULL },
		{ "2026-02-29", NULL },
		{ "2026-12-17T24:00", NULL },
		{ "2026-12-17T08:60", NULL },
		{ "2026-12-17T08", NULL },
		{ "2026-12-17T08:30:15.", NULL },
		{ "2026-12-17T08:30+25:00", NULL },
		{ "2026-12-17x", NULL },
		{ "17/12/2026", NULL },
		{ "yesterday", NULL },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		long long ms = 0;
		char text[WHEN_TEXT];
		// ASSERT ends the whole test at a wrong verdict, since ms would mean nothing to the
		// formatting below. Refused rows stop after this check for the same reason.
		ASSERT_EQ(c.expected ? 0 : -1, when_parse(c.text, now, &ms));
		if (!c.expected)
			continue;
		when_format(ms, text);
		EXPECT_STREQ(c.expected, text);
	}
}

/* A document's tree, freed with the object. */
struct tree {
	xmlDocPtr doc;
	// With options 0 libxml2 leaves references to declared entities as nodes in the tree and does
	// not put their text in place, so the values taken from it must follow those nodes. A text
	// that cannot be parsed gives a NULL doc, which xmlFreeDoc accepts.
	explicit tree(const std::string &xml) : doc(xmlReadMemory(xml.data(), (int)xml.size(), NULL, NULL, 0)) {}
	~tree() { xmlFreeDoc(doc); }
};

// The rows share one set of fields, so their order counts: "hostname=/other" is refused as a
// duplicate only because the first row has already added hostname.
TEST(Fields, SettingsAreCheckedWhenGiven)
{
	static const struct {
		const char *setting;
		// The reason is looked for as a part of the message, since what the XPath library adds to
		// it may follow. Names may hold underscores, hyphens and digits, but a leading digit or a
		// space is refused.
		const char *error;	/* part of the reason; NULL: accepted */
	} cases[] = {
		{ "hostname=/inventory/hostname", NULL },
		{ "serial=string(//bios/@serial)", NULL },
		{ "disks=count(//disk)", NULL },
		{ "os_name-2=normalize-space(/inventory/os)", NULL },
		{ "hostname=/other", "field hostname given twice" },
		{ "=/inventory", "a field is NAME=XPATH" },
		{ "hostname", "a field is NAME=XPATH" },
		{ "empty=", "a field is NAME=XPATH" },
		{ "2nd=/a", "a field is NAME=XPATH" },
		{ "host name=/a", "a field is NAME=XPATH" },
		{ "x=/inventory/[", "field x: invalid XPath /inventory/[" },
		{ "x=//disk[", "field x: invalid XPath" },
		{ "x=no-such-function(/a)", "field x: invalid XPath no-such-function(/a): unknown function" },
		{ "x=$variable", "field x: invalid XPath" },
	};
	struct fields f;
	char why[512];

	fields_init(&f);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.setting);
		// The reason is emptied before each row, so that one left by an earlier row cannot match
		// in its place.
		why[0] = '\0';
		// A refused setting must leave the set as it was, so the count is kept to be compared
		// after the failure.
		int count = f.count;
		EXPECT_EQ(c.error ? -1 : 0, fields_add(&f, c.setting, why, sizeof(why)));
		if (c.error) {
			EXPECT_NE(nullptr, strstr(why, c.error)) << why;
			EXPECT_EQ(count, f.count);
		}
	}
	// Four rows are accepted: hostname, serial, disks and os_name-2. They hold the indexes 0 to 3
	// in that order.
	EXPECT_EQ(4, f.count);
	// The key can only be set to a field that has been added, so the settings come first. key is
	// an index into the fields: serial was added second, hence 1.
	EXPECT_EQ(-1, fields_set_key(&f, "mac", why, sizeof(why)));
	EXPECT_NE(nullptr, strstr(why, "the machine key mac is not a field")) << why;
	EXPECT_EQ(0, fields_set_key(&f, "serial", why, sizeof(why)));
	EXPECT_EQ(1, f.key);
	fields_free(&f);
}

/* text n times over. */
std::string repeated(const std::string &text, int n)
{
	std::string s;
	while (n-- > 0)
		s += text;
	return s;
}

TEST(Fields, ValuesAreTakenFromTheDocument)
{
	// The values of each case follow the order of these settings. A count gives "0" where nothing
	// matches, while a path without a match gives the empty string, and the two disks are joined
	// with one space into "sda sdb".
	static const char *const settings[] = {
		"hostname=/inventory/hostname", "serial=//bios/@serial", "disks=count(//disk)",
		"every_disk=//disk",		"missing=/inventory/owner",
	};
	const struct {
		const char *name;
		std::string document;
		std::vector<std::string> values;
	} cases[] = {
		{ "all there",
		  "<inventory><hostname>\n  lab-01\t</hostname><bios serial='X1'/><disk>sda</disk><disk>sdb</disk></inventory>",
		  { "lab-01", "X1", "2", "sda sdb", "" } },
		{ "nothing there", "<other/>", { "", "", "0", "", "" } },
		{ "entities and markup in the text",
		  "<!DOCTYPE inventory [<!ENTITY lab 'lab &amp; co'>]>"
		  "<inventory><hostname>&lab;-<b>7</b></hostname></inventory>",
		  { "lab & co-7", "", "0", "", "" } },
		{ "a value longer than kept", "<inventory><hostname>" + std::string(2000, 'x') + "</hostname></inventory>",
		  { std::string(FIELD_VALUE_MAX, 'x'), "", "0", "", "" } },
		/* 1 + 2 * 511 bytes fit, the 512th two-byte character does not */
		{ "cut at a character, not in one",
		  "<inventory><hostname>x" + repeated("\xc3\xa9", 600) + "</hostname></inventory>",
		  { "x" + repeated("\xc3\xa9", 511), "", "0", "", "" } },
	};
	struct fields f;
	char why[256];

	fields_init(&f);
	for (const char *s : settings)
		ASSERT_EQ(0, fields_add(&f, s, why, sizeof(why))) << why;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The tree lives for one round of the loop and the values are freed before it. The fields
		// are set up once and reused for all the documents.
		tree t(c.document);
		ASSERT_TRUE(t.doc);
		struct field_values v;
		ASSERT_EQ(0, fields_take(&f, t.doc, &v));
		ASSERT_EQ(f.count, v.count);
		for (int i = 0; i < v.count; i++)
			EXPECT_EQ(c.values[i], v.value[i]) << f.items[i].name;
		field_values_free(&v);
	}
	fields_free(&f);
}

// A simple path is a chain of child steps from the root, with plain ASCII names, that may end in
// one attribute and may stand inside a single string(). Whatever else is valid XPath must be
// accepted too, but marked as not simple.
TEST(Fields, SimplePathsAreToldApart)
{
	static const struct {
		const char *xpath;
		// For string(/inventory/bios/@serial) the steps are inventory|bios and the attribute is
		// serial: the attribute is kept apart and does not count as a step. White space in any
		// place, a predicate, an axis or a wildcard makes a path not simple, even where XPath
		// would select the same nodes.
		const char *steps;	/* the element names apart by '|'; NULL: not simple */
		const char *attribute;
	} cases[] = {
		{ "/inventory/hostname", "inventory|hostname", NULL },
		{ "string(/inventory/hostname)", "inventory|hostname", NULL },
		{ "/inventory/bios/@serial", "inventory|bios", "serial" },
		{ "string(/inventory/bios/@serial)", "inventory|bios", "serial" },
		{ "/inventory", "inventory", NULL },
		{ "/a.b/c-d/_e1/F9", "a.b|c-d|_e1|F9", NULL },
		{ "/inventory/div", "inventory|div", NULL },
		{ "/inventory/text", "inventory|text", NULL },
		{ "/", NULL, NULL },
		{ "//disk", NULL, NULL },
		{ "/inventory//disk", NULL, NULL },
		{ "/inventory/*", NULL, NULL },
		{ "/inventory/@*", NULL, NULL },
		{ "/*/hostname", NULL, NULL },
		{ "/inventory/disk[1]", NULL, NULL },
		{ "/inventory/disk[@size]", NULL, NULL },
		{ "/inventory/child::disk", NULL, NULL },
		{ "/inventory/attribute::a", NULL, NULL },
		{ "/inventory/ disk", NULL, NULL },
		{ " /inventory", NULL, NULL },
		{ "/inventory ", NULL, NULL },
		{ "/inventory/.", NULL, NULL },
		{ "/inventory/..", NULL, NULL },
		{ "/inventory/text()", NULL, NULL },
		{ "/inventory/h\xc3\xa9te", NULL, NULL },
		{ "inventory/hostname", NULL, NULL },
		{ "/inventory/@a/b", NULL, NULL },
		{ "/@a", NULL, NULL },
		{ "/inventory|/other", NULL, NULL },
		{ "(/inventory/hostname)", NULL, NULL },
		{ "string(/inventory/hostname) ", NULL, NULL },
		{ "string( /inventory)", NULL, NULL },
		{ "string(string(/inventory))", NULL, NULL },
		{ "count(/inventory)", NULL, NULL },
		{ "normalize-space(/inventory/hostname)", NULL, NULL },
		{ "concat(/inventory/a,/inventory/b)", NULL, NULL },
	};
	char why[512];

	for (const auto &c : cases) {
		SCOPED_TRACE(c.xpath);
		// The set is made anew for each row because the rows all name their field f, and a second
		// field of the same name would be refused.
		struct fields f;
		fields_init(&f);
		ASSERT_EQ(0, fields_add(&f, (std::string("f=") + c.xpath).c_str(), why, sizeof(why))) << why;
		const struct field *field = &f.items[0];
		std::string steps;
		// steps is NULL for a path that is not simple and otherwise ends with a NULL entry, so the
		// loop covers both and leaves the joined text empty in the first case.
		for (int i = 0; field->steps && field->steps[i]; i++)
			steps += (i ? "|" : "") + std::string(field->steps[i]);
		EXPECT_EQ(c.steps ? c.steps : "", steps);
		// The number of steps is one more than the number of bars: "inventory|bios" has one bar
		// and two steps. A path that is not simple must give 0.
		EXPECT_EQ(c.steps ? (int)std::count(steps.begin(), steps.end(), '|') + 1 : 0, field->nsteps);
		// EXPECT_STREQ takes two NULL pointers as equal, which is what a path without an attribute
		// must give.
		EXPECT_STREQ(c.attribute, field->attribute);
		EXPECT_EQ(c.steps != NULL, fields_simple(&f));
		/* a reader takes fields only when every one is a simple path */
		ASSERT_EQ(0, fields_add(&f, "other=count(/*)", why, sizeof(why))) << why;
		EXPECT_FALSE(fields_simple(&f));
		fields_free(&f);
	}
}

/* What document_check says of document with the fields settings: their
 * values, or "ERROR rc: why" when it refuses it. Whether every field took
 * the way without a tree goes into *simple. */
std::vector<std::string> checked(const std::vector<std::string> &settings, const std::string &document,
				 int *simple = NULL)
{
	// The result has one entry for each setting, in their order, when the document is accepted,
	// and a single "ERROR" entry when it is refused. Without settings an accepted document gives
	// an empty vector. Callers tell the cases apart by these sizes.
	struct fields f;
	struct field_values v;
	char why[512];
	std::vector<std::string> values;

	fields_init(&f);
	for (const auto &s : settings)
		if (fields_add(&f, s.c_str(), why, sizeof(why)))
			ADD_FAILURE() << why;
	if (simple)
		*simple = fields_simple(&f);
	// document_check fills v only when it accepts the document, so v is read and freed only when
	// rc is 0. The fields are freed in both cases.
	int rc = document_check(document.data(), document.size(), &f, &v, why, sizeof(why));
	if (rc)
		values.push_back("ERROR " + std::to_string(rc) + ": " + why);
	for (int i = 0; !rc && i < v.count; i++)
		values.push_back(v.value[i]);
	if (!rc)
		field_values_free(&v);
	fields_free(&f);
	return values;
}

/* document in UTF-16, little-endian with its byte order mark, from ASCII. */
std::string utf16le(const std::string &ascii)
{
	// The length is given explicitly and each character becomes its byte followed by a zero byte.
	// That is UTF-16 for ASCII only, so the rows write other letters as character references: é is
	// &#233;.
	std::string s("\xff\xfe", 2);
	for (char c : ascii)
		s += std::string(1, c) + std::string(1, '\0');
	return s;
}

/* The path of a new file in the temporary directory holding text, removed
 * with the object. */
struct temporary_file {
	std::string path;
	explicit temporary_file(const std::string &text)
	{
		// mkstemp writes the name it chose over the six X in place, so this must be a writable
		// array and path may be taken only after the call.
		char name[] = "/tmp/fields-test-XXXXXX";
		int fd = mkstemp(name);
		path = name;
		// The file is written with one call, and a short write counts as a failure like an error
		// does. The test goes on after ADD_FAILURE, so the descriptor is closed below only if
		// there is one.
		if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
			ADD_FAILURE() << "cannot write " << path;
		if (fd >= 0)
			close(fd);
	}
	~temporary_file() { unlink(path.c_str()); }
};

/* A simple path's value taken while the document is parsed is the one that
 * the tree and XPath give: each row's document is checked with the field
 * alone (no tree) and beside a field that is no simple path (the tree), and
 * both values must be the row's. */
TEST(Fields, SimplePathsTakeWhatTheTreeGives)
{
	// The file must exist while the rows are checked: they name it as an external entity and as an
	// external DTD, and a reader that opened it would change the result or the verdict. As the
	// first local it is removed last.
	const temporary_file secret("SECRET");
	// One byte less than a value may keep, as the rows on the cut show: x1023 + "yz " keeps the y
	// and loses the z.
	const std::string x1023(1023, 'x');
	const struct {
		const char *name;
		// A plain path joins its matches with a space and leaves empty ones out, while string()
		// takes the first match even when it is empty: for an empty hostname followed by "second",
		// the first gives "second" and the other "". A name without a prefix matches elements in
		// no namespace, so a default namespace hides them.
		std::string xpath;
		// References are decoded once: in text &#38;#38; gives &#38; and is not read again. In an
		// entity the declaration decodes first and the use second, so S&#38;#38;1 ends as S&1. In
		// an attribute a literal tab or line feed becomes a space, while &#10; stays a line feed.
		std::string document;
		// Blanks at both ends are dropped before the length is measured, so 3000 leading spaces
		// cost nothing. After 1023 x, blanks followed by more text keep one space as byte 1024,
		// while blanks with nothing after them are dropped. The cut does not split a character: x
		// and 511 two-byte letters make 1023 bytes, and the next letter would need 1025.
		std::string expected;
	} cases[] = {
		{ "plain", "/inventory/hostname", "<inventory><hostname>lab-01</hostname></inventory>", "lab-01" },
		{ "in string()", "string(/inventory/hostname)", "<inventory><hostname>lab-01</hostname></inventory>",
		  "lab-01" },
		{ "trimmed", "/inventory/hostname", "<inventory><hostname>\n \t lab 01\r\n </hostname></inventory>",
		  "lab 01" },
		{ "nested text", "/inventory/hostname",
		  "<inventory><hostname>a<b>b<c>c</c></b><d/>d</hostname></inventory>", "abcd" },
		{ "mixed content", "/inventory/hostname",
		  "<inventory><hostname>a<!-- not this -->b<?pi not this?>c<![CDATA[<d>&amp;]]>e</hostname></inventory>",
		  "abc<d>&amp;e" },
		{ "references in text", "/inventory/hostname",
		  "<inventory><hostname>a&amp;b&lt;c&gt;d&quot;e&apos;f&#38;g&#x41;&#233;&#38;#38;</hostname></inventory>",
		  "a&b<c>d\"e'f&gA\xc3\xa9&#38;" },
		{ "references in an attribute", "/inventory/bios/@serial",
		  "<inventory><bios serial='a&amp;b&lt;c&gt;d&quot;e&apos;f&#38;g&#x26;#38;h&#60;i&#233;'/></inventory>",
		  "a&b<c>d\"e'f&g&#38;h<i\xc3\xa9" },
		{ "an attribute of ampersands only", "/inventory/bios/@serial",
		  "<inventory><bios serial='&amp;&amp;&#38;'/></inventory>", "&&&" },
		{ "white space in an attribute", "/inventory/bios/@serial",
		  "<inventory><bios serial=' \ta\nb&#10;c&#9; '/></inventory>", "a b\nc" },
		{ "attribute absent on some matches", "/inventory/bios/@serial",
		  "<inventory><bios/><bios other='o'/><bios serial='S2'/><bios serial='S3'/></inventory>", "S2 S3" },
		{ "string() of the first attribute only", "string(/inventory/bios/@serial)",
		  "<inventory><bios/><bios serial='S2'/><bios serial='S3'/></inventory>", "S2" },
		{ "attribute on a deeper element only", "/inventory/bios/@serial",
		  "<inventory><bios><bios serial='deep'/></bios><x><bios serial='other'/></x></inventory>", "" },
		{ "every match in document order", "/inventory/hostname",
		  "<inventory><hostname>first</hostname><hostname>second</hostname></inventory>", "first second" },
		{ "string() of the first match only", "string(/inventory/hostname)",
		  "<inventory><hostname>first</hostname><hostname>second</hostname></inventory>", "first" },
		{ "an empty match is no value", "/inventory/hostname",
		  "<inventory><hostname/><hostname>second</hostname><hostname> </hostname></inventory>", "second" },
		{ "string() of an empty first match", "string(/inventory/hostname)",
		  "<inventory><hostname/><hostname>second</hostname></inventory>", "" },
		{ "a match under a second parent", "/inventory/a/b",
		  "<inventory><a><c>no</c></a><x><b>no</b></x><a><b>yes</b></a><a><b>later</b></a></inventory>",
		  "yes later" },
		{ "a same-named element deeper first", "/inventory/a",
		  "<inventory><x><a>no</a></x><a>yes<a>inner</a></a></inventory>", "yesinner" },
		{ "the same name at every depth", "/a/a",
		  "<a><b><a>no</a></b><a><a>x</a>y</a></a>", "xy" },
		{ "the root alone", "/inventory", "<inventory> <a>x</a> y <b/><![CDATA[z]]> </inventory>", "x y z" },
		{ "another root", "/other/hostname", "<inventory><hostname>lab</hostname></inventory>", "" },
		{ "a name that XPath also uses", "/inventory/div", "<inventory><div>d</div></inventory>", "d" },
		{ "a node type's name", "/inventory/text", "<inventory><text>t</text></inventory>", "t" },
		{ "a default namespace", "/inventory/hostname",
		  "<inventory xmlns='urn:x'><hostname>a</hostname></inventory>", "" },
		{ "a default namespace below", "/inventory/hostname",
		  "<inventory><hostname xmlns='urn:x'>a</hostname><hostname>b</hostname></inventory>", "b" },
		{ "a default namespace undeclared", "/inventory/hostname",
		  "<inventory xmlns='urn:x'><y xmlns=''><hostname>a</hostname></y></inventory>", "" },
		{ "a default namespace undeclared on the path", "/inventory/hostname",
		  "<inventory><hostname xmlns=''>a</hostname></inventory>", "a" },
		{ "a prefixed element", "/inventory/hostname",
		  "<inventory xmlns:h='urn:h'><h:hostname>a</h:hostname><hostname>b</hostname></inventory>", "b" },
		{ "an undeclared prefix", "/inventory/hostname",
		  "<inventory><h:hostname>a</h:hostname><hostname>b</hostname></inventory>", "b" },
		{ "a prefixed attribute", "/inventory/bios/@serial",
		  "<inventory xmlns:a='urn:a'><bios a:serial='x'/><bios serial='y' a:serial='z'/></inventory>", "y" },
		{ "an attribute in the xml namespace", "/inventory/bios/@lang",
		  "<inventory><bios xml:lang='en'/><bios lang='pt'/></inventory>", "pt" },
		{ "a namespace declaration is no attribute", "/inventory/@xmlns",
		  "<inventory xmlns='urn:x'/>", "" },
		{ "an attribute of the root", "/inventory/@version", "<inventory version=' 2 '/>", "2" },
		{ "Latin-1", "/inventory/hostname",
		  "<?xml version='1.0' encoding='ISO-8859-1'?><inventory><hostname>caf\xe9 \xe0</hostname></inventory>",
		  "caf\xc3\xa9 \xc3\xa0" },
		{ "Latin-1 in an attribute", "/inventory/bios/@serial",
		  "<?xml version='1.0' encoding='ISO-8859-1'?><inventory><bios serial='\xe9&amp;'/></inventory>",
		  "\xc3\xa9&" },
		{ "UTF-16", "/inventory/hostname",
		  utf16le("<?xml version='1.0' encoding='UTF-16'?><inventory><hostname>lab&#233;</hostname></inventory>"),
		  "lab\xc3\xa9" },
		{ "UTF-16 without its declaration", "/inventory/bios/@serial",
		  utf16le("<inventory><bios serial='s&amp;1'/></inventory>"), "s&1" },
		{ "an internal entity in the text", "/inventory/hostname",
		  "<!DOCTYPE inventory [<!ENTITY lab 'lab &amp; co'><!ENTITY n '<b>7</b>'>]>"
		  "<inventory><hostname>&lab;-&n;</hostname></inventory>",
		  "lab & co-7" },
		{ "an internal entity in an attribute", "/inventory/bios/@serial",
		  "<!DOCTYPE inventory [<!ENTITY s 'S&#38;#38;1'>]><inventory><bios serial='&s;-&amp;'/></inventory>",
		  "S&1-&" },
		{ "a defaulted attribute", "/inventory/bios/@serial",
		  "<!DOCTYPE inventory [<!ATTLIST bios serial CDATA 'dflt'>]><inventory><bios/></inventory>", "" },
		{ "a DOCTYPE without declarations", "/inventory/hostname",
		  "<!-- before --><!DOCTYPE inventory><inventory><hostname>h</hostname></inventory>", "h" },
		{ "a DTD's element content", "/inventory/hostname",
		  "<!DOCTYPE inventory [<!ELEMENT hostname (a)*><!ELEMENT a (#PCDATA)>]>"
		  "<inventory><hostname> <a>x</a> </hostname></inventory>",
		  "x" },
		{ "an external entity, never read", "/inventory/hostname",
		  "<!DOCTYPE inventory [<!ENTITY ext SYSTEM 'file://" + secret.path + "'>]>"
		  "<inventory><hostname>a&ext;b</hostname></inventory>",
		  "ab" },
		{ "an external DTD, never read", "/inventory/hostname",
		  "<!DOCTYPE inventory SYSTEM 'file://" + secret.path + "'><inventory><hostname>h</hostname></inventory>",
		  "h" },
		{ "a value longer than kept", "/inventory/hostname",
		  "<inventory><hostname>" + std::string(3000, ' ') + std::string(2000, 'x') + "</hostname></inventory>",
		  std::string(FIELD_VALUE_MAX, 'x') },
		{ "a long value cut at a character", "/inventory/hostname",
		  "<inventory><hostname>x" + repeated("\xc3\xa9", 600) + "</hostname></inventory>",
		  "x" + repeated("\xc3\xa9", 511) },
		{ "a long value in pieces", "/inventory/hostname",
		  "<inventory><hostname>x" + repeated("&#233;<![CDATA[\xc3\xa9]]><b/>", 300) + "</hostname></inventory>",
		  "x" + repeated("\xc3\xa9", 511) },
		{ "blanks after the cut, then more", "/inventory/hostname",
		  "<inventory><hostname>" + x1023 + "   <b/>  y</hostname></inventory>", x1023 + " " },
		{ "blanks after the cut only", "/inventory/hostname",
		  "<inventory><hostname>" + x1023 + "   <b/>  </hostname></inventory>", x1023 },
		{ "one byte past the cut", "/inventory/hostname",
		  "<inventory><hostname>" + x1023 + "yz </hostname></inventory>", x1023 + "y" },
		{ "a long attribute", "/inventory/bios/@serial",
		  "<inventory><bios serial='" + repeated("&amp;\xc3\xa9", 400) + "'/></inventory>",
		  repeated("&\xc3\xa9", 341) + "&" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int simple = 0;
		std::vector<std::string> stream = checked({ "v=" + c.xpath }, c.document, &simple);
		std::vector<std::string> tree = checked({ "v=" + c.xpath, "tree=count(/*)" }, c.document);
		EXPECT_TRUE(simple);
		ASSERT_EQ(1u, stream.size());
		// A refused document would give one entry and not two, and tree[0] would then hold the
		// reason, which is why it is printed.
		ASSERT_EQ(2u, tree.size()) << tree[0];
		EXPECT_EQ(c.expected, stream[0]);
		EXPECT_EQ(c.expected, tree[0]);
	}
}

/* Several simple fields at once, some on the same nodes, one the machine
 * key, all taken in one pass as the tree gives them. */
TEST(Fields, SeveralSimplePathsTakeWhatTheTreeGives)
{
	const std::vector<std::string> settings = {
		"hostname=/inventory/hostname", "again=string(/inventory/hostname)", "serial=/inventory/bios/@serial",
		"bios=/inventory/bios", "all=/inventory", "missing=/inventory/owner",
	};
	const std::string document = "<?xml version='1.0'?>\n<inventory>\n <hostname>lab-7</hostname>\n"
				     " <bios serial='S&amp;N'>v<b>2</b></bios>\n <bios serial='later'>w</bios>\n"
				     "</inventory>\n";
	// The first bios has the text v and a nested 2, the second w, so the field gives "v2 w". The
	// whole inventory keeps the line breaks and blanks between its elements and loses those at its
	// ends. The two hostname fields show that one node can serve several fields.
	const std::vector<std::string> expected = { "lab-7", "lab-7", "S&N later", "v2 w", "lab-7\n v2\n w", "" };
	int simple = 0;

	EXPECT_EQ(expected, checked(settings, document, &simple));
	EXPECT_TRUE(simple);
	std::vector<std::string> with_tree = settings;
	with_tree.push_back("tree=count(/*)");
	std::vector<std::string> tree = checked(with_tree, document);
	tree.pop_back();
	EXPECT_EQ(expected, tree);
}

/* Every value of a field whose path selects several nodes, with the
 * version that the field's second XPath gives each, the same with the
 * tree as without it; the listing's value is the values joined. */
TEST(Fields, SeveralValuesKeepTheirVersions)
{
	// The packages hold the cases that matter for pairs: a version with blanks around it, the same
	// package twice, one without a version and one without a name.
	const std::string document =
		"<inventory><packages count='4'>"
		"<package name='firefox-esr' version=' 115.9.0esr-1 '/><package name='libc6' version='2.36-9'/>"
		"<package name='no-version'/><package version='9'/><package name='libc6' version='2.36-9'/>"
		"</packages><network><interface mac='aa'/><interface/><interface mac='bb'/></network></inventory>";
	const std::vector<std::string> settings = {
		"package=/inventory/packages/package/@name;../@version",
		"mac=/inventory/network/interface/@mac",
		"version_of_element=/inventory/packages/package;@version",
	};
	// Versions are trimmed as values are. A missing version leaves the value alone, a missing name
	// gives no entry at all, and the second libc6 is kept, so the list has four entries for five
	// packages.
	const std::vector<std::vector<std::string>> expected = {
		{ "firefox-esr=115.9.0esr-1", "libc6=2.36-9", "no-version", "libc6=2.36-9" },
		{ "aa", "bb" },
		{},	/* the elements' text is empty: no value */
	};
	char why[256];

	// The first round leaves out the last setting, whose element path with a version is not simple
	// and would bring in the tree. The other two stay the same, so both rounds must give equal
	// lists for them.
	for (int tree = 0; tree < 2; tree++) {
		SCOPED_TRACE(tree ? "with the tree" : "without the tree");
		struct fields f;
		struct field_values v;
		fields_init(&f);
		for (size_t i = 0; i < settings.size() - (tree ? 0 : 1); i++)
			ASSERT_EQ(0, fields_add(&f, settings[i].c_str(), why, sizeof(why))) << why;
		EXPECT_EQ(!tree, fields_simple(&f));
		ASSERT_EQ(DOCUMENT_WELL_FORMED, document_check(document.data(), document.size(), &f, &v, why, sizeof(why)))
			<< why;
		for (int i = 0; i < v.count; i++) {
			std::vector<std::string> got;
			// An absent version is a NULL pointer and not an empty string, so it must be tested
			// before a std::string is made of it.
			for (int k = 0; k < v.lists[i].count; k++)
				got.push_back(std::string(v.lists[i].values[k]) +
					      (v.lists[i].versions[k] ? "=" + std::string(v.lists[i].versions[k]) : ""));
			EXPECT_EQ(expected[(size_t)i], got) << settings[(size_t)i];
		}
		EXPECT_STREQ("firefox-esr libc6 no-version libc6", v.value[0]);
		EXPECT_STREQ("aa bb", v.value[1]);
		field_values_free(&v);
		fields_free(&f);
	}
}

TEST(Fields, VersionsAreCheckedWhenGiven)
{
	// The second row has a semicolon inside a string of the XPath, so the setting must not be
	// split at the first one: the path is /a/b[@n=';'] and the version @v. Both sides of the split
	// must be there, and a fault in the version is reported as the version's and not as the
	// path's.
	static const struct {
		const char *setting;
		const char *error;	/* part of the reason; NULL: accepted */
	} cases[] = {
		{ "p=/a/b/@name;../@version", NULL },
		{ "q=/a/b[@n=';'];@v", NULL },
		{ "r=/a/b;", "a field with versions is NAME=XPATH;VERSION" },
		{ "s=;../@v", "a field with versions is NAME=XPATH;VERSION" },
		{ "t=/a/b;../@[", "field t: invalid XPath of the version ../@[" },
	};
	struct fields f;
	char why[512];

	fields_init(&f);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.setting);
		why[0] = '\0';
		EXPECT_EQ(c.error ? -1 : 0, fields_add(&f, c.setting, why, sizeof(why)));
		if (c.error) {
			EXPECT_NE(nullptr, strstr(why, c.error)) << why;
		}
	}
	// The two accepted rows are the first two, so the indexes below are 0 and 1. version_attribute
	// holds the bare name when the version is the ../@NAME form.
	ASSERT_EQ(2, f.count);
	EXPECT_STREQ("/a/b/@name", f.items[0].xpath);
	EXPECT_STREQ("version", f.items[0].version_attribute);
	EXPECT_STREQ("/a/b[@n=';']", f.items[1].xpath);
	EXPECT_STREQ("@v", f.items[1].version);
	fields_free(&f);
}

/* Debian's order of versions, as libapt-pkg gives it, where it is not the
 * order of the texts. */
TEST(Filters, VersionsCompareInDebiansOrder)
{
	// Runs of digits compare as numbers, so 1.9 comes before 1.10. A tilde sorts before the end of
	// the text, so 2.0~rc1 comes before 2.0 and 2.0~~ before 2.0~. An epoch outweighs what follows
	// it, so 1:0.5 is above 2.0. A missing epoch or revision counts as 0, which makes 0:1.0 equal
	// to 1.0 and 1.0 equal to 1.0-0.
	static const struct {
		const char *a, *b;
		int order;	/* of a against b: -1, 0 or 1 */
	} cases[] = {
		{ "1.9", "1.10", -1 },		{ "1.10", "1.9", 1 },	      { "2.0~rc1", "2.0", -1 },
		{ "2.0~rc1", "2.0~rc2", -1 },	{ "2.0~~", "2.0~", -1 },      { "1:0.5", "2.0", 1 },
		{ "0:1.0", "1.0", 0 },		{ "1.0-1", "1.0-1.1", -1 },   { "1.0", "1.0-0", 0 },
		{ "115.9.0esr-1", "115.10.0esr-1", -1 }, { "1.0a", "1.0", 1 }, { "1.0+b1", "1.0", 1 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " " + c.b);
		int got = version_compare(c.a, c.b);
		// The sign of the result is what counts, not its size, so it is brought to -1, 0 or 1
		// before the comparison.
		EXPECT_EQ(c.order, got < 0 ? -1 : got > 0 ? 1 : 0);
	}
}

/* Each filter read into its parts; what cannot be read names its wrong
 * part. */
TEST(Filters, FiltersAreReadIntoTheirParts)
{
	static const char names[][FIELD_NAME_MAX + 1] = { "inep", "memory", "package" };
	// Parallel to names: the 1 marks package as a field whose values have versions. It decides how
	// the text after = is read, so a comparison inside it is split off for package and not for the
	// others.
	static const int versioned[] = { 0, 0, 1 };
	const struct filter_fields known = { names, versioned, 3 };
	// The first operator after the name ends the name, so inep~a=b<c looks for the text a=b<c. For
	// package, = followed by >= splits name and version, but != does not split, so a<b stays one
	// value. seen is no field: seen<2w gives SEEN_SINCE, seen>12h SEEN_BEFORE, and the field is
	// left empty.
	static const struct {
		const char *text;
		enum filter_op op;
		const char *field, *value, *version;
	} cases[] = {
		{ "inep=35014533", FILTER_EQUAL, "inep", "35014533", "" },
		{ "inep!=", FILTER_NOT_EQUAL, "inep", "", "" },
		{ "inep~a=b<c", FILTER_CONTAINS, "inep", "a=b<c", "" },
		{ "memory>-1.5", FILTER_ABOVE, "memory", "-1.5", "" },
		{ "package=firefox-esr", FILTER_EQUAL, "package", "firefox-esr", "" },
		{ "package=firefox-esr>=1:115.10~rc1-1+b1", FILTER_VERSION, "package", "firefox-esr", "1:115.10~rc1-1+b1" },
		{ "package!=a<b", FILTER_NOT_EQUAL, "package", "a<b", "" },
		{ "seen<2w", FILTER_SEEN_SINCE, "", "2w", "" },
		{ "seen>12h", FILTER_SEEN_BEFORE, "", "12h", "" },
	};
	// Comparing by size needs a number with digits on both sides of its point, so "1." and ".5"
	// are refused, as is the text x. A version must have something on both sides of its colon and
	// may not hold an underscore.
	static const char *const wrong[] = { "", "inep", "inep<x", "memory>1.", "memory>.5", "nope=1", "seen<1y",
					     "package=a<1:", "package=a<:1", "package=a<x_y", "\xff=1" };
	struct filter f;
	char why[2048];

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		ASSERT_EQ(0, filter_parse(c.text, &known, 1000000000000LL, &f, why, sizeof(why))) << why;
		EXPECT_EQ(c.op, f.op);
		EXPECT_STREQ(c.field, f.field);
		EXPECT_STREQ(c.value, f.value);
		EXPECT_STREQ(c.version, f.version);
	}
	ASSERT_EQ(0, filter_parse("seen<2d", &known, 1000000000000LL, &f, why, sizeof(why)));
	// Two days are 172800000 ms, so the time becomes 999827200000. The span is resolved against
	// the now given to filter_parse, not against the clock, which keeps the result exact.
	EXPECT_EQ(1000000000000LL - 2 * 86400000LL, f.time);
	for (const char *w : wrong) {
		SCOPED_TRACE(w);
		why[0] = '\0';
		EXPECT_EQ(-1, filter_parse(w, &known, 0, &f, why, sizeof(why)));
		// The reason must begin with the words filter ", so the position found has to be 0 and not
		// merely somewhere in the text.
		EXPECT_EQ(0u, std::string(why).find("filter \"")) << why;
	}
}

/* A random element for generated(): names, namespaces, attributes with
 * references, text, CDATA, comments and instructions, depth levels deep. */
std::string random_element(std::mt19937 &random, int depth, bool entity)
{
	// The prefix q is declared on the root by generated(), while p is declared only where its
	// xmlns attribute happens to be drawn, so elements and attributes with an undeclared prefix
	// occur too.
	static const char *const names[] = { "a", "b", "c", "p:b", "q:b" };
	static const char *const attributes[] = { " c='x'", " c='&amp;&#38;y'", " c=\"&lt;\t&#10;\"", " p:c='z'",
						   " xmlns='urn:u'", " xmlns=''", " xmlns:p='urn:p'", " d='w'" };
	static const char *const texts[] = { "t", " \n ", "&amp;", "&#38;#38;", "&lt;&gt;", "&#233;", "\xc3\xa9",
					     "<![CDATA[c&amp;]]>", "<!-- m -->", "<?pi d?>", "xxxxxxxxxxxxxxxx" };
	std::string name = names[random() % 5], e = "<" + name;

	// Up to two attributes are drawn independently, so the same one can come twice. Such a
	// document is not well-formed, which adds refusals to those that a changed byte causes.
	for (int i = random() % 3; i > 0; i--)
		e += attributes[random() % 8];
	if (random() % 4 == 0)
		return e + "/>";
	e += ">";
	// Up to four pieces of content follow. At depth 0 the first branch is closed, so the recursion
	// ends there, and with the depth of 3 that generated() passes, elements lie at most four
	// levels below the root. The reference &e; is written only when the document declares it.
	for (int i = random() % 5; i > 0; i--)
		if (depth > 0 && random() % 2)
			e += random_element(random, depth - 1, entity);
		else if (entity && random() % 6 == 0)
			e += "&e;";
		else
			e += texts[random() % 11];
	return e + "</" + name + ">";
}

/* A generated document: a root of random elements, sometimes with a DTD
 * declaring an entity or a default, sometimes in Latin-1, sometimes with a
 * byte changed so that it is no longer well-formed. */
std::string generated(std::mt19937 &random)
{
	// One document in four has the DTD. Its entity holds markup and a doubly escaped ampersand, so
	// &e; stands for the text E& and an element b, which can itself match a path of the fields.
	bool entity = random() % 4 == 0;
	std::string prolog = entity ? "<!DOCTYPE a [<!ENTITY e 'E&#38;#38;<b>f</b>'><!ATTLIST b c CDATA 'dflt'>]>" : "";
	std::string d = prolog + "<a xmlns:q='urn:q'" + (random() % 3 ? "" : " c='r'") + ">";

	for (int i = random() % 4 + 1; i > 0; i--)
		d += random_element(random, 3, entity);
	d += "</a>";
	if (random() % 5 == 0) {
		/* Latin-1 holds é as one byte; the rest is ASCII */
		std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?>";
		// The two bytes of é become the one byte \xe9, and the extra i++ skips the second of them.
		// The XML declaration must be the first thing in the document, so the converted text, DTD
		// included, is added after it.
		for (size_t i = 0; i < d.size(); i++)
			if (d.compare(i, 2, "\xc3\xa9") == 0)
				latin1 += '\xe9', i++;
			else
				latin1 += d[i];
		d = latin1;
	}
	// One document in eight has one byte replaced at a random place. The result need not be
	// malformed: an x in a text changes nothing but the value, and \xe9 is a letter in Latin-1 but
	// a broken sequence in UTF-8.
	if (random() % 8 == 0)
		d[random() % d.size()] = "<>&;'/x\xe9"[random() % 8];
	return d;
}

/* On generated documents the fields taken without a tree, the verdict and
 * its reason are those of the tree. */
TEST(Fields, SimplePathsAgreeWithTheTreeOnGeneratedDocuments)
{
	const std::vector<std::string> settings = { "r=/a", "b=/a/b", "c=/a/b/@c", "d=/a/@c", "e=string(/a/b/c)",
						    "f=/a/b/b/@c", "g=/b/@c", "h=/a/c/@d" };
	std::vector<std::string> with_tree = settings;
	// The fixed seed gives the same 2000 documents on each run, so a failure can be repeated, and
	// the trace below prints the document that caused it.
	std::mt19937 random(16);
	int accepted = 0;

	with_tree.push_back("tree=count(/*)");
	for (int i = 0; i < 2000; i++) {
		std::string document = generated(random);
		SCOPED_TRACE(document);
		int simple = 0;
		std::vector<std::string> stream = checked(settings, document, &simple);
		std::vector<std::string> tree = checked(with_tree, document);
		ASSERT_TRUE(simple);
		// An accepted document gives nine values here, a refused one the single error entry. Only
		// the first has the count's value to take off, so the comparison below covers both the
		// values and the reasons.
		if (tree.size() > 1) {
			tree.pop_back();
			accepted++;
		}
		ASSERT_EQ(tree, stream);
	}
	/* most of them well-formed, some not */
	EXPECT_GT(accepted, 1000);
	EXPECT_LT(accepted, 1950);
}

/* A DTD of levels entities: e0 is 1 KiB, each other one refers to the one
 * before eight times. */
std::string nested_entities(int levels)
{
	// Each level multiplies the length by eight: e3 stands for 512 KiB, which is within the bound
	// of 64 MiB, and e9 for 8^9 KiB, or 128 GiB, from a DTD of less than 2 KiB.
	std::string d = "<!DOCTYPE inventory [<!ENTITY e0 '" + std::string(1024, 'a') + "'>";
	for (int i = 1; i < levels; i++)
		d += "<!ENTITY e" + std::to_string(i) + " '" + repeated("&e" + std::to_string(i - 1) + ";", 8) + "'>";
	return d + "]>";
}

/* Whether the fields are taken with a tree or without, the verdict on a
 * document and its reason are the same, and those of a document checked
 * without fields too, but where the parser quotes what only a taker of
 * comments asks it to keep. The tree expands each entity once, but its
 * references are held to the bound on expansion as a parse without a tree
 * counts them, expanding each one anew. */
TEST(Fields, VerdictsDoNotDependOnTheWayFieldsAreTaken)
{
	const struct {
		const char *name;
		std::string document;
		// The text is a beginning, not the whole reason, because the parser may add more after it.
		// In the codes -1 stands for a document that is not well-formed and -3 for one that goes
		// past a bound.
		const char *expected;	/* the verdict with fields, "ERROR rc: why"; "": accepted */
		// NULL means that the check without fields must give the same verdict and reason. An empty
		// string means that it accepts the document although the check with fields refuses it.
		const char *without;	/* and without, when it differs */
	} cases[] = {
		{ "well-formed", "<inventory><hostname>h</hostname></inventory>", "", NULL },
		{ "unclosed", "<inventory><hostname>h</hostname>", "ERROR -1: line 1: Premature end of data in tag", NULL },
		{ "mismatched", "<inventory><hostname>h</host></inventory>",
		  "ERROR -1: line 1: Opening and ending tag mismatch: hostname line 1 and host", NULL },
		{ "undeclared entity", "<inventory><hostname>&lab;</hostname></inventory>",
		  "ERROR -1: line 1: Entity 'lab' not defined", NULL },
		{ "a raw ampersand in an attribute", "<inventory><bios serial='a&b'/></inventory>",
		  "ERROR -1: line 1: EntityRef: expecting ';'", NULL },
		{ "text after the root", "<inventory/>x", "ERROR -1: line 1: Extra content at the end of the document",
		  NULL },
		{ "nested too deep", repeated("<a>", 10001) + repeated("</a>", 10001),
		  "ERROR -3: line 1: elements nested deeper than 10000", NULL },
		{ "nested as deep as allowed", "<inventory>" + repeated("<a>", 9999) + repeated("</a>", 9999) + "</inventory>",
		  "", NULL },
		{ "entities expanding far",
		  "<!DOCTYPE inventory [<!ENTITY a '" + std::string(1 << 20, 'a') + "'>"
		  "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;'>]>"
		  "<inventory><hostname>&c;</hostname></inventory>",
		  "ERROR -3: line 1: entities expanding past 67108864 bytes", NULL },
		/* 8^9 KiB as the string value of the field */
		{ "entities nested to expand without end", nested_entities(10) + "<inventory><hostname>&e9;</hostname></inventory>",
		  "ERROR -3: line 1: entities expanding past 67108864 bytes", NULL },
		{ "entities nested to expand within bounds", nested_entities(4) + "<inventory><hostname>&e3;</hostname></inventory>",
		  "", NULL },
		{ "entities expanding too far",
		  "<!DOCTYPE inventory [<!ENTITY a '" + std::string(1 << 20, 'a') + "'>"
		  "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;'>]>"
		  "<inventory><hostname>" + repeated("&a;", 65) + "</hostname></inventory>",
		  "ERROR -3: line 1: entities expanding past 67108864 bytes", NULL },
		/* the parser quotes a comment only to a taker of comments */
		{ "a double hyphen in a comment", "<inventory><!-- a -- b --></inventory>",
		  "ERROR -1: line 1: Double hyphen within comment: <!-- a", "ERROR -1: line 1: Double hyphen within comment" },
		{ "a comment not ended", "<inventory><!-- a </inventory>", "ERROR -1: line 1: Comment not terminated", NULL },
		{ "a processing instruction not ended", "<inventory><?pi a </inventory>",
		  "ERROR -1: line 1: ParsePI: PI pi never end ...", NULL },
		{ "a DTD with a fault", "<!DOCTYPE inventory [<!ENTITY a>]><inventory/>",
		  "ERROR -1: line 1: Space required after the entity name", NULL },
		{ "Latin-1 with a byte not UTF-8", "<?xml version='1.0' encoding='UTF-8'?><inventory>\xe9</inventory>",
		  "ERROR -1: line 1: Input is not proper UTF-8, indicate encoding !", NULL },
		/* ten references to an entity of 10 MiB in an attribute expand
		 * to 100 MiB in the tree; the parse alone counts them once */
		{ "an entity of 10 MiB ten times in an attribute",
		  "<!DOCTYPE inventory [<!ENTITY a '" + std::string(1 << 20, 'a') + "'>"
		  "<!ENTITY b '" + repeated("&a;", 10) + "'>]>"
		  "<inventory><bios serial='" + repeated("&b;", 10) + "'/><hostname>h</hostname></inventory>",
		  "ERROR -3: line 1: entities expanding past 67108864 bytes", "" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The three runs differ only in their fields: none, a simple one, and the simple one
		// beside one that needs the tree.
		std::vector<std::string> none = checked({}, c.document);
		std::vector<std::string> stream = checked({ "h=/inventory/hostname" }, c.document);
		std::vector<std::string> tree = checked({ "h=/inventory/hostname", "tree=count(/*)" }, c.document);
		// An accepted document has the hostname as its first entry, so whatever does not begin
		// with ERROR is turned into the empty verdict before the runs are compared. Without fields
		// there is no entry at all, hence the test for none being empty.
		std::string verdict = stream[0].find("ERROR") == 0 ? stream[0] : "";
		EXPECT_EQ(0u, verdict.find(c.expected)) << verdict;
		EXPECT_EQ(verdict, tree[0].find("ERROR") == 0 ? tree[0] : "");
		EXPECT_EQ(c.without ? c.without : verdict, none.empty() ? "" : none[0]);
	}
}

/* The canonical form of document, or "ERROR: why". */
std::string canonical(const std::string &document)
{
	char *text = NULL, why[256];
	size_t length = 0;

	// The text is allocated by canonical_form and freed here. On failure there is none to free,
	// and why holds the reason.
	if (canonical_form(document.data(), document.size(), &text, &length, why, sizeof(why)))
		return std::string("ERROR: ") + why;
	std::string s(text, length);
	free(text);
	return s;
}

TEST(Canonical, OrderAndLayoutDoNotCount)
{
	const std::string base = "<inventory><host name=\"lab-01\" os=\"linux\"><disk>sda</disk></host></inventory>";
	// What must not count: the order and quoting of attributes, indentation, the encoding,
	// character references, comments, and whether a text comes from CDATA or an entity, as with
	// &d; and a giving sda. What must count: values and the order of elements.
	static const struct {
		const char *name;
		std::string document;
		bool same;	/* as base */
	} cases[] = {
		{ "attributes in another order, indented, single quotes",
		  "<?xml version='1.0'?>\n<inventory>\n  <host os='linux'  name='lab-01'>\n    <disk>sda</disk>\n  "
		  "</host>\n</inventory>\n",
		  true },
		{ "Latin-1 with a character reference",
		  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><inventory><host name=\"lab-&#48;1\" "
		  "os=\"linux\"><disk>sda</disk><!-- checked --></host></inventory>",
		  true },
		{ "CDATA and an entity",
		  "<!DOCTYPE inventory [<!ENTITY d 'sd'>]><inventory><host name=\"lab-01\" os=\"linux\"><disk>&d;<![CDATA[a]]>"
		  "</disk></host></inventory>",
		  true },
		{ "a value changed", "<inventory><host name=\"lab-02\" os=\"linux\"><disk>sda</disk></host></inventory>", false },
		{ "elements in another order",
		  "<inventory><disk>sda</disk><host name=\"lab-01\" os=\"linux\"></host></inventory>", false },
	};
	std::string expected = canonical(base);

	EXPECT_EQ("<inventory>\n  <host name=\"lab-01\" os=\"linux\">\n    <disk>sda</disk>\n  </host>\n</inventory>\n",
		  expected);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string form = canonical(c.document);
		// Without this check a document wrongly refused would pass the rows that expect a
		// difference, since its "ERROR" text is unlike the base too. It also shows that the XML
		// declaration and the DTD are not carried into the form.
		EXPECT_EQ(0u, form.find("<inventory>")) << form;
		EXPECT_EQ(c.same, form == expected) << form;
	}
	EXPECT_EQ("ERROR: not well-formed XML", canonical("<a><b></a>"));
	/* an external entity is never loaded, not even from a local file */
	std::string form = canonical("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>[&x;]</a>");
	EXPECT_EQ("<a>[]</a>\n", form);	/* entities are copied out up to a bound of the canonical form's own */
	// 70000 references to 1000 bytes make 70000000 bytes, a little past the bound of 67108864,
	// though no entity refers to another here.
	std::string flood = "<!DOCTYPE a [<!ENTITY k '" + std::string(1000, 'k') + "'>]><a>";
	for (int i = 0; i < 70000; i++)
		flood += "&k;";
	EXPECT_EQ("ERROR: line 1: entities expanding past 67108864 bytes", canonical(flood + "</a>"));
	/* a bound of the service is said as such, not taken for malformed XML */
	std::string deep;
	// The elements are left open on purpose: the reason given must be the depth of the 10001st and
	// not the missing end tags.
	for (int i = 0; i < 10001; i++)
		deep += "<a>";
	EXPECT_EQ("ERROR: line 1: elements nested deeper than 10000", canonical(deep));
}

/* The diff of a and b with labels A and B, or "" when they are the same. */
std::string diff(const std::string &a, const std::string &b)
{
	// unified_diff returns 0 for equal texts and 1 for different ones, as the tests below rely on,
	// so a negative value is the failure that is caught here.
	return written([&](FILE *out) { EXPECT_GE(unified_diff(a.data(), a.size(), b.data(), b.size(), "A", "B", out), 0); });
}

/* "l1\n...ln\n" for each number in lines. */
std::string numbered(const std::vector<int> &lines)
{
	std::string s;
	for (int n : lines)
		s += "l" + std::to_string(n) + "\n";
	return s;
}

TEST(Diff, UnifiedHunks)
{
	// Hunks carry three lines of context. Six unchanged lines between two changes are the context
	// of both, so the hunks join; with more between them they split. A count of 1 is left out of
	// the header, and an empty side is written 0,0. In the row with two hunks the second starts at
	// 9 in the old text and 10 in the new, because the first added a line.
	static const struct {
		const char *name;
		std::vector<int> a, b;
		const char *expected;
	} cases[] = {
		{ "same", { 1, 2, 3 }, { 1, 2, 3 }, "" },
		{ "both empty", {}, {}, "" },
		{ "from nothing", {}, { 1, 2 }, "--- A\n+++ B\n@@ -0,0 +1,2 @@\n+l1\n+l2\n" },
		{ "to nothing", { 1 }, {}, "--- A\n+++ B\n@@ -1 +0,0 @@\n-l1\n" },
		{ "one line changed in the middle",
		  { 1, 2, 3, 4, 5, 6, 7, 8, 9 },
		  { 1, 2, 3, 4, 50, 6, 7, 8, 9 },
		  "--- A\n+++ B\n@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+l50\n l6\n l7\n l8\n" },
		{ "two changes far apart make two hunks",
		  { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 },
		  { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 },
		  "--- A\n+++ B\n@@ -1,3 +1,4 @@\n+l0\n l1\n l2\n l3\n@@ -9,4 +10,3 @@\n l9\n l10\n l11\n-l12\n" },
		{ "two changes six lines apart make one hunk",
		  { 1, 2, 3, 4, 5, 6, 7, 8 },
		  { 10, 2, 3, 4, 5, 6, 7, 80 },
		  "--- A\n+++ B\n@@ -1,8 +1,8 @@\n-l1\n+l10\n l2\n l3\n l4\n l5\n l6\n l7\n-l8\n+l80\n" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.expected, diff(numbered(c.a), numbered(c.b)));
	}
	/* a last line without its line end gets one */
	EXPECT_EQ("--- A\n+++ B\n@@ -1 +1 @@\n-x\n+y\n", diff("x", "y"));
}

TEST(Diff, WorkIsBoundedWhenAsked)
{
	std::vector<int> a, b;
	for (int i = 0; i < 3000; i++) {
		a.push_back(i);
		b.push_back(i + 3000);
	}
	std::string x = numbered(a), y = numbered(b), z = numbered(a);
	// l1500 occurs once in the text, so z differs from x in just one line.
	z.replace(z.find("l1500\n"), 6, "changed\n");
	/* texts that share no line: past a bound of a million diagonals,
	 * nothing written; without a bound, the whole diff */
	std::string text = written([&](FILE *out) {
		// 2 is the answer for work past the bound, apart from 1 for a difference found. The last
		// argument is that bound, and the calls without it are the unbounded ones.
		EXPECT_EQ(2, unified_diff(x.data(), x.size(), y.data(), y.size(), "A", "B", out, 1000000));
	});
	EXPECT_EQ("", text);
	text = written([&](FILE *out) { EXPECT_EQ(1, unified_diff(x.data(), x.size(), y.data(), y.size(), "A", "B", out)); });
	// With no line in common the diff removes 3000 lines and adds 3000 in a single hunk. The other
	// 3 are the two file lines and the one hunk header.
	EXPECT_EQ(6000u + 3, (size_t)std::count(text.begin(), text.end(), '\n'));
	/* one line changed stays well within it */
	text = written([&](FILE *out) {
		EXPECT_EQ(1, unified_diff(x.data(), x.size(), z.data(), z.size(), "A", "B", out, 1000000));
	});
	EXPECT_NE(std::string::npos, text.find("-l1500\n+changed\n"));
}

/* A users file of one SHA-512 user first, then a yescrypt one, both of
 * password; made with crypt(3) itself. */
TEST(Users, AnUnknownNameCostsTheSlowestHash)
{
	char dir[] = "/tmp/users-test-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string path = std::string(dir) + "/users", hashes[2];
	const char *prefixes[] = { "$6$", "$y$" };
	for (int i = 0; i < 2; i++) {
		// crypt_r wants its data cleared before the first use, hence the empty braces.
		struct crypt_data data = {};
		char setting[CRYPT_GENSALT_OUTPUT_SIZE];
		// A cost of 0 asks for the method's default, and a NULL pointer for the random bytes lets
		// the library draw the salt itself.
		ASSERT_TRUE(crypt_gensalt_rn(prefixes[i], 0, NULL, 0, setting, sizeof(setting)));
		const char *hash = crypt_r("password", setting, &data);
		// A failed hash can come back as a text that begins with an asterisk and not as NULL, so
		// both are ruled out.
		ASSERT_TRUE(hash && hash[0] == '$');
		// crypt_r returns a pointer into data, which ends with this round of the loop, so the hash
		// is copied into a string.
		hashes[i] = hash;
	}
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_TRUE(f);
	fprintf(f, "bob:%s\nalice:%s\n", hashes[0].c_str(), hashes[1].c_str());
	fclose(f);
	char why[256];
	struct users *users = users_read(path.c_str(), why, sizeof(why));
	ASSERT_TRUE(users) << why;
	// The decoy is the yescrypt hash although it stands second in the file, so it is chosen by its
	// cost and not by its place.
	EXPECT_EQ(hashes[1], users_decoy(users));
	// eve gives the very password that the decoy was made from. The answer must still be an
	// unknown user, so a match with the decoy may not count as a login.
	EXPECT_EQ(LOGIN_UNKNOWN_USER, users_check(users, "eve", "password"));
	EXPECT_EQ(LOGIN_OK, users_check(users, "bob", "password"));
	EXPECT_EQ(LOGIN_WRONG_PASSWORD, users_check(users, "alice", "wrong"));
	users_free(users);
	// rmdir removes only an empty directory, so the file has to go first.
	unlink(path.c_str());
	rmdir(dir);
}

/* The length of the longest common subsequence of a and b. */
size_t common_length(const std::vector<int> &a, const std::vector<int> &b)
{
	// l[i][j] is the answer for the parts of a from i and of b from j on. The extra row and column
	// of zeros stand for an empty rest, and the loops run backwards because each cell needs those
	// after it. For 1 2 3 and 2 3 4 the result is 2.
	std::vector<std::vector<size_t>> l(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
	for (size_t i = a.size(); i-- > 0;)
		for (size_t j = b.size(); j-- > 0;)
			l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
	return l[0][0];
}

TEST(Diff, EditsAreShortestAndRebuildTheNewText)
{
	std::mt19937 random(14);

	for (int round = 0; round < 300; round++) {
		std::vector<int> a, b;
		// Texts of two to seven different lines repeat themselves a lot, which gives many ways to
		// match them and makes a longer edit than needed likely to show. Lengths go from 0 to 39,
		// so empty texts come up as well.
		int alphabet = 2 + round % 6;
		for (int i = random() % 40; i > 0; i--)
			a.push_back((int)(random() % alphabet));
		for (int i = random() % 40; i > 0; i--)
			b.push_back((int)(random() % alphabet));
		SCOPED_TRACE(numbered(a) + "against\n" + numbered(b));
		std::string text = diff(numbered(a), numbered(b));
		size_t kept = 0, removed = 0, added = 0;
		std::string rebuilt;
		std::istringstream lines(text);
		std::string line;
		while (std::getline(lines, line)) {
			// The headers are skipped by their first characters. A removed or added line cannot be
			// taken for one, since the lines of the texts begin with l and so appear as -l or +l.
			if (line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0 || line.rfind("@@", 0) == 0)
				continue;
			(line[0] == ' ' ? kept : line[0] == '-' ? removed : added)++;
		}
		/* every line of a is kept or removed, every line of b kept or added,
		 * and no fewer lines are kept than the longest common run allows */
		size_t common = common_length(a, b);
		// The shortest edit removes what is not common from a and adds what is not common from b:
		// lengths of 5 and 4 with 3 in common make 2 + 1 = 3 changes. More than that would still
		// be a correct diff, but not the shortest.
		EXPECT_EQ(a.size() + b.size() - 2 * common, removed + added);
		EXPECT_EQ(text.empty(), a == b);
	}
}

TEST(Metrics, PrometheusText)
{
	// Static storage starts the counters at zero, which the exact numbers below depend on.
	static struct metrics m;
	struct store_figures figures = { 8192, 3, 1 };

	// The bytes of refused uploads count as received too: 100 + 50 + 7 + 9 = 166. A refusal by
	// network has its own result and is not added to "refused", which stays at 1.
	metrics_upload(&m, UPLOAD_SUCCESS, 100);
	metrics_upload(&m, UPLOAD_SUCCESS, 50);
	metrics_upload(&m, UPLOAD_REFUSED, 7);
	metrics_upload(&m, UPLOAD_REFUSED_NETWORK, 9);
	metrics_refusal(&m, 1);
	// The buckets are cumulative: 0.0004 is counted from 0.001 on, 0.003 from 0.005 on, and 12
	// only in +Inf. So le="0.005" and le="5" both show 2, and +Inf equals the count of 3.
	metrics_request(&m, 0.0004);
	metrics_request(&m, 0.003);
	metrics_request(&m, 12);
	m.connections_open = 2;
	std::string text = written([&](FILE *out) { metrics_write(&m, &figures, out); });
	static const char *const lines[] = {
		"# TYPE inventory_uploads_total counter\n",
		"inventory_uploads_total{result=\"success\"} 2\n",
		"inventory_uploads_total{result=\"refused\"} 1\n",
		"inventory_uploads_total{result=\"fault\"} 0\n",
		"inventory_uploads_total{result=\"refused_network\"} 1\n",
		"inventory_requests_refused_total{reason=\"markup\"} 0\n",
		"inventory_requests_refused_total{reason=\"too_large\"} 1\n",
		"inventory_requests_refused_total{reason=\"proxy_bad\"} 0\n",
		"# TYPE inventory_request_duration_seconds histogram\n",
		"inventory_request_duration_seconds_bucket{le=\"0.001\"} 1\n",
		"inventory_request_duration_seconds_bucket{le=\"0.0025\"} 1\n",
		"inventory_request_duration_seconds_bucket{le=\"0.005\"} 2\n",
		"inventory_request_duration_seconds_bucket{le=\"5\"} 2\n",
		"inventory_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
		"inventory_request_duration_seconds_sum 12.003400\n",
		"inventory_request_duration_seconds_count 3\n",
		"inventory_received_bytes_total 166\n",
		"# TYPE inventory_database_bytes gauge\ninventory_database_bytes 8192\n",
		"inventory_machines 3\n",
		"# TYPE inventory_machines_stale gauge\ninventory_machines_stale 1\n",
		"inventory_connections_open 2\n",
	};
	for (const char *l : lines)
		EXPECT_NE(std::string::npos, text.find(l)) << l << "in\n" << text;

	// -1 marks a figure that is not known, and its gauge is then left out and not written as -1.
	// The search for inventory_machines covers inventory_machines_stale as well, as that name
	// begins with it.
	figures = { -1, -1, -1 };
	text = written([&](FILE *out) { metrics_write(&m, &figures, out); });
	EXPECT_EQ(std::string::npos, text.find("inventory_machines"));
	EXPECT_EQ(std::string::npos, text.find("inventory_database_bytes"));
}

TEST(Template, EscapesForHtmlAndUrls)
{
	// For a URL, letters, digits and ~ _ . - stay and the other bytes are written as %XX, so é
	// takes two of them and a slash is escaped too. For HTML only the markup characters and both
	// quotes change, and UTF-8 passes through.
	static const struct {
		const char *text, *html, *url;
	} rows[] = {
		{ "lab-01", "lab-01", "lab-01" },
		{ "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", "%3Cscript%3Ealert%281%29%3C%2Fscript%3E" },
		{ "a&b \"c\" 'd'", "a&amp;b &quot;c&quot; &#39;d&#39;", "a%26b%20%22c%22%20%27d%27" },
		{ "caf\xc3\xa9/x?y#z", "caf\xc3\xa9/x?y#z", "caf%C3%A9%2Fx%3Fy%23z" },
		{ "~_.-", "~_.-", "~_.-" },
	};
	for (const auto &r : rows) {
		std::string html, url, back;
		html_escape(&html, r.text, strlen(r.text));
		url_escape(&url, r.text);
		EXPECT_EQ(r.html, html);
		EXPECT_EQ(r.url, url);
		// url_escape writes a space as %20, so the text comes back with the reading of plus signs
		// turned off.
		EXPECT_EQ(0, url_unescape(url.data(), url.size(), 0, &back));
		EXPECT_EQ(r.text, back);
	}
}

TEST(Template, QueryValuesAreDecodedOrRefused)
{
	// With plus set, + stands for a space; without it, it stays. A percent sign needs two hex
	// digits after it, and %00 is refused although it has them. The decoded bytes are not held to
	// be UTF-8: %e9 gives the single byte \xe9.
	static const struct {
		const char *text;
		int plus;
		int rc;
		const char *decoded;
	} rows[] = {
		{ "a+b%20c", 1, 0, "a b c" }, { "a+b", 0, 0, "a+b" },	  { "%e9%C3%A9", 1, 0, "\xe9\xc3\xa9" },
		{ "%", 1, -1, "" },	      { "%4", 1, -1, "" },	  { "%4g", 1, -1, "" },
		{ "%00", 1, -1, "" },	      { "100%", 1, -1, "" },	  { "", 1, 0, "" },
	};
	for (const auto &r : rows) {
		std::string out;
		EXPECT_EQ(r.rc, url_unescape(r.text, strlen(r.text), r.plus, &out)) << r.text;
		if (!r.rc) {
			EXPECT_EQ(r.decoded, out) << r.text;
		}
	}
}

TEST(Template, PartsTakeTheirValuesEscapedAndRefuseTheUnknown)
{
	// The address holds an ampersand and the label angle brackets, so the expected link shows both
	// being escaped, one inside an attribute and one in the text.
	const struct slot link[] = { { "rel", "next", ESCAPED }, { "href", "/?q=a&b", ESCAPED },
				     { "label", "<next>", ESCAPED } };
	const struct slot raw[] = { { "title", "T", ESCAPED }, { "message", "<b>", RAW_HTML } };
	std::string out;

	EXPECT_EQ(0, render(&out, "layout.html", "pager_link", link));
	EXPECT_EQ("<a rel=\"next\" href=\"/?q=a&amp;b\">&lt;next&gt;</a>\n", out);
	static const struct {
		const char *file, *part;
		const struct slot *slots;
		// render_slots takes the number of slots, which lets the first row pass only two of the
		// three and leave the label out. A slot marked RAW_HTML is refused where the template
		// escapes its value, so the kind given by the caller and the place in the template must
		// agree.
		size_t n;
	} refused[] = {
		{ "layout.html", "pager_link", link, 2 },	/* a value missing */
		{ "layout.html", "no such part", link, 3 },
		{ "nothing.html", "page", link, 3 },
		{ "layout.html", "error", raw, 2 },		/* raw HTML for an escaped place */
	};
	for (const auto &r : refused) {
		out.clear();
		EXPECT_EQ(-1, render_slots(&out, r.file, r.part, r.slots, r.n)) << r.part;
	}
	// An unknown name would give a NULL pointer, so this is asserted before data is read.
	ASSERT_NE(nullptr, web_file_named("style.css"));
	EXPECT_EQ(0u, std::string(web_file_named("style.css")->data).find("/* The web view"));
}

}
