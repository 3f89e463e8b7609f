/*
 * The sources of the inventory: each read_* takes one part of the machine
 * from its files under the roots (the machine's own, or a fixture tree),
 * and runs no other program. What cannot be read is left empty: a part
 * that a container or an unprivileged user cannot see is missing from the
 * document, never a reason to fail. Every text is cleaned (clean_text) so
 * that any bytes a device reports become valid UTF-8.
 */
#include "collect.h"
#include "settings_file.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

enum { SMALL_FILE = 1 << 16 };		/* a sysfs or /etc file: at most 64 KiB read */
enum { LARGE_FILE = 256 << 20 };	/* dpkg's status, the ID database: at most 256 MiB */

/* The replacement character, in place of what is not text. */
static const char REPLACEMENT[] = "\xef\xbf\xbd";

/* Reads at most limit bytes of the file at path into *out. Returns whether
 * it could be opened and read. */
static bool read_file(const std::string &path, std::string *out, size_t limit)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;
	ssize_t n;

	out->clear();
	if (fd < 0)
		return false;
	/* sysfs files report 4096 bytes whatever they hold: a guess only */
	if (!fstat(fd, &st) && S_ISREG(st.st_mode) && st.st_size > 0 && (size_t)st.st_size < limit)
		out->reserve((size_t)st.st_size + 1);
	for (;;) {
		char buffer[65536];
		size_t want = std::min(sizeof(buffer), limit - out->size());

		if (!want)
			break;
		n = read(fd, buffer, want);
		if (n < 0) {
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		out->append(buffer, (size_t)n);
	}
	close(fd);
	return true;
}

/* The cleaned text of the small file at path, or "" when it cannot be read. */
static std::string read_value(const std::string &path)
{
	std::string raw;

	return read_file(path, &raw, SMALL_FILE) ? clean_text(raw) : std::string();
}

/* Whether something exists at path (a link is followed). */
static bool exists(const std::string &path)
{
	struct stat st;

	return !stat(path.c_str(), &st);
}

/* The names in the directory at path, sorted, without those that begin
 * with a dot; none when it cannot be read. */
static std::vector<std::string> list_directory(const std::string &path)
{
	std::vector<std::string> names;
	DIR *dir = opendir(path.c_str());

	if (!dir)
		return names;
	while (struct dirent *e = readdir(dir))
		if (e->d_name[0] != '.')
			names.push_back(e->d_name);
	closedir(dir);
	std::sort(names.begin(), names.end());
	return names;
}

/* The length of the valid UTF-8 character at s (n bytes left), or 0 when
 * the bytes there are not one: a stray continuation byte, a cut or overlong
 * sequence, a surrogate or a code point past U+10FFFF. The code point goes
 * to *code. */
