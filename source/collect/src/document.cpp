/*
 * The inventory as an XML document, in the layout that collect-data.xsd
 * describes: libxml2's writer escapes every text and attribute, and every
 * text has been made valid UTF-8 without control characters when it was
 * read (clean_text), so whatever a device reports the document is one the
 * service accepts. Empty values are left out rather than written empty.
 */
#include "collect.h"

#include <libxml/xmlwriter.h>

#include <inttypes.h>
#include <stdio.h>

/* The writer and whether every call so far succeeded. */
struct writer {
	xmlTextWriterPtr w;
	bool ok;
};

/* Notes a writer call's result. */
static void check(writer *wr, int rc)
{
	if (rc < 0)
		wr->ok = false;
}

static void open_element(writer *wr, const char *name)
{
	check(wr, xmlTextWriterStartElement(wr->w, BAD_CAST name));
}

static void close_element(writer *wr)
{
	check(wr, xmlTextWriterEndElement(wr->w));
}

/* Writes <name>value</name>, unless value is empty. */
static void text_element(writer *wr, const char *name, const std::string &value)
{
	if (!value.empty())
		check(wr, xmlTextWriterWriteElement(wr->w, BAD_CAST name, BAD_CAST value.c_str()));
}

/* Writes the attribute name="value" on the open element, unless value is
 * empty. */
static void attribute(writer *wr, const char *name, const std::string &value)
{
	if (!value.empty())
		check(wr, xmlTextWriterWriteAttribute(wr->w, BAD_CAST name, BAD_CAST value.c_str()));
}

/* A number as decimal text. */
static std::string decimal(uint64_t n)
{
	char text[24];

	snprintf(text, sizeof(text), "%" PRIu64, n);
	return text;
}

static const char *boolean(bool b)
{
	return b ? "true" : "false";
}

/* <hardware>: the firmware's description, each part when known. */
static void write_hardware(writer *wr, const hardware &h)
{
	static const struct {
		const char *element;
		std::string hardware::*field;
	} parts[] = {
		{ "vendor", &hardware::vendor },
		{ "model", &hardware::model },
		{ "serial", &hardware::serial },
		{ "uuid", &hardware::uuid },
		{ "bios-version", &hardware::bios_version },
	};

	open_element(wr, "hardware");
	for (const auto &p : parts)
		text_element(wr, p.element, h.*p.field);
	close_element(wr);
}

/* <system>: the distribution, the kernel and the architecture. */
static void write_system(writer *wr, const system_info &s)
{
	static const struct {
		const char *element;
		std::string system_info::*field;
	} parts[] = {
		{ "description", &system_info::description },
		{ "name", &system_info::name },
		{ "version", &system_info::version },
		{ "kernel", &system_info::kernel },
		{ "architecture", &system_info::architecture },
	};

	open_element(wr, "system");
	for (const auto &p : parts)
		text_element(wr, p.element, s.*p.field);
	close_element(wr);
}

/* <processor>: the counts as attributes, the model as its text. */
static void write_processors(writer *wr, const processors &p)
{
	open_element(wr, "processor");
	attribute(wr, "sockets", decimal(p.sockets));
	attribute(wr, "cores", decimal(p.cores));
	attribute(wr, "threads", decimal(p.threads));
	if (!p.model.empty())
		check(wr, xmlTextWriterWriteString(wr->w, BAD_CAST p.model.c_str()));
	close_element(wr);
}

/* <disks>, with their total size in bytes as an attribute. */
static void write_disks(writer *wr, const std::vector<disk> &disks)
{
	uint64_t total = 0;

	for (const auto &d : disks)
		total += d.size;
	open_element(wr, "disks");
	attribute(wr, "total", decimal(total));
	for (const auto &d : disks) {
		open_element(wr, "disk");
		attribute(wr, "name", d.name);
		attribute(wr, "size", decimal(d.size));
		attribute(wr, "rotational", boolean(d.rotational));
		attribute(wr, "removable", boolean(d.removable));
		text_element(wr, "model", d.model);
		text_element(wr, "serial", d.serial);
		close_element(wr);
	}
	close_element(wr);
}

