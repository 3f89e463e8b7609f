/*
 * The users of the web view: a file of "user:hash" lines, the hashes made
 * by crypt(3) with yescrypt ($y$) or SHA-512 ($6$), as mkpasswd makes them,
 * each optionally with the schools the user may see: "user:hash:*" (every
 * school, as a line without it) or "user:hash:INEP[,INEP...]".
 */
#ifndef USERS_H
#define USERS_H

#include <stddef.h>

#include <string>
#include <vector>

struct users;

enum login { LOGIN_OK, LOGIN_NONE, LOGIN_UNKNOWN_USER, LOGIN_WRONG_PASSWORD };

struct users *users_read(const char *path, char *why, size_t why_size);
enum login users_check(const struct users *users, const char *user, const char *password);
const char *users_decoy(const struct users *users);

/* The INEPs of the schools that user (known) may see into *ineps. Returns
 * 1 when the user sees every school, else 0. */
int users_scope(const struct users *users, const char *user, std::vector<std::string> *ineps);
void users_free(struct users *users);

#endif
