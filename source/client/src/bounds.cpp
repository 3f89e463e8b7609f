/*
 * The bounds of one exchange, so that no service can hold a run for ever or
 * make it read without end: the agent's own send and receive routines in the
 * runtime's hooks, which keep two deadlines and look at every byte of the
 * answer as it arrives.
 *
 * - The request must be sent whole within the send time-out once for the
 *   request and once more for every SEND_SHARE bytes of its body (300 s per
 *   16 MiB: 56 KiB/s on average, which any real link keeps), so a service
 *   that reads slowly ends the call too.
 * - The answer must arrive whole within the receive time-out after the
 *   request was sent, however the service spreads its bytes.
 *   Both deadlines are checked whenever the service has taken or given
 *   something; a wait itself still lasts up to its time-out, so that a
 *   service that falls silent ends the call as it always has (the runtime's
 *   "timed out" report), at most one time-out past the deadline.
 * - The answer's heads may hold at most INTERIM_LIMIT interim heads
 *   ("100 Continue") before the answer's own, HEADER_LINE_LIMIT header lines
 *   and HEAD_LIMIT bytes in all; the whole answer at most ANSWER_LIMIT bytes;
 *   an element at most ATTRIBUTE_LIMIT attributes; and no character in a
 *   text or an attribute value that the runtime would store as a zero byte,
 *   which would end the text early: it keeps the low eight bits of each
 *   character, so every character whose code is a multiple of 256 (U+0000,
 *   U+0100, U+0200, ...), as a reference or in UTF-8, makes the answer a
 *   malformed one.
 *
 * A bound that is met ends the reading at once (the runtime sees the input
 * end) and report_bound then gives the call the bound's own error code and
 * fault string. The limits are far above anything a real service sends.
 */
#include "soapH.h"
#include "transport.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

enum {
	ANSWER_LIMIT = 32 << 20,	/* bytes of an answer, heads included */
	HEAD_LIMIT = 1 << 20,		/* bytes of its heads */
	HEADER_LINE_LIMIT = 512,	/* header lines of its heads together */
	INTERIM_LIMIT = 32,		/* interim heads before its own */
	ATTRIBUTE_LIMIT = 100,		/* attributes of one element */
	SEND_SHARE = 16 << 20,		/* bytes of body sent per send time-out, at least */
};

/* Where the scanner of the answer's body stands: in character data, a tag,
 * an attribute value, a reference, a CDATA section (DECLARATION is "<!" and
 * CDATA_START what follows "<![" up to the next "["), or other markup
 * (comments, declarations, processing instructions). */
enum { TEXT, TAG_START, TAG, QUOTED, MARKUP, REFERENCE, DECLARATION, CDATA_START, CDATA };

