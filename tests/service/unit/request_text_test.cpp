/*
 * The service's reading of request texts straight from the request in
 * memory, held against the runtime's own string reader: for every text, both
 * must give the same value, the same error, and leave the runtime where the
 * rest of the message reads the same. The runtime is given the message in
 * pieces of several sizes, so that texts, references and UTF-8 sequences
 * cross the ends of its buffer.
 */
#include "request_text.h"

#include "soapH.h"
#include "soap_text.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

/* The message that a context reads, handed over at most piece bytes at a
 * time. */
struct Source {
	std::string bytes;
	size_t piece;
	size_t given;
};

size_t from_source(struct soap *soap, char *buf, size_t n)
{
	Source *s = static_cast<Source *>(soap->user);
	n = std::min({n, s->piece, s->bytes.size() - s->given});
	memcpy(buf, s->bytes.data() + s->given, n);
	s->given += n;
	return n;
}

/* What reading a message gave: the text (or none), the error code and the
 * step where it came (0 when the whole message was read). */
struct Reading {
	bool has_text = false;
	std::string text;
	int error = 0;
	int step = 0;

	bool operator==(const Reading &o) const
	{
		return has_text == o.has_text && text == o.text && error == o.error && step == o.step;
	}
};

std::ostream &operator<<(std::ostream &os, const Reading &r)
{
	os << "step " << r.step << " error " << r.error;
	if (r.has_text)
		os << " text \"" << r.text << "\" (" << r.text.size() << " bytes)";
	return os;
}

/* Reads message (an HTTP head and an envelope whose Body holds
 * ns1:setInventory) with the runtime's string reader, or with the service's
 * (in_place), the runtime being given piece bytes at a time. */
Reading read_message(const std::string &message, bool in_place, size_t piece, bool utf8,
		     const std::string *in_memory = nullptr)
{
	struct soap *soap = soap_new();
	Source source = {message, piece, 0};
	const std::string &memory = in_memory ? *in_memory : source.bytes;
	struct request_bytes request = {memory.data(), memory.size(), &source.given};
	Reading r;
	char *text = NULL;
	char **got = NULL;

	soap->user = &source;
	soap->frecv = from_source;
	if (utf8)
		soap_set_imode(soap, SOAP_C_UTFSTRING);
	soap_begin(soap);
	int step = 1;
	if (!soap_begin_recv(soap) && ++step && !soap_envelope_begin_in(soap) && ++step && !soap_recv_header(soap) &&
	    ++step && !soap_body_begin_in(soap) && ++step && !soap_element_begin_in(soap, "ns1:setInventory", 0, NULL) &&
	    ++step) {
		got = in_place ? read_request_text(soap, NULL, &text, "xsd:string", &request)
			       : soap_in_string(soap, NULL, &text, "xsd:string");
		if (got && ++step && !soap_element_end_in(soap, "ns1:setInventory") && ++step &&
		    !soap_body_end_in(soap) && ++step && !soap_envelope_end_in(soap) && ++step && !soap_end_recv(soap))
			step = 0;
	}
	r.step = step;
	r.error = soap->error;
	if (got && *got) {
		r.has_text = true;
		r.text = *got;
	}
	soap_destroy(soap);
	soap_end(soap);
	soap_free(soap);
	return r;
}

/* An HTTP answer carrying an envelope whose Body holds inner. */
std::string message_of(const std::string &inner)
{
	return support::http_answer("HTTP/1.1 200 OK", support::soap_envelope("<ns1:setInventory>" + inner +
									      "</ns1:setInventory>"));
}

/* Checks that both readers agree on message under every piece size and
 * both string modes; returns what the runtime read in UTF-8 mode. */
Reading expect_same(const std::string &name, const std::string &message)
{
	Reading first;
	for (bool utf8 : {true, false})
		for (size_t piece : {65536, 4099, 7, 1}) {
			Reading runtime = read_message(message, false, piece, utf8);
			Reading in_place = read_message(message, true, piece, utf8);
			EXPECT_EQ(runtime, in_place) << name << ", pieces of " << piece << (utf8 ? ", UTF-8" : ", bytes");
			if (utf8 && piece == 65536)
				first = runtime;
		}
	return first;
}

