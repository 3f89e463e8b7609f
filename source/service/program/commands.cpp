/*
 * The commands of the program that look into the store instead of serving:
 * "inventory-service [OPTION]... NAME [ARGUMENT]...", one row each in the
 * table at the end. Each takes its own options after its name, has its own
 * --help, and ends with status 0, or 1 after "ERROR (1): " and the reason
 * for bad input or a store that cannot be read. A listing is written whole
 * or not at all: it is made in memory first.
 */
#include "commands.h"
#include "backup.h"
#include "diff.h"
#include "document.h"
#include "listing.h"
#include "log.h"
#include "option_table.h"
#include "server.h"
#include "settings_file.h"
#include "when.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

/* What the commands' options set. */
struct request {
	enum table_format format;
	const char *machine;
	long long since, until, not_seen_since;
	struct prune_plan prune;
	char *by;			/* count --by */
	const char *bands;		/* count --bands */
	const char *words[FILTERS_MAX + 2];	/* the arguments after the options */
	int nwords;
};

/* The commands' options: letter, long name, argument, help line. Each
 * command takes those whose letters it lists. */
static const struct option_row command_options[] = {
	{ 'f', "format", "tsv|csv|json", "Output format (tsv)" },
	{ 'm', "machine", "KEY", "Only the machine whose key is KEY" },
	{ 'S', "since", "TIME", "Only uploads received at TIME or later" },
	{ 'U', "until", "TIME", "Only uploads received at TIME or earlier" },
	{ 'n', "not-seen-since", "TIME", "Only machines not seen since TIME" },
	{ 'k', "keep", "N", "Keep the newest N uploads of each machine" },
	{ 'o', "older-than", "TIME", "Remove only uploads last received before TIME" },
	{ 'D', "dry-run", NULL, "Say what would be removed; remove nothing" },
	{ 'b', "by", "FIELD", "Count the machines per value of FIELD (FIELD=NAME: per version of NAME)" },
	{ 'B', "bands", "N,N...", "Count numbers in bands between these bounds (K, M, G, T: powers of 1024)" },
	{ 'h', "help", NULL, "Show this help" },
};

/* One command's use: its name, the letters of its options, the words it
 * takes, what it does. */
struct use {
	const char *name;
	const char *letters;
	const char *words;		/* as the help shows them */
	int min_words, max_words;
	const char *help;
};

/* Writes the help of the command u on standard error. */
static void command_help(const struct use *u)
{
	fprintf(stderr, "USAGE: inventory-service [OPTION]... %s [OPTION]...%s%s\n\n%s\n\n", u->name,
		u->words[0] ? " " : "", u->words, u->help);
	option_help(stderr, command_options, sizeof(command_options) / sizeof(command_options[0]), u->letters, 30);
	fputs("\nTIME is an ISO 8601 time (2026-12-17, 2026-12-17T08:30, ...Z or +01:00; UTC when no zone is given)\n"
	      "or a span back from now: 7d, 12h, 30m, 45s, 2w.\n",
	      stderr);
	fflush(stderr);
}


/* The time that text names into *ms, for the option name. Returns 0, or 1
 * after saying why. */
static int time_option(const char *text, const char *name, long long *ms)
{
	if (!when_parse(text, when_now(), ms))
		return 0;
	return command_error("Invalid time for --%s: %s (an ISO 8601 time such as 2026-12-17T08:30Z, or a span back from "
		    "now such as 7d).",
		    name, text);
}

/* The positive whole number in text into *n. Returns 0, or -1. */
static int whole_number(const char *text, long long *n)
{
	char *end;

	errno = 0;
	*n = strtoll(text, &end, 10);
	return errno || end == text || *end || *n < 1 ? -1 : 0;
}

/* What parse_command found: go on, bad input (said), or help given. */
enum { GO = 0, BAD = 1, HELPED = 2 };

/* Reads the command's words (argv[0] its name) into *r as u allows.
 * Returns GO, BAD or HELPED. */
