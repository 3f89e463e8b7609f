/*
 * The service's log: one line per event on standard error, with an ISO 8601
 * time stamp unless standard error is the journal, which stamps it itself.
 */
#ifndef LOG_H
#define LOG_H

int log_is_journal(int fd);
void log_stamps(void);
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
int command_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
