/*
 * Times as the service stores and takes them. The commands accept an ISO
 * 8601 time (a date, or a date and time with optional seconds, fraction and
 * zone; without a zone it is UTC, as stored) or a span back from now, such as
 * 7d.
 */
#include "when.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Reads exactly n decimal digits at *s into *value and moves *s past them.
 * Returns 0, or -1 when they are not there. */
static int digits(const char **s, int n, int *value)
{
	*value = 0;
	for (int i = 0; i < n; i++) {
		if (!isdigit((unsigned char)**s))
			return -1;
		*value = *value * 10 + (*(*s)++ - '0');
	}
	return 0;
}

/* The span in text, such as 7d, 12h, 30m, 45s or 2w, in milliseconds.
 * Returns 0, or -1 when text is not one. */
static int parse_span(const char *text, long long *ms)
{
	static const struct {
		char unit;
		long long ms;
	} units[] = { { 's', 1000LL }, { 'm', 60000LL }, { 'h', 3600000LL }, { 'd', 86400000LL }, { 'w', 604800000LL } };
	long long n = 0;
	const char *c = text;

	if (!isdigit((unsigned char)*c))
		return -1;
	for (; isdigit((unsigned char)*c); c++) {
		n = n * 10 + (*c - '0');
		if (n > 1000000000LL)	/* some thirty thousand years of seconds at most */
			return -1;
	}
	for (const auto &u : units)
		if (c[0] == u.unit && !c[1]) {
			*ms = n * u.ms;
			return 0;
		}
	return -1;
}

/* Whether the date exists. */
static int valid_date(int year, int month, int day)
{
	static const int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;

	if (month < 1 || month > 12 || day < 1)
		return 0;
	return day <= days[month - 1] + (month == 2 && leap);
}

/* The ISO 8601 time in text in milliseconds since the epoch: YYYY-MM-DD,
 * then optionally T (or a space) and hh:mm, :ss, a fraction, and Z or an
 * offset +hh:mm / -hh:mm. Returns 0, or -1 when text is not one. */
static int parse_iso(const char *text, long long *ms)
{
	const char *s = text;
	struct tm tm;
	int year, month, day, hour = 0, minute = 0, second = 0, millis = 0, offset = 0;

	if (digits(&s, 4, &year) || *s++ != '-' || digits(&s, 2, &month) || *s++ != '-' || digits(&s, 2, &day) ||
	    !valid_date(year, month, day))
		return -1;
	if (*s == 'T' || *s == ' ') {
		s++;
		if (digits(&s, 2, &hour) || *s++ != ':' || digits(&s, 2, &minute) || hour > 23 || minute > 59)
			return -1;
		if (*s == ':') {
			s++;
			if (digits(&s, 2, &second) || second > 59)
				return -1;
			if (*s == '.' || *s == ',') {
				int scale = 100;
				s++;
				if (!isdigit((unsigned char)*s))
					return -1;
				for (; isdigit((unsigned char)*s); s++, scale /= 10)
					millis += (*s - '0') * scale;
			}
		}
		if (*s == 'Z') {
			s++;
		} else if (*s == '+' || *s == '-') {
			int sign = *s++ == '-' ? -1 : 1, oh, om;
			if (digits(&s, 2, &oh))
				return -1;
			if (*s == ':')
				s++;
			if (digits(&s, 2, &om) || oh > 23 || om > 59)
				return -1;
			offset = sign * (oh * 60 + om);
		}
	}
	if (*s)
		return -1;
	memset(&tm, 0, sizeof(tm));
	tm.tm_year = year - 1900;
	tm.tm_mon = month - 1;
	tm.tm_mday = day;
	tm.tm_hour = hour;
	tm.tm_min = minute;
	tm.tm_sec = second;
	*ms = ((long long)timegm(&tm) - offset * 60LL) * 1000 + millis;
	return 0;
}

/* The time that text names, in milliseconds since the epoch, into *ms: an
 * ISO 8601 time, or a span back from now (also in milliseconds). Returns 0,
 * or -1 when text is neither. */
int when_parse(const char *text, long long now, long long *ms)
{
	long long span;

	if (!parse_span(text, &span)) {
		*ms = now - span;
		return 0;
	}
	return parse_iso(text, ms);
}

/* Writes ms (since the epoch) as "YYYY-MM-DDThh:mm:ss.sssZ" into text. */
void when_format(long long ms, char text[WHEN_TEXT])
{
	long long seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
	time_t t = (time_t)seconds;
	struct tm tm;
	char whole[WHEN_TEXT];

	gmtime_r(&t, &tm);
	strftime(whole, sizeof(whole), "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(text, WHEN_TEXT, "%.19s.%03uZ", whole, (unsigned)(ms - seconds * 1000) % 1000);
}

/* The time now in milliseconds since the epoch. */
long long when_now(void)
{
	struct timespec now;

	clock_gettime(CLOCK_REALTIME, &now);
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