static int parse_command(const struct use *u, int argc, char **argv, struct request *r)
{
	const size_t n = sizeof(command_options) / sizeof(command_options[0]);
	struct option long_options[n + 1];
	char short_options[OPTION_SHORTS(n)];
	int c;

	memset(r, 0, sizeof(*r));
	r->since = r->until = r->not_seen_since = r->prune.older_than = NO_TIME;
	r->format = TABLE_TSV;
	option_tables(command_options, n, u->letters, "", long_options, short_options);
	optind = 0;	/* start getopt afresh on the command's words */
	opterr = 0;
	while ((c = getopt_long(argc, argv, short_options, long_options, NULL)) != -1) {
		switch (c) {
		case 'f':
			if (table_format_parse(optarg, &r->format))
				return command_error("Invalid format: %s (tsv, csv or json).", optarg);
			break;
		case 'm': r->machine = optarg; break;
		case 'S':
			if (time_option(optarg, "since", &r->since))
				return 1;
			break;
		case 'U':
			if (time_option(optarg, "until", &r->until))
				return 1;
			break;
		case 'n':
			if (time_option(optarg, "not-seen-since", &r->not_seen_since))
				return 1;
			break;
		case 'k':
			if (whole_number(optarg, &r->prune.keep))
				return command_error("Invalid --keep: %s (a whole number of uploads, at least 1).", optarg);
			break;
		case 'o':
			if (time_option(optarg, "older-than", &r->prune.older_than))
				return 1;
			break;
		case 'D': r->prune.dry_run = 1; break;
		case 'b': r->by = optarg; break;
		case 'B': r->bands = optarg; break;
		case 'h': command_help(u); return HELPED;
		default:
			return command_error("Unknown option for %s: %s (inventory-service %s --help lists them).", u->name,
				    argv[optind - 1], u->name);
		}
	}
	for (; optind < argc; optind++) {
		if (r->nwords == u->max_words)
			return command_error("Unexpected word for %s: %s.", u->name, argv[optind]);
		r->words[r->nwords++] = argv[optind];
	}
	if (r->nwords < u->min_words)
		return command_error("%s takes %s.", u->name, u->words);
	return 0;
}

/* Writes the bytes that out (a memory stream) holds on standard output and
 * closes it. Returns 0, or 1 after saying why. */
static int emit(FILE *out, char **text, size_t *size)
{
	int failed = fclose(out) != 0;

	if (!failed && *size && fwrite(*text, 1, *size, stdout) != *size)
		failed = 1;
	if (fflush(stdout))
		failed = 1;
	free(*text);
	return failed ? command_error("Cannot write the output: %s.", strerror(errno)) : 0;
}

/* Opens the store for reading and prints what write makes of it into a
 * memory stream, whole or not at all. Returns the exit status. */
template <typename F> static int print_listing(const struct settings *s, F write)
{
	struct store *store = store_open(s->database, STORE_READ);
	char *text = NULL;
	size_t size = 0;
	FILE *out;
	int rc;

	if (!store)
		return 1;
	if (!(out = open_memstream(&text, &size))) {
		store_close(store);
		return command_error("Out of memory.");
	}
	rc = write(store, out);
	store_close(store);
	if (rc) {
		fclose(out);
		free(text);
		return 1;
	}
	return emit(out, &text, &size);
}

/* Reads the words of r as filters against the store's fields into
 * filters. Returns 0, or 1 after saying why. */
static int filters_of(struct store *store, const struct request *r, std::vector<struct filter> &filters)
{
	char why[1400];
	int rc = read_filters(store, r->words, r->nwords, filters, why, sizeof(why));

	if (rc > 0)
		return command_error("%s.", why);
	return rc ? 1 : 0;
}

static const struct use list_use = {
	"list", "fmSUh", "", 0, 0,
	"Prints the stored uploads, oldest first: id, received, peer, size, sha256, machine, count (times the same\n"
	"document arrived in a row), last_received, changed (differs from its machine's upload before), then the\n"
	"fields. The documents themselves are left out.",
};

