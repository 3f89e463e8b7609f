/*
 * loadgen: sends the agent's own upload request, as captured, to a service
 * on loopback from one process, so many at a time, and reports uploads per
 * second and the latency of each upload. The agent's start-up costs nothing
 * here: what is measured is the service (and its database).
 *
 *   loadgen HEAD BODY PORT CONCURRENCY UPLOADS
 *
 * HEAD and BODY are the request as the agent sent it (bench/sink -c). Each
 * upload is made distinct, so that the service stores it rather than counts
 * it as a repeat: the first run of eight 'X' in the body is replaced by the
 * upload's number in eight decimal digits (the body keeps its length). The
 * Host line gets PORT. Each of CONCURRENCY threads opens a connection,
 * sends one request, reads the answer to its end and starts the next, until
 * UPLOADS have been sent. An answer without "Success" counts as a failure.
 * With MACHINES=N in the environment the numbers go round N, so that the
 * same N documents come again and again (repeats of unchanged documents).
 *
 * Prints one line: uploads, failures, seconds, uploads/s, p50 and p99 of the
 * latency in milliseconds, separated by blanks. Exits 1 when an upload
 * failed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char *head, *body;
static size_t head_size, body_size, marker;
static int port, uploads, machines;
static int next_upload, failures;
static double *latencies;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Ends the process after saying what failed. */
static void die(const char *what)
{
	perror(what);
	exit(2);
}

/* Reads the whole file at path into *size bytes. Returns them. */
static char *slurp(const char *path, size_t *size)
{
	FILE *f = fopen(path, "rb");
	char *data;
	long n;

	if (!f || fseek(f, 0, SEEK_END) || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET))
		die(path);
	data = malloc((size_t)n + 1);
	if (!data || fread(data, 1, (size_t)n, f) != (size_t)n)
		die(path);
	fclose(f);
	data[n] = '\0';
	*size = (size_t)n;
	return data;
}

/* The head with its Host line naming PORT. Returns it, allocated. */
static char *with_host(const char *h, size_t *size)
{
	const char *host = strstr(h, "\r\nHost: "), *end;
	char *out;

	if (!host)
		die("no Host line in the head");
	end = strstr(host + 2, "\r\n");
	if (asprintf(&out, "%.*s\r\nHost: 127.0.0.1:%d%s", (int)(host - h), h, port, end) < 0)
		die("asprintf");
	*size = strlen(out);
	return out;
}

/* Seconds of the monotonic clock. */
static double now(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

/* Sends the whole of data on fd. Returns 0, or -1. */
static int send_all(int fd, const char *data, size_t size)
{
	while (size) {
		ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
		if (n <= 0)
			return -1;
		data += n;
		size -= (size_t)n;
	}
	return 0;
}

/* Makes upload number n and sends it. Returns whether it was answered
 * "Success". */
static int upload(int n, char *mine)
{
	struct sockaddr_in a = { 0 };
	char answer[8192], digits[9];
	size_t got = 0;
	ssize_t r;
	int fd, ok;

	snprintf(digits, sizeof(digits), "%08d", (machines ? n % machines : n) % 100000000);
	memcpy(mine + marker, digits, 8);
	a.sin_family = AF_INET;
	a.sin_port = htons((unsigned short)port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return 0;
	ok = !connect(fd, (struct sockaddr *)&a, sizeof(a)) && !send_all(fd, head, head_size) &&
	     !send_all(fd, mine, body_size);
	while (ok && (r = recv(fd, answer + got, sizeof(answer) - 1 - got, 0)) > 0)
		got += (size_t)r;
	close(fd);
	answer[got] = '\0';
	return ok && strstr(answer, "HTTP/1.1 200 ") == answer && strstr(answer, ">Success<");
}

/* A sender: uploads until UPLOADS are taken. Returns NULL. */
static void *sender(void *unused)
{
	char *mine = malloc(body_size);
	(void)unused;

	if (!mine)
		die("malloc");
	memcpy(mine, body, body_size);
	for (;;) {
		double start;
		int n, ok;

		pthread_mutex_lock(&lock);
		n = next_upload < uploads ? next_upload++ : -1;
		pthread_mutex_unlock(&lock);
		if (n < 0)
			break;
		start = now();
		ok = upload(n, mine);
		latencies[n] = now() - start;
		if (!ok) {
			pthread_mutex_lock(&lock);
			failures++;
			pthread_mutex_unlock(&lock);
		}
	}
	free(mine);
	return NULL;
}

static int by_value(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;

	return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
	pthread_t *threads;
	const char *x;
	double start, seconds;
	int concurrency;

	if (argc != 6) {
		fputs("usage: loadgen HEAD BODY PORT CONCURRENCY UPLOADS\n", stderr);
		return 2;
	}
	port = atoi(argv[3]);
	concurrency = atoi(argv[4]);
	uploads = atoi(argv[5]);
	if (port <= 0 || concurrency <= 0 || uploads <= 0) {
		fputs("loadgen: PORT, CONCURRENCY and UPLOADS are positive numbers\n", stderr);
		return 2;
	}
	body = slurp(argv[2], &body_size);
	head = slurp(argv[1], &head_size);
	head = with_host(head, &head_size);
	x = strstr(body, "XXXXXXXX");
	if (!x) {
		fputs("loadgen: the body holds no XXXXXXXX to number the uploads with\n", stderr);
		return 2;
	}
	marker = (size_t)(x - body);
	machines = getenv("MACHINES") ? atoi(getenv("MACHINES")) : 0;
	latencies = calloc((size_t)uploads, sizeof(double));
	threads = calloc((size_t)concurrency, sizeof(pthread_t));
	if (!latencies || !threads)
		die("calloc");

	start = now();
	for (int i = 0; i < concurrency; i++)
		if (pthread_create(&threads[i], NULL, sender, NULL))
			die("pthread_create");
	for (int i = 0; i < concurrency; i++)
		pthread_join(threads[i], NULL);
	seconds = now() - start;

	qsort(latencies, (size_t)uploads, sizeof(double), by_value);
	printf("%d %d %.2f %.0f %.1f %.1f\n", uploads, failures, seconds, uploads / seconds,
	       1000 * latencies[(uploads - 1) / 2], 1000 * latencies[(int)((uploads - 1) * 0.99)]);
	return failures ? 1 : 0;
}
