/*
 * The PROXY protocol before a request (proxy_protocol.h). The header comes
 * first on the connection, before the HTTP head:
 *
 *   version 1  "PROXY TCP4 SOURCE DESTINATION SPORT DPORT\r\n" (or TCP6, or
 *              UNKNOWN and anything up to the line end), at most 107 bytes
 *   version 2  a 12-byte signature, a version and command byte, a family
 *              byte, a 2-byte length and that many bytes: the addresses,
 *              then optional TLVs (type, 2-byte length, value), of which
 *              only the SSL one (type 0x20, as HAProxy's send-proxy-v2-ssl
 *              sends it) is read: the client flags of its first byte say
 *              whether the client's connection to the proxy was TLS
 *
 * A header from a trusted proxy is taken off the request's bytes and its
 * source address becomes the request's peer; a LOCAL (version 2) or UNKNOWN
 * (version 1) header, as a proxy's own health checks send, leaves the
 * proxy's address. A header from anyone else, or one that cannot be read,
 * refuses the request. A trusted proxy may also connect without a header;
 * its own address is the peer then.
 */
#include "proxy_protocol.h"
#include "address.h"
#include "log.h"
#include "arrival.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { V1_MAX = 107 };			/* bytes of a version 1 line, CRLF included */
enum { V2_HEAD = 16 };			/* signature, version and command, family, length */
enum { PROXIES_MAX = 64 };		/* trusted proxies */
enum { TLV_SSL = 0x20, CLIENT_SSL = 0x01 };	/* the SSL TLV's type, its client flag of TLS */

static const char v1_signature[] = "PROXY ";
static const char v2_signature[12] = { '\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n' };

/* The trusted proxies: addresses, or networks. */
struct proxies {
	struct ip_net nets[PROXIES_MAX];
	int count;
};

/* Reads list, "ADDR[,ADDR...]", each an IPv4 or IPv6 address or network.
 * Returns the proxies, or NULL with the reason in why. */
struct proxies *proxies_parse(const char *list, char *why, size_t why_size)
{
	struct proxies *p = (struct proxies *)calloc(1, sizeof(*p));

	if (!p) {
		snprintf(why, why_size, "out of memory");
		return NULL;
	}
	for (const char *at = list;; at++) {
		size_t n = strcspn(at, ",");
		char item[64];

		snprintf(item, sizeof(item), "%.*s", (int)(n < sizeof(item) ? n : sizeof(item) - 1), at);
		if (!n || n >= sizeof(item) || ip_net_parse(item, &p->nets[p->count])) {
			snprintf(why, why_size, "Invalid trusted proxy: \"%s\" (an address such as 10.0.0.5 or 2001:db8::5)",
				 item);
			break;
		}
		if (++p->count == PROXIES_MAX && at[n]) {
			snprintf(why, why_size, "Too many trusted proxies: at most %d", PROXIES_MAX);
			break;
		}
		at += n;
		if (!*at)
			return p;
	}
	free(p);
	return NULL;
}

/* Releases p; NULL is allowed. */
void proxies_free(struct proxies *p)
{
	free(p);
}

/* The number of trusted proxies; 0 for none (NULL). */
int proxies_count(const struct proxies *p)
{
	return p ? p->count : 0;
}

/* Whether the address text is one of the trusted proxies p. */
static int trusted(const struct proxies *p, const char *text)
{
	unsigned char bytes[16];

	if (!p || ip_parse(text, bytes))
		return 0;
	for (int i = 0; i < p->count; i++)
		if (ip_net_contains(&p->nets[i], bytes))
			return 1;
	return 0;
}

/* Whether the n bytes at p begin like signature (size bytes), as far as
 * they go. */
static int begins_like(const char *p, size_t n, const char *signature, size_t size)
{
	return !memcmp(p, signature, n < size ? n : size);
}

/* Reads a version 1 line from the n bytes at p into peer (left as it is
 * for UNKNOWN). Returns the line's length, 0 while it is incomplete, or -1
 * when it is no such line. */
