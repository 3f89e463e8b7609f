/*
 * inventory-service: the reference server of the inventory contract, for a
 * school network or a tester who wants the whole system on one machine.
 *
 * It answers the agents' SOAP calls at any path and keeps each accepted
 * inventory document in its store (server.h serves, store.h keeps the
 * uploads, web.h makes the pages of the web view). This file is the
 * program: its options and its help, and the choice between serving and a
 * command such as "list" (commands.cpp).
 */
#include "commands.h"
#include "log.h"
#include "networks.h"
#include "option_table.h"
#include "proxy_protocol.h"
#include "server.h"
#include "store.h"
#include "users.h"
#include "web.h"
#include "when.h"

#include <libxml/parser.h>

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef AGENT_VERSION
#define AGENT_VERSION "1.0.0"
#endif

/* The options: short letter, long name, argument, help line (options.def,
 * which the manual page is made from too). */
static const struct option_row options[] = {
#define OPTION(letter, name, argument, help, manual) { letter, name, argument, help },
#include "../options.def"
#undef OPTION
};

/* Writes the help text to standard error: the options, then the commands. */
static void print_help(void)
{
	fputs("USAGE: inventory-service [OPTION]... [COMMAND [ARGUMENT]...]\n\n", stderr);
	option_help(stderr, options, sizeof(options) / sizeof(options[0]), NULL, 26);
	fputs("\nCommands, instead of serving (COMMAND --help tells more):\n", stderr);
	for (const struct command *c = commands; c->name; c++)
		fprintf(stderr, "%-26s%s\n", c->name, c->help);
	fflush(stderr);
}

/* Writes "ERROR (1): " and message, then the help, and ends the process with
 * status 1. Into the journal the help is left out: there the command line
 * is the unit's, made of the settings, and a restart would repeat it. */
static void usage_error(const char *message)
{
	fprintf(stderr, "ERROR (1): %s", message);
	if (!log_is_journal(STDERR_FILENO))
		print_help();
	fflush(stderr);
	exit(1);
}

/* The decimal number in text, which must lie in [low, high]; ends the process
 * through usage_error otherwise. */
static unsigned long long number(const char *text, unsigned long long low, unsigned long long high, const char *name)
{
	char message[128], *end;
	unsigned long long n;

	errno = 0;
	n = strtoull(text, &end, 10);
	if (errno || end == text || *end || *text == '-' || n < low || n > high) {
		snprintf(message, sizeof(message), "Invalid %s: %s.\n", name, text);
		usage_error(message);
	}
	return n;
}

/* The span in text, such as 7d or 12h, in milliseconds; ends the process
 * through usage_error when text is not a span longer than nothing. */
static long long span(const char *text, const char *name)
{
	char message[160];
	long long ms = 0;

	/* a span is taken back from now: from 0, it is the span negated */
	if (when_parse(text, 0, &ms) || ms >= 0) {
		snprintf(message, sizeof(message), "Invalid %s: %s (a span such as 7d, 12h or 2w).\n", name, text);
		usage_error(message);
	}
	return -ms;
}

/* The seconds in text, a decimal number such as 10 or 0.5, in
 * milliseconds; ends the process through usage_error when text is none,
 * or out of 0.001 to 86400. */
static long long seconds(const char *text, const char *name)
{
	char message[160], *end;
	double s;

	errno = 0;
	s = strtod(text, &end);
	if (errno || end == text || *end || !(s >= 0.001 && s <= 86400)) {
		snprintf(message, sizeof(message), "Invalid %s: %s (seconds, such as 10 or 0.5).\n", name, text);
		usage_error(message);
	}
	return (long long)(s * 1000 + 0.5);
}

/* The command named name, or NULL. */
static const struct command *command_named(const char *name)
{
	for (const struct command *c = commands; c->name; c++)
		if (!strcmp(c->name, name))
			return c;
	return NULL;
}

/* Adds the field that setting names to s, or ends the process through
 * usage_error. */
