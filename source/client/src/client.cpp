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
#include "transport.h"

#include <ctype.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { UPDATE = 1, INVENTORY = 0 };
enum { VERSION_BUFFER = 11 };	/* a version of up to 10 characters and its zero */
enum { INSTALLED_NAME = 10 };	/* "bin/client" at the end of the invocation path */

static const struct option long_options[] = {
	{ "help", no_argument, NULL, 'h' },
	{ "inventory", no_argument, NULL, 'i' },
	{ "update", no_argument, NULL, 'u' },
	{ "url", required_argument, NULL, 'l' },
	{ "inep", required_argument, NULL, 'I' },
	{ "phost", required_argument, NULL, 'H' },
	{ "pport", required_argument, NULL, 'p' },
	{ "puid", required_argument, NULL, 'U' },
	{ "ppasswd", required_argument, NULL, 'w' },
	{ "nic", required_argument, NULL, 'n' },
	{ NULL, 0, NULL, 0 },
};

/* Writes s to standard error and flushes it at once. */
static void say(const char *s)
{
	fputs(s, stderr);
	fflush(stderr);
}

/* Writes message to standard error and ends the run with status. */
static void fail(int status, const char *message)
{
	say(message);
	exit(status);
}

/* Ends the run after a failed call: the fault report, then status 50 when the
 * named interface could not be used, else 2. */
static void call_failed(struct soap *soap, int code)
{
	print_fault(soap, stderr);
	exit(transport_interface_failed(soap, code) ? 50 : 2);
}

/* Writes the help text to standard error. */
static void print_help(void)
{
	say("USAGE: client URL [OPTION] [INEP] [MAC] [PROXY_");
	say("HOST [PROXY_PORT [PROXY_USERID PROXY_PASSWD]]]");
	say("\n\n");
	fprintf(stderr, "-i, --%s       Inventory option ", "inventory");
	say("which sends the XML data\n");
	fprintf(stderr, "-u, --%s          Update option ", "update");
	say("which checks for updates\n");
	say("-l, --url=URL         URL used to connect ");
	say("to the server\n");
	say("-I, --inep=INEP       INEP of the school\n");
	say("-H, --phost=host      Proxy host\n");
	say("-p, --pport=port      Proxy port\n");
	say("-U, --puid=userid     Proxy user id\n");
	say("-w, --ppasswd=pswd    Proxy password\n");
	say("-h, --help            Show this help\n");
	say("-n, --nic=eth0        Network interface to be bound\n");
}

/* A copy of a secret command-line word, which is wiped at once so that the
 * process list does not show it. */
static char *take_secret(char *word)
{
	char *copy = strdup(word);

	if (!copy)
		fail(3, "ERROR (3): Memory allocation error.\n");
	memset(word, 0, strlen(word));
	return copy;
}

/* Parses and validates the command line, writing the proxy settings and the
 * interface name into soap, and url and inep. Returns UPDATE or INVENTORY;
 * ends the run itself for -h (status 0) and for every error (status 1). */
static int verify_parameters(int argc, char **argv, struct soap *soap, char **url, char **inep)
{
	int invalid_option = 0, help = 0, update = 0, inventory = 0;
	const char *userid = NULL;
	char *password = NULL;
	int c;

	while ((c = getopt_long(argc, argv, "hiul:I:H:p:U:w:n:", long_options, NULL)) != -1) {
		switch (c) {
		case 'h':
			help = 1;
			break;
		case 'i':
			inventory = 1;
			break;
		case 'u':
			update = 1;
			break;
		case 'l':
			*url = optarg;
			break;
		case 'I':
			*inep = optarg;
			break;
		case 'H':
			soap->proxy_host = optarg;
			break;
		case 'p':
			soap->proxy_port = atoi(optarg);
			break;
		case 'U':
			userid = optarg;
			break;
		case 'w':
			free(password);
			password = take_secret(optarg);
			break;
		case 'n':
			if (transport_set_device(soap, optarg))
				fail(3, "ERROR (3): Memory allocation error.\n");
			break;
		case '?':
		case ':':
			invalid_option = 1;
			break;
		}
	}

	/* Proxy credentials are for the proxy alone: without one they are
	 * dropped, so that they never reach the service itself. */
	if (soap->proxy_host) {
		soap->proxy_userid = userid;
		soap->proxy_passwd = password;
	} else {
		free(password);
	}

	if (invalid_option) {
		say("ERROR (1): ");
		print_help();
		exit(1);
	}
	if (help) {
		print_help();
		exit(0);
	}
	if (!*url) {
		say("ERROR (1): Missing URL parameter.\n");
		print_help();
		exit(1);
	}
	if (update + inventory != 1) {
		say("ERROR (1): Use one, and only one of the following options:\n");
		fprintf(stderr, "-i, %s\n-u, %s\n", "inventory", "update");
		fflush(stderr);
		print_help();
		exit(1);
	}
	if (optind < argc) {
		say("ERROR (1): Unknown option(s): ");
		for (; optind < argc - 1; optind++) {
			fprintf(stderr, "%s, ", argv[optind]);
			fflush(stderr);
		}
		fprintf(stderr, "%s\n", argv[optind]);
		fflush(stderr);
		print_help();
		exit(1);
	}
	return update ? UPDATE : INVENTORY;
}

/* The installation directory as a plain prefix: the invocation path less its
 * last 10 characters ("bin/client"). An agent started by its bare name
 * through the search path has a shorter invocation path; its own location
 * stands in for it then. */