struct TextCase {
	const char *name;
	std::string text;	/* the inventory element's content */
};

const std::vector<TextCase> kTexts = {
	{"empty", ""},
	{"plain", "inventory of lab-01"},
	{"white_space_around", "  \t a b \n "},
	{"markup_as_entities", "&lt;?xml version=&quot;1.0&quot;?&gt;&#xA;&lt;a b=&apos;1&apos;&gt;x &amp; y&lt;/a&gt;"},
	{"character_references", "&#65;&#x41;&#X41;&#0065;&#x0041;&#9;&#xA;&#xD;&#x7F;"},
	{"references_above_ascii", "&#x80;&#xE9;&#xFF;&#x100;&#x20AC;&#x1F600;&#233;"},
	{"references_not_characters", "a&#0;b"},
	{"references_of_eight_characters", "&#65536;&#x20AC;&#x0041;&#00065;&#99999;"},
	/* the runtime reads at most eight characters of a reference */
	{"longer_references", "&#x10000;&#x00041;&#000065;&#0000065;&#x0000041;&#1114111;&#x10FFFF;"},
	{"surrogate_reference", "&#xD800;"},
	{"reference_past_unicode", "&#x110000;"},
	{"reference_huge", "&#99999999999999999999;"},
	{"reference_empty", "&#;&#x;"},
	{"reference_unended", "&lt"},
	{"unknown_entity", "&nbsp;x"},
	{"bare_ampersand", "a & b"},
	{"amp_unended_at_end", "x&amp"},
	{"carriage_return", "a\r\nb\rc"},
	{"control_characters", "a\x01" "b\x1f" "c"},
	{"delete", "a\x7f" "b"},
	{"utf8_letters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
	{"utf8_cut", "a\xc3"},
	{"utf8_bad_continuation", "\xc3\x28"},
	{"utf8_overlong", "\xc0\xaf\xe0\x80\xaf"},
	{"utf8_surrogate", "\xed\xa0\x80"},
	{"utf8_past_unicode", "\xf4\x90\x80\x80"},
	{"lone_continuation", "\x80\xbf"},
	{"byte_ff", "\xff\xfe"},
	{"latin1_letters", "S\xe3o Jo\xe3o"},
	{"raw_greater_than", "a > b ]]> c"},
	{"cdata", "a<![CDATA[<b>&amp;]]>c"},
	{"comment", "a<!-- c -->b"},
	{"processing_instruction", "a<?pi x?>b"},
	{"child_element", "a<b>c</b>d"},
	{"empty_child", "a<b/>c"},
};

/* The element forms around a text: attributes the runtime acts on. */
const std::vector<TextCase> kElements = {
	{"typed", "<inventory xsi:type=\"xsd:string\">a&amp;b</inventory>"},
	{"typed_other", "<inventory xsi:type=\"xsd:int\">12</inventory>"},
	{"nil", "<inventory xsi:nil=\"true\"/>"},
	{"nil_with_text", "<inventory xsi:nil=\"true\">x</inventory>"},
	{"self_closed", "<inventory/>"},
	{"with_id", "<inventory id=\"t1\">a&lt;b</inventory>"},
	{"reference", "<inventory href=\"#t1\"/>"},
	{"other_attribute", "<inventory lang=\"pt\">a&lt;b</inventory>"},
	{"prefixed_name", "<ns1:inventory>x</ns1:inventory>"},
	{"no_element", ""},
	{"end_tag_other_name", "<inventory>x</other>"},
	{"unended", "<inventory>x"},
};

TEST(RequestText, ReadsEveryTextAsTheRuntimeDoes)
{
	for (const auto &c : kTexts)
		expect_same(c.name, message_of("<inventory>" + c.text + "</inventory>"));
}

TEST(RequestText, ReadsEveryElementFormAsTheRuntimeDoes)
{
	for (const auto &c : kElements)
		expect_same(c.name, message_of(c.text));
}

/* A message cut short: its Content-Length promises more than comes. */
TEST(RequestText, MessageEndingInsideTheTextFailsAsWithTheRuntime)
{
	std::string whole = message_of("<inventory>" + std::string(5000, 'a') + "&lt;b&gt;</inventory>");
	size_t at = whole.find("&lt;b&gt;");
	for (size_t cut : {at - 10, at + 2, at + 9})
		expect_same("cut at " + std::to_string(cut), whole.substr(0, cut));
}

/* Large texts, whose references and UTF-8 letters cross the runtime's
 * buffer of 65536 bytes at every offset of a pattern. */
TEST(RequestText, LongTextsAcrossTheBuffer)
{
	const std::string pattern = "&lt;package name=&quot;p&quot;/&gt;&#xA;caf\xc3\xa9&#x20AC;";
	for (size_t shift = 0; shift < pattern.size(); shift += 5) {
		std::string text = std::string(shift, 'x');
		while (text.size() < 140000)
			text += pattern;
		Reading r = expect_same("long, shifted " + std::to_string(shift), message_of("<inventory>" + text + "</inventory>"));
		EXPECT_EQ(r.step, 0);
		EXPECT_GT(r.text.size(), 70000u);
	}
}

/* Which texts are read from memory and which by the runtime: the request
 * in memory differs from what the runtime is given (every 'a' of the text
 * is a 'b' there), so the text read tells who read it. The runtime gets one
 * byte at a time, so that its buffer never holds the text's bytes. */
TEST(RequestText, PlainTextsAreReadFromMemory)
{
	const struct {
		const char *name;
		std::string element;
		bool in_memory;
	} cases[] = {
		{"plain", "<inventory>aa &lt;a&gt; &#xA;a</inventory>", true},
		{"utf8_letters", "<inventory>a caf\xc3\xa9</inventory>", true},
		{"other_attribute", "<inventory lang=\"pt\">a</inventory>", true},
		{"carriage_return", "<inventory>a\r\na</inventory>", false},
		{"cdata", "<inventory>a<![CDATA[a]]></inventory>", false},
		{"unknown_entity", "<inventory>a&nbsp;</inventory>", false},
		{"typed", "<inventory xsi:type=\"xsd:string\">a</inventory>", false},
		{"with_id", "<inventory id=\"t1\">a</inventory>", false},
	};
	for (const auto &c : cases) {
		std::string message = message_of(c.element);
		std::string memory = message;
		size_t start = memory.find("<inventory"), end = memory.find("</inventory>");
		for (size_t i = memory.find('>', start) + 1; i < end; i++)
			if (memory[i] == 'a')
				memory[i] = 'b';
		Reading r = read_message(message, true, 1, true, &memory);
		EXPECT_EQ(r.step, 0) << c.name;
		EXPECT_EQ(r.text.find('b') != std::string::npos, c.in_memory) << c.name << ": " << r;
	}
}

/* Texts made at random from pieces that each reader treats its own way. */
TEST(RequestText, RandomTextsAsTheRuntimeDoes)
{
	const std::vector<std::string> pieces = {
		"a", "text ", " ", "\t", "\n", "&lt;", "&gt;", "&amp;", "&quot;", "&apos;", "&#xA;", "&#xD;",
		"&#233;", "&#x20AC;", "\xc3\xa9", "\xe2\x82\xac", "\r", "\x01", "&bad;", "&#0;", "\xc3",
		"<![CDATA[c]]>", "<!--c-->", "]]>", ">", "&", "\xff",
	};
	std::mt19937 random(20261217);
	for (int i = 0; i < 200; i++) {
		std::string text;
		int n = std::uniform_int_distribution<int>(0, 30)(random);
		for (int k = 0; k < n; k++)
			text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
		expect_same("random " + std::to_string(i), message_of("<inventory>" + text + "</inventory>"));
	}
}

} // namespace
