/*
 * The networks file and the check of an upload's origin (networks.h).
 *
 * The file has one line per INEP: "INEP NETWORK[,NETWORK...]", each
 * NETWORK an IPv4 or IPv6 address or CIDR network; "#" starts a comment,
 * blank lines are passed over, an INEP on several lines has the networks of
 * all of them. The rules in force are swapped whole under a lock when the
 * file is read again, so that an upload is checked against one file or the
 * other, never a mixture.
 */
#include "networks.h"
#include "address.h"
#include "fields.h"
#include "log.h"
#include "server.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

enum { INEP_DIGITS = 8 };

/* The rules of one reading of the file: the networks of each INEP. */
typedef std::map<std::string, std::vector<struct ip_net>> network_map;

/* What the service checks uploads with; path NULL: every upload is taken. */
static struct {
	const char *path;
	int inep;			/* index of the field named inep */
	int accept_without_inep;	/* a document with no INEP is taken */
	network_map *rules;
	pthread_mutex_t lock;
} checker = { NULL, -1, 0, NULL, PTHREAD_MUTEX_INITIALIZER };

/* Whether text is an INEP: exactly eight decimal digits. */
static int is_inep(const std::string &text)
{
	return text.size() == INEP_DIGITS && text.find_first_not_of("0123456789") == std::string::npos;
}

/* Reads one line of the file (its comment taken off) into map. Returns 0,
 * or -1 with what is wrong in why. */
static int read_line(char *line, network_map *map, char *why, size_t why_size)
{
	static const char separators[] = " \t,\r\n";
	char *save = NULL, *word = strtok_r(line, " \t\r\n", &save);
	std::vector<struct ip_net> *nets;
	struct ip_net net;

	if (!word)
		return 0;
	if (!is_inep(word)) {
		snprintf(why, why_size, "\"%.64s\" is no INEP (eight digits)", word);
		return -1;
	}
	nets = &(*map)[word];
	size_t before = nets->size();
	while ((word = strtok_r(NULL, separators, &save))) {
		if (ip_net_parse(word, &net)) {
			snprintf(why, why_size, "\"%.64s\" is no network (such as 10.1.2.0/24 or 2001:db8::/48)", word);
			return -1;
		}
		nets->push_back(net);
	}
	if (nets->size() == before) {
		snprintf(why, why_size, "INEP %.8s has no network", line);	/* the INEP ends at its word */
		return -1;
	}
	return 0;
}

/* Reads the networks file at path. Returns its rules, or NULL with the
 * reason in why. */
static network_map *read_file(const char *path, char *why, size_t why_size)
{
	FILE *f = fopen(path, "r");
	network_map *map;
	char line[4096], what[256];
	int number = 0;

	if (!f) {
		snprintf(why, why_size, "networks file %s cannot be read: %s", path, strerror(errno));
		return NULL;
	}
	map = new network_map;
	while (fgets(line, sizeof(line), f)) {
		number++;
		if (!strchr(line, '\n') && !feof(f)) {
			snprintf(why, why_size, "networks file %s, line %d: longer than %zu bytes", path, number,
				 sizeof(line) - 2);
			break;
		}
		line[strcspn(line, "#")] = '\0';
		if (read_line(line, map, what, sizeof(what))) {
			snprintf(why, why_size, "networks file %s, line %d: %s", path, number, what);
			break;
		}
	}
	if (!ferror(f) && feof(f)) {
		fclose(f);
		return map;
	}
	if (ferror(f))
		snprintf(why, why_size, "networks file %s cannot be read: %s", path, strerror(errno));
	fclose(f);
	delete map;
	return NULL;
}

/* Reads the networks file of s, when it names one, for the checks from
 * here on. Returns 0, or -1 with the reason in why (the service does not
 * start). */
int networks_start(const struct settings *s, char *why, size_t why_size)
{
	if (!s->networks)
		return 0;
	checker.inep = fields_find(&s->fields, "inep");
	if (checker.inep < 0) {
		snprintf(why, why_size,
			 "--networks needs the field named inep, which holds a document's INEP (--field inep=XPATH)");
		return -1;
	}
	if (!(checker.rules = read_file(s->networks, why, why_size)))
		return -1;
	checker.path = s->networks;
	checker.accept_without_inep = s->accept_without_inep;
	return 0;
}

/* Reads the networks file again (on SIGHUP). A file that cannot be read
 * leaves the rules in force; either way the log says what happened. */
void networks_reload(void)
{
	network_map *map, *old;
	char why[512];

	if (!checker.path) {
		say("SIGHUP: no networks file to read again");
		return;
	}
	if (!(map = read_file(checker.path, why, sizeof(why)))) {
		say("SIGHUP: %s; the networks read before stay in force", why);
		return;
	}
	pthread_mutex_lock(&checker.lock);
	old = checker.rules;
	checker.rules = map;
	pthread_mutex_unlock(&checker.lock);
	delete old;
	say("SIGHUP: networks file %s read again: %zu INEPs", checker.path, map->size());
}

/* The value of the field inep among values, without the white space
 * around it. */
static std::string inep_of(const struct field_values *values)
{
	std::string v = checker.inep < values->count && values->value[checker.inep] ? values->value[checker.inep] : "";
	size_t first = v.find_first_not_of(" \t\r\n"), last = v.find_last_not_of(" \t\r\n");

	return first == std::string::npos ? "" : v.substr(first, last - first + 1);
}

/* Whether an upload whose document has values (of the settings' fields)
 * and which came from peer must be refused for its origin. Returns 0 when it may be kept
 * (always, without a networks file), or 1 with the reason, a sentence for
 * the agent and the log, in why. */
int networks_refuse(const struct field_values *values, const char *peer, char *why, size_t why_size)
{
	unsigned char address[16];
	std::string inep;
	int refused = 1, known;

	if (!checker.path)
		return 0;
	inep = inep_of(values);
	if (inep.empty()) {
		if (checker.accept_without_inep)
			return 0;
		snprintf(why, why_size, "Upload refused: the document names no INEP, and this service takes uploads "
					"only from the networks of the INEPs it knows");
		return 1;
	}
	if (ip_parse(peer, address)) {
		snprintf(why, why_size, "Upload refused: the address of the sender is not known");
		return 1;
	}
	pthread_mutex_lock(&checker.lock);
	auto found = checker.rules->find(inep);
	known = found != checker.rules->end();
	if (known)
		for (const auto &net : found->second)
			if (ip_net_contains(&net, address)) {
				refused = 0;
				break;
			}
	pthread_mutex_unlock(&checker.lock);
	if (!refused)
		return 0;
	if (!known)
		snprintf(why, why_size, "Upload refused: INEP %.64s is not among the schools this service takes uploads from",
			 inep.c_str());
	else
		snprintf(why, why_size, "Upload refused: %s is not in the networks of INEP %s", peer, inep.c_str());
	return 1;
}

/* Forgets the rules. */
void networks_stop(void)
{
	delete checker.rules;
	checker.rules = NULL;
	checker.path = NULL;
}