static size_t utf8_length(const unsigned char *s, size_t n, unsigned *code)
{
	static const struct {
		unsigned char mask, lead;
		size_t length;
		unsigned minimum;
	} forms[] = {
		{ 0x80, 0x00, 1, 0 },
		{ 0xe0, 0xc0, 2, 0x80 },
		{ 0xf0, 0xe0, 3, 0x800 },
		{ 0xf8, 0xf0, 4, 0x10000 },
	};

	for (const auto &f : forms) {
		if ((s[0] & f.mask) != f.lead)
			continue;
		if (n < f.length)
			return 0;
		unsigned c = s[0] & (unsigned char)~f.mask & 0x7f;
		for (size_t i = 1; i < f.length; i++) {
			if ((s[i] & 0xc0) != 0x80)
				return 0;
			c = c << 6 | (s[i] & 0x3f);
		}
		if (c < f.minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
			return 0;
		*code = c;
		return f.length;
	}
	return 0;
}

/* Whether the code point c is a character that XML's text may not hold or
 * that is a control: C0 and C1 controls, DEL, and the non-characters
 * U+FFFE and U+FFFF. */
static bool unwanted(unsigned c)
{
	return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfffe || c == 0xffff;
}

/* raw as valid UTF-8 text for the document: without the white space and
 * zero bytes around it, each control character and each byte that is not
 * part of a valid UTF-8 character replaced by U+FFFD. */
std::string clean_text(const std::string &raw)
{
	size_t start = 0, end = raw.size();
	std::string text;

	while (start < end && (isspace((unsigned char)raw[start]) || !raw[start]))
		start++;
	while (end > start && (isspace((unsigned char)raw[end - 1]) || !raw[end - 1]))
		end--;
	text.reserve(end - start);
	for (size_t i = start; i < end;) {
		const unsigned char *s = (const unsigned char *)raw.data() + i;
		unsigned code = 0;
		size_t n = utf8_length(s, end - i, &code);

		if (!n || unwanted(code)) {
			text += REPLACEMENT;
			i += n ? n : 1;
		} else {
			text.append((const char *)s, n);
			i += n;
		}
	}
	return text;
}

/* value (what follows NAME= on a line) as a shell reads a plain assignment:
 * a pair of single quotes taken literally, double quotes with their
 * backslash escapes, else the word up to a blank or a comment. */
static std::string shell_value(const std::string &value)
{
	std::string word;

	if (!value.empty() && value[0] == '\'') {
		size_t close = value.find('\'', 1);
		return value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
	}
	if (!value.empty() && value[0] == '"') {
		for (size_t i = 1; i < value.size() && value[i] != '"'; i++) {
			if (value[i] == '\\' && i + 1 < value.size() && strchr("\"\\$`", value[i + 1]))
				i++;
			word += value[i];
		}
		return word;
	}
	for (size_t i = 0; i < value.size() && !isspace((unsigned char)value[i]) && value[i] != '#'; i++)
		word += value[i];
	return word;
}

/* The value that the last "NAME=value" line of an os-release file's text
 * sets (an "export " before it allowed), or "". Nothing is
 * expanded: the file is read, never run. */
std::string read_setting(const std::string &file_text, const char *name)
{
	std::string found, prefix = std::string(name) + "=";
	size_t at = 0;

	while (at < file_text.size()) {
		size_t end = file_text.find('\n', at);
		std::string line = file_text.substr(at, end == std::string::npos ? std::string::npos : end - at);
		size_t i = line.find_first_not_of(" \t");

		at = end == std::string::npos ? file_text.size() : end + 1;
		if (i == std::string::npos)
			continue;
		if (!line.compare(i, 7, "export "))
			i = line.find_first_not_of(" \t", i + 7);
		if (i != std::string::npos && !line.compare(i, prefix.size(), prefix))
			found = shell_value(line.substr(i + prefix.size()));
	}
	return found;
}

/* Whether text is n lower-case hexadecimal digits. */
static bool lower_hex(const std::string &text, size_t n)
{
	return text.size() == n && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

/* The machine's identifier from /etc/machine-id: 32 hexadecimal digits, or
 * "" when the file is missing or holds anything else. */
std::string read_machine_id(const roots &r)
{
	std::string id = read_value(r.root + "/etc/machine-id");

	return lower_hex(id, 32) ? id : std::string();
}

/* The school's INEP and the machine's label, from the agent's settings
 * (/etc/default/inventory-agent), read as the upload unit's
 * EnvironmentFile= reads them (settings_file.h), so that the document
 * holds the INEP that the job gives the agent; each "" when not set.
 * Returns 0, or -1 with the reason in why when the file has a line that
 * is no setting. */
int read_settings(const roots &r, inventory *inv, std::string *why)
{
	std::string text, path = r.root + "/etc/default/inventory-agent";
	std::vector<setting> settings;
	const setting *s;
	char reason[512];

	if (!read_file(path, &text, SMALL_FILE))
		return 0;
	if (settings_parse(text, path.c_str(), &settings, reason, sizeof(reason))) {
		*why = reason;
		return -1;
	}
	if ((s = settings_find(settings, "INEP")))
		inv->inep = clean_text(s->value);
	if ((s = settings_find(settings, "LABEL")))
		inv->label = clean_text(s->value);
	return 0;
}

/* The host name as the kernel holds it. */
std::string read_hostname(const roots &r)
{
	return read_value(r.root + "/proc/sys/kernel/hostname");
}

/* The firmware's description of the machine from /sys/class/dmi/id: a
 * machine without DMI (a container, most ARM boards) has none, and an
 * unprivileged user cannot read the serial number and the UUID. */
hardware read_hardware(const roots &r)
{
	static const struct {
		std::string hardware::*field;
		const char *file;
	} files[] = {
		{ &hardware::vendor, "sys_vendor" },
		{ &hardware::model, "product_name" },
		{ &hardware::serial, "product_serial" },
		{ &hardware::uuid, "product_uuid" },
		{ &hardware::bios_version, "bios_version" },
	};
	hardware h;

	for (const auto &f : files)
		h.*f.field = read_value(r.root + "/sys/class/dmi/id/" + f.file);
	return h;
}

/* The system from os-release (/etc/os-release, else /usr/lib/os-release),
 * the kernel's release and the machine's architecture. */
system_info read_system(const roots &r)
{
	system_info s;
	std::string text;
	struct utsname u;

	if (read_file(r.root + "/etc/os-release", &text, SMALL_FILE) ||
	    read_file(r.root + "/usr/lib/os-release", &text, SMALL_FILE)) {
		s.description = clean_text(read_setting(text, "PRETTY_NAME"));
		s.name = clean_text(read_setting(text, "NAME"));
		s.version = clean_text(read_setting(text, "VERSION_ID"));
	}
	s.kernel = read_value(r.root + "/proc/sys/kernel/osrelease");
	s.architecture = read_value(r.root + "/proc/sys/kernel/arch");
	/* kernels before 6.1 have no arch file */
	if (s.architecture.empty() && r.root.empty() && !uname(&u))
		s.architecture = clean_text(u.machine);
	return s;
}

/* The processors: the model from /proc/cpuinfo, and sockets, cores and
 * threads counted from the topology of each processor in
 * /sys/devices/system/cpu (threads from cpuinfo's entries when there is no
 * topology). */
processors read_processors(const roots &r)
{
	/* the model's line by architecture: x86, ARM, MIPS, POWER */
	static const char *const model_keys[] = { "model name", "Model", "cpu model", "cpu" };
	std::string cpuinfo, cpus = r.root + "/sys/devices/system/cpu/";
	std::set<std::string> sockets;
	std::set<std::pair<std::string, std::string>> cores;
	processors p;
	unsigned entries = 0;

	for (const auto &name : list_directory(cpus)) {
		std::string topology = cpus + name + "/topology/";
		if (name.size() < 4 || name.compare(0, 3, "cpu") ||
		    name.find_first_not_of("0123456789", 3) != std::string::npos || !exists(topology))
			continue;
		std::string socket = read_value(topology + "physical_package_id");
		sockets.insert(socket);
		cores.insert({ socket, read_value(topology + "core_id") });
		p.threads++;
	}
	read_file(r.root + "/proc/cpuinfo", &cpuinfo, LARGE_FILE);
	for (const char *key : model_keys) {
		for (size_t at = 0; p.model.empty() && at < cpuinfo.size();) {
			size_t end = std::min(cpuinfo.find('\n', at), cpuinfo.size());
			size_t colon = cpuinfo.find(':', at);
			if (colon < end && clean_text(cpuinfo.substr(at, colon - at)) == key)
				p.model = clean_text(cpuinfo.substr(colon + 1, end - colon - 1));
			at = end + 1;
		}
	}
	for (size_t at = 0; (at = cpuinfo.find("processor", at)) != std::string::npos; at++)
		if (!at || cpuinfo[at - 1] == '\n')
			entries++;
	if (!p.threads) {
		p.threads = entries;
		p.sockets = entries ? 1 : 0;
		p.cores = entries;
	} else {
		p.sockets = (unsigned)sockets.size();
		p.cores = (unsigned)cores.size();
	}
	return p;
}

/* The memory's total in bytes, /proc/meminfo's MemTotal; 0 when unknown. */
uint64_t read_memory(const roots &r)
{
	std::string text;
	size_t at;

	if (!read_file(r.root + "/proc/meminfo", &text, SMALL_FILE))
		return 0;
	at = text.find("MemTotal:");
	if (at == std::string::npos || (at && text[at - 1] != '\n'))
		return 0;
	return strtoull(text.c_str() + at + 9, NULL, 10) * 1024;
}

/* The serial number in a SCSI device's unit serial number page (VPD page
 * 0x80: four bytes of header, the length in the fourth), or "". */
static std::string vpd_serial(const std::string &path)
{
	std::string page;

	if (!read_file(path, &page, SMALL_FILE) || page.size() < 4 || (unsigned char)page[1] != 0x80)
		return std::string();
	return clean_text(page.substr(4, (unsigned char)page[3]));
}

/* The disks in /sys/block: block devices of a device (not the kernel's
 * own, such as device mapper or RAID volumes, whose space the disks
 * already count), without loop and RAM devices and without drives that
 * hold no medium (size 0), whose size changes with the medium. */
std::vector<disk> read_disks(const roots &r)
{
	static const char *const skipped[] = { "loop", "ram", "zram" };
	std::string block = r.root + "/sys/block/";
	std::vector<disk> disks;

	for (const auto &name : list_directory(block)) {
		std::string dir = block + name + "/";
		bool skip = !exists(dir + "device");
		disk d;

		for (const char *prefix : skipped)
			skip = skip || !name.compare(0, strlen(prefix), prefix);
		d.size = strtoull(read_value(dir + "size").c_str(), NULL, 10) * 512;
		if (skip || !d.size)
			continue;
		d.name = clean_text(name);
		d.model = read_value(dir + "device/model");
		d.serial = read_value(dir + "device/serial");
		if (d.serial.empty())
			d.serial = read_value(dir + "serial");
		if (d.serial.empty())
			d.serial = vpd_serial(dir + "device/vpd_pg80");
		d.rotational = read_value(dir + "queue/rotational") == "1";
		d.removable = read_value(dir + "removable") == "1";
		disks.push_back(d);
	}
	return disks;
}

/* Whether text is a hardware address as sysfs writes it: pairs of
 * lower-case hexadecimal digits joined by colons. */
static bool valid_mac(const std::string &text)
{
	if (text.size() < 2 || text.size() % 3 != 2)
		return false;
	for (size_t i = 0; i < text.size(); i++)
		if (i % 3 == 2 ? text[i] != ':' : !isxdigit((unsigned char)text[i]) || isupper((unsigned char)text[i]))
			return false;
	return true;
}

/* Adds the IPv6 addresses of /proc/net/if_inet6 to the interfaces they
 * belong to: not the temporary (privacy) addresses, which change by the
 * hour, nor those deprecated, tentative or that failed duplicate address
 * detection. */
static void add_ipv6(const roots &r, std::vector<interface> *interfaces)
{
	enum { TEMPORARY = 0x01, DAD_FAILED = 0x08, DEPRECATED = 0x20, TENTATIVE = 0x40 };
	std::string text;
	size_t at = 0;

	read_file(r.root + "/proc/net/if_inet6", &text, LARGE_FILE);
	while (at < text.size()) {
		size_t end = std::min(text.find('\n', at), text.size());
		char hex[33], name[64];
		unsigned index, prefix, scope, flags;
		unsigned char bytes[16];
		char shown[INET6_ADDRSTRLEN];
		std::string line = text.substr(at, end - at);

		at = end + 1;
		if (sscanf(line.c_str(), "%32s %x %x %x %x %63s", hex, &index, &prefix, &scope, &flags, name) != 6 ||
		    !lower_hex(hex, 32) || flags & (TEMPORARY | DAD_FAILED | DEPRECATED | TENTATIVE))
			continue;
		for (int i = 0; i < 16; i++) {
			char pair[3] = { hex[2 * i], hex[2 * i + 1], '\0' };
			bytes[i] = (unsigned char)strtoul(pair, NULL, 16);
		}
		if (!inet_ntop(AF_INET6, bytes, shown, sizeof(shown)))
			continue;
		for (auto &i : *interfaces)
			if (i.name == name)
				i.ipv6.push_back(shown);
	}
}

/* Adds the IPv4 addresses of list (as getifaddrs gives it) to the
 * interfaces they belong to, and sorts every interface's addresses. */
void add_ipv4(std::vector<interface> *interfaces, const struct ifaddrs *list)
{
	for (const struct ifaddrs *a = list; a; a = a->ifa_next) {
		char shown[INET_ADDRSTRLEN];
		if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
			continue;
		if (!inet_ntop(AF_INET, &((const struct sockaddr_in *)a->ifa_addr)->sin_addr, shown, sizeof(shown)))
			continue;
		for (auto &i : *interfaces)
			if (i.name == a->ifa_name)
				i.ipv4.push_back(shown);
	}
	for (auto &i : *interfaces) {
		std::sort(i.ipv4.begin(), i.ipv4.end());
		i.ipv4.erase(std::unique(i.ipv4.begin(), i.ipv4.end()), i.ipv4.end());
	}
}

/* The network interfaces of a device in /sys/class/net (not the loopback,
 * bridges, tunnels or containers' virtual pairs, which come and go), with
 * their hardware address and their IPv6 and IPv4 addresses. IPv4 addresses
 * are the kernel's alone (getifaddrs): under a fixture tree there are none. */
std::vector<interface> read_interfaces(const roots &r)
{
	std::string net = r.root + "/sys/class/net/";
	std::vector<interface> interfaces;
	struct ifaddrs *list = NULL;

	for (const auto &name : list_directory(net)) {
		interface i;
		if (!exists(net + name + "/device"))
			continue;
		i.name = clean_text(name);
		i.mac = read_value(net + name + "/address");
		if (!valid_mac(i.mac))
			i.mac.clear();
		interfaces.push_back(i);
	}
	add_ipv6(r, &interfaces);
	for (auto &i : interfaces) {
		std::sort(i.ipv6.begin(), i.ipv6.end());
		i.ipv6.erase(std::unique(i.ipv6.begin(), i.ipv6.end()), i.ipv6.end());
	}
	if (r.root.empty() && !getifaddrs(&list)) {
		add_ipv4(&interfaces, list);
		freeifaddrs(list);
	}
	return interfaces;
}

/* The four hexadecimal digits of a sysfs ID such as "0x8086", lower case,
 * or "" when it is not one. */
static std::string pci_id(const std::string &text)
{
	std::string id = text.compare(0, 2, "0x") ? text : text.substr(2);

	std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return (char)tolower(c); });
	return lower_hex(id, 4) ? id : std::string();
}

