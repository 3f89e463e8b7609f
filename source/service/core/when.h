/*
 * Times as the service stores and takes them: milliseconds since the epoch,
 * written as ISO 8601 in UTC.
 */
#ifndef WHEN_H
#define WHEN_H

enum { WHEN_TEXT = 25 };	/* "2026-12-17T08:30:00.000Z" and its zero */

int when_parse(const char *text, long long now, long long *ms);
void when_format(long long ms, char text[WHEN_TEXT]);
long long when_now(void);

#endif
