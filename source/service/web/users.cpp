/*
 * The users of the web view, read once from their file when the service
 * starts: one "user:hash" line each, with ":*" or ":INEP,INEP..." after it
 * for the schools the user may see (every school without it); empty lines
 * and lines that begin with # are passed over. Only hashes of crypt(3)'s yescrypt ($y$) and SHA-512
 * ($6$) are taken: the older methods are too quick to guess.
 */
#include "users.h"

#include <crypt.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

struct user {
	std::string name, hash;
	int everything;			/* sees every school */
	std::vector<std::string> ineps;	/* else only these */
};

struct users {
	std::vector<struct user> all;
	std::string decoy;		/* the slowest hash: what an unknown name costs */
};

static int matches(const char *password, const std::string &hash);

/* Whether hash is one that users_check takes: yescrypt or SHA-512. */
static int strong_hash(const std::string &hash)
{
	return !hash.compare(0, 3, "$y$") || !hash.compare(0, 3, "$6$");
}

/* The method and cost of hash, up to its salt: "$y$j9T$", "$6$rounds=N$"
 * or "$6$". Hashes that share it cost the same. */
static std::string setting_of(const std::string &hash)
{
	size_t end = hash.find('$', 3);

	if (!hash.compare(0, 3, "$y$") || (end != std::string::npos && !hash.compare(3, 7, "rounds=")))
		return hash.substr(0, end == std::string::npos ? hash.size() : end + 1);
	return hash.substr(0, 3);
}

/* The hash of users that takes longest to check, timed once per setting,
 * so that an unknown name costs what the dearest known one does. */
static std::string slowest_hash(const struct users *users)
{
	std::vector<std::string> timed;
	std::string slowest = users->all[0].hash;
	double longest = -1;

	for (const auto &u : users->all) {
		std::string setting = setting_of(u.hash);
		struct timespec start, end;
		bool seen = false;
		for (const auto &t : timed)
			seen = seen || t == setting;
		if (seen)
			continue;
		timed.push_back(setting);
		clock_gettime(CLOCK_MONOTONIC, &start);
		matches("", u.hash);
		clock_gettime(CLOCK_MONOTONIC, &end);
		double took = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
		if (took > longest) {
			longest = took;
			slowest = u.hash;
		}
	}
	return slowest;
}

/* Reads the scope of a line, text (what follows the hash's ':'), into u:
 * "*", or INEPs of eight digits apart by commas. Returns 0, or -1. */
static int read_scope(const std::string &text, struct user *u)
{
	size_t at = 0;

	if (text == "*") {
		u->everything = 1;
		return 0;
	}
	u->everything = 0;
	while (at <= text.size()) {
		size_t comma = text.find(',', at);
		std::string inep = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		if (inep.size() != 8 || inep.find_first_not_of("0123456789") != std::string::npos)
			return -1;
		u->ineps.push_back(inep);
		if (comma == std::string::npos)
			break;
		at = comma + 1;
	}
	return 0;
}

/* Reads the users file at path. Returns the users, or NULL with the reason
 * in why: the file cannot be read, a line is not "user:hash" with a hash
 * of a method taken, or the file names no user. */
struct users *users_read(const char *path, char *why, size_t why_size)
{
	FILE *in = fopen(path, "r");
	struct users *users;
	char *line = NULL;
	size_t room = 0;
	ssize_t n;
	int number = 0;

	if (!in) {
		snprintf(why, why_size, "Cannot read the users file %s: %s", path, strerror(errno));
		return NULL;
	}
	users = new struct users;
	while ((n = getline(&line, &room, in)) >= 0) {
		std::string text(line, (size_t)n);
		number++;
		while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
			text.pop_back();
		if (text.empty() || text[0] == '#')
			continue;
		size_t colon = text.find(':');
		size_t second = colon == std::string::npos ? colon : text.find(':', colon + 1);
		struct user u = { text.substr(0, colon), "", 1, {} };
		if (colon != std::string::npos)
			u.hash = text.substr(colon + 1, second == std::string::npos ? second : second - colon - 1);
		if (colon == 0 || colon == std::string::npos || !strong_hash(u.hash)) {
			snprintf(why, why_size,
				 "Users file %s, line %d: not \"user:hash\" with a yescrypt ($y$) or SHA-512 ($6$) "
				 "hash as mkpasswd makes it",
				 path, number);
			delete users;
			users = NULL;
			break;
		}
		if (second != std::string::npos && read_scope(text.substr(second + 1), &u)) {
			snprintf(why, why_size,
				 "Users file %s, line %d: the schools after the hash are \"*\" or INEPs of eight digits "
				 "apart by commas",
				 path, number);
			delete users;
			users = NULL;
			break;
		}
		users->all.push_back(u);
	}
	free(line);
	fclose(in);
	if (users && users->all.empty()) {
		snprintf(why, why_size, "Users file %s names no user", path);
		delete users;
		users = NULL;
	}
	if (users)
		users->decoy = slowest_hash(users);
	return users;
}

/* Whether password is the one whose hash is hash: crypt(3) with the hash
 * as its setting gives the hash again. The comparison takes the same time
 * wherever the texts differ. */
static int matches(const char *password, const std::string &hash)
{
	struct crypt_data *data = (struct crypt_data *)calloc(1, sizeof(*data));
	const char *result;
	int same = 0;

	if (!data)
		return 0;
	result = crypt_r(password, hash.c_str(), data);
	if (result && result[0] != '*' && strlen(result) == hash.size()) {
		unsigned char differ = 0;
		for (size_t i = 0; i < hash.size(); i++)
			differ |= (unsigned char)(result[i] ^ hash[i]);
		same = !differ;
	}
	explicit_bzero(data, sizeof(*data));
	free(data);
	return same;
}

/* Checks a login. Returns LOGIN_OK, LOGIN_NONE when no user was given,
 * LOGIN_UNKNOWN_USER or LOGIN_WRONG_PASSWORD. An unknown user costs the
 * hashing of the slowest known one, so that the time does not tell which
 * names exist. */
enum login users_check(const struct users *users, const char *user, const char *password)
{
	if (!user || !*user)
		return LOGIN_NONE;
	for (const auto &u : users->all)
		if (u.name == user)
			return matches(password ? password : "", u.hash) ? LOGIN_OK : LOGIN_WRONG_PASSWORD;
	matches(password ? password : "", users->decoy);
	return LOGIN_UNKNOWN_USER;
}

int users_scope(const struct users *users, const char *user, std::vector<std::string> *ineps)
{
	ineps->clear();
	for (const auto &u : users->all)
		if (u.name == user) {
			*ineps = u.ineps;
			return u.everything;
		}
	return 0;
}

/* The hash that an unknown name is checked against. */
const char *users_decoy(const struct users *users)
{
	return users->decoy.c_str();
}

void users_free(struct users *users)
{
	delete users;
}