/* The display and network controllers on the PCI bus, by slot, with their
 * vendor and device IDs, named from the system's ID database when it is
 * installed (/usr/share/misc/pci.ids, or hwdata's). */
std::vector<pci_device> read_pci(const roots &r)
{
	static const struct {
		const char *class_prefix;	/* the base class, as sysfs writes the class */
		const char *kind;
	} kinds[] = {
		{ "0x03", "display" },
		{ "0x02", "network" },
	};
	static const char *const databases[] = { "/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids" };
	std::string devices = r.root + "/sys/bus/pci/devices/", ids;
	std::vector<pci_device> found;

	for (const auto &slot : list_directory(devices)) {
		std::string dir = devices + slot + "/", cls = read_value(dir + "class");
		for (const auto &k : kinds) {
			pci_device d;
			if (cls.compare(0, 4, k.class_prefix))
				continue;
			d.slot = clean_text(slot);
			d.kind = k.kind;
			d.vendor_id = pci_id(read_value(dir + "vendor"));
			d.device_id = pci_id(read_value(dir + "device"));
			if (!d.vendor_id.empty() && !d.device_id.empty())
				found.push_back(d);
		}
	}
	if (found.empty())
		return found;
	for (const char *database : databases)
		if (read_file(r.root + database, &ids, LARGE_FILE))
			break;
	name_pci(&found, ids);
	return found;
}