/* Milliseconds of the monotonic clock. */
static long long now_ms(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* A time-out of the SOAP context (seconds when positive, microseconds when
 * negative) in milliseconds; -1 for none. */
static long long timeout_ms(int timeout)
{
	if (timeout > 0)
		return (long long)timeout * 1000;
	if (timeout < 0)
		return -(long long)timeout / 1000 + 1;
	return -1;
}

/* The milliseconds left until deadline (-1: none), at most INT_MAX. */
static int left_until(long long deadline)
{
	long long left;

	if (deadline < 0)
		return -1;
	left = deadline - now_ms();
	if (left < 0)
		return 0;
	return left > INT_MAX ? INT_MAX : (int)left;
}

/* The milliseconds that one wait may last: the time-out of a single wait
 * from quiet_since, the start of the silence (-1: no limit). The whole
 * deadline never cuts a wait short: a service that falls silent ends the
 * call by the ordinary time-out, with the runtime's own report. */
static int wait_for(long long quiet_since, int timeout)
{
	long long t = timeout_ms(timeout);

	return t < 0 ? -1 : left_until(quiet_since + t);
}

/* Records that a bound was met: the call ends with error and the fault
 * string made of format. Returns error. */
__attribute__((format(printf, 3, 4)))
static int bound_met(struct bounds *b, int error, const char *format, ...)
{
	va_list args;

	if (b->error)
		return b->error;
	va_start(args, format);
	vsnprintf(b->text, sizeof(b->text), format, args);
	va_end(args);
	return b->error = error;
}

/* Forgets the bounds of the call before: a new call starts afresh. */
void reset_bounds(struct agent_state *s)
{
	memset(&s->bounds, 0, sizeof(s->bounds));
	s->bounds.send_by = s->bounds.answer_by = 0;
	s->bounds.status_line = 1;
}

/* Notes the request body's length, from the head's Content-Length, for the
 * send deadline. */
void note_request_length(struct agent_state *s, const char *value)
{
	s->bounds.request_length = strtoull(value, NULL, 10);
}

/* The status number of an HTTP status line, as the runtime reads it: the
 * number after the first blank; 0 for none. */
static int status_of(const char *line)
{
	const char *blank = strchr(line, ' ');

	return blank ? atoi(blank + 1) : 0;
}

/* Takes one byte of the answer's heads: counts the bytes, the header lines
 * and the interim heads, and notes where the answer's own head ends.
 * Returns 0, or the error code of a bound met. */
static int scan_head(struct bounds *b, unsigned char c)
{
	if (++b->head_bytes > HEAD_LIMIT)
		return bound_met(b, SOAP_HDR, "Answer head too long: more than %d bytes", HEAD_LIMIT);
	if (c == '\r')
		return SOAP_OK;
	if (c != '\n') {
		if (b->status_line && b->line_length + 1 < sizeof(b->status))
			b->status[b->line_length] = (char)c;
		b->line_length++;
		return SOAP_OK;
	}
	if (b->status_line) {
		b->status_line = 0;
		b->interim = status_of(b->status) == 100;
	} else if (b->line_length) {
		if (++b->header_lines > HEADER_LINE_LIMIT)
			return bound_met(b, SOAP_HDR, "Answer head too long: more than %d header lines",
					 HEADER_LINE_LIMIT);
	} else if (b->interim) {
		if (++b->interim_heads > INTERIM_LIMIT)
			return bound_met(b, SOAP_HDR, "Answer head too long: more than %d interim heads",
					 INTERIM_LIMIT);
		b->status_line = 1;
	} else {
		b->in_body = 1;
	}
	b->line_length = 0;
	memset(b->status, 0, sizeof(b->status));
	return SOAP_OK;
}

/* Meets the bound of a character whose code (its low 32 bits, as the
 * runtime keeps it) is a multiple of 256: stored as one byte it is a zero
 * that ends the text. Returns 0, or the error code. */
static int check_code(struct bounds *b, unsigned long code, int reference)
{
	if (code & 0xFF)
		return SOAP_OK;
	if (!code && reference)
		return bound_met(b, SOAP_TAG_MISMATCH, "Malformed answer: a reference to the zero character (&#0;), "
			      "which XML forbids");
	return bound_met(b, SOAP_TAG_MISMATCH,
			 "Malformed answer: the character U+%04lX would become a zero byte and end its text early", code);
}

/* Takes one byte of a reference under way, as the runtime reads one (in
 * soap_char): up to a ";" or seven bytes after the "&", whichever comes
 * first; a numeric one ("#" and decimal digits, "#x" and hexadecimal ones) is
 * read with strtol, so that "&#;" counts as the zero character and
 * "&#0000256;" as U+0019, as the runtime makes of them. Returns 0, or the
 * error code of a bound met. */
static int scan_reference(struct bounds *b, unsigned char c)
{
	const char *r = b->reference;
	long code;

	if (c != ';')
		b->reference[b->reference_length++] = (char)c;
	if (c != ';' && b->reference_length < (int)sizeof(b->reference) - 1)
		return SOAP_OK;
	b->reference[b->reference_length] = '\0';
	b->xml = b->back;
	if (*r != '#')
		return SOAP_OK;
	code = r[1] == 'x' || r[1] == 'X' ? strtol(r + 2, NULL, 16) : strtol(r + 1, NULL, 10);
	return check_code(b, (unsigned long)code & 0xFFFFFFFFUL, 1);
}

/* Starts a reference ("&") in the state back, to which it returns. */
static void start_reference(struct bounds *b, int back)
{
	b->back = back;
	b->xml = REFERENCE;
	b->reference_length = 0;
}

/* Takes one byte of character data or of an attribute value as the runtime
 * decodes UTF-8 there (soap_getutf8): a byte from 0xC0 on starts a sequence
 * of two to six bytes when the next one is a continuation byte, and the
 * bytes after that are taken whatever they are. Returns 1 when the byte
 * belonged to a sequence, 0 when it is the scanner's; a whole sequence is
 * checked for a code that is a multiple of 256. */
static int scan_utf8(struct bounds *b, unsigned char c)
{
	static const struct {
		unsigned char below;	/* leads below this byte */
		unsigned char bits;	/* keep these bits of the lead */
		unsigned due;		/* and have this many bytes follow */
	} leads[] = {
		{ 0xE0, 0x1F, 1 }, { 0xF0, 0x0F, 2 }, { 0xF8, 0x07, 3 }, { 0xFC, 0x03, 4 }, { 0x00, 0x01, 5 },
	};

	if (b->utf8_due && !(b->utf8_started && (c & 0xC0) != 0x80)) {
		b->utf8_code = b->utf8_code << 6 | (c & 0x3F);
		b->utf8_started = 0;
		if (!--b->utf8_due)
			check_code(b, b->utf8_code & 0xFFFFFFFFUL, 0);
		return 1;
	}
	b->utf8_due = 0;
	if (c < 0xC0)
		return 0;
	for (const auto &l : leads) {
		if (c < l.below || !l.below) {
			b->utf8_code = c & l.bits;
			b->utf8_due = l.due;
			b->utf8_started = 1;
			break;
		}
	}
	return 1;
}

/* Takes one byte of the answer's body: follows tags, quoted values,
 * references, CDATA sections and UTF-8 sequences far enough to count each
 * element's attributes and to find the characters that would end a text
 * early. Returns 0, or the error code of a bound met. */
static int scan_body(struct bounds *b, unsigned char c)
{
	if ((b->xml == TEXT || b->xml == QUOTED || b->xml == CDATA) && scan_utf8(b, c)) {
		b->markup_length = 0;
		return b->error;
	}
	switch (b->xml) {
	case REFERENCE:
		return scan_reference(b, c);
	case TEXT:
		if (c == '<')
			b->xml = TAG_START;
		else if (c == '&')
			start_reference(b, TEXT);
		break;
	case TAG_START:
		if (c == '!' || c == '?') {
			b->xml = c == '!' ? DECLARATION : MARKUP;
			break;
		}
		b->attributes = 0;
		b->xml = TAG;
		[[fallthrough]];
	case TAG:
		if (c == '=' && ++b->attributes > ATTRIBUTE_LIMIT)
			return bound_met(b, SOAP_LENGTH, "Answer too large: an element with more than %d attributes",
					 ATTRIBUTE_LIMIT);
		if (c == '"' || c == '\'')
			b->quote = (char)c, b->xml = QUOTED;
		else if (c == '>')
			b->xml = TEXT;
		break;
	case QUOTED:
		if (c == (unsigned char)b->quote)
			b->xml = TAG;
		else if (c == '&')
			start_reference(b, QUOTED);
		break;
	case DECLARATION:
		b->xml = c == '[' ? CDATA_START : c == '>' ? TEXT : MARKUP;
		break;
	case CDATA_START:
		if (c == '[') {
			b->xml = CDATA;
			b->markup_length = 0;
		}
		break;
	case CDATA:
		if (c == '>' && b->markup_length == 2)
			b->xml = TEXT;
		else if (c == ']')
			b->markup_length = b->markup_length < 2 ? b->markup_length + 1 : 2;
		else
			b->markup_length = 0;
		break;
	case MARKUP:
		if (c == '>')
			b->xml = TEXT;
		break;
	}
	return SOAP_OK;
}

/* Takes n bytes of the answer as they arrived. Returns 0, or the error code
 * of a bound met. */
static int scan_answer(struct bounds *b, const char *s, size_t n)
{
	b->received += n;
	if (b->received > ANSWER_LIMIT)
		return bound_met(b, SOAP_LENGTH, "Answer too large: more than %d bytes", ANSWER_LIMIT);
	for (size_t i = 0; i < n && !b->error; i++) {
		if (b->in_body)
			scan_body(b, (unsigned char)s[i]);
		else
			scan_head(b, (unsigned char)s[i]);
	}
	return b->error;
}

/* The runtime's send hook: sends n bytes of s whole, each silence within the
 * send time-out and all of the request by its deadline. Without a socket,
 * the hook that was in place sends instead. Returns 0, or
 * SOAP_EOF with the system's error number (0 for a time-out) in errnum. */
int bounded_send(struct soap *soap, const char *s, size_t n)
{
	struct agent_state *state = agent_state_of(soap);
	struct bounds *b = &state->bounds;
	long long quiet_since = now_ms();

	if (!soap_valid_socket(soap->socket))
		return state->runtime_send(soap, s, n);
	if (!b->send_by) {
		long long t = timeout_ms(soap->send_timeout);
		b->send_ms = t * (long long)(1 + b->request_length / SEND_SHARE);
		b->send_by = t < 0 ? -1 : now_ms() + b->send_ms;
	}
	while (n) {
		struct pollfd p = { soap->socket, POLLOUT, 0 };
		int wait = wait_for(quiet_since, soap->send_timeout), r;
		ssize_t sent;

		soap->errnum = 0;
		if (!wait)
			return soap->error = SOAP_EOF;
		if (!left_until(b->send_by)) {
			bound_met(b, SOAP_EOF, "Request not sent whole within %llds", b->send_ms / 1000);
			return soap->error = SOAP_EOF;
		}
		r = poll(&p, 1, wait);
		if (r < 0 && errno != EINTR) {
			soap->errnum = errno;
			return soap->error = SOAP_EOF;
		}
		if (r <= 0)
			continue;
		sent = send(soap->socket, s, n, soap->socket_flags | MSG_DONTWAIT);
		if (sent < 0) {
			if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
				continue;
			soap->errnum = errno;
			return soap->error = SOAP_EOF;
		}
		s += sent;
		n -= (size_t)sent;
		quiet_since = now_ms();
	}
	return SOAP_OK;
}

/* The runtime's receive hook: reads what has arrived, at most n bytes, into
 * s, and looks at it before the runtime does. Without a socket, the hook
 * that was in place reads instead. Returns the number of bytes,
 * or 0 at the end of the input, on an error (its number in errnum), at the
 * answer's deadline or when a bound is met. */
size_t bounded_recv(struct soap *soap, char *s, size_t n)
{
	struct agent_state *state = agent_state_of(soap);
	struct bounds *b = &state->bounds;
	long long quiet_since = now_ms();

	if (!soap_valid_socket(soap->socket)) {
		/* no socket to wait on (a test's input): the caps still hold */
		size_t got = state->runtime_recv(soap, s, n);
		return got && scan_answer(b, s, got) ? 0 : got;
	}
	if (!b->answer_by) {
		long long t = timeout_ms(soap->recv_timeout);
		b->answer_by = t < 0 ? -1 : now_ms() + t;
	}
	soap->errnum = 0;
	while (!b->error) {
		struct pollfd p = { soap->socket, POLLIN, 0 };
		int wait = wait_for(quiet_since, soap->recv_timeout), r;
		ssize_t got;

		if (!wait)
			return 0;
		if (!left_until(b->answer_by)) {
			bound_met(b, SOAP_EOF, "Answer not whole within %ds after the request was sent",
				  soap->recv_timeout);
			return 0;
		}
		r = poll(&p, 1, wait);
		if (r < 0 && errno != EINTR) {
			soap->errnum = errno;
			return 0;
		}
		if (r <= 0)
			continue;
		got = recv(soap->socket, s, n, soap->socket_flags | MSG_DONTWAIT);
		if (got < 0) {
			if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
				continue;
			soap->errnum = errno;
			return 0;
		}
		if (got == 0 || scan_answer(b, s, (size_t)got))
			return 0;
		return (size_t)got;
	}
	return 0;
}

/* Gives a failed call that a bound ended the bound's error code and fault
 * string. Returns the call's error code. */
int report_bound(struct soap *soap)
{
	struct agent_state *state = agent_state_of(soap);

	if (!soap->error || !state || !state->bounds.error)
		return soap->error;
	soap->error = state->bounds.error;
	*soap_faultcode(soap) = soap->version == 2 ? "SOAP-ENV:Sender" : "SOAP-ENV:Client";
	*soap_faultstring(soap) = soap_strdup(soap, state->bounds.text);
	*soap_faultdetail(soap) = NULL;
	return soap->error;
}
