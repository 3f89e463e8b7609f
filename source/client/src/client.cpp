/*
 * client: the inventory agent of a school computer.
 *
 * One run does one job against the inventory service: -u checks whether the
 * installed agent is current and prints the update link when it is not; -i
 * uploads the machine's inventory document. Every failure ends the run at
 * once with one numbered message on standard error and that number as exit
 * status; a failed service call prints the fault report instead and ends the
 * run with status 2, or 50 when the named network interface could not be used.
 */
#include "soapH.h"
#include "contract.h"
#include "transport.h"
#include "option_table.h"

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { UPDATE = 1, INVENTORY = 0 };
/* The send and receive time-outs of every call, in seconds; the receive
 * time-out also bounds the whole answer (bounds.cpp). A build for tests may
 * shorten them. */
#ifndef AGENT_TIMEOUT
#define AGENT_TIMEOUT 300
#endif
enum { VERSION_BUFFER = 11 };	/* a version of up to 10 characters and its zero */
enum { INSTALLED_NAME = 10 };	/* "bin/client" at the end of the invocation path */
enum { VERSION_LIMIT = 4096 };	/* the version word must end within the file's first 4 KiB */
enum { HELP_COLUMN = 22 };	/* width of the help text's option column: descriptions begin in the 23rd */

/* The exit statuses, as inventory-agent(1) lists them. */
enum status {
	DONE = 0,			/* job done; also -h */
	BAD_COMMAND_LINE = 1,
	CALL_FAILED = 2,		/* a service call failed, not for the interface */
	VERSION_FILE_FAILED = 3,	/* version file not opened, no version in it */
	NO_MEMORY = 3,			/* no memory for the version or the run's values */
	OUT_OF_DATE = 4,		/* the update link was printed */
	NOT_ACCEPTED = 5,		/* the service did not answer "Success" to the upload */
	NO_VERSION = 7,			/* the service returned no version */
	INVALID_VERSION = 8,		/* ... "Invalid version" */
	VERSION_FILE_NOT_FOUND = 9,	/* ... "Version file not found" */
	NO_UPDATE_LINK = 10,
	EMPTY_INEP = 11,
	INVENTORY_FILE_FAILED = 12,	/* inventory file not opened, or no memory for it */
	INTERFACE_FAILED = 50,		/* a service call could not use the named interface */
};

/* The options, in the order of the help text (options.def, which the
 * manual page is made from too). The short-option string and the long
 * options of getopt_long are made from this table, and the help text lists
 * it. */
static const struct option_row options[] = {
#define OPTION(letter, name, argument, help, manual) { letter, name, argument, help },
#include "../options.def"
#undef OPTION
};
enum { OPTIONS = sizeof(options) / sizeof(options[0]) };

/* What the command line asks for; the words are the command line's own. */
struct settings {
	int invalid_option, help, update, inventory;	/* each 0 or 1 */
	const char *url;		/* -l, or NULL */
	const char *inep;		/* -I, or NULL */
	const char *proxy_host;		/* -H, or NULL */
	const char *proxy_port;		/* -p, or NULL: the context's default */
	const char *proxy_userid;	/* -U, or NULL */
	char *proxy_password;		/* -w: a copy, the word itself is wiped; or NULL */
	const char *device;		/* -n, or NULL */
};

/* Writes s to standard error and flushes it at once. */
static void say(const char *s)
{
	fputs(s, stderr);
	fflush(stderr);
}

/* Writes "ERROR (status): " and the message made of format to standard
 * error, and flushes it. */
static void vsay_error(enum status status, const char *format, va_list args)
{
	fprintf(stderr, "ERROR (%d): ", (int)status);
	vfprintf(stderr, format, args);
	fflush(stderr);
}

/* Writes the numbered message, as vsay_error. */
__attribute__((format(printf, 2, 3)))
static void say_error(enum status status, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	vsay_error(status, format, args);
	va_end(args);
}

/* Writes the numbered message, as vsay_error, and ends the run with status. */
__attribute__((format(printf, 2, 3), noreturn))
static void fail(enum status status, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	vsay_error(status, format, args);
	va_end(args);
	exit(status);
}

/* Ends the run after a failed call: the fault report, then status
 * INTERFACE_FAILED when the named interface could not be used, else
 * CALL_FAILED. */
static void call_failed(struct soap *soap, int code)
{
	print_fault(soap, stderr);
	exit(transport_interface_failed(soap, code) ? INTERFACE_FAILED : CALL_FAILED);
}

/* Writes the help text to standard error: the usage line, then one line per
 * option with its description in the 23rd column. */