/* list: the stored uploads. Returns the exit status. */
static int list_uploads(const struct settings *s, int argc, char **argv)
{
	struct upload_filter filter = { NULL, NO_TIME, NO_TIME };
	struct request r;
	int rc;

	if ((rc = parse_command(&list_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	filter.machine = r.machine;
	filter.since = r.since;
	filter.until = r.until;
	return print_listing(s, [&](struct store *store, FILE *out) {
		return uploads_table(store, &filter, r.format, out);
	});
}

static const struct use machines_use = {
	"machines", "fnh", "[FILTER]...", 0, FILTERS_MAX,
	"Prints one row per machine, by key: machine, the fields of its latest upload, first_seen, last_seen,\n"
	"uploads (received, repeats counted), changed (its latest document differs from the one before) and\n"
	"latest (the id of its latest stored upload). Only the machines that every FILTER lets through:\n"
	"FIELD=VALUE, FIELD!=VALUE, FIELD~TEXT (holds TEXT), FIELD<N, FIELD>N (numbers), seen<SPAN, seen>SPAN\n"
	"(last seen less or more than SPAN ago), and for a field with versions FIELD=NAME, FIELD=NAME<VERSION\n"
	"(also <=, =, >=, >; Debian's order), such as inep=35014533 'package=firefox-esr<115.10'.",
};

/* machines: one row per machine. Returns the exit status. */
static int list_machines(const struct settings *s, int argc, char **argv)
{
	struct machine_filter filter = { NO_TIME, NULL, 0, NULL, NULL };
	struct request r;
	int rc;

	if ((rc = parse_command(&machines_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	filter.not_seen_since = r.not_seen_since;
	return print_listing(s, [&](struct store *store, FILE *out) {
		std::vector<struct filter> filters;
		if (filters_of(store, &r, filters))
			return 1;
		filter.filters = filters.data();
		filter.nfilters = (int)filters.size();
		return machines_table(store, &filter, r.format, out);
	});
}

static const struct use schools_use = {
	"schools", "fh", "[FILTER]...", 0, FILTERS_MAX,
	"Prints one row per school, the machines grouped by their field inep, by INEP: inep (\"\" for the machines\n"
	"without one), label (the first of their labels), machines, seen_7d (seen in the last 7 days), stale (not\n"
	"seen for 7 days) and last_upload; only the machines that every FILTER lets through (see machines --help).",
};

/* schools: the machines per school. Returns the exit status. */
static int list_schools(const struct settings *s, int argc, char **argv)
{
	struct request r;
	int rc;

	if ((rc = parse_command(&schools_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	return print_listing(s, [&](struct store *store, FILE *out) {
		std::vector<struct filter> filters;
		std::vector<struct school> schools;
		struct machine_query q;
		long long week = when_now() - 7 * 86400000LL;
		if (filters_of(store, &r, filters))
			return 1;
		memset(&q, 0, sizeof(q));
		q.not_seen_since = NO_TIME;
		q.filters = filters.data();
		q.nfilters = (int)filters.size();
		if (schools_of(store, &q, week, week, schools))
			return 1;
		return schools_table(schools, "seen_7d", r.format, out);
	});
}

static const struct use count_use = {
	"count", "fbBh", "[FILTER]...", 0, FILTERS_MAX,
	"Prints the machines per value of the field that --by=FIELD names (a machine counts once for each of its\n"
	"values; \"\" holds those without one), by value; --by=FIELD=NAME, for a field whose values have versions,\n"
	"counts per version of NAME (package=firefox-esr). --bands=4G,8G,16G counts the numbers in bands instead:\n"
	"<4G, 4G..8G (from 4G up to 8G), 8G..16G, >=16G. Only the machines that every FILTER lets through (see\n"
	"machines --help).",
};

/* count --by=FIELD: the machines per value. Returns the exit status. */
static int count_machines(const struct settings *s, int argc, char **argv)
{
	struct request r;
	struct bands bands;
	char why[1400];
	int rc;

	if ((rc = parse_command(&count_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	if (!r.by)
		return command_error("count takes --by=FIELD.");
	if (r.bands && bands_parse(r.bands, &bands, why, sizeof(why)))
		return command_error("%s.", why);
	return print_listing(s, [&](struct store *store, FILE *out) {
		std::vector<struct filter> filters;
		std::vector<struct count_line> lines;
		struct machine_query q;
		struct count_query c;
		int bad;
		if (filters_of(store, &r, filters))
			return 1;
		memset(&q, 0, sizeof(q));
		memset(&c, 0, sizeof(c));
		q.not_seen_since = NO_TIME;
		q.filters = filters.data();
		q.nfilters = (int)filters.size();
		c.machines = &q;
		if ((bad = count_subject(store, r.by, &c, why, sizeof(why))))
			return bad > 0 ? command_error("%s.", why) : 1;
		if (count_lines(store, &c, r.bands ? &bands : NULL, lines))
			return 1;
		return count_table(lines, c.versions_of ? "version" : c.field, r.format, out);
	});
}

/* Reads upload text (a decimal id) into *doc. Returns 0, or 1 after saying
 * why: not an id, no such upload, or a store that cannot be read. */
static int read_upload(struct store *store, const char *text, struct stored_document *doc)
{
	long long id;
	int rc;

	if (whole_number(text, &id))
		return command_error("Invalid upload id: %s.", text);
	rc = store_document(store, id, doc);
	if (rc == 1)
		return command_error("No upload %lld.", id);
	return rc ? 1 : 0;
}

/* Writes the document on standard output, byte for byte, and frees it.
 * Returns the exit status. */
static int write_document(struct stored_document *doc)
{
	size_t n = fwrite(doc->document, 1, doc->size, stdout);

	free(doc->document);
	if (n != doc->size || fflush(stdout))
		return command_error("Cannot write the document: %s.", strerror(errno));
	return 0;
}

static const struct use show_use = {
	"show", "h", "ID", 1, 1, "Writes the stored document of upload ID on standard output, byte for byte.",
};

/* show ID: a stored document. Returns the exit status. */
static int show_upload(const struct settings *s, int argc, char **argv)
{
	struct stored_document doc;
	struct request r;
	struct store *store;
	int rc;

	if ((rc = parse_command(&show_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	store = store_open(s->database, STORE_READ);
	if (!store)
		return 1;
	rc = read_upload(store, r.words[0], &doc);
	store_close(store);
	return rc ? 1 : write_document(&doc);
}

static const struct use export_use = {
	"export", "mh", "", 0, 0,
	"Writes the latest stored document of the machine that --machine=KEY names on standard output, byte for\n"
	"byte.",
};

/* export --machine=KEY: a machine's latest document. Returns the exit
 * status. */
static int export_latest(const struct settings *s, int argc, char **argv)
{
	struct stored_document doc;
	struct request r;
	struct store *store;
	long long id = 0;
	int rc;

	if ((rc = parse_command(&export_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	if (!r.machine)
		return command_error("export takes --machine=KEY.");
	store = store_open(s->database, STORE_READ);
	if (!store)
		return 1;
	rc = store_latest(store, r.machine, &id);
	if (rc == 1)
		rc = command_error("No machine %s.", r.machine);
	else if (!rc && (rc = store_document(store, id, &doc)) == 1)
		rc = command_error("No upload %lld.", id);	/* pruned meanwhile */
	store_close(store);
	return rc ? 1 : write_document(&doc);
}

/* The canonical form of doc into *form. Returns 0, or 1 after saying why. */
static int canonical_of(const struct stored_document *doc, std::string *form)
{
	char *text, why[256];
	size_t length;

	if (canonical_form(doc->document, doc->size, &text, &length, why, sizeof(why)))
		return command_error("Upload %lld has no canonical form: %s.", doc->id, why);
	form->assign(text, length);
	free(text);
	return 0;
}

static const struct use diff_use = {
	"diff", "h", "ID1 ID2", 2, 2,
	"Shows what changed from upload ID1 to upload ID2 as a unified diff of the two documents in canonical form\n"
	"(Canonical XML without comments, one element per line): attribute order, white space between elements\n"
	"and encoding do not show as changes. Says so when they do not differ, or are of two machines. Exit\n"
	"status 0 whether or not they differ.",
};

/* diff ID1 ID2: what changed between two uploads. Returns the exit status. */
static int diff_uploads(const struct settings *s, int argc, char **argv)
{
	struct stored_document a, b;
	std::string a_form, b_form, a_label, b_label;
	struct request r;
	struct store *store;
	int rc;

	if ((rc = parse_command(&diff_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	store = store_open(s->database, STORE_READ);
	if (!store)
		return 1;
	rc = read_upload(store, r.words[0], &a);
	if (!rc && (rc = read_upload(store, r.words[1], &b)))
		free(a.document);
	store_close(store);
	if (rc)
		return 1;
	rc = canonical_of(&a, &a_form) || canonical_of(&b, &b_form);
	a_label = "upload " + std::to_string(a.id) + " of " + a.machine + ", received " + a.received;
	b_label = "upload " + std::to_string(b.id) + " of " + b.machine + ", received " + b.received;
	if (!rc && strcmp(a.machine, b.machine))
		say("note: the uploads are of two machines: %s and %s", a.machine,
			b.machine);
	free(a.document);
	free(b.document);
	if (rc)
		return 1;
	rc = unified_diff(a_form.data(), a_form.size(), b_form.data(), b_form.size(), a_label.c_str(),
			  b_label.c_str(), stdout);
	if (rc < 0)
		return command_error("Out of memory.");
	if (!rc)
		printf("Uploads %lld and %lld do not differ in canonical form.\n", a.id, b.id);
	return fflush(stdout) ? command_error("Cannot write the output: %s.", strerror(errno)) : 0;
}

static const char *const prune_columns[] = { "id", "machine", "received", "last_received", "count", "size" };

/* Writes one upload that goes as a row of the table arg. Returns 0. */
static int prune_row(void *arg, const struct upload_row *r)
{
	const struct cell cells[] = { cell_integer(r->id),	    cell_text(r->machine), cell_text(r->received),
				      cell_text(r->last_received), cell_integer(r->count), cell_integer(r->size) };

	table_row((struct table *)arg, cells);
	return 0;
}

static const struct use prune_use = {
	"prune", "kfoDh", "", 0, 0,
	"Removes stored uploads, then gives their space back to the file system: with --keep=N those past the\n"
	"newest N of each machine, with --older-than=TIME those last received before TIME (90d: 90 days ago);\n"
	"with both, only uploads that are both. A machine keeps its row while one of its uploads is kept. Prints\n"
	"the uploads that go (or would, with --dry-run) and, on standard error, what that gives back.",
};

/* prune: removes old uploads. Returns the exit status. */
static int prune_uploads(const struct settings *s, int argc, char **argv)
{
	struct prune_result result;
	struct request r;
	struct table t;
	struct store *store;
	int rc;

	if ((rc = parse_command(&prune_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	if (!r.prune.keep && r.prune.older_than == NO_TIME)
		return command_error("prune takes --keep=N, --older-than=TIME or both.");
	store = store_open(s->database, r.prune.dry_run ? STORE_READ : STORE_WRITE);
	if (!store)
		return 1;
	table_begin(&t, r.format, stdout, prune_columns, 6);
	rc = store_prune(store, &r.prune, prune_row, &t, &result);
	store_close(store);
	if (table_end(&t) || rc)
		return 1;
	if (r.prune.dry_run)
		say("would remove %lld uploads (%lld bytes of documents)", result.uploads, result.bytes);
	else
		say("removed %lld uploads (%lld bytes of documents); database %lld bytes, was %lld", result.uploads,
		    result.bytes, result.database_after, result.database_before);
	return 0;
}

/* What reindex carries from one document to the next. */
struct reindexing {
	const struct fields *fields;
	struct field_values values;
	struct field_value pairs[FIELDS_MAX];
	long long uploads, unreadable;
};

/* Takes the machine key and fields of u's document anew (reindex_fn).
 * Returns 0, or -1 when memory ran out. A document that fails the check
 * (stored before a parser limit came) keeps its address as the key and has
 * no fields. */
static int reindex_one(void *arg, struct upload *u)
{
	struct reindexing *x = (struct reindexing *)arg;
	char why[512];
	enum verdict verdict;

	field_values_free(&x->values);
	verdict = document_check(u->document, u->size, x->fields, &x->values, why, sizeof(why));
	if (verdict == DOCUMENT_NO_MEMORY) {
		say("%s", why);
		return -1;
	}
	if (verdict != DOCUMENT_WELL_FORMED)
		x->unreadable++;
	upload_describe(u, x->fields, &x->values, x->pairs);
	x->uploads++;
	return 0;
}

static const struct use reindex_use = {
	"reindex", "h", "", 0, 0,
	"Takes the machine key and the fields of every stored upload anew from its document, with the --field,\n"
	"--machine-key and --settings options given before the command; the field names become those of these\n"
	"settings. The service may run meanwhile.",
};

/* reindex: recomputes machine keys and fields. Returns the exit status. */
static int reindex_uploads(const struct settings *s, int argc, char **argv)
{
	struct reindexing x;
	struct request r;
	struct store *store;
	int rc;

	if ((rc = parse_command(&reindex_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	memset(&x, 0, sizeof(x));
	x.fields = &s->fields;
	store = store_open(s->database, STORE_WRITE);
	if (!store)
		return 1;
	rc = store_reindex(store, &s->fields, reindex_one, &x);
	field_values_free(&x.values);
	store_close(store);
	if (rc)
		return 1;
	if (x.unreadable)
		say("reindexed %lld uploads with %d fields; %lld could not be read again and are known by their "
		    "address",
		    x.uploads, s->fields.count, x.unreadable);
	else
		say("reindexed %lld uploads with %d fields", x.uploads, s->fields.count);
	return 0;
}

/* Says how far a compress run got (compress_fn). Returns 0. */
static int compress_progress(void *arg, const struct compress_result *so_far)
{
	(void)arg;
	say("packed %lld documents so far: %lld bytes now kept in %lld", so_far->documents, so_far->bytes_before,
	    so_far->bytes_after);
	return 0;
}

static const struct use compress_use = {
	"compress", "h", "", 0, 0,
	"Packs every stored document still kept as it came (from before the store packed documents) with zstd\n"
	"and the newest dictionary, in short batches while the service goes on; says its progress on standard\n"
	"error. Stopped, run it again: it takes up where it was.",
};

/* compress: packs the documents kept raw. Returns the exit status. */
static int compress_documents(const struct settings *s, int argc, char **argv)
{
	struct compress_result result;
	struct request r;
	struct store *store;
	int rc;

	if ((rc = parse_command(&compress_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	store = store_open(s->database, STORE_WRITE);
	if (!store)
		return 1;
	rc = store_compress(store, compress_progress, NULL, &result);
	store_close(store);
	if (rc)
		return 1;
	say("packed %lld documents: %lld bytes now kept in %lld", result.documents, result.bytes_before,
	    result.bytes_after);
	return 0;
}

static const struct use train_use = {
	"train-dictionary", "h", "", 0, 0,
	"Trains a zstd dictionary from the latest documents of up to 2,000 machines taken at random and keeps it\n"
	"in the database as the newest: the uploads that follow are packed with it (a running service takes it\n"
	"within ten seconds). Documents packed before keep the dictionary they were packed with.",
};

/* train-dictionary: a new dictionary from the stored documents. Returns
 * the exit status. */
static int train_command(const struct settings *s, int argc, char **argv)
{
	long long id = 0, samples = 0, bytes = 0;
	struct request r;
	struct store *store;
	int rc;

	if ((rc = parse_command(&train_use, argc, argv, &r)))
		return rc == HELPED ? 0 : 1;
	store = store_open(s->database, STORE_WRITE);
	if (!store)
		return 1;
	rc = store_train_dictionary(store, &id, &samples, &bytes);
	store_close(store);
	if (rc)
		return 1;
	printf("dictionary %lld: %lld bytes, from %lld documents\n", id, bytes, samples);
	return fflush(stdout) ? command_error("Cannot write the output: %s.", strerror(errno)) : 0;
}

/* backup FILE (store/backup.h). Returns the exit status. */
static int backup_command(const struct settings *s, int argc, char **argv)
{
	return backup_database(s->database, argc, argv);
}

/* verify FILE (store/backup.h). Returns the exit status. */
static int verify_command(const struct settings *s, int argc, char **argv)
{
	(void)s;
	return verify_backup(argc, argv);
}

/* value as the settings command shows it on one line: a backslash, a line
 * end and a tab by their C escapes, any other control byte as \xHH. */
static std::string escaped(const std::string &value)
{
	std::string out;
	char hex[8];

	for (unsigned char c : value) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else if (c == '\t')
			out += "\\t";
		else if (c < 0x20 || c == 0x7f) {
			snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		} else
			out += (char)c;
	}
	return out;
}

static const struct use settings_use = {
	"settings", "h", "", 0, 0,
	"Prints the settings of the file that --settings names, one NAME=VALUE a line, as the service and\n"
	"systemd's EnvironmentFile= read them: quotes and escapes taken, the last line of a name winning.\n"
	"In a value, a backslash, a line end and a tab are written \\\\, \\n and \\t, other control bytes \\xHH.",
};

/* settings: prints the settings file as it was read (the file's mistakes
 * stopped the program before). Returns the exit status. */
static int print_settings(const struct settings *s, int argc, char **argv)
{
	std::vector<setting> settings;
	struct request r;
	char why[512];
	int status = parse_command(&settings_use, argc, argv, &r);

	if (status)
		return status == HELPED ? 0 : 1;
	if (!s->settings_file)
		return command_error("settings prints the file that --settings names: give --settings=FILE.");
	if (settings_read(s->settings_file, &settings, why, sizeof(why)))
		return command_error("%s.", why);
	for (const auto &one : settings)
		printf("%s=%s\n", one.name.c_str(), escaped(one.value).c_str());
	return fflush(stdout) ? 1 : 0;
}

const struct command commands[] = {
	{ "list", "Print the stored uploads", list_uploads },
	{ "machines", "Print one row per machine", list_machines },
	{ "schools", "Print the machines per school (INEP)", list_schools },
	{ "count", "Count the machines per value of a field: count --by=FIELD", count_machines },
	{ "show", "Write a stored document: show ID", show_upload },
	{ "export", "Write a machine's latest document: export --machine=KEY", export_latest },
	{ "diff", "Show what changed between two uploads: diff ID1 ID2", diff_uploads },
	{ "prune", "Remove old uploads: prune --keep=N and/or --older-than=TIME", prune_uploads },
	{ "reindex", "Take machine keys and fields anew from the stored documents", reindex_uploads },
	{ "compress", "Pack the documents stored before packing, in short batches", compress_documents },
	{ "train-dictionary", "Train a dictionary of the stored documents for packing new ones", train_command },
	{ "backup", "Copy the SQLite database while the service runs: backup FILE", backup_command },
	{ "verify", "Check a copy: integrity, every document's SHA-256: verify FILE", verify_command },
	{ "settings", "Print the settings file's settings as they are read: --settings=FILE settings", print_settings },
	{ NULL, NULL, NULL },
};
