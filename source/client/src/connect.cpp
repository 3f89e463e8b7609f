/*
 * The connect step: opens the TCP connection of one SOAP exchange, to the
 * endpoint's host or to the proxy, and binds every stream socket to the IPv4
 * address of the network interface that the SOAP context names (-n).
 *
 * The runtime reaches the step through its connect hook (fopen); transport.cpp
 * installs it. Every failure is recorded in the SOAP context with
 * soap_set_sender_error and the step returns -1: code 50 when the named
 * interface could not be used, 30 for a secure endpoint, 28 for the rest.
 * The step allocates nothing: the requests live on the stack, the peer address
 * in the SOAP context, and name resolution uses the context's I/O buffer.
 */
#include "soapH.h"
#include "transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int sys_interface_address(int fd, struct ifreq *ifr)
{
	return ioctl(fd, SIOCGIFADDR, ifr);
}

static int sys_wait_writable(int fd, const struct timespec *limit)
{
	struct pollfd pfd = { fd, POLLOUT, 0 };
	return ppoll(&pfd, 1, limit, NULL);
}

/* The system calls of the step, replaceable by tests that must provoke
 * failures a real machine seldom shows (address in use, a connect that hangs). */
struct connect_syscalls connect_syscalls = {
	socket, sys_interface_address, bind, setsockopt, connect, getsockopt, sys_wait_writable,
};

enum { SOCKET_BUFFER = 65536, ADDRESS_IN_USE_RETRIES = 10 };

/* Text of a resolver error code, as the fault string of a failed lookup. */
static const char *resolver_error(struct soap *soap)
{
	switch (soap->errnum) {
	case HOST_NOT_FOUND:
		return "Host not found";
	case TRY_AGAIN:
		return "Try Again";
	case NO_RECOVERY:
		return "No Recovery";
	case NO_DATA:
		return "No Data";
	}
	snprintf(soap->msgbuf, sizeof(soap->msgbuf), "TCP/UDP IP error %d", soap->errnum);
	return soap->msgbuf;
}

/* Resolves name to one IPv4 address: through the context's fresolve hook when
 * one is set, else a dotted address directly and any other name through the
 * re-entrant resolver, with the context's I/O buffer as scratch space.
 * Returns 0, or non-zero with the resolver's code in errnum. */
static int resolve(struct soap *soap, const char *name, struct in_addr *addr)
{
	struct hostent entry, *found = NULL;
	int code = 0;

	if (soap->fresolve)
		return soap->fresolve(soap, name, addr);
	addr->s_addr = inet_addr(name);
	if (addr->s_addr != INADDR_NONE)
		return 0;
	if (gethostbyname_r(name, &entry, soap->buf, sizeof(soap->buf), &found, &code) || !found) {
		soap->errnum = code ? code : HOST_NOT_FOUND;
		return -1;
	}
	if (found->h_addrtype != AF_INET || found->h_length != 4 || !found->h_addr_list[0]) {
		soap->errnum = NO_DATA;
		return -1;
	}
	memcpy(addr, found->h_addr_list[0], 4);
	return 0;
}

/* Records a failure of a system call (message from errnum), closes fd when it
 * is open, and returns -1 for the step to return. */
static int fail(struct soap *soap, int fd, const char *detail, int code)
{
	soap_set_sender_error(soap, strerror(soap->errnum), detail, code);
	if (fd >= 0)
		soap->fclosesocket(soap, fd);
	return -1;
}

/* Binds fd to the IPv4 address of the interface named name, asked anew each
 * time. Returns 0, or -1 with the failure recorded (code 50) and fd closed. */
static int bind_to_interface(struct soap *soap, int fd, const char *name)
{
	struct ifreq ifr;
	struct sockaddr_in addr;

	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
	if (connect_syscalls.interface_address(fd, &ifr) < 0) {
		soap->errnum = errno;
		return fail(soap, fd, "failed to obtain the specified device address in tcp_connect()", INTERFACE_ERROR);
	}
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = 0;
	addr.sin_addr = ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr;
	if (connect_syscalls.bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		soap->errnum = errno;
		return fail(soap, fd, "bind to the specified device failed in tcp_connect()", INTERFACE_ERROR);
	}
	return 0;
}

