/*
 * The users of the web view: a file of "user:hash" lines, the hashes made
 * by crypt(3) with yescrypt ($y$) or SHA-512 ($6$), as mkpasswd makes them.
 */
#ifndef USERS_H
#define USERS_H

#include <stddef.h>

struct users;

enum login { LOGIN_OK, LOGIN_NONE, LOGIN_UNKNOWN_USER, LOGIN_WRONG_PASSWORD };

struct users *users_read(const char *path, char *why, size_t why_size);
enum login users_check(const struct users *users, const char *user, const char *password);
const char *users_decoy(const struct users *users);
void users_free(struct users *users);

#endif
