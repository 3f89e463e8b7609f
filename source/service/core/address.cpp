/*
 * IP addresses and networks (address.h).
 */
#include "address.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the address in text, IPv4 or IPv6, into bytes. Returns 0, or -1
 * when text is no address. */
int ip_parse(const char *text, unsigned char bytes[16])
{
	static const unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
	unsigned char v4[4];

	if (inet_pton(AF_INET6, text, bytes) == 1)
		return 0;
	if (inet_pton(AF_INET, text, v4) != 1)
		return -1;
	memcpy(bytes, mapped, sizeof(mapped));
	memcpy(bytes + 12, v4, sizeof(v4));
	return 0;
}

/* Reads a network in text: ADDRESS/BITS (CIDR), or one ADDRESS, into *net.
 * An IPv4 prefix counts from the IPv4 address's first bit. Returns 0, or
 * -1 when text is neither. */
int ip_net_parse(const char *text, struct ip_net *net)
{
	char address[64], *end;
	const char *slash = strchr(text, '/');
	size_t n = slash ? (size_t)(slash - text) : strlen(text);
	long bits;
	int v4;

	if (n >= sizeof(address))
		return -1;
	memcpy(address, text, n);
	address[n] = '\0';
	v4 = !strchr(address, ':');
	if (ip_parse(address, net->bytes))
		return -1;
	net->bits = 128;
	if (!slash)
		return 0;
	if (slash[1] < '0' || slash[1] > '9')
		return -1;
	bits = strtol(slash + 1, &end, 10);
	if (*end || bits > (v4 ? 32 : 128))
		return -1;
	net->bits = (int)bits + (v4 ? 96 : 0);
	return 0;
}

/* Whether the address in bytes lies in net. */
int ip_net_contains(const struct ip_net *net, const unsigned char bytes[16])
{
	int whole = net->bits / 8, rest = net->bits % 8;

	if (memcmp(net->bytes, bytes, (size_t)whole))
		return 0;
	if (!rest)
		return 1;
	return ((net->bytes[whole] ^ bytes[whole]) & (0xff << (8 - rest)) & 0xff) == 0;
}
