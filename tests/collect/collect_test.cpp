/*
 * The collector's sources, one table of rows each, read from the fixture
 * trees: fixtures/machine (a laptop, with junk bytes and control characters
 * in its firmware strings and a dpkg status file of held, half-installed,
 * multi-arch and long-description entries) and fixtures/container (no DMI,
 * no disks, no PCI bus, no dpkg).
 */
#include "collect.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compares what the collector's readers return with exact expected values. The fixture tests call
// a reader on both trees: the machine tree must give the listed values, the container tree empty
// ones wherever a source is missing. Text cleaning, settings parsing and IPv4 matching are driven
// with input built in the test instead. The last test joins both ends, passing cleaned text
// through write_document and parsing the result with libxml2. The tests share nothing but
// constants, so they can run in any order.
const roots machine = { FIXTURES "/machine" };
const roots container = { FIXTURES "/container" };
// A std::string and not a literal, so that rows can join it to literals with +.
const std::string R = "\xef\xbf\xbd";	/* U+FFFD */

struct CleanRow {
	const char *name;
	// raw is a std::string because a row may hold zero bytes, at which a char pointer's text would
	// end.
	std::string raw, clean;
};

// Replacement goes by byte where the encoding is broken and by character where it is sound. The
// cut e2 82 gives two marks and the surrogate's ed a0 80 three, but the well-formed c2 85 and ef
// bf be give one each.
TEST(Collect, CleanText)
{
	// A hex escape takes in every hex digit after it, so literals are split where a letter such as
	// b or e follows one. The explicit length 13 keeps the zero bytes: 2 blanks, 8 letters and
	// digits, 2 zeros and a line feed.
	const CleanRow rows[] = {
		{ "plain", "ThinkPad E14", "ThinkPad E14" },
		{ "blanks and zero bytes around", std::string(" \tR1DET33W\0\0\n", 13), "R1DET33W" },
		{ "control characters", "a\x01" "b\x1b" "c\td\x7f" "e", "a" + R + "b" + R + "c" + R + "d" + R + "e" },
		{ "C1 control", "a\xc2\x85" "b", "a" + R + "b" },
		{ "valid UTF-8 kept", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa5", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa5" },
		{ "stray bytes", "LENOVO\xff\xfe", "LENOVO" + R + R },
		{ "cut sequence", "x\xe2\x82", "x" + R + R },
		{ "overlong", "\xc0\xaf", R + R },
		{ "surrogate", "\xed\xa0\x80", R + R + R },
		{ "past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R },
		{ "non-character", "\xef\xbf\xbe", R },
		{ "empty", "", "" },
	};
	for (const auto &row : rows)
		EXPECT_EQ(clean_text(row.raw), row.clean) << row.name;
}

struct SettingRow {
	const char *name, *text, *setting, *value;
};

// read_setting works on text already in memory and follows shell quoting without expanding
// anything. It differs from read_settings, tested next: here an export prefix is accepted and a #
// after a blank ends the value. A name that is not set gives an empty string, not an error.
TEST(Collect, ReadSetting)
{
	const SettingRow rows[] = {
		{ "plain", "INEP=12345678\n", "INEP", "12345678" },
		{ "double quotes, escapes", "LABEL=\"a \\\"b\\\" $c\"\n", "LABEL", "a \"b\" $c" },
		{ "single quotes", "LABEL='a \"b\" \\n'", "LABEL", "a \"b\" \\n" },
		{ "comment after the word", "INEP=123 # the school\n", "INEP", "123" },
		{ "commented out", "#INEP=123\n", "INEP", "" },
		{ "export and blanks", "  export INEP=42\n", "INEP", "42" },
		{ "the last line wins", "INEP=1\nINEP=2\n", "INEP", "2" },
		{ "another name's prefix", "INEPX=1\n", "INEP", "" },
		{ "nothing expanded", "INEP=$(reboot)\n", "INEP", "$(reboot)" },
	};
	for (const auto &row : rows)
		EXPECT_EQ(read_setting(row.text, row.setting), row.value) << row.name;
}

/* The agent's settings as the upload unit's EnvironmentFile= reads them:
 * the value the job gives the agent, or the line that stops the collector. */
TEST(Collect, AgentSettingsReadAsSystemdReadsThem)
{
	// why is the expected start of the message, without the temporary directory before it. Left
	// empty, it marks a row that must succeed.
	static const struct {
		const char *name, *text, *inep, *label, *why;
	} rows[] = {
		{ "blanks and # inside a value", "INEP=123\nLABEL=Lab 1 # desk 4\n", "123", "Lab 1 # desk 4", "" },
		{ "quoted parts joined", "INEP=\"12\"'34'\nLABEL=\"a \\\"b\\\"\"\n", "1234", "a \"b\"", "" },
		{ "a joined line", "LABEL=Lab \\\n2\n", "", "Lab 2", "" },
		{ "export is no setting", "export INEP=1\n", "", "", "/etc/default/inventory-agent line 1: \"export INEP\"" },
	};
	// A writable array, since mkdtemp puts the name it picks over the X's.
	char dir[] = "/tmp/collect-settings.XXXXXX";

	ASSERT_TRUE(mkdtemp(dir));
	std::string etc = std::string(dir) + "/etc", defaults = etc + "/default";
	ASSERT_EQ(0, mkdir(etc.c_str(), 0700));
	ASSERT_EQ(0, mkdir(defaults.c_str(), 0700));
	std::string file = defaults + "/inventory-agent";
	// Opening with "w" empties the file for each row, and a new inventory keeps one row's values
	// from passing for the next one's.
	for (const auto &row : rows) {
		inventory inv;
		std::string why;
		FILE *out = fopen(file.c_str(), "w");

		ASSERT_TRUE(out);
		fputs(row.text, out);
		fclose(out);
		// The temporary directory stands in for the root, so the reader finds the file just
		// written under its etc/default.
		int status = read_settings(roots{ dir }, &inv, &why);
		EXPECT_EQ(*row.why ? -1 : 0, status) << row.name;
		EXPECT_EQ(row.inep, inv.inep) << row.name;
		EXPECT_EQ(row.label, inv.label) << row.name;
		// find gives 0 when the message begins with the expected text, so what follows the quoted
		// setting may vary. An empty text is found at 0 in any string.
		EXPECT_EQ(0u, why.find(*row.why ? std::string(dir) + row.why : "")) << row.name << ": " << why;
	}
	// rmdir takes only empty directories, so removal goes from the file outwards.
	unlink(file.c_str());
	rmdir(defaults.c_str());
	rmdir(etc.c_str());
	rmdir(dir);
}

TEST(Collect, IdentityAndSettings)
{
	inventory inv;
	std::string why;

	EXPECT_EQ(0, read_settings(machine, &inv, &why)) << why;
	EXPECT_EQ(read_machine_id(machine), "0123456789abcdef0123456789abcdef");
	EXPECT_EQ(inv.inep, "12345678");
	// The value keeps its markup characters as they are; escaping belongs to write_document.
	EXPECT_EQ(inv.label, "Lab 1 <front> & \"back\"");
	EXPECT_EQ(read_hostname(machine), "lab-01");
	EXPECT_EQ(read_machine_id(container), "");
	EXPECT_EQ(read_hostname(container), "box");
}

TEST(Collect, Hardware)
{
	hardware h = read_hardware(machine), none = read_hardware(container);

	EXPECT_EQ(h.vendor, "LENOVO" + R + R);
	EXPECT_EQ(h.model, "20U9" + R + "Think" + R + "Pad" + R + "E14 \xc3\xa9" + R + R);
	EXPECT_EQ(h.serial, "PF2ABCDE");
	EXPECT_EQ(h.uuid, "4c4c4544-0042-3010-8051-b4c04f4e3332");
	EXPECT_EQ(h.bios_version, "R1DET33W (1.33 )");
	// Pointers to the fields let one loop check them without copying the strings.
	for (const auto *field : { &none.vendor, &none.model, &none.serial, &none.uuid, &none.bios_version })
		EXPECT_EQ(*field, "");
}

TEST(Collect, System)
{
	system_info s = read_system(machine), c = read_system(container);

	EXPECT_EQ(s.description, "Debian GNU/Linux 12 (bookworm)");
	EXPECT_EQ(s.name, "Debian GNU/Linux");
	EXPECT_EQ(s.version, "12");
	EXPECT_EQ(s.kernel, "6.1.0-18-amd64");
	EXPECT_EQ(s.architecture, "x86_64");
	EXPECT_EQ(c.version, "");
	EXPECT_EQ(c.architecture, "");	/* under a tree, not the running kernel's */
}

TEST(Collect, ProcessorsAndMemory)
{
	processors p = read_processors(machine), c = read_processors(container);

	EXPECT_EQ(p.model, "Intel(R) Core(TM) i5-10210U CPU @ 1.60GHz");
	EXPECT_EQ(p.sockets, 1u);
	EXPECT_EQ(p.cores, 2u);
	// Threads count logical processors: two cores with two threads each make 4.
	EXPECT_EQ(p.threads, 4u);
	EXPECT_EQ(c.model, "QEMU Virtual CPU");
	EXPECT_EQ(c.threads, 2u);	/* no topology: cpuinfo's entries */
	// The result is in bytes. The ull suffix matters: 16106128 * 1024 is 16492675072, too large
	// for 32 bits.
	EXPECT_EQ(read_memory(machine), 16106128ull * 1024);
	EXPECT_EQ(read_memory(container), 2097152ull * 1024);
}

TEST(Collect, Disks)
{
	/* not loop0, zram0 (RAM), dm-0 (no device), sr0 (no medium) */
	std::vector<disk> disks = read_disks(machine);

	// ASSERT and not EXPECT: it leaves the test on a wrong count, before the lines below index
	// past the end.
	ASSERT_EQ(disks.size(), 2u);
	EXPECT_EQ(disks[0].name, "nvme0n1");
	EXPECT_EQ(disks[0].model, "SAMSUNG MZALQ256HAJD-000L1");
	EXPECT_EQ(disks[0].serial, "S4YXNF0N123456");
	// Bytes again, from a count of 512-byte sectors: 500118192 * 512 = 256060514304.
	EXPECT_EQ(disks[0].size, 500118192ull * 512);
	EXPECT_FALSE(disks[0].rotational);
	EXPECT_EQ(disks[1].name, "sda");
	EXPECT_EQ(disks[1].serial, "W62A1B2C");	/* from the VPD page */
	EXPECT_TRUE(disks[1].rotational);
	EXPECT_FALSE(disks[1].removable);
	EXPECT_TRUE(read_disks(container).empty());
}

TEST(Collect, Interfaces)
{
	/* not lo or docker0 (no device); not eth0's temporary address */
	std::vector<interface> interfaces = read_interfaces(machine);

	ASSERT_EQ(interfaces.size(), 2u);
	EXPECT_EQ(interfaces[0].name, "eth0");
	EXPECT_EQ(interfaces[0].mac, "0a:00:27:4e:6f:21");
	// The extra parentheses keep the preprocessor from splitting the macro's arguments at the
	// comma inside the braces.
	EXPECT_EQ(interfaces[0].ipv6, (std::vector<std::string>{ "2001:db8:0:1::10", "fe80::a00:27ff:fe4e:6f21" }));
	// The tree supplies no IPv4 addresses; add_ipv4 takes those from an ifaddrs list.
	EXPECT_TRUE(interfaces[0].ipv4.empty());
	EXPECT_EQ(interfaces[1].name, "wlan0");
	EXPECT_TRUE(read_interfaces(container).empty());
}

// Builds by hand a linked list like the one getifaddrs returns, so the result does not depend on
// the network of the host running the test. Entries are matched to interfaces by name: wlan0 has
// no interface here and is dropped, and wlan1 has no entry and stays empty.
TEST(Collect, Ipv4FromTheKernelsList)
{
	std::vector<interface> interfaces(2);
	struct sockaddr_in a[3] = {}, v6_placeholder = {};
	struct ifaddrs entries[4] = {};
	const char *names[] = { "eth0", "eth0", "wlan0", "eth0" };
	const char *addresses[] = { "192.168.1.20", "10.0.0.5", "172.16.0.9" };

	interfaces[0].name = "eth0";
	interfaces[1].name = "wlan1";
	for (int i = 0; i < 4; i++) {
		entries[i].ifa_name = (char *)names[i];
		// The null link on the last entry ends the walk.
		entries[i].ifa_next = i < 3 ? &entries[i + 1] : NULL;
		if (i < 3) {
			a[i].sin_family = AF_INET;
			inet_pton(AF_INET, addresses[i], &a[i].sin_addr);
			entries[i].ifa_addr = (struct sockaddr *)&a[i];
		} else {
			// The entry is named eth0, which does match, so only its family can keep it out.
			v6_placeholder.sin_family = AF_INET6;	/* another family: passed over */
			entries[i].ifa_addr = (struct sockaddr *)&v6_placeholder;
		}
	}
	add_ipv4(&interfaces, entries);
	EXPECT_EQ(interfaces[0].ipv4, (std::vector<std::string>{ "10.0.0.5", "192.168.1.20" }));
	EXPECT_TRUE(interfaces[1].ipv4.empty());
}

TEST(Collect, Pci)
{
	/* the ISA bridge at 00:1f.0 is neither display nor network; 03:00.0's
	 * upper-case vendor ID comes out in lower case */
	std::vector<pci_device> devices = read_pci(machine);
	// Columns follow the order in which the loop below gathers the fields: slot, kind, vendor ID,
	// device ID, vendor name, device name.
	const char *expected[][6] = {
		{ "0000:00:02.0", "display", "8086", "9b41", "Intel Corporation", "CometLake-U GT2 [UHD Graphics]" },
		{ "0000:00:14.3", "network", "8086", "02f0", "Intel Corporation", "Comet Lake PCH-LP CNVi WiFi" },
		{ "0000:03:00.0", "network", "10ec", "8168", "Realtek Semiconductor Co., Ltd.",
		  "RTL8111/8168/8411 PCI Express Gigabit Ethernet Controller" },
		{ "0000:04:00.0", "display", "10de", "1d13", "NVIDIA Corporation", "GM108M [GeForce MX250]" },
	};

	ASSERT_EQ(devices.size(), 4u);
	for (size_t i = 0; i < 4; i++) {
		const pci_device &d = devices[i];
		// Comparing whole rows as vectors makes a failure print all six fields together.
		EXPECT_EQ((std::vector<std::string>{ d.slot, d.kind, d.vendor_id, d.device_id, d.vendor, d.device }),
			  (std::vector<std::string>(expected[i], expected[i] + 6)));
	}
	/* without the ID database: the IDs alone */
	pci_device unnamed = { "0000:00:02.0", "display", "8086", "9b41", "", "" };
	std::vector<pci_device> one = { unnamed };
	name_pci(&one, "");
	EXPECT_EQ(one[0].vendor + one[0].device, "");
	EXPECT_TRUE(read_pci(container).empty());
}

TEST(Collect, DpkgStatus)
{
	/* held and marked-for-removal entries are installed; half-installed,
	 * config-files and not-installed ones are not; libc6 once for each
	 * architecture; the "Package:" inside zlib1g's description is not an
	 * entry; the last entry has no line feed after it */
	std::vector<package> packages = read_packages(machine);
	const char *expected[][3] = {
		{ "firefox-esr", "115.6.0esr-1~deb12u1", "amd64" },
		{ "leaving", "3.1-2", "all" },
		{ "libc6", "2.36-9+deb12u4", "amd64" },
		{ "libc6", "2.36-9+deb12u4", "i386" },
		{ "zlib1g", "1:1.2.13.dfsg-1", "amd64" },
	};

	ASSERT_EQ(packages.size(), 5u);
	for (size_t i = 0; i < 5; i++)
		EXPECT_EQ((std::vector<std::string>{ packages[i].name, packages[i].version, packages[i].architecture }),
			  (std::vector<std::string>(expected[i], expected[i] + 3)));
	EXPECT_TRUE(read_packages(container).empty());
	EXPECT_TRUE(parse_dpkg_status("").empty());
	// Package and Status are enough for an entry to count; Version and Architecture may be absent.
	EXPECT_EQ(parse_dpkg_status("Package: a\nStatus: install ok installed").size(), 1u);
	// A fourth word makes the Status line unacceptable, though its first three words alone would
	// pass.
	EXPECT_TRUE(parse_dpkg_status("Package: a\nStatus: install ok installed extra\n").empty());
}

TEST(Collect, DocumentOfAnyBytesIsWellFormed)
{
	/* every byte value in every text, cleaned as the sources clean them */
	inventory inv;
	std::string all, document;

	// The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
	// loop.
	for (int c = 0; c < 256; c++)
		all += (char)c;
	inv.hostname = clean_text(all);
	// Text that would end a CDATA section, open a comment or read as an entity if written
	// unescaped.
	inv.label = clean_text("]]><!-- &amp; <x/>");
	inv.hardware.vendor = clean_text(all);
	inv.packages.push_back({ clean_text(all), clean_text("\"'<&>"), "amd64" });
	ASSERT_EQ(write_document(inv, &document), 0);
	// The length is passed explicitly, and XML_PARSE_NONET forbids network access. Without the
	// recovery option, a document that is not well-formed gives a null pointer.
	xmlDocPtr doc = xmlReadMemory(document.data(), (int)document.size(), NULL, NULL, XML_PARSE_NONET);
	ASSERT_NE(doc, nullptr) << document;
	for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
		if (n->type != XML_ELEMENT_NODE || strcmp((const char *)n->name, "label"))
			continue;
		xmlChar *label = xmlNodeGetContent(n);
		// Parsing undoes one level of escaping, so the literal &amp; survives only if its
		// ampersand was itself escaped.
		EXPECT_STREQ((const char *)label, "]]><!-- &amp; <x/>");
		// xmlNodeGetContent returns a copy that the caller must free.
		xmlFree(label);
	}
	xmlFreeDoc(doc);
}

} // namespace