static long read_v1(const char *p, size_t n, char *peer, size_t peer_size)
{
	const char *end = (const char *)memchr(p, '\n', n < (size_t)V1_MAX ? n : (size_t)V1_MAX);
	char line[V1_MAX + 1], family[8], source[64], destination[64];
	unsigned char bytes[16];
	unsigned sport, dport;
	char extra;

	if (!end)
		return n < V1_MAX ? 0 : -1;
	if (end == p || end[-1] != '\r')
		return -1;
	memcpy(line, p, (size_t)(end - 1 - p));
	line[end - 1 - p] = '\0';
	if (!strncmp(line, "PROXY UNKNOWN", 13) && (!line[13] || line[13] == ' '))
		return end + 1 - p;
	if (sscanf(line, "PROXY %7s %63s %63s %u %u%c", family, source, destination, &sport, &dport, &extra) != 5 ||
	    sport > 65535 || dport > 65535)
		return -1;
	if (!((!strcmp(family, "TCP4") && !strchr(source, ':')) || (!strcmp(family, "TCP6") && strchr(source, ':'))) ||
	    ip_parse(source, bytes) || ip_parse(destination, bytes))
		return -1;
	snprintf(peer, peer_size, "%s", source);
	return end + 1 - p;
}

/* Whether the TLVs in the n bytes at p hold the SSL TLV with the client's
 * TLS flag set. TLVs that run past the end count as no TLS. */
static int tls_flagged(const unsigned char *p, size_t n)
{
	while (n >= 3) {
		size_t length = (size_t)p[1] << 8 | p[2];

		if (length > n - 3)
			return 0;
		if (p[0] == TLV_SSL && length >= 1 && (p[3] & CLIENT_SSL))
			return 1;
		p += 3 + length;
		n -= 3 + length;
	}
	return 0;
}

/* Reads a version 2 header from the n bytes at p into peer (left as it
 * is for LOCAL and for families other than TCP over IPv4 or IPv6), and
 * into *tls whether its SSL TLV says the client came over TLS. Returns its
 * length, 0 while it is incomplete, or -1 when it is no such header. */
static long read_v2(const unsigned char *p, size_t n, char *peer, size_t peer_size, int *tls)
{
	size_t length;
	int command, family;

	if (n < V2_HEAD)
		return 0;
	length = (size_t)p[14] << 8 | p[15];
	if (n < V2_HEAD + length)
		return 0;
	command = p[12] & 0x0f;
	family = p[13];
	if ((p[12] >> 4) != 2 || command > 1)
		return -1;
	if (command == 0)
		return (long)(V2_HEAD + length);	/* LOCAL: the proxy speaks for itself */
	if (family == 0x11) {
		if (length < 12)
			return -1;
		inet_ntop(AF_INET, p + V2_HEAD, peer, (socklen_t)peer_size);
		*tls = tls_flagged(p + V2_HEAD + 12, length - 12);
	} else if (family == 0x21) {
		if (length < 36)
			return -1;
		inet_ntop(AF_INET6, p + V2_HEAD, peer, (socklen_t)peer_size);
		*tls = tls_flagged(p + V2_HEAD + 36, length - 36);
	}
	return (long)(V2_HEAD + length);
}

/* Looks for a PROXY header at the start of r's bytes, once: takes it off
 * and sets r's peer when r comes from a trusted proxy of s, refuses r
 * when it comes from anyone else or cannot be read. Returns what it found;
 * PROXY_WAITING until enough bytes have come to tell. r's tls is set when
 * the header says that the client reached the proxy over TLS. */
int proxy_arrival(struct arrival *r, const struct settings *s)
{
	char peer[sizeof(r->peer)];
	long taken;
	int tls = 0;
	int v1 = begins_like(r->bytes, r->size, v1_signature, sizeof(v1_signature) - 1);
	int v2 = begins_like(r->bytes, r->size, v2_signature, sizeof(v2_signature));

	if (!v1 && !v2) {
		r->proxy_read = 1;
		return PROXY_DONE;
	}
	if (r->size < (v1 ? sizeof(v1_signature) - 1 : sizeof(v2_signature)))
		return PROXY_WAITING;
	if (!trusted(s->trusted_proxies, r->peer)) {
		say("%s: PROXY header refused: not a trusted proxy", r->peer);
		r->refusal = PROXY_UNTRUSTED;
		return PROXY_REFUSED;
	}
	snprintf(peer, sizeof(peer), "%s", r->peer);
	taken = v1 ? read_v1(r->bytes, r->size, peer, sizeof(peer))
		   : read_v2((const unsigned char *)r->bytes, r->size, peer, sizeof(peer), &tls);
	if (!taken)
		return PROXY_WAITING;
	if (taken < 0) {
		say("%s: PROXY header refused: it cannot be read", r->peer);
		r->refusal = PROXY_BAD;
		return PROXY_REFUSED;
	}
	memmove(r->bytes, r->bytes + taken, r->size - (size_t)taken);
	r->size -= (size_t)taken;
	r->scanned = 0;
	snprintf(r->peer, sizeof(r->peer), "%s", peer);
	r->tls = tls;
	r->proxy_read = 1;
	return PROXY_DONE;
}
