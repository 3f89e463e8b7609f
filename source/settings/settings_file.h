/*
 * Settings files such as /etc/default/inventory-service, read with the
 * rules of systemd's EnvironmentFile=, so that a program and the unit that
 * starts it take the same value from every line. What systemd passes over
 * with a warning in its journal (a line without '=', a name that is no
 * variable's) or reads differently from one version to the next (a comment
 * that ends in a backslash) is refused here, naming the line.
 */
#ifndef SETTINGS_FILE_H
#define SETTINGS_FILE_H

#include <stddef.h>

#include <string>
#include <vector>

/* One setting: its name, its value, the line where its name starts. */
struct setting {
	std::string name;
	std::string value;
	int line;
};

int settings_parse(const std::string &text, const char *path, std::vector<setting> *out, char *why,
		   size_t why_size);
int settings_read(const char *path, std::vector<setting> *out, char *why, size_t why_size);
const setting *settings_find(const std::vector<setting> &settings, const char *name);

#endif
