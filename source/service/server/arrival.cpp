/*
 * The arrival of one request, read without blocking by the accepting
 * thread before any worker sees it: its HTTP head, then its body exactly as
 * the head frames it (all Content-Length bytes, or chunks up to the last
 * one, or everything up to the end of the sending side when the head gives
 * neither). A worker gets the request only when it has arrived whole, or
 * when it has been refused; so a slow or silent client holds no worker.
 *
 * The limits, each a refusal: the body's bytes (--max-size, whatever the
 * framing), the head's size, the silence between two reads (--timeout), the
 * whole time of the arrival (--request-time) and its pace (--min-rate after
 * the first --timeout seconds). A body refused for its size is still read
 * and thrown away up to DRAIN_MAX bytes, so that a client that sends its
 * request whole before reading gets the Fault rather than a reset
 * connection.
 */
#include "arrival.h"
#include "proxy_protocol.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

enum { HEAD_MAX = 65536 };		/* bytes of an HTTP head */
enum { CHUNK_LINE_MAX = 1024 };		/* bytes of a chunk's size line or a trailer line */
enum { TRAILER_MAX = 8192 };		/* bytes of the trailer after the last chunk */
enum { READ_SIZE = 65536 };		/* bytes taken from the socket at once */
enum { STOP_GRACE = 1 };		/* seconds a silent connection is kept after a stop */

/* Where the reading of the frame is. */
enum stage { HEAD, LENGTH, CHUNK_LINE, CHUNK_DATA, CHUNK_END, TRAILER, TO_CLOSE, DONE };

/* Seconds between two times. */
static double seconds(const struct timespec *from, const struct timespec *to)
{
	return (double)(to->tv_sec - from->tv_sec) + (to->tv_nsec - from->tv_nsec) / 1e9;
}

/* A request arriving on fd from peer, opened at now. Returns it, or NULL
 * when memory ran out. */
struct arrival *request_new(int fd, const char *peer, const struct timespec *now)
{
	struct arrival *r = (struct arrival *)calloc(1, sizeof(*r));

	if (!r)
		return NULL;
	r->fd = fd;
	snprintf(r->peer, sizeof(r->peer), "%.*s", (int)sizeof(r->peer) - 1, peer);
	r->opened = r->last = *now;
	return r;
}

/* Releases r's memory; its socket is the caller's. */
void request_free(struct arrival *r)
{
	if (r)
		free(r->bytes);
	free(r);
}

/* Marks r refused for why, unless it is already. */
static void refuse_request(struct arrival *r, enum refusal why)
{
	if (r->refusal == ACCEPTED)
		r->refusal = why;
}

/* Appends n bytes at p to r's bytes, growing them. Returns 0, or -1 when
 * memory ran out. */
static int keep(struct arrival *r, const char *p, size_t n)
{
	if (r->size + n > r->capacity) {
		size_t capacity = r->capacity ? r->capacity : 4096;
		char *bigger;

		while (capacity < r->size + n)
			capacity *= 2;
		if (!(bigger = (char *)realloc(r->bytes, capacity)))
			return -1;
		r->bytes = bigger;
		r->capacity = capacity;
	}
	memcpy(r->bytes + r->size, p, n);
	r->size += n;
	return 0;
}

/* The value of the header name in the head of r (up to head bytes), its
 * length in *length and its line in *found_line. Returns NULL when the head
 * has none; sets *twice when it has it more than once with different
 * values. */
static const char *header(const struct arrival *r, const char *name, size_t *length, int *twice,
			  const char **found_line)
{
	const char *found = NULL, *line = (const char *)memchr(r->bytes, '\n', r->head), *end = r->bytes + r->head;
	size_t n = strlen(name), found_length = 0;

	*twice = 0;
	while (line && ++line < end) {
		const char *eol = (const char *)memchr(line, '\n', (size_t)(end - line)), *v;
		size_t l;

		if (!eol)
			break;
		if ((size_t)(eol - line) > n && !strncasecmp(line, name, n) && line[n] == ':') {
			for (v = line + n + 1; v < eol && (*v == ' ' || *v == '\t'); v++)
				;
			for (l = (size_t)(eol - v); l && (v[l - 1] == '\r' || v[l - 1] == ' ' || v[l - 1] == '\t'); l--)
				;
			if (found && (found_length != l || memcmp(found, v, l)))
				*twice = 1;
			found = v;
			found_length = l;
			*found_line = line;
		}
		line = eol;
	}
	*length = found_length;
	return found;
}

/* Whether text (n bytes) is word, in any case. */
static int is_word(const char *text, size_t n, const char *word)
{
	return n == strlen(word) && !strncasecmp(text, word, n);
}

/* Reads the framing of r's head, which has arrived: how its body is sent
 * and how long it is. Sets the stage for the body, or refuses r. */
