/*
 * The backup of a SQLite database while the service runs, and the check of
 * a copy: the commands "backup FILE" and "verify FILE" (backup.cpp).
 */
#ifndef BACKUP_H
#define BACKUP_H

struct settings;

int backup_database(const struct settings *s, int argc, char **argv);
int verify_backup(const struct settings *s, int argc, char **argv);

#endif
