/*
 * The backup of a SQLite database while the service runs, and the check of
 * a copy: the commands "backup FILE" and "verify FILE" (backup.cpp).
 */
#ifndef BACKUP_H
#define BACKUP_H

/* backup FILE of the database at database (a SQLite URI or path), and
 * verify FILE; argc and argv are the command's words. Each returns the
 * command's exit status. */
int backup_database(const char *database, int argc, char **argv);
int verify_backup(int argc, char **argv);

#endif