static void print_help(void)
{
	say("USAGE: client URL [OPTION] [INEP] [MAC] [PROXY_HOST [PROXY_PORT [PROXY_USERID PROXY_PASSWD]]]\n\n");
	option_help(stderr, options, OPTIONS, NULL, HELP_COLUMN);
	fflush(stderr);
}

/* Ends the run for a bad command line whose message is written: the help
 * text follows it, and the status is BAD_COMMAND_LINE. */
static void usage_failed(void)
{
	print_help();
	exit(BAD_COMMAND_LINE);
}

/* A copy of a secret command-line word, which is wiped at once so that the
 * process list does not show it. */
static char *take_secret(char *word)
{
	char *copy = strdup(word);

	if (!copy)
		fail(NO_MEMORY, "Memory allocation error.\n");
	memset(word, 0, strlen(word));
	return copy;
}

/* The proxy password from the environment variable INVENTORY_PROXY_PASSWORD,
 * for a caller that must not put it on the command line, where every user
 * can read it (the packaged job): taken when -w was not given, and wiped
 * and removed from the environment at once either way. */
static void password_from_environment(struct settings *s)
{
	char *value = getenv("INVENTORY_PROXY_PASSWORD");

	if (!value)
		return;
	if (!s->proxy_password)
		s->proxy_password = take_secret(value);
	else
		memset(value, 0, strlen(value));
	unsetenv("INVENTORY_PROXY_PASSWORD");
}

/* Reads the command line into s, in getopt_long's manner, with the short
 * options and the long options made from the table. An option error sets
 * invalid_option; getopt_long has then written its own diagnostic. */
static void parse_options(int argc, char **argv, struct settings *s)
{
	struct option long_options[OPTIONS + 1];
	char short_options[OPTION_SHORTS(OPTIONS)];
	int c;

	option_tables(options, OPTIONS, NULL, "", long_options, short_options);
	while ((c = getopt_long(argc, argv, short_options, long_options, NULL)) != -1) {
		switch (c) {
		case 'h':
			s->help = 1;
			break;
		case 'i':
			s->inventory = 1;
			break;
		case 'u':
			s->update = 1;
			break;
		case 'l':
			s->url = optarg;
			break;
		case 'I':
			s->inep = optarg;
			break;
		case 'H':
			s->proxy_host = optarg;
			break;
		case 'p':
			s->proxy_port = optarg;
			break;
		case 'U':
			s->proxy_userid = optarg;
			break;
		case 'w':
			free(s->proxy_password);
			s->proxy_password = take_secret(optarg);
			break;
		case 'n':
			s->device = optarg;
			break;
		case '?':
		case ':':
			s->invalid_option = 1;
			break;
		}
	}
}

/* Parses and validates the command line into s. Returns UPDATE or INVENTORY;
 * ends the run itself for -h (status DONE) and for every error
 * (BAD_COMMAND_LINE). */
static int verify_parameters(int argc, char **argv, struct settings *s)
{
	parse_options(argc, argv, s);
	password_from_environment(s);
	if (s->invalid_option) {
		/* the help's first line continues the error line */
		say_error(BAD_COMMAND_LINE, "%s", "");
		usage_failed();
	}
	if (s->help) {
		print_help();
		exit(DONE);
	}
	if (!s->url) {
		say_error(BAD_COMMAND_LINE, "Missing URL parameter.\n");
		usage_failed();
	}
	if (s->update + s->inventory != 1) {
		say_error(BAD_COMMAND_LINE, "Use one, and only one of the following options:\n-i, %s\n-u, %s\n",
			  "inventory", "update");
		usage_failed();
	}
	if (optind < argc) {
		say_error(BAD_COMMAND_LINE, "Unknown option(s): ");
		for (; optind < argc; optind++) {
			fprintf(stderr, optind < argc - 1 ? "%s, " : "%s\n", argv[optind]);
			fflush(stderr);
		}
		usage_failed();
	}
	return s->update ? UPDATE : INVENTORY;
}

/* Writes the proxy settings and the interface name of s into soap. Proxy
 * credentials are for the proxy alone: without one they are dropped, so that
 * they never reach the service itself. Ends the run with NO_MEMORY when the
 * interface name cannot be copied. */
static void apply_settings(const struct settings *s, struct soap *soap)
{
	if (s->proxy_host) {
		soap->proxy_host = s->proxy_host;
		soap->proxy_userid = s->proxy_userid;
		soap->proxy_passwd = s->proxy_password;
	} else {
		free(s->proxy_password);
	}
	if (s->proxy_port)
		soap->proxy_port = atoi(s->proxy_port);
	if (s->device && transport_set_device(soap, s->device))
		fail(NO_MEMORY, "Memory allocation error.\n");
	soap->send_timeout = AGENT_TIMEOUT;
	soap->recv_timeout = AGENT_TIMEOUT;
}