static void add_field(struct settings *s, const char *setting)
{
	char why[512], message[600];

	if (fields_add(&s->fields, setting, why, sizeof(why))) {
		snprintf(message, sizeof(message), "%s.\n", why);
		usage_error(message);
	}
}

/* Writes "ERROR (1): " and message on one line, without the help (a
 * settings file's mistake is not one of the command line's), and ends the
 * process with status 1. */
static void settings_error(const char *message)
{
	fprintf(stderr, "ERROR (1): %s.\n", message);
	exit(1);
}

/* Reads the settings file at path into s, the machine key's name into key
 * and its line into *key_line; or ends the process through settings_error. */
static void read_settings(struct settings *s, const char *path, char *key, size_t key_size, int *key_line)
{
	char why[512];

	s->settings_file = path;
	if (fields_read_file(&s->fields, path, key, key_size, key_line, why, sizeof(why)))
		settings_error(why);
}

/* 0 when text is no, 1 when it is yes; ends the process through
 * usage_error otherwise. */
static int choice(const char *text, const char *no, const char *yes, const char *name)
{
	char message[160];

	if (!strcmp(text, no) || !strcmp(text, yes))
		return !strcmp(text, yes);
	snprintf(message, sizeof(message), "Invalid %s: %s (%s or %s).\n", name, text, no, yes);
	usage_error(message);
	return 0;
}

/* Sets the trusted proxies of s from list, or ends the process through
 * usage_error. */
static void trust_proxies(struct settings *s, const char *list)
{
	char why[512], message[600];

	proxies_free(s->trusted_proxies);
	if (!(s->trusted_proxies = proxies_parse(list, why, sizeof(why)))) {
		snprintf(message, sizeof(message), "%s.\n", why);
		usage_error(message);
	}
}

/* Reads the command line into s. Returns the command that the first word
 * after the options names, or NULL to serve; *next is the index of that
 * word. Ends the process for --help (status 0) and for every error (status
 * 1). The words after a command's name are its own. */
static const struct command *parse_options(int argc, char **argv, struct settings *s, int *next)
{
	const struct command *command = NULL;
	const size_t n = sizeof(options) / sizeof(options[0]);
	struct option long_options[n + 1];
	char short_options[OPTION_SHORTS(n)];
	char file_key[FIELD_NAME_MAX + 2] = "", why[512], message[600];
	const char *key = NULL;
	int c, key_line = 0;

	option_tables(options, n, NULL, "+", long_options, short_options);	/* "+": stop at the command's name */

	while ((c = getopt_long(argc, argv, short_options, long_options, NULL)) != -1) {
		switch (c) {
		case 'a': s->address = optarg; break;
		case 'p': s->port = (int)number(optarg, 0, 65535, "port"); break;
		case 'd': s->database = optarg; break;
		case 'D': s->read_database = optarg; break;
		case 'v': s->version = optarg; break;
		case 'f': s->version_file = optarg; break;
		case 'L': s->link = optarg; break;
		case 't': s->threads = (int)number(optarg, 1, 256, "number of threads"); break;
		case 'T': s->timeout = (int)number(optarg, 1, 86400, "time-out"); break;
		case 'R': s->request_time = (int)number(optarg, 1, 86400, "request time"); break;
		case 'r': s->min_rate = (int)number(optarg, 0, 1 << 30, "minimum rate"); break;
		case 'C': s->max_connections = (int)number(optarg, 1, 1 << 20, "number of connections"); break;
		case 'm': s->max_request = number(optarg, 1, 1ULL << 40, "maximum size"); break;
		case 'F': add_field(s, optarg); break;
		case 'k': key = optarg; break;
		case 's': read_settings(s, optarg, file_key, sizeof(file_key), &key_line); break;
		case 'W': s->web = 1; break;
		case 'G': s->page_deadline = seconds(optarg, "page deadline"); break;
		case 'S': s->stale_after = span(optarg, "stale-after"); break;
		case 'u': s->web_users = optarg; break;
		case 'P': trust_proxies(s, optarg); break;
		case 'N': s->networks = optarg; break;
		case 'I': s->accept_without_inep = choice(optarg, "refuse", "accept", "without-inep"); break;
		case 'l': s->refuse_plain_logins = choice(optarg, "accept", "refuse", "plain-logins"); break;
		case 'h': print_help(); exit(0);
		default: usage_error("");
		}
	}
	/* The command line's key wins over the settings file's. */
	if (!key && file_key[0] && fields_set_key(&s->fields, file_key, why, sizeof(why))) {
		snprintf(message, sizeof(message), "%s line %d: %s", s->settings_file, key_line, why);
		settings_error(message);
	}
	if (key && fields_set_key(&s->fields, key, why, sizeof(why))) {
		snprintf(message, sizeof(message), "%s.\n", why);
		usage_error(message);
	}
	if (s->web_users && !s->web)
		usage_error("--web-users is for the web view: give --web too.\n");
	if (s->refuse_plain_logins && !s->web_users)
		usage_error("--plain-logins is for the web view's logins: give --web-users too.\n");
	if (optind < argc && !(command = command_named(argv[optind]))) {
		snprintf(message, sizeof(message), "Unknown word: %s.\n", argv[optind]);
		usage_error(message);
	}
	*next = optind;
	return command;
}