/* <network>, with every interface's hardware address in one attribute
 * (macs, in the interfaces' order, separated by spaces), so that a field
 * can take them all with a plain path. */
static void write_network(writer *wr, const std::vector<interface> &interfaces)
{
	std::string macs;

	for (const auto &i : interfaces)
		if (!i.mac.empty())
			macs += (macs.empty() ? "" : " ") + i.mac;
	open_element(wr, "network");
	attribute(wr, "macs", macs);
	for (const auto &i : interfaces) {
		open_element(wr, "interface");
		attribute(wr, "name", i.name);
		attribute(wr, "mac", i.mac);
		for (const auto &a : i.ipv4)
			text_element(wr, "ipv4", a);
		for (const auto &a : i.ipv6)
			text_element(wr, "ipv6", a);
		close_element(wr);
	}
	close_element(wr);
}

/* <pci>: the display and network controllers. */
static void write_pci(writer *wr, const std::vector<pci_device> &devices)
{
	open_element(wr, "pci");
	for (const auto &d : devices) {
		open_element(wr, "device");
		attribute(wr, "slot", d.slot);
		attribute(wr, "class", d.kind);
		attribute(wr, "vendor-id", d.vendor_id);
		attribute(wr, "device-id", d.device_id);
		text_element(wr, "vendor", d.vendor);
		text_element(wr, "name", d.device);
		close_element(wr);
	}
	close_element(wr);
}

/* <packages>, with their count as an attribute. */
static void write_packages(writer *wr, const std::vector<package> &packages)
{
	open_element(wr, "packages");
	attribute(wr, "count", decimal(packages.size()));
	for (const auto &p : packages) {
		open_element(wr, "package");
		attribute(wr, "name", p.name);
		attribute(wr, "version", p.version);
		attribute(wr, "architecture", p.architecture);
		close_element(wr);
	}
	close_element(wr);
}

/* Writes the document of inv into *out. Returns 0, or -1 when libxml2
 * failed (out of memory). */
int write_document(const inventory &inv, std::string *out)
{
	xmlBufferPtr buffer = xmlBufferCreate();
	writer wr = { buffer ? xmlNewTextWriterMemory(buffer, 0) : NULL, true };

	if (!wr.w) {
		xmlBufferFree(buffer);
		return -1;
	}
	check(&wr, xmlTextWriterSetIndent(wr.w, 1));
	check(&wr, xmlTextWriterSetIndentString(wr.w, BAD_CAST "  "));
	check(&wr, xmlTextWriterStartDocument(wr.w, "1.0", "UTF-8", NULL));
	open_element(&wr, "inventory");
	attribute(&wr, "schema", COLLECT_SCHEMA);
	text_element(&wr, "machine-id", inv.machine_id);
	text_element(&wr, "inep", inv.inep);
	text_element(&wr, "label", inv.label);
	text_element(&wr, "hostname", inv.hostname);
	write_hardware(&wr, inv.hardware);
	write_system(&wr, inv.system);
	write_processors(&wr, inv.processors);
	text_element(&wr, "memory", inv.memory ? decimal(inv.memory) : std::string());
	write_disks(&wr, inv.disks);
	write_network(&wr, inv.interfaces);
	write_pci(&wr, inv.pci);
	write_packages(&wr, inv.packages);
	close_element(&wr);
	check(&wr, xmlTextWriterEndDocument(wr.w));
	xmlFreeTextWriter(wr.w);
	if (wr.ok)
		out->assign((const char *)xmlBufferContent(buffer), (size_t)xmlBufferLength(buffer));
	xmlBufferFree(buffer);
	return wr.ok ? 0 : -1;
}
