/*
 * sink: a fast loopback stand-in for the inventory service, for the
 * benchmark. It accepts one connection at a time on 127.0.0.1, reads the
 * whole request (the head, then as many body bytes as Content-Length says),
 * answers it with a fixed SOAP envelope and closes the connection:
 *
 *   getAgentVersion  ->  "9.9.9"   (never the installed version: out of date)
 *   getUpdateLink    ->  an update link
 *   anything else    ->  "Success" (setInventory)
 *
 * The operation is told from the first bytes of the body. Without -c the body
 * is discarded in the kernel (recv with MSG_TRUNC), so that the sink costs as
 * little as possible of the client's wall time; with -c DIR the head of
 * request N is written to DIR/request-N.head and its body to DIR/request-N.body.
 *
 *   sink [-c DIR] [-l LOG] PORTFILE
 *
 * The port that the system chose is written to PORTFILE once the socket
 * listens. With -l, one line per request goes to LOG: the operation, the
 * body length and the bytes read. The sink runs until it is killed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { HEAD_MAX = 65536, PEEK = 2048, CHUNK = 1 << 20 };

static char head[HEAD_MAX + 1];
static char chunk[CHUNK];

static void die(const char *what)
{
	fprintf(stderr, "sink: %s: %s\n", what, strerror(errno));
	exit(1);
}

static int send_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return -1;
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

/* The value of a header in the head (case-insensitive name), or NULL. */
static const char *header_value(const char *h, const char *name)
{
	size_t len = strlen(name);
	const char *line = strstr(h, "\r\n");

	while (line && line[2] != '\r') {
		line += 2;
		if (!strncasecmp(line, name, len) && line[len] == ':') {
			const char *v = line + len + 1;
			while (*v == ' ' || *v == '\t')
				v++;
			return v;
		}
		line = strstr(line, "\r\n");
	}
	return NULL;
}

static const char *answer_for(const char *body_start, size_t n)
{
	if (memmem(body_start, n, "getAgentVersion", 15))
		return "getAgentVersion";
	if (memmem(body_start, n, "getUpdateLink", 13))
		return "getUpdateLink";
	return "setInventory";
}

static void respond(int fd, const char *op)
{
	char body[1024], out[2048];
	const char *value = !strcmp(op, "getAgentVersion") ? "9.9.9"
			    : !strcmp(op, "getUpdateLink") ? "http://127.0.0.1/agent/client-9.9.9.tar.gz"
							    : "Success";
	int b = snprintf(body, sizeof(body),
			 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
			 "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
			 "<SOAP-ENV:Body><ns1:%sResponse xmlns:ns1=\"http://DefaultNamespace\">"
			 "<%sReturn>%s</%sReturn></ns1:%sResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
			 op, op, value, op, op);
	int o = snprintf(out, sizeof(out),
			 "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"
			 "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
			 b, body);
	send_all(fd, out, (size_t)o);
}

/* Reads one request on fd and answers it. */
static void serve(int fd, const char *capture_dir, FILE *log, unsigned long n)
{
	size_t have = 0, head_len = 0, in_buf;
	long long length = 0, left, total;
	char peek[PEEK];
	size_t peeked = 0;
	const char *v, *op;
	FILE *cap = NULL;
	char *end = NULL;
	char path[4096];

	/* The head, up to its empty line. */
	while (!end) {
		ssize_t r = recv(fd, head + have, HEAD_MAX - have, 0);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return;
		have += (size_t)r;
		head[have] = '\0';
		end = strstr(head, "\r\n\r\n");
		if (!end && have == HEAD_MAX)
			return;
	}
	head_len = (size_t)(end - head) + 4;
	if ((v = header_value(head, "Content-Length")))
		length = atoll(v);
	if ((v = header_value(head, "Expect")) && !strncasecmp(v, "100-continue", 12))
		send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);

	if (capture_dir) {
		snprintf(path, sizeof(path), "%s/request-%lu.head", capture_dir, n);
		if (!(cap = fopen(path, "wb")))
			die(path);
		fwrite(head, 1, head_len, cap);
		fclose(cap);
		snprintf(path, sizeof(path), "%s/request-%lu.body", capture_dir, n);
		if (!(cap = fopen(path, "wb")))
			die(path);
		fwrite(head + head_len, 1, have - head_len, cap);
	}

	/* The body: what came with the head, then the rest. Its first bytes
	 * are kept to tell the operation. */
	in_buf = have - head_len;
	peeked = in_buf < PEEK ? in_buf : PEEK;
	memcpy(peek, head + head_len, peeked);
	total = (long long)in_buf;
	left = length - (long long)in_buf;
	while (left > 0) {
		size_t want = left < CHUNK ? (size_t)left : CHUNK;
		int flags = (cap || peeked < PEEK) ? 0 : MSG_TRUNC;
		ssize_t r = recv(fd, chunk, want, flags);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		if (!flags) {
			if (peeked < PEEK) {
				size_t k = (size_t)r < PEEK - peeked ? (size_t)r : PEEK - peeked;
				memcpy(peek + peeked, chunk, k);
				peeked += k;
			}
			if (cap)
				fwrite(chunk, 1, (size_t)r, cap);
		}
		left -= r;
		total += r;
	}
	if (cap)
		fclose(cap);
	op = answer_for(peek, peeked);
	if (log) {
		fprintf(log, "%s %lld %lld\n", op, length, total);
		fflush(log);
	}
	if (left == 0)
		respond(fd, op);
}

int main(int argc, char **argv)
{
	const char *capture_dir = NULL, *log_path = NULL, *port_file;
	struct sockaddr_in addr;
	socklen_t len = sizeof(addr);
	unsigned long n = 0;
	FILE *log = NULL, *pf;
	char tmp[4096];
	int c, lfd, one = 1;

	while ((c = getopt(argc, argv, "c:l:")) != -1) {
		if (c == 'c')
			capture_dir = optarg;
		else if (c == 'l')
			log_path = optarg;
		else
			return 2;
	}
	if (optind != argc - 1) {
		fprintf(stderr, "usage: sink [-c DIR] [-l LOG] PORTFILE\n");
		return 2;
	}
	port_file = argv[optind];
	signal(SIGPIPE, SIG_IGN);
	if (log_path && !(log = fopen(log_path, "a")))
		die(log_path);

	if ((lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0)
		die("socket");
	setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(lfd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(lfd, 16) < 0 ||
	    getsockname(lfd, (struct sockaddr *)&addr, &len) < 0)
		die("bind");

	/* The port file appears whole: written beside, then renamed. */
	snprintf(tmp, sizeof(tmp), "%s.tmp", port_file);
	if (!(pf = fopen(tmp, "w")))
		die(tmp);
	fprintf(pf, "%d\n", ntohs(addr.sin_port));
	if (fclose(pf) || rename(tmp, port_file))
		die(port_file);

	for (;;) {
		int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			die("accept");
		}
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		serve(fd, capture_dir, log, ++n);
		close(fd);
	}
}
