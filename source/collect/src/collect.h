/*
 * inventory-collect: what it reads from the machine and how it writes it.
 * Each source is read into a plain structure (sources.cpp), the whole is
 * written as one XML document (document.cpp), and the document replaces the
 * previous one atomically (output.cpp).
 */
#ifndef COLLECT_H
#define COLLECT_H

#include <stdint.h>

#include <string>
#include <vector>

struct ifaddrs;

/* The version of the document's layout, the root element's schema
 * attribute; collect-data.xsd describes it. */
#define COLLECT_SCHEMA "1"

/* Where the machine's files are: "" for the machine itself, or the root of
 * a tree laid out like it (tests' fixtures). Under a tree, nothing is taken
 * from the running kernel's calls (uname, getifaddrs). */
struct roots {
	std::string root;
};

struct hardware {
	std::string vendor, model, serial, uuid, bios_version;	/* "": unknown or unreadable */
};

struct system_info {
	std::string description, name, version;	/* os-release's PRETTY_NAME, NAME, VERSION_ID */
	std::string kernel, architecture;
};

struct processors {
	std::string model;
	unsigned sockets = 0, cores = 0, threads = 0;
};

struct disk {
	std::string name, model, serial;
	uint64_t size = 0;	/* bytes */
	bool rotational = false, removable = false;
};

struct interface {
	std::string name, mac;
	std::vector<std::string> ipv4, ipv6;	/* sorted */
};

struct pci_device {
	std::string slot;		/* 0000:00:02.0 */
	std::string kind;		/* "display" or "network" */
	std::string vendor_id, device_id;	/* four lower-case hex digits each */
	std::string vendor, device;	/* names from the ID database, or "" */
};

struct package {
	std::string name, version, architecture;
};

/* The machine's inventory, every list sorted. */
struct inventory {
	std::string machine_id, inep, label, hostname;
	struct hardware hardware;
	struct system_info system;
	struct processors processors;
	uint64_t memory = 0;	/* bytes; 0: unknown */
	std::vector<disk> disks;
	std::vector<interface> interfaces;
	std::vector<pci_device> pci;
	std::vector<package> packages;
};

/* sources.cpp */
std::string clean_text(const std::string &raw);
std::string read_setting(const std::string &file_text, const char *name);
std::string read_machine_id(const roots &r);
int read_settings(const roots &r, inventory *inv, std::string *why);
std::string read_hostname(const roots &r);
hardware read_hardware(const roots &r);
system_info read_system(const roots &r);
processors read_processors(const roots &r);
uint64_t read_memory(const roots &r);
std::vector<disk> read_disks(const roots &r);
std::vector<interface> read_interfaces(const roots &r);
void add_ipv4(std::vector<interface> *interfaces, const struct ifaddrs *list);
std::vector<pci_device> read_pci(const roots &r);
void name_pci(std::vector<pci_device> *devices, const std::string &ids_text);
std::vector<package> parse_dpkg_status(const std::string &status_text);
std::vector<package> read_packages(const roots &r);
int read_inventory(const roots &r, inventory *inv, std::string *why);

/* document.cpp */
int write_document(const inventory &inv, std::string *out);

/* output.cpp */
int replace_file(const std::string &path, const std::string &bytes, bool stop_midway, std::string *why);

#endif