/* Sets the socket options of the context's settings, in their fixed order.
 * Returns 0, or -1 with the failure recorded (code 28) and fd closed. */
static int set_socket_options(struct soap *soap, int fd, int datagram)
{
	const int on = 1, size = SOCKET_BUFFER;
	const int idle = (int)soap->tcp_keep_idle, intvl = (int)soap->tcp_keep_intvl, cnt = (int)soap->tcp_keep_cnt;
	const int multicast = datagram && soap->ipv4_multicast_if && !soap->ipv6_multicast_if;
	struct linger linger = { 1, soap->linger_time };
	const struct {
		int wanted, level, option;
		const void *value;
		socklen_t length;
		const char *message;
	} options[] = {
		{ soap->connect_flags == SO_LINGER, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger),
		  "setsockopt SO_LINGER failed in tcp_connect()" },
		{ soap->connect_flags && soap->connect_flags != SO_LINGER, SOL_SOCKET, soap->connect_flags, &on, sizeof(on),
		  "setsockopt failed in tcp_connect()" },
		{ soap->keep_alive || soap->tcp_keep_alive, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on),
		  "setsockopt SO_KEEPALIVE failed in tcp_connect()" },
		{ 1, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size), "setsockopt SO_SNDBUF failed in tcp_connect()" },
		{ 1, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size), "setsockopt SO_RCVBUF failed in tcp_connect()" },
		{ idle != 0, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle), "setsockopt TCP_KEEPIDLE failed in tcp_connect()" },
		{ intvl != 0, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl),
		  "setsockopt TCP_KEEPINTVL failed in tcp_connect()" },
		{ cnt != 0, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt), "setsockopt TCP_KEEPCNT failed in tcp_connect()" },
		{ !datagram, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on), "setsockopt TCP_NODELAY failed in tcp_connect()" },
		{ multicast && soap->ipv4_multicast_ttl > 0, IPPROTO_IP, IP_MULTICAST_TTL, &soap->ipv4_multicast_ttl, 1,
		  "setsockopt IP_MULTICAST_TTL failed in tcp_connect()" },
		{ multicast, IPPROTO_IP, IP_MULTICAST_IF, soap->ipv4_multicast_if, 4,
		  "setsockopt IP_MULTICAST_IF failed in tcp_connect()" },
	};

	for (const auto &o : options) {
		if (!o.wanted)
			continue;
		if (connect_syscalls.setsockopt(fd, o.level, o.option, o.value, o.length)) {
			soap->errnum = errno;
			return fail(soap, fd, o.message, SOAP_TCP_ERROR);
		}
	}
	return 0;
}

/* Resolves the proxy, or else the endpoint's host, into the context's peer
 * address. Returns 0, or -1 with the failure recorded (code 28) and fd closed. */
static int set_peer(struct soap *soap, int fd, const char *host, int port)
{
	const char *name = soap->proxy_host ? soap->proxy_host : host;

	soap->peerlen = sizeof(struct sockaddr_in);
	memset(&soap->peer, 0, sizeof(soap->peer));
	soap->peer.in.sin_family = AF_INET;
	if (resolve(soap, name, &soap->peer.in.sin_addr)) {
		soap_set_sender_error(soap, resolver_error(soap),
				      soap->proxy_host ? "get proxy host by name failed in tcp_connect()"
						       : "get host by name failed in tcp_connect()",
				      SOAP_TCP_ERROR);
		soap->fclosesocket(soap, fd);
		return -1;
	}
	soap->peer.in.sin_port = htons((unsigned short)(soap->proxy_host ? soap->proxy_port : port));
	return 0;
}