/* Whether path ends in "bin/client", the place of the agent in an
 * installation. */
static int ends_as_installed(const char *path)
{
	size_t length = strlen(path);

	return length >= INSTALLED_NAME && !strcmp(path + length - INSTALLED_NAME, "bin/client");
}

/* The installation directory as a plain prefix: the invocation path less its
 * last 10 characters ("bin/client"). An agent started by another name (a
 * symbolic link on the search path, its bare name) takes its own location
 * from the system instead, when that is an installed agent's; only else is
 * the invocation path cut as it is (an empty base directory when it is
 * shorter than 10 characters). Ends the run with NO_MEMORY when the prefix
 * cannot be copied. */
static char *base_directory(const char *invoked)
{
	char self[PATH_MAX];
	char *basedir;
	size_t length;

	if (!ends_as_installed(invoked)) {
		ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
		self[n > 0 ? n : 0] = '\0';
		if (ends_as_installed(self))
			invoked = self;
	}
	length = strlen(invoked);
	basedir = strndup(invoked, length < INSTALLED_NAME ? 0 : length - INSTALLED_NAME);
	if (!basedir)
		fail(NO_MEMORY, "Memory allocation error.\n");
	return basedir;
}

/* A new string: a followed by b. */
static char *join(const char *a, const char *b, enum status status)
{
	char *s = (char *)malloc(strlen(a) + strlen(b) + 1);

	if (!s)
		fail(status, "Memory allocation error.\n");
	return strcat(strcpy(s, a), b);
}

/* The installed version: the first word of conf/version, which ends at white
 * space, a zero byte or the end of the file. A word longer than the usual 10
 * characters is kept whole, so that it can never pass for a shorter current
 * version; but it must end within the file's first VERSION_LIMIT bytes, and
 * no more is read. Ends the run with VERSION_FILE_FAILED when there is none
 * (a file of zero bytes holds none). */
static char *read_version_file(const char *basedir)
{
	char *path = join(basedir, "conf/version", NO_MEMORY);
	size_t capacity = VERSION_BUFFER, length = 0, position = 0;
	char *version = (char *)malloc(capacity);
	FILE *f;
	int c;

	if (!version)
		fail(NO_MEMORY, "Memory allocation error.\n");
	f = fopen(path, "r");
	if (!f)
		fail(VERSION_FILE_FAILED, "Problem while trying to open version file.\nFile: %s.\n", path);
	/* position: the bytes read so far, c the last of them */
	c = getc(f);
	position = 1;
	while (c != EOF && isspace(c) && position < VERSION_LIMIT) {
		c = getc(f);
		position++;
	}
	while (c != EOF && c != '\0' && !isspace(c)) {
		if (position > VERSION_LIMIT)
			fail(VERSION_FILE_FAILED, "Version file holds no version within its first %d bytes.\nFile: %s.\n",
			     VERSION_LIMIT, path);
		if (length + 1 == capacity) {
			char *bigger = (char *)realloc(version, capacity *= 2);
			if (!bigger)
				fail(NO_MEMORY, "Memory allocation error.\n");
			version = bigger;
		}
		version[length++] = (char)c;
		c = getc(f);
		position++;
	}
	version[length] = '\0';
	fclose(f);
	if (!length)
		fail(VERSION_FILE_FAILED, "Version file holds no version.\nFile: %s.\n", path);
	free(path);
	return version;
}

/* Asks the service for the update link and prints it on standard output.
 * Returns only after printing it. */
static void print_update_link(struct soap *soap, const char *url)
{
	char *updateLink = NULL;
	int rc = soap_call_ns1__getUpdateLink(soap, url, "", 0, &updateLink);

	if (rc)
		call_failed(soap, rc);
	if (!updateLink)
		fail(NO_UPDATE_LINK, "Get update link error (server returned NULL).\n");
	printf("%s\n", shown(soap, updateLink));
}

/* Asks the service for the current version and judges clientVersion by it.
 * Returns only when the installed agent is current. */
