/*
 * measure: runs one command, or several one after the other, and prints what
 * they cost on one line:
 *
 *   WALL_S USER_S SYS_S MAXRSS_KIB STATUS[,STATUS...]
 *
 * WALL_S is the elapsed time from the first fork to the last wait (monotonic
 * clock), USER_S and SYS_S the CPU times of the commands added up, MAXRSS_KIB
 * the largest peak resident set of any of them, STATUS the exit status of
 * each (128 + N for a signal N). The commands' own output goes to /dev/null.
 * With -t, a command still running after SECONDS is killed (status 137).
 *
 *   measure [-t SECONDS] CMD [ARG...] [::: CMD [ARG...]]...
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t running;

static void expire(int sig)
{
	(void)sig;
	if (running > 0)
		kill(running, SIGKILL);
}

static double seconds(struct timeval tv)
{
	return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char **argv)
{
	struct timespec t0, t1;
	double user = 0, sys = 0;
	long maxrss = 0;
	char statuses[1024] = "";
	unsigned limit = 0;
	int i = 1;

	if (argc > 2 && !strcmp(argv[1], "-t")) {
		limit = (unsigned)atoi(argv[2]);
		i = 3;
	}
	if (i >= argc) {
		fprintf(stderr, "usage: measure [-t SECONDS] CMD [ARG...] [::: CMD [ARG...]]...\n");
		return 2;
	}
	signal(SIGALRM, expire);
	clock_gettime(CLOCK_MONOTONIC, &t0);
	while (i < argc) {
		int j = i, status;
		struct rusage ru;
		pid_t pid;

		while (j < argc && strcmp(argv[j], ":::"))
			j++;
		argv[j < argc ? j : argc] = NULL;
		pid = fork();
		if (pid < 0) {
			perror("measure: fork");
			return 2;
		}
		if (pid == 0) {
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
			execvp(argv[i], argv + i);
			_exit(127);
		}
		running = pid;
		alarm(limit);
		while (wait4(pid, &status, 0, &ru) < 0) {
			if (errno != EINTR) {
				perror("measure: wait4");
				return 2;
			}
		}
		alarm(0);
		running = 0;
		user += seconds(ru.ru_utime);
		sys += seconds(ru.ru_stime);
		if (ru.ru_maxrss > maxrss)
			maxrss = ru.ru_maxrss;
		snprintf(statuses + strlen(statuses), sizeof(statuses) - strlen(statuses), "%s%d",
			 *statuses ? "," : "", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
		i = j + 1;
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	printf("%.6f %.6f %.6f %ld %s\n",
	       (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9, user, sys, maxrss,
	       statuses);
	return 0;
}