static void read_framing(struct arrival *r, const struct settings *s)
{
	size_t length_size, encoding_size, expect_size;
	int length_twice, encoding_twice, expect_twice;
	const char *line = NULL, *expect_line = NULL;
	const char *length = header(r, "Content-Length", &length_size, &length_twice, &line);
	const char *encoding = header(r, "Transfer-Encoding", &encoding_size, &encoding_twice, &line);
	const char *expect = header(r, "Expect", &expect_size, &expect_twice, &expect_line);
	unsigned long long declared = 0;

	if (length_twice || encoding_twice || (length && encoding)) {
		refuse_request(r, BAD_HEAD);
		r->stage = DONE;
		return;
	}
	if (encoding) {
		if (!is_word(encoding, encoding_size, "chunked")) {
			refuse_request(r, BAD_HEAD);
			r->stage = DONE;
			return;
		}
		r->stage = CHUNK_LINE;
		r->chunked = 1;
	} else if (length) {
		for (size_t i = 0; i < length_size; i++) {
			if (length[i] < '0' || length[i] > '9' || declared > (~0ULL - 9) / 10) {
				refuse_request(r, BAD_HEAD);
				r->stage = DONE;
				return;
			}
			declared = declared * 10 + (unsigned long long)(length[i] - '0');
		}
		if (!length_size) {
			refuse_request(r, BAD_HEAD);
			r->stage = DONE;
			return;
		}
		r->left = declared;
		r->body = declared;
		r->stage = declared ? LENGTH : DONE;
		if (declared > s->max_request)
			refuse_request(r, TOO_LARGE);
	} else {
		/* No framing: a POST's body ends with the sending side, any
		 * other request has none. */
		r->stage = r->head >= 5 && !strncmp(r->bytes, "POST ", 5) ? TO_CLOSE : DONE;
	}
	if (expect && is_word(expect, expect_size, "100-continue")) {
		/* Answered here, so that the client sends its body; the name
		 * is spoilt so that the runtime does not answer it again. */
		*(char *)expect_line = 'X';
		if (r->refusal == ACCEPTED && r->stage != DONE)
			(void)!send(r->fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_DONTWAIT | MSG_NOSIGNAL);
		else if (r->refusal != ACCEPTED)
			r->stage = DONE;	/* the body will not come unasked */
	}
}

/* Looks for the end of the head in r's bytes. Returns 1 when it has
 * arrived (r->head set), else 0. */
static int find_head_end(struct arrival *r)
{
	for (size_t i = r->scanned; i < r->size; i++) {
		if (r->bytes[i] != '\n')
			continue;
		if ((i >= 1 && r->bytes[i - 1] == '\n') || (i >= 2 && r->bytes[i - 1] == '\r' && r->bytes[i - 2] == '\n')) {
			r->head = i + 1;
			return 1;
		}
	}
	r->scanned = r->size;
	return 0;
}

/* Takes a chunk's size line, ended at its line end. Sets the next stage, or
 * refuses r. */
static void read_chunk_line(struct arrival *r, const struct settings *s)
{
	unsigned long long size = 0;
	size_t i = 0, digits = 0;

	for (; i < r->line_size; i++) {
		char c = r->line[i];
		int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;

		if (v < 0)
			break;
		if (size > (~0ULL >> 4)) {
			refuse_request(r, TOO_LARGE);
			r->stage = DONE;
			return;
		}
		size = size * 16 + (unsigned long long)v;
		digits++;
	}
	/* after the digits: extensions (";...") or white space, nothing else */
	if (!digits || (i < r->line_size && r->line[i] != ';' && r->line[i] != ' ' && r->line[i] != '\t' &&
			r->line[i] != '\r')) {
		refuse_request(r, BAD_HEAD);
		r->stage = DONE;
		return;
	}
	r->line_size = 0;
	if (!size) {
		r->stage = TRAILER;
		return;
	}
	r->body += size;
	if (r->body > s->max_request)
		refuse_request(r, TOO_LARGE);
	r->left = size;
	r->stage = CHUNK_DATA;
}

/* Follows the frame of r's body through n bytes at p. Returns how many of
 * them belong to the frame; the rest lie past its end. */
