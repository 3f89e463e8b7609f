/*
 * Failed logins of the web view, counted per client address. Each check of
 * a password costs a hash, which is slow on purpose; an address that has
 * failed FAILURES_MAX times within WINDOW_MS gets no further check until
 * that window is over: its requests with credentials are answered 429 at
 * once. The table keeps the latest ADDRESSES_MAX addresses; the oldest
 * window gives way to a new address.
 */
#include "login_throttle.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

enum { FAILURES_MAX = 10, ADDRESSES_MAX = 1024 };
static const long long WINDOW_MS = 60000;

/* The failures of one address since the start of its window. */
struct failures {
	char peer[64];
	long long since;		/* ms; 0: the slot is free */
	int count;
};

static struct failures table[ADDRESSES_MAX];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* The slot of peer, or NULL. Called with the lock held. */
static struct failures *slot_of(const char *peer)
{
	for (auto &f : table)
		if (f.since && !strcmp(f.peer, peer))
			return &f;
	return NULL;
}

/* Whether a login from peer may be checked at now (ms). Returns 0 when it
 * may, else the seconds until it may. */
int login_throttled(const char *peer, long long now)
{
	long long wait = 0;

	pthread_mutex_lock(&lock);
	struct failures *f = slot_of(peer);
	if (f && now - f->since < WINDOW_MS && f->count >= FAILURES_MAX)
		wait = (f->since + WINDOW_MS - now + 999) / 1000;
	pthread_mutex_unlock(&lock);
	return (int)wait;
}

/* Counts a failed login from peer at now (ms): in its window, or in a new
 * one when the last is over or the address is new (taking the slot of the
 * oldest window). */
void login_failed(const char *peer, long long now)
{
	pthread_mutex_lock(&lock);
	struct failures *f = slot_of(peer);
	if (!f) {
		f = &table[0];
		for (auto &t : table)
			if (t.since < f->since)
				f = &t;
		snprintf(f->peer, sizeof(f->peer), "%s", peer);
		f->since = 0;
	}
	if (!f->since || now - f->since >= WINDOW_MS) {
		f->since = now ? now : 1;
		f->count = 0;
	}
	f->count++;
	pthread_mutex_unlock(&lock);
}