/* Names the devices from ids_text, the text of a pci.ids file: a vendor's
 * line is its ID, two spaces and its name; its devices' lines follow, each
 * indented by one tab; lines with two tabs (subsystems) and comments are
 * passed over, and the class list at the end ("C xx") closes the vendors. */
void name_pci(std::vector<pci_device> *devices, const std::string &ids_text)
{
	std::string vendor;
	size_t at = 0;

	while (at < ids_text.size()) {
		size_t end = std::min(ids_text.find('\n', at), ids_text.size());
		const char *line = ids_text.c_str() + at;
		size_t length = end - at;

		at = end + 1;
		if (length >= 2 && line[0] == 'C' && line[1] == ' ')
			break;
		if (length > 6 && line[0] != '\t' && line[0] != '#' && !memcmp(line + 4, "  ", 2)) {
			vendor = std::string(line, 4);
			for (auto &d : *devices)
				if (d.vendor_id == vendor)
					d.vendor = clean_text(std::string(line + 6, length - 6));
		} else if (length > 7 && line[0] == '\t' && line[1] != '\t' && !memcmp(line + 5, "  ", 2)) {
			std::string device(line + 1, 4);
			for (auto &d : *devices)
				if (d.vendor_id == vendor && d.device_id == device)
					d.device = clean_text(std::string(line + 7, length - 7));
		}
	}
}

