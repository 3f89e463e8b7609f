/*
 * IP addresses and networks as the service compares them: every address is
 * held in sixteen bytes, an IPv4 address in its IPv4-mapped IPv6 form, so
 * that an IPv4 agent that reached an IPv6 socket is the same agent.
 */
#ifndef ADDRESS_H
#define ADDRESS_H

/* An address, or a network: its first bits of bytes. */
struct ip_net {
	unsigned char bytes[16];
	int bits;			/* 0 to 128; 128: one address */
};

int ip_parse(const char *text, unsigned char bytes[16]);
int ip_net_parse(const char *text, struct ip_net *net);
int ip_net_contains(const struct ip_net *net, const unsigned char bytes[16]);

#endif