static void set_nonblocking(int fd, int on)
{
	int flags = fcntl(fd, F_GETFL, 0);
	fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

/* Waits until fd can be written or the connect time-out (positive: seconds,
 * negative: microseconds) has passed. Returns >0 when ready, 0 when the time
 * passed, <0 on an error with its number in errnum. */
static int connect_wait(struct soap *soap, int fd)
{
	struct timespec limit;
	int r;

	if (soap->connect_timeout > 0) {
		limit.tv_sec = soap->connect_timeout;
		limit.tv_nsec = 0;
	} else {
		long usec = -(long)soap->connect_timeout;
		limit.tv_sec = usec / 1000000;
		limit.tv_nsec = (usec % 1000000) * 1000;
	}
	r = connect_syscalls.wait_writable(fd, &limit);
	if (r < 0)
		soap->errnum = errno;
	return r;
}

/* Finishes a connect that is in progress under a connect time-out.
 * Returns 0 when connected, or -1 with the failure recorded and fd closed. */
static int finish_connect(struct soap *soap, int fd)
{
	int r, pending = 0;
	socklen_t length = sizeof(pending);

	while ((r = connect_wait(soap, fd)) < 0 && soap->errnum == EINTR)
		;
	if (r == 0) {
		soap_set_sender_error(soap, "Timeout", "connect failed in tcp_connect()", SOAP_TCP_ERROR);
		soap->fclosesocket(soap, fd);
		return -1;
	}
	if (r < 0)
		return fail(soap, fd, "connect failed in tcp_connect()", SOAP_TCP_ERROR);
	if (connect_syscalls.getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length)) {
		soap->errnum = errno;
		return fail(soap, fd, "connect failed in tcp_connect()", SOAP_TCP_ERROR);
	}
	soap->errnum = pending;
	if (pending)
		return fail(soap, fd, "connect failed in tcp_connect()", SOAP_TCP_ERROR);
	return 0;
}

int tcp_connect(struct soap *soap, const char *endpoint, const char *host, int port)
{
	const int datagram = (soap->omode & SOAP_IO_UDP) != 0;
	const char *device = transport_device(soap);
	int retries = ADDRESS_IN_USE_RETRIES;
	int fd;

	transport_clear_interface_failure(soap);
	if (soap_valid_socket(soap->socket))
		soap->fclosesocket(soap, soap->socket);
	soap->socket = SOAP_INVALID_SOCKET;

again:
	fd = connect_syscalls.socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
	if (fd < 0) {
		soap->errnum = errno;
		return fail(soap, -1, "socket failed in tcp_connect()", SOAP_TCP_ERROR);
	}
	if (!datagram && device && bind_to_interface(soap, fd, device)) {
		transport_note_interface_failure(soap);
		return -1;
	}
	if (set_socket_options(soap, fd, datagram) || set_peer(soap, fd, host, port))
		return -1;
	if (datagram)
		return fd;

	set_nonblocking(fd, soap->connect_timeout != 0);
	while (connect_syscalls.connect(fd, &soap->peer.addr, sizeof(struct sockaddr_in))) {
		int e = errno;
		if (e == 0 || e == EINTR)
			continue;
		if (e == EADDRINUSE) {
			soap->fclosesocket(soap, fd);
			if (retries-- > 0)
				goto again;
			soap->errnum = e;
			return fail(soap, -1, "connect failed in tcp_connect()", SOAP_TCP_ERROR);
		}
		if (soap->connect_timeout && (e == EINPROGRESS || e == EAGAIN)) {
			if (finish_connect(soap, fd))
				return -1;
			break;
		}
		soap->errnum = e;
		return fail(soap, fd, "connect failed in tcp_connect()", SOAP_TCP_ERROR);
	}

	set_nonblocking(fd, soap->recv_timeout || soap->send_timeout);
	soap->socket = fd;
	soap->imode &= ~SOAP_ENC_SSL;
	soap->omode &= ~SOAP_ENC_SSL;

	if (!soap_tag_cmp(endpoint, "https:*")) {
		soap->fclosesocket(soap, fd);
		soap->socket = SOAP_INVALID_SOCKET;
		soap->error = SOAP_SSL_ERROR;
		return -1;
	}
	return fd;
}