/* Whether a Status field's value says installed: its third word (the
 * first two are what is wanted, "install" or "hold" among them, and an
 * error flag) is "installed", as dpkg-query's db:Status-Status. Packages
 * held, or marked for removal but still there, are installed. */
static bool installed(const std::string &status)
{
	size_t last = status.find_last_of(' ');

	return std::count(status.begin(), status.end(), ' ') == 2 && !status.compare(last + 1, std::string::npos, "installed");
}

/* The installed packages of dpkg's status file's text, sorted by name and
 * architecture: every entry whose status is installed, with its version
 * and architecture (a package of several architectures once for each).
 * Continuation lines (descriptions, conffiles) are passed over. */
std::vector<package> parse_dpkg_status(const std::string &status_text)
{
	static const struct {
		const char *field;	/* with its ": " */
		int slot;
	} fields[] = {
		{ "Package: ", 0 },
		{ "Status: ", 1 },
		{ "Version: ", 2 },
		{ "Architecture: ", 3 },
	};
	std::vector<package> packages;
	std::string values[4];
	const char *text = status_text.c_str();
	size_t at = 0, size = status_text.size();

	while (at <= size) {
		const char *nl = (const char *)memchr(text + at, '\n', size - at);
		size_t end = nl ? (size_t)(nl - text) : size;
		size_t length = end - at;

		/* a blank line, or the end, closes an entry */
		if (!length || at == size) {
			if (!values[0].empty() && installed(values[1]))
				packages.push_back({ clean_text(values[0]), clean_text(values[2]), clean_text(values[3]) });
			for (auto &v : values)
				v.clear();
		} else if (text[at] != ' ' && text[at] != '\t') {
			for (const auto &f : fields) {
				size_t n = strlen(f.field);
				if (length >= n && !memcmp(text + at, f.field, n)) {
					values[f.slot].assign(text + at + n, length - n);
					break;
				}
			}
		}
		if (at == size)
			break;
		at = nl ? end + 1 : size;
	}
	std::sort(packages.begin(), packages.end(), [](const package &a, const package &b) {
		return a.name != b.name ? a.name < b.name : a.architecture < b.architecture;
	});
	return packages;
}

/* The installed packages of /var/lib/dpkg/status; none when there is no
 * dpkg. */
std::vector<package> read_packages(const roots &r)
{
	std::string text;

	if (!read_file(r.root + "/var/lib/dpkg/status", &text, LARGE_FILE))
		return std::vector<package>();
	return parse_dpkg_status(text);
}

/* Reads the whole inventory of the machine under r into inv. Returns 0,
 * or -1 with the reason in why when the agent's settings cannot be taken. */
int read_inventory(const roots &r, inventory *inv, std::string *why)
{
	inv->machine_id = read_machine_id(r);
	if (read_settings(r, inv, why))
		return -1;
	inv->hostname = read_hostname(r);
	inv->hardware = read_hardware(r);
	inv->system = read_system(r);
	inv->processors = read_processors(r);
	inv->memory = read_memory(r);
	inv->disks = read_disks(r);
	inv->interfaces = read_interfaces(r);
	inv->pci = read_pci(r);
	inv->packages = read_packages(r);
	return 0;
}
