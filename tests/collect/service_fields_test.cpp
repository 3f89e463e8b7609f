/*
 * The service package's settings read the collector's documents: the
 * fields of debian/inventory-service.default, taken by the service's own
 * document check from the fixtures' documents, and the machine key, which
 * falls back to the agent's address in a document of another shape.
 */
#include "fields.h"
#include "document.h"
#include "store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>
#include <sstream>

namespace {

// A std::string rather than a bare literal, so that the rows below can join it to literals with +.
// Joining also ends the hex escape: written straight on, the E of "E14" would be taken as one more
// hex digit of \xbd.
const std::string R = "\xef\xbf\xbd";	/* U+FFFD */

// The whole file as bytes, with no newline translation. A file that cannot be opened yields "" and
// no error here, so a wrong fixture path shows up only in the checks that follow.
std::string read_whole(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;

	s << in.rdbuf();
	return s.str();
}

struct DocumentRow {
	const char *name;
	std::string document;
	// A field left out of this map must come out empty, so a row also fails when a field
	// unexpectedly has a value.
	std::map<std::string, std::string> fields;	/* those not empty */
	// The expected machine key: the machine_id where the document has one, otherwise the peer
	// address set in the loop.
	const char *machine;
};

TEST(ServiceFields, ShippedSettingsReadTheCollectorsDocuments)
{
	const DocumentRow rows[] = {
		{ "a laptop", read_whole(FIXTURES "/machine.xml"),
		  { { "hostname", "lab-01" },
		    { "inep", "12345678" },
		    { "label", "Lab 1 <front> & \"back\"" },
		    { "serial", "PF2ABCDE" },
		    { "vendor", "LENOVO" + R + R },
		    { "model", "20U9" + R + "Think" + R + "Pad" + R + "E14 \xc3\xa9" + R + R },
		    { "system", "Debian GNU/Linux 12 (bookworm)" },
		    { "kernel", "6.1.0-18-amd64" },
		    { "processor", "Intel(R) Core(TM) i5-10210U CPU @ 1.60GHz" },
		    { "memory", "16492675072" },
		    { "disk", "756168376320" },
		    { "mac", "0a:00:27:4e:6f:21 3c:58:c2:aa:bb:cc" },
		    { "packages", "5" },
		    { "package", "firefox-esr leaving libc6 libc6 zlib1g" },
		    { "machine_id", "0123456789abcdef0123456789abcdef" } },
		  "0123456789abcdef0123456789abcdef" },
		{ "a container", read_whole(FIXTURES "/container.xml"),
		  { { "hostname", "box" },
		    { "system", "Debian GNU/Linux trixie/sid" },
		    { "kernel", "6.1.0-18-amd64" },
		    { "processor", "QEMU Virtual CPU" },
		    { "memory", "2147483648" },
		    { "disk", "0" },
		    { "packages", "0" } },
		  "192.0.2.7" },
		{ "another shape", "<?xml version=\"1.0\"?>\n<inventory><hostname>lab-02</hostname><os>Debian 12</os></inventory>\n",
		  { { "hostname", "lab-02" } },
		  "192.0.2.7" },
	};
	struct fields f;
	char key[FIELD_NAME_MAX + 2] = "", why[512] = "";
	int key_line = 0;

	fields_init(&f);
	// Reading the settings fills both f and the name of the key field, which fields_set_key then
	// needs.
	ASSERT_EQ(fields_read_file(&f, SERVICE_SETTINGS, key, sizeof(key), &key_line, why, sizeof(why)), 0) << why;
	ASSERT_EQ(fields_set_key(&f, key, why, sizeof(why)), 0) << why;
	/* plain paths all: the service takes them while it parses, without a tree */
	EXPECT_TRUE(fields_simple(&f));
	for (const auto &row : rows) {
		struct field_values values;
		struct field_value pairs[FIELDS_MAX];
		struct upload u = {};
		ASSERT_EQ(document_check(row.document.data(), row.document.size(), &f, &values, why, sizeof(why)), 0)
			<< row.name << ": " << why;
		// Must be set before upload_describe, which falls back to it for the key: the last two
		// rows have no machine_id and expect this address.
		u.peer = "192.0.2.7";
		upload_describe(&u, &f, &values, pairs);
		EXPECT_STREQ(u.machine, row.machine) << row.name;
		// The count comes from the settings, not the document: "another shape" fills one field and
		// still yields 15 pairs, 14 of them empty.
		ASSERT_EQ(u.nfields, 15) << row.name;
		for (int i = 0; i < u.nfields; i++) {
			auto want = row.fields.find(pairs[i].name);
			EXPECT_EQ(pairs[i].value, want == row.fields.end() ? "" : want->second)
				<< row.name << ": " << pairs[i].name;
		}
		field_values_free(&values);
	}
	fields_free(&f);
}

/* The fields of several values: every MAC and every package with its
 * version, as filters and counts read them. */
TEST(ServiceFields, ShippedSettingsKeepEveryPackageWithItsVersion)
{
	const std::string document = read_whole(FIXTURES "/machine.xml");
	// Compared in order and with repeats, so libc6 must appear twice.
	const std::map<std::string, std::vector<std::string>> expected = {
		{ "mac", { "0a:00:27:4e:6f:21", "3c:58:c2:aa:bb:cc" } },
		{ "package",
		  { "firefox-esr 115.6.0esr-1~deb12u1", "leaving 3.1-2", "libc6 2.36-9+deb12u4", "libc6 2.36-9+deb12u4",
		    "zlib1g 1:1.2.13.dfsg-1" } },
	};
	struct fields f;
	struct field_values values;
	char key[FIELD_NAME_MAX + 2] = "", why[512] = "";
	int key_line = 0;

	fields_init(&f);
	ASSERT_EQ(fields_read_file(&f, SERVICE_SETTINGS, key, sizeof(key), &key_line, why, sizeof(why)), 0) << why;
	ASSERT_EQ(document_check(document.data(), document.size(), &f, &values, why, sizeof(why)), 0) << why;
	for (const auto &e : expected) {
		// The index of a field in f is also the index of its list in values, so a name not found
		// must stop the test before it is used.
		int i = fields_find(&f, e.first.c_str());
		ASSERT_GE(i, 0) << e.first;
		std::vector<std::string> got;
		// A null version adds nothing: a MAC stays as it is, while zlib1g becomes "zlib1g
		// 1:1.2.13.dfsg-1".
		for (int k = 0; k < values.lists[i].count; k++)
			got.push_back(std::string(values.lists[i].values[k]) +
				      (values.lists[i].versions[k] ? " " + std::string(values.lists[i].versions[k]) : ""));
		EXPECT_EQ(got, e.second) << e.first;
	}
	field_values_free(&values);
	fields_free(&f);
}

} // namespace