static size_t follow_frame(struct arrival *r, const struct settings *s, const char *p, size_t n)
{
	size_t at = 0;

	while (at < n && r->stage != DONE) {
		size_t take;

		switch (r->stage) {
		case LENGTH:
		case CHUNK_DATA:
			take = r->left < n - at ? (size_t)r->left : n - at;
			r->left -= take;
			at += take;
			if (!r->left)
				r->stage = r->stage == LENGTH ? DONE : CHUNK_END;
			break;
		case TO_CLOSE:
			r->body += n - at;
			at = n;
			if (r->body > s->max_request)
				refuse_request(r, TOO_LARGE);
			break;
		case CHUNK_END:
			/* the line end after a chunk's data */
			if (p[at] == '\n')
				r->stage = CHUNK_LINE;
			else if (p[at] != '\r' || r->line_size++) {
				refuse_request(r, BAD_HEAD);
				r->stage = DONE;
			}
			if (r->stage == CHUNK_LINE)
				r->line_size = 0;
			at++;
			break;
		case CHUNK_LINE:
			if (p[at] == '\n')
				read_chunk_line(r, s);
			else if (r->line_size == CHUNK_LINE_MAX) {
				refuse_request(r, BAD_HEAD);
				r->stage = DONE;
			} else
				r->line[r->line_size++] = p[at];
			at++;
			break;
		case TRAILER:
			/* lines up to an empty one */
			if (++r->trailer > TRAILER_MAX) {
				refuse_request(r, BAD_HEAD);
				r->stage = DONE;
			} else if (p[at] == '\n') {
				if (!r->line_size)
					r->stage = DONE;
				r->line_size = 0;
			} else if (p[at] != '\r')
				r->line_size = 1;
			at++;
			break;
		default:
			break;
		}
	}
	return at;
}

/* Reads what has come for r on its socket at now, without waiting.
 * Returns REQUEST_WAITING while more must come, REQUEST_READY when r has
 * arrived whole or is refused (a worker answers it), REQUEST_GONE when the
 * client went away before sending anything or the connection failed. */
int request_read(struct arrival *r, const struct settings *s, const struct timespec *now)
{
	char buf[READ_SIZE];

	for (;;) {
		ssize_t n = recv(r->fd, buf, sizeof(buf), 0);
		size_t framed;

		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return REQUEST_WAITING;
		if (n < 0)
			return REQUEST_GONE;
		if (n == 0) {
			/* the end of the client's sending side */
			if (!r->received)
				return REQUEST_GONE;
			if (r->stage == TO_CLOSE)
				r->stage = DONE;
			if (r->stage != DONE)
				refuse_request(r, INCOMPLETE);
			return REQUEST_READY;
		}
		r->received += (unsigned long long)n;
		r->last = *now;
		if (r->stage == HEAD) {
			if (keep(r, buf, (size_t)n)) {
				refuse_request(r, NO_MEMORY);
				return REQUEST_READY;
			}
			if (!r->proxy_read) {
				int proxy = proxy_arrival(r, s);
				if (proxy == PROXY_REFUSED)
					return REQUEST_READY;
				if (proxy == PROXY_WAITING)
					continue;
			}
			if (!find_head_end(r)) {
				if (r->size > HEAD_MAX) {
					refuse_request(r, HEAD_TOO_LARGE);
					return REQUEST_READY;
				}
				continue;
			}
			read_framing(r, s);
			/* what came with the head beyond it */
			framed = follow_frame(r, s, r->bytes + r->head, r->size - r->head);
			if (r->head + framed < r->size)
				refuse_request(r, PAST_END);
			r->size = r->head + framed;
		} else {
			framed = follow_frame(r, s, buf, (size_t)n);
			if (framed < (size_t)n)
				refuse_request(r, PAST_END);
			/* chunk lines are held with the body: they may not
			 * outgrow it */
			if (r->size - r->head + framed > 2 * s->max_request + CHUNK_LINE_MAX)
				refuse_request(r, TOO_LARGE);
			if (r->refusal == ACCEPTED && keep(r, buf, framed))
				refuse_request(r, NO_MEMORY);
			if (r->refusal != ACCEPTED)
				r->drained += (unsigned long long)n;
		}
		if (r->refusal != ACCEPTED && r->refusal != TOO_LARGE)
			return REQUEST_READY;
		if (r->stage == DONE || (r->refusal == TOO_LARGE && r->drained >= DRAIN_MAX))
			return REQUEST_READY;
	}
}

/* Whether r has run past one of its time limits at now (refused then,
 * ready for a worker to answer): silent longer than --timeout, arriving
 * longer than --request-time, or slower than --min-rate once --timeout
 * seconds have passed. After a stop a connection that has sent nothing gets
 * STOP_GRACE seconds. Returns REQUEST_READY, REQUEST_GONE (nothing came: it
 * is closed without an answer) or REQUEST_WAITING. */
int request_check_time(struct arrival *r, const struct settings *s, const struct timespec *now, int stopping)
{
	double age = seconds(&r->opened, now), silence = seconds(&r->last, now);

	if (!r->received && (silence > s->timeout || (stopping && age > STOP_GRACE)))
		return REQUEST_GONE;
	if (silence > s->timeout) {
		refuse_request(r, INCOMPLETE);
		return REQUEST_READY;
	}
	if (age > s->request_time ||
	    (age > s->timeout && (double)r->received < (double)s->min_rate * (age - s->timeout))) {
		refuse_request(r, TOO_SLOW);
		return REQUEST_READY;
	}
	return REQUEST_WAITING;
}