static char *base_directory(const char *invoked)
{
	char self[PATH_MAX];
	char *basedir;
	size_t length = strlen(invoked);

	if (length < INSTALLED_NAME) {
		ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
		self[n > 0 ? n : 0] = '\0';
		invoked = self;
		length = strlen(self);
		if (length < INSTALLED_NAME)
			length = INSTALLED_NAME;
	}
	basedir = strndup(invoked, length - INSTALLED_NAME);
	if (!basedir)
		fail(3, "ERROR (3): Memory allocation error.\n");
	return basedir;
}

/* A new string: a followed by b. */
static char *join(const char *a, const char *b, int status)
{
	char *s = (char *)malloc(strlen(a) + strlen(b) + 1);

	if (!s) {
		fprintf(stderr, "ERROR (%d): Memory allocation error.\n", status);
		fflush(stderr);
		exit(status);
	}
	return strcat(strcpy(s, a), b);
}

/* The installed version: the first word of conf/version. A word longer than
 * the usual 10 characters is kept whole, so that it can never pass for a
 * shorter current version. Ends the run with status 3 when there is none. */
static char *read_version_file(const char *basedir)
{
	char *path = join(basedir, "conf/version", 3);
	size_t capacity = VERSION_BUFFER, length = 0;
	char *version = (char *)malloc(capacity);
	FILE *f;
	int c;

	if (!version)
		fail(3, "ERROR (3): Memory allocation error.\n");
	f = fopen(path, "r");
	if (!f) {
		say("ERROR (3): Problem while trying to open version file.\n");
		fprintf(stderr, "File: %s.\n", path);
		fflush(stderr);
		exit(3);
	}
	while ((c = getc(f)) != EOF && isspace(c))
		;
	for (; c != EOF && !isspace(c); c = getc(f)) {
		if (length + 1 == capacity) {
			char *bigger = (char *)realloc(version, capacity *= 2);
			if (!bigger)
				fail(3, "ERROR (3): Memory allocation error.\n");
			version = bigger;
		}
		version[length++] = (char)c;
	}
	version[length] = '\0';
	fclose(f);
	if (!length) {
		say("ERROR (3): Version file holds no version.\n");
		fprintf(stderr, "File: %s.\n", path);
		fflush(stderr);
		exit(3);
	}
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
		fail(10, "ERROR (10): Get update link error (server returned NULL).\n");
	printf("%s\n", updateLink);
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
		fail(7, "ERROR (7): Server returned an empty version string.\n");
	if (!strcmp(versionFromServer, "Invalid version"))
		fail(8, "ERROR (8): Server returned an invalid version string.\n");
	if (!strcmp(versionFromServer, "Version file not found"))
		fail(9, "ERROR (9): Server did not find the version file.\n");
	if (strcmp(clientVersion, versionFromServer)) {
		say("ERROR (4): Client version out-of-date. Update client.\n");
		print_update_link(soap, url);
		exit(4);
	}
	say("Client version up-to-date\n");
}

/* The inventory document: the bytes of ../data/collect-data.xml up to its end,
 * a read error or a zero byte, as one text. Ends the run with status 12 when
 * the file cannot be opened or held. */
static char *read_xml_file(const char *basedir)
{
	char *path = join(basedir, "../data/collect-data.xml", 12);
	size_t tam = 1, count = 0, n;
	char *xmlInventory;
	FILE *f = fopen(path, "r");

	if (!f) {
		say("ERROR (12): Problem while trying to open the ");
		say("collect_data.xml file.\n");
		exit(12);
	}
	free(path);
	xmlInventory = (char *)malloc(tam);
	if (!xmlInventory)
		fail(12, "ERROR (12): Memory allocation error for xmlInventory.\n");
	/* The buffer doubles whenever it is full; each read fills what is free,
	 * less the place of the terminating zero. */
	do {
		if (tam - count < 2) {
			char *bigger = (char *)realloc(xmlInventory, tam *= 2);
			if (!bigger)
				fail(12, "ERROR (12): Memory allocation error for xmlInventory.\n");
			xmlInventory = bigger;
		}
		n = fread(xmlInventory + count, 1, tam - count - 1, f);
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
	char *xmlInventory = read_xml_file(basedir);
	char *invResult = NULL;
	int rc = soap_call_ns1__setInventory(soap, url, "", xmlInventory, &invResult);

	if (rc)
		call_failed(soap, rc);
	if (!invResult)
		fail(5, "ERROR (5): Server returned no answer to the upload.\n");
	if (strcmp(invResult, "Success")) {
		fprintf(stderr, "ERROR (5): %s.\n", invResult);
		fflush(stderr);
		exit(5);
	}
	printf("XML data sent successfully\n");
	free(xmlInventory);
}

int main(int argc, char **argv)
{
	struct soap *soap = transport_new();
	char *url = NULL, *inep = NULL;
	char *basedir;
	int job;

	if (!soap)
		fail(3, "ERROR (3): Memory allocation error.\n");
	job = verify_parameters(argc, argv, soap, &url, &inep);
	soap->send_timeout = 300;
	soap->recv_timeout = 300;
	basedir = base_directory(argv[0]);

	if (job == INVENTORY && inep && !*inep)
		fail(11, "ERROR (11): Invalid INEP error (empty string).\n");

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
	exit(0);
}