/* Sends the reads of store to the standby at uri. Returns 0, or -1 after
 * saying why it cannot be opened. */
static int open_reader(struct store *store, const char *uri)
{
	struct store *reader = store_open(uri, STORE_READ);

	if (!reader)
		return -1;
	if (store_read_from(store, reader)) {
		store_close(reader);
		return -1;
	}
	return 0;
}

/* Serves until a stop signal, with the store at s->database open. Returns
 * the exit status: 0 after a stop, 1 when the service could not start. */
static int run_service(const struct settings *s)
{
	struct service service = { *s, NULL, {}, NULL, NULL };
	struct web_view view = { NULL, NULL, s->stale_after, s->refuse_plain_logins };
	char why[512];
	int status;

	log_stamps();
	/* the users file is read before anything is opened: a bad one stops
	 * the service at once */
	if (s->web_users && !(view.users = users_read(s->web_users, why, sizeof(why)))) {
		fprintf(stderr, "ERROR (1): %s.\n", why);
		return 1;
	}
	if (networks_start(s, why, sizeof(why))) {
		fprintf(stderr, "ERROR (1): %s.\n", why);
		users_free(view.users);
		return 1;
	}
	service.store = store_open(s->database, STORE_SERVE);
	if (service.store)
		store_set_read_deadline(service.store, s->page_deadline);
	if (!service.store || store_set_field_names(service.store, &s->fields) ||
	    (s->read_database && open_reader(service.store, s->read_database))) {
		store_close(service.store);
		users_free(view.users);
		networks_stop();
		return 1;
	}
	if (s->web) {
		view.store = service.store;
		service.pages = web_get;
		service.pages_arg = &view;
	}
	status = server_run(&service);
	store_close(service.store);
	users_free(view.users);
	networks_stop();
	return status;
}

/* Serves, or runs the command that the command line names. Returns the exit
 * status. */
int main(int argc, char **argv)
{
	const struct command *command;
	struct settings s;
	int next, status;

	memset(&s, 0, sizeof(s));
	s.address = "127.0.0.1";
	s.port = 8888;
	s.database = "inventory.db";
	s.version = AGENT_VERSION;
	s.link = "http://localhost/inventory-agent/latest";
	s.threads = 4;
	s.timeout = 30;
	s.request_time = 300;
	s.min_rate = 1024;
	s.max_connections = 1000;
	s.max_request = 64ULL << 20;
	s.stale_after = 7 * 86400000LL;
	s.page_deadline = 10000;
	fields_init(&s.fields);
	/* The parser's globals are set up once, before any thread uses it
	 * (the fields' expressions are compiled with it). */
	xmlInitParser();

	command = parse_options(argc, argv, &s, &next);
	status = command ? command->run(&s, argc - next, argv + next) : run_service(&s);
	fields_free(&s.fields);
	proxies_free(s.trusted_proxies);
	xmlCleanupParser();
	return status;
}