static void check_version(struct soap *soap, const char *url, const char *clientVersion)
{
	char *versionFromServer = NULL;
	int rc = soap_call_ns1__getAgentVersion(soap, url, "", 0, &versionFromServer);

	if (rc)
		call_failed(soap, rc);
	if (!versionFromServer)
		fail(NO_VERSION, "Server returned an empty version string.\n");
	if (!strcmp(versionFromServer, "Invalid version"))
		fail(INVALID_VERSION, "Server returned an invalid version string.\n");
	if (!strcmp(versionFromServer, "Version file not found"))
		fail(VERSION_FILE_NOT_FOUND, "Server did not find the version file.\n");
	if (strcmp(clientVersion, versionFromServer)) {
		say_error(OUT_OF_DATE, "Client version out-of-date. Update client.\n");
		print_update_link(soap, url);
		exit(OUT_OF_DATE);
	}
	say("Client version up-to-date\n");
}

/* The inventory document: the bytes of ../data/collect-data.xml up to its end,
 * a read error or a zero byte, as one text, with the number of bytes that it
 * becomes escaped in the request in *escaped: counted block by block as it
 * is read, so that the request is counted without another pass. Ends the run
 * with INVENTORY_FILE_FAILED when the file cannot be opened or held. */
static char *read_xml_file(const char *basedir, size_t *escaped)
{
	char *path = join(basedir, "../data/collect-data.xml", INVENTORY_FILE_FAILED);
	size_t tam = 1, count = 0, n;
	char *xmlInventory;
	struct stat st;
	int ended = 0;
	FILE *f = fopen(path, "r");

	if (!f)
		fail(INVENTORY_FILE_FAILED, "Problem while trying to open the collect_data.xml file.\n");
	free(path);
	/* A file's size, when it has one, is the first guess: the document is
	 * then held once, without growing. */
	if (!fstat(fileno(f), &st) && S_ISREG(st.st_mode) && st.st_size > 0)
		tam = (size_t)st.st_size + 2;
	xmlInventory = (char *)malloc(tam);
	if (!xmlInventory)
		fail(INVENTORY_FILE_FAILED, "Memory allocation error for xmlInventory.\n");
	*escaped = 0;
	/* The buffer doubles whenever it is full; each read fills what is free,
	 * less the place of the terminating zero. The text ends at a zero byte,
	 * and so does the count. */
	do {
		if (tam - count < 2) {
			char *bigger = (char *)realloc(xmlInventory, tam *= 2);
			if (!bigger)
				fail(INVENTORY_FILE_FAILED, "Memory allocation error for xmlInventory.\n");
			xmlInventory = bigger;
		}
		n = fread(xmlInventory + count, 1, tam - count - 1, f);
		if (!ended) {
			const char *zero = (const char *)memchr(xmlInventory + count, '\0', n);
			*escaped += escaped_length(xmlInventory + count, zero ? (size_t)(zero - (xmlInventory + count)) : n);
			ended = zero != NULL;
		}
		count += n;
	} while (n > 0);
	xmlInventory[count] = '\0';
	fclose(f);
	return xmlInventory;
}

/* Uploads the inventory document and confirms the service's "Success".
 * Returns only then. */
static void inventory(struct soap *soap, const char *url, const char *basedir)
{
	size_t escaped;
	char *xmlInventory = read_xml_file(basedir, &escaped);
	char *invResult = NULL;
	int rc;

	transport_know_text(soap, xmlInventory, escaped);
	rc = soap_call_ns1__setInventory(soap, url, "", xmlInventory, &invResult);
	transport_know_text(soap, NULL, 0);
	if (rc)
		call_failed(soap, rc);
	if (!invResult)
		fail(NOT_ACCEPTED, "Server returned no answer to the upload.\n");
	if (strcmp(invResult, "Success"))
		fail(NOT_ACCEPTED, "%s.\n", shown(soap, invResult));
	printf("XML data sent successfully\n");
	free(xmlInventory);
}

int main(int argc, char **argv)
{
	struct soap *soap = transport_new();
	struct settings settings = {};
	const char *url;
	char *basedir;
	int job;

	if (!soap)
		fail(NO_MEMORY, "Memory allocation error.\n");
	job = verify_parameters(argc, argv, &settings);
	apply_settings(&settings, soap);
	url = settings.url;
	basedir = base_directory(argv[0]);

	if (job == INVENTORY && settings.inep && !*settings.inep)
		fail(EMPTY_INEP, "Invalid INEP error (empty string).\n");

	if (job == UPDATE) {
		char *clientVersion = read_version_file(basedir);
		check_version(soap, url, clientVersion);
		free(clientVersion);
	} else {
		inventory(soap, url, basedir);
	}

	free((char *)soap->proxy_passwd);
	soap_destroy(soap);
	soap_end(soap);
	soap_free(soap);
	free(basedir);
	exit(DONE);
}
