/*
 * The store's entry points: the URI picks an implementation, and every call
 * goes through that implementation's table of operations.
 *
 * Uploads are committed in groups. A worker with an upload queues it; when
 * no commit is under way it takes every queued upload (up to BATCH_MAX)
 * and commits them in one transaction, one flush to the disk for all, while
 * the uploads that arrive meanwhile queue for the next. Each worker returns
 * only once the commit that holds its upload is over, with that upload's
 * own result: an upload is never answered before it is durable, and a
 * single upload alone waits for no one.
 *
 * Each worker packs its upload's document (packing.h) before it queues
 * it, so that the packing of a group's documents goes on in parallel and
 * outside the commit; the packer, with the newest dictionary, is looked for
 * anew every DICTIONARY_CHECK_MS.
 *
 * An implementation serves one operation at a time: every call to it
 * holds the store's lock, once the implementation says it is ready. A
 * serving store whose implementation has readers reads apart: each read
 * takes a reader connection of its own (up to READERS_MAX, opened when
 * first needed and kept), without the lock, so that a long page never holds
 * up the uploads' commits, and stops at the read deadline.
 */
#include "log.h"
#include "sql.h"
#include "store_type.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

enum { BATCH_MAX = 64 };
enum { READERS_MAX = 4 };	/* reads at once; more wait for one to end */
enum { READER_RETRY_MS = 5000 };	/* a standby that failed is tried again after this */
enum { COMPRESS_BATCH = 256, COMPRESS_PAUSE_MS = 50 };	/* documents per batch; between batches */

/* An upload waiting for its commit. */
struct waiting {
	const struct upload *upload;
	const struct packed *packed;
	int done;
	int result;
	struct waiting *next;
};

struct store {
	const struct store_type *type;
	void *data;			/* the implementation's own */
	pthread_mutex_t lock;		/* over the queue */
	pthread_mutex_t serial;		/* one operation of the implementation at a time */
	pthread_cond_t committed;
	struct waiting *head, **tail;
	int committing;			/* a worker is committing a group */
	int upload_failed;		/* an upload of the last group was not stored */
	int probe_failed;		/* the last check failed */
	pthread_mutex_t packing;	/* over packer and packer_due */
	struct packer *packer;		/* NULL: none yet, or no dictionary */
	std::vector<struct packer *> retired;	/* packers that a worker may still use */
	long long packer_due;		/* monotonic ms: look for a new dictionary */
	int apart;			/* reads go to readers */
	long long read_deadline;	/* ms; 0: none */
	pthread_mutex_t readers_lock;	/* over idle, nidle and opened */
	pthread_cond_t reader_back;
	void *idle[READERS_MAX];	/* readers not in use */
	int nidle, opened;
	struct store *reader;		/* where reads go while it is up, or NULL */
	int reader_down;		/* the reader's last read failed */
	long long reader_retry;		/* elapsed ms: try the reader again */
};

/* Whether the last read of this thread ran past the deadline. */
static thread_local int read_stopped;

/* The implementation for uri, and in *location what it opens: a libpq URI
 * ("postgresql://..." or "postgres://...") is PostgreSQL; "sqlite:PATH" and
 * any other text, a path, are SQLite. */
static const struct store_type *type_of(const char *uri, const char **location)
{
	*location = uri;
	if (!strncmp(uri, "postgresql://", 13) || !strncmp(uri, "postgres://", 11))
		return &postgres_store;
	if (!strncmp(uri, "sqlite:", 7))
		*location = uri + 7;
	return &sqlite_store;
}

/* Opens the store that uri names (store.h). Returns it, or NULL after saying
 * why. */
struct store *store_open(const char *uri, enum store_mode mode)
{
	struct store *store = new (std::nothrow) struct store();
	const char *location;

	if (!store) {
		say("cannot open database %s: out of memory", uri);
		return NULL;
	}
	store->type = type_of(uri, &location);
	store->data = store->type->open(location, mode);
	if (!store->data) {
		delete store;
		return NULL;
	}
	pthread_mutex_init(&store->lock, NULL);
	pthread_mutex_init(&store->packing, NULL);
	pthread_mutex_init(&store->readers_lock, NULL);
	pthread_cond_init(&store->reader_back, NULL);
	store->apart = mode == STORE_SERVE && store->type->open_reader;
	pthread_mutex_init(&store->serial, NULL);
	pthread_cond_init(&store->committed, NULL);
	store->tail = &store->head;
	return store;
}

/* Calls op with the implementation's data, alone, once the implementation
 * is ready (why as for store_type's ready). Returns op's return, or -1. */
template <typename F> static int serially(struct store *store, F op, char *why = NULL, size_t why_size = 0)
{
	int rc = -1;

	pthread_mutex_lock(&store->serial);
	if (!store->type->ready || !store->type->ready(store->data, why, why_size))
		rc = op(store->data);
	pthread_mutex_unlock(&store->serial);
	return rc;
}

/* A reader of the store: an idle one, a new one while fewer than
 * READERS_MAX are open, else the first given back. Returns it, or NULL
 * after saying why. */
static void *take_reader(struct store *store)
{
	void *r = NULL;

	pthread_mutex_lock(&store->readers_lock);
	while (!store->nidle && store->opened == READERS_MAX)
		pthread_cond_wait(&store->reader_back, &store->readers_lock);
	if (store->nidle)
		r = store->idle[--store->nidle];
	else
		store->opened++;
	pthread_mutex_unlock(&store->readers_lock);
	if (r)
		return r;
	/* the writer's data names what to open; it does not change */
	r = store->type->open_reader(store->data, store->read_deadline);
	if (!r) {
		pthread_mutex_lock(&store->readers_lock);
		store->opened--;
		pthread_cond_signal(&store->reader_back);
		pthread_mutex_unlock(&store->readers_lock);
	}
	return r;
}

/* Gives reader r back for the next read. */
static void give_back(struct store *store, void *r)
{
	pthread_mutex_lock(&store->readers_lock);
	store->idle[store->nidle++] = r;
	pthread_cond_signal(&store->reader_back);
	pthread_mutex_unlock(&store->readers_lock);
}

/* Calls op, a read, with a reader's data when the store reads apart, else
 * alone as serially does. Returns op's return, or -1. */
template <typename F> static int reading(struct store *store, F op)
{
	void *r;
	int rc = -1;

	read_stopped = 0;
	if (!store->apart)
		return serially(store, op);
	if (!(r = take_reader(store)))
		return -1;
	if (!store->type->ready || !store->type->ready(r, NULL, 0))
		rc = op(r);
	if (rc && store->type->timed_out(r))
		read_stopped = 1;
	give_back(store, r);
	return rc;
}

void store_set_read_deadline(struct store *store, long long ms)
{
	store->read_deadline = ms;
}

int store_read_timed_out(void)
{
	return read_stopped;
}

/* Calls op, a read, with the implementation's data and the field names, as
 * reading does. Returns op's return, or -1. */
/* The store that a read of store goes to: its reader (a standby) unless
 * the reader failed within the last READER_RETRY_MS. */
static struct store *for_reading(struct store *store)
{
	int skip;

	if (!store->reader)
		return store;
	pthread_mutex_lock(&store->lock);
	skip = store->reader_down && elapsed_clock() < store->reader_retry;
	pthread_mutex_unlock(&store->lock);
	return skip ? store : store->reader;
}

/* Notes how a read of store's reader went, saying when the reads move. */
static void reader_went(struct store *store, int failed)
{
	pthread_mutex_lock(&store->lock);
	if (failed && !store->reader_down)
		say("reads go to the primary database while the read database is down");
	else if (!failed && store->reader_down)
		say("reads go to the read database again");
	store->reader_down = failed;
	if (failed)
		store->reader_retry = elapsed_clock() + READER_RETRY_MS;
	pthread_mutex_unlock(&store->lock);
}

int store_read_from(struct store *store, struct store *reader)
{
	if (reader->type != store->type) {
		say("the read database must be a standby of the database: a %s database, as it is",
		    store->type->name);
		return -1;
	}
	/* the standby's reads go to readers of its own, bound by the deadline */
	reader->apart = reader->type->open_reader != NULL;
	reader->read_deadline = store->read_deadline;
	store->reader = reader;
	return 0;
}

/* Whether a read is bound by the read deadline: a whole listing, sent as
 * it is read, takes as long as its client takes to read it. */
enum read_bound { BOUNDED, UNBOUNDED };

/* Calls op, a read that may take long, on a reader opened for it alone
 * without the deadline when the store reads apart (the pool's readers stay
 * for the pages), else as reading does. Returns op's return, or -1. */
template <typename F> static int reading_unbounded(struct store *store, F op)
{
	void *r;
	int rc = -1;

	if (!store->apart)
		return reading(store, op);
	read_stopped = 0;
	if (!(r = store->type->open_reader(store->data, 0)))
		return -1;
	if (!store->type->ready || !store->type->ready(r, NULL, 0))
		rc = op(r);
	store->type->close_reader(r);
	return rc;
}

/* Calls op, a read, as reading (or, unbounded, reading_unbounded) does, on
 * the store that for_reading picks; when that was the reader and the read
 * failed (not by the deadline), once more on store itself, since the
 * standby may be down. The reader is of store's type, so that op may use
 * store->type with either's data. Returns op's return, or -1. */
template <typename F> static int read_either(struct store *store, F op, enum read_bound bound = BOUNDED)
{
	auto read = [&](struct store *on) { return bound == BOUNDED ? reading(on, op) : reading_unbounded(on, op); };
	struct store *from = for_reading(store);
	int rc = read(from);

	if (from == store)
		return rc;
	reader_went(store, rc == -1 && !read_stopped);
	if (rc == -1 && !read_stopped)
		rc = read(store);
	return rc;
}

/* Calls op, a read, with the implementation's data and the field names, as
 * read_either does. Returns op's return, or -1. */
template <typename F> static int with_names(struct store *store, F op, enum read_bound bound = BOUNDED)
{
	return read_either(
		store,
		[&](void *data) {
			struct field_names names;
			return store->type->field_names(data, &names) ? -1 : op(data, &names);
		},
		bound);
}

/* Commits the queued uploads, up to BATCH_MAX, as one group and marks them
 * done with their results; called with the queue locked, which it leaves
 * while the group commits. */
static void commit_group(struct store *store)
{
	const struct upload *uploads[BATCH_MAX];
	const struct packed *packed[BATCH_MAX];
	struct waiting *group[BATCH_MAX];
	int results[BATCH_MAX], n = 0;

	for (int &r : results)
		r = -1;

	while (store->head && n < BATCH_MAX) {
		group[n] = store->head;
		packed[n] = store->head->packed;
		uploads[n++] = store->head->upload;
		store->head = store->head->next;
	}
	if (!store->head)
		store->tail = &store->head;
	store->committing = 1;
	pthread_mutex_unlock(&store->lock);
	serially(store, [&](void *data) { return store->type->upload_batch(data, uploads, packed, n, results); });
	pthread_mutex_lock(&store->lock);
	store->upload_failed = 0;
	for (int i = 0; i < n; i++) {
		group[i]->result = results[i];
		group[i]->done = 1;
		store->upload_failed |= results[i] != 0;
	}
	store->committing = 0;
	pthread_cond_broadcast(&store->committed);
}

/* Makes the newest dictionary the packer's, when it is not already.
 * Returns 0, or -1 after saying why (the packer stays as it was). */
static int renew_packer(struct store *store)
{
	std::string bytes;
	long long id = 0;
	struct packer *p;
	int rc;

	rc = serially(store, [&](void *data) { return store->type->dictionary(data, &id, &bytes); });
	if (rc < 0)
		return -1;
	pthread_mutex_lock(&store->packing);
	p = store->packer;
	pthread_mutex_unlock(&store->packing);
	if (packer_dictionary(p) == id)
		return 0;
	if (!(p = packer_new(id, bytes.data(), bytes.size())))
		return -1;
	pthread_mutex_lock(&store->packing);
	/* a worker may be packing with the packer before: it stays until the
	 * store closes (a new dictionary is rare) */
	store->retired.push_back(store->packer);
	store->packer = p;
	pthread_mutex_unlock(&store->packing);
	return 0;
}

/* The packer of the newest dictionary, looked for anew when it is due (or
 * now, with now set). */
static const struct packer *current_packer(struct store *store, int now)
{
	long long clock = elapsed_clock();
	int due;

	pthread_mutex_lock(&store->packing);
	due = now || clock >= store->packer_due;
	if (due)
		store->packer_due = clock + DICTIONARY_CHECK_MS;
	pthread_mutex_unlock(&store->packing);
	if (due)
		renew_packer(store);
	pthread_mutex_lock(&store->packing);
	const struct packer *p = store->packer;
	pthread_mutex_unlock(&store->packing);
	return p;
}

/* Keeps one upload in the next group commit (store.h). Returns 0 once it is
 * durable, else -1. */
int store_upload(struct store *store, const struct upload *upload)
{
	struct packed packed;
	struct waiting me = { upload, &packed, 0, -1, NULL };

	if (pack_document(current_packer(store, 0), upload->document, upload->size, &packed))
		return -1;
	pthread_mutex_lock(&store->lock);
	*store->tail = &me;
	store->tail = &me.next;
	while (!me.done) {
		if (!store->committing)
			commit_group(store);
		else
			pthread_cond_wait(&store->committed, &store->lock);
	}
	pthread_mutex_unlock(&store->lock);
	return me.result;
}

/* Each operation below goes to the implementation; store.h says what it
 * returns. */

int store_set_field_names(struct store *store, const struct fields *fields)
{
	return serially(store, [&](void *data) { return store->type->set_field_names(data, fields); });
}

int store_field_names(struct store *store, struct field_names *names)
{
	return read_either(store, [&](void *data) { return store->type->field_names(data, names); });
}

int store_each_upload(struct store *store, const struct upload_filter *filter, upload_row_fn row, void *arg)
{
	return with_names(
		store,
		[&](void *data, const struct field_names *names) {
			return store->type->each_upload(data, names, filter, row, arg);
		},
		UNBOUNDED);
}

int store_each_machine(struct store *store, const struct machine_filter *filter, machine_row_fn row, void *arg)
{
	return with_names(
		store,
		[&](void *data, const struct field_names *names) {
			return store->type->each_machine(data, names, filter, row, arg);
		},
		UNBOUNDED);
}

int store_document(struct store *store, long long id, struct stored_document *doc)
{
	memset(doc, 0, sizeof(*doc));
	return read_either(store, [&](void *data) { return store->type->document(data, id, doc); });
}

int store_latest(struct store *store, const char *machine, long long *id)
{
	return read_either(store, [&](void *data) { return store->type->latest(data, machine, id); });
}

int store_prune(struct store *store, const struct prune_plan *plan, upload_row_fn row, void *arg,
		struct prune_result *result)
{
	memset(result, 0, sizeof(*result));
	return serially(store, [&](void *data) { return store->type->prune(data, plan, row, arg, result); });
}

int store_reindex(struct store *store, const struct fields *fields, reindex_fn compute, void *arg)
{
	return serially(store, [&](void *data) { return store->type->reindex(data, fields, compute, arg); });
}

/* The check of the store, and what the uploads met: a probe's write may
 * still fit where an upload's no longer does (a full disk), so an upload
 * that was not stored fails the check until one is stored again, or until
 * a check that failed (it saw the cause, such as a server down) passes. */
int store_check(struct store *store, char *why, size_t why_size)
{
	int rc = serially(
		store, [&](void *data) { return store->type->check(data, why, why_size); }, why, why_size);

	pthread_mutex_lock(&store->lock);
	if (rc)
		store->probe_failed = 1;
	else if (store->probe_failed)
		store->probe_failed = store->upload_failed = 0;
	else if (store->upload_failed) {
		snprintf(why, why_size, "the last upload could not be stored: the service's log says why");
		rc = -1;
	}
	pthread_mutex_unlock(&store->lock);
	return rc;
}

int store_size(struct store *store, struct store_size *size)
{
	return reading(store, [&](void *data) { return store->type->size(data, size); });
}

/* Says that the store cannot do what; returns -1. A store implemented
 * before the operation was added leaves it NULL. */
static int cannot(const struct store *store, const char *what)
{
	say("the %s store cannot %s", store->type->name, what);
	return -1;
}

/* The rows of a page on their way to the caller's row, counted. */
struct counted_rows {
	machine_row_fn row;
	void *arg;
	long long n;
};

static int count_row(void *arg, const struct machine_row *m)
{
	struct counted_rows *c = (struct counted_rows *)arg;

	c->n++;
	return c->row(c->arg, m);
}

int store_machine_page(struct store *store, const struct machine_query *query, machine_row_fn row, void *arg,
		       long long *total)
{
	struct counted_rows c = { row, arg, 0 };
	auto page = [&](machine_row_fn each, void *to, long long *counted) {
		return with_names(store, [&](void *data, const struct field_names *names) {
			return store->type->machine_page(data, names, query, each, to, counted);
		});
	};
	int rc;

	if (!store->type->machine_page)
		return cannot(store, "list machines by page");
	if (!row || query->from || query->offset || query->limit <= 0)
		return page(row, arg, total);
	/* a page from the first that comes out short holds every machine the
	 * query lets through: its rows are the total, with no count of them */
	rc = page(count_row, &c, NULL);
	if (rc || c.n < query->limit) {
		*total = c.n;
		return rc;
	}
	return page(NULL, NULL, total);
}

int store_machine_uploads(struct store *store, const char *machine, long long limit, long long offset,
			  upload_row_fn row, void *arg, long long *total)
{
	if (!store->type->machine_uploads)
		return cannot(store, "list a machine's uploads by page");
	return read_either(store, [&](void *data) {
		return store->type->machine_uploads(data, machine, limit, offset, row, arg, total);
	});
}

int store_each_day(struct store *store, long long since, day_row_fn row, void *arg)
{
	if (!store->type->each_day)
		return cannot(store, "count the uploads per day");
	return read_either(store, [&](void *data) { return store->type->each_day(data, since, row, arg); });
}

/* Packs a batch of raw documents with p, outside the store's lock, and
 * counts their bytes before and after in *result. Returns 0, or -1. */
static int pack_batch(const struct packer *p, std::vector<struct repacked> &rows, struct compress_result *result)
{
	for (auto &r : rows) {
		std::string raw;
		raw.swap(r.packed.bytes);
		if (pack_document(p, raw.data(), raw.size(), &r.packed))
			return -1;
		result->bytes_before += (long long)raw.size();
		result->bytes_after += (long long)r.packed.bytes.size();
	}
	return 0;
}

int store_compress(struct store *store, compress_fn progress, void *arg, struct compress_result *result)
{
	std::vector<struct repacked> rows;
	const struct packer *p = current_packer(store, 1);
	long long after = 0;
	int rc = 0;

	memset(result, 0, sizeof(*result));
	while (!rc) {
		struct compress_result batch = {};
		long long done = 0;
		rows.clear();
		rc = serially(store, [&](void *data) { return store->type->raw_documents(data, after, COMPRESS_BATCH, &rows); });
		if (rc || rows.empty())
			break;
		after = rows.back().id;
		rc = pack_batch(p, rows, &batch);
		/* a document that stays raw is not written again */
		rows.erase(std::remove_if(rows.begin(), rows.end(),
					  [](const struct repacked &r) { return r.packed.compression == PACKED_RAW; }),
			   rows.end());
		if (!rc && !rows.empty())
			rc = serially(store, [&](void *data) { return store->type->repack(data, rows, &done); });
		if (rc)
			break;
		result->documents += done;
		result->bytes_before += batch.bytes_before;
		result->bytes_after += batch.bytes_after;
		rc = progress ? progress(arg, result) : 0;
		/* a writer waiting for the lock gets it between two batches */
		usleep(COMPRESS_PAUSE_MS * 1000);
	}
	return rc;
}

int store_train_dictionary(struct store *store, long long *id, long long *samples, long long *bytes)
{
	std::vector<std::string> docs;
	std::string dict;

	if (serially(store, [&](void *data) { return store->type->sample_documents(data, DICTIONARY_SAMPLES, &docs); }))
		return -1;
	if (docs.size() < 8) {
		say("cannot train a dictionary from %zu documents: it takes at least 8 (of several machines)", docs.size());
		return -1;
	}
	if (train_dictionary(docs, &dict))
		return -1;
	*samples = (long long)docs.size();
	*bytes = (long long)dict.size();
	return serially(store, [&](void *data) { return store->type->add_dictionary(data, dict, id); });
}

int store_each_school(struct store *store, const struct machine_query *query, const struct school_range *range,
		      long long seen_since, long long stale_before, school_row_fn row, void *arg)
{
	if (!store->type->each_school)
		return cannot(store, "list the schools");
	return read_either(store, [&](void *data) {
		return store->type->each_school(data, query, range, seen_since, stale_before, row, arg);
	});
}

int store_count(struct store *store, const struct count_query *query, count_row_fn row, void *arg)
{
	if (!store->type->count)
		return cannot(store, "count the machines");
	if (query->values)
		*query->values = -1;
	return read_either(store, [&](void *data) { return store->type->count(data, query, row, arg); });
}

int store_count_values(struct store *store, const struct count_query *query, long long *values)
{
	if (!store->type->count_values)
		return cannot(store, "count the values");
	return read_either(store, [&](void *data) { return store->type->count_values(data, query, values); });
}

int store_machine_values(struct store *store, const char *machine, value_row_fn row, void *arg)
{
	if (!store->type->machine_values)
		return cannot(store, "read a machine's values");
	return read_either(store, [&](void *data) { return store->type->machine_values(data, machine, row, arg); });
}

/* Closes the store; NULL is allowed. */
void store_close(struct store *store)
{
	if (!store)
		return;
	store_close(store->reader);
	for (int i = 0; i < store->nidle; i++)
		store->type->close_reader(store->idle[i]);
	store->type->close(store->data);
	pthread_cond_destroy(&store->committed);
	pthread_cond_destroy(&store->reader_back);
	pthread_mutex_destroy(&store->readers_lock);
	pthread_mutex_destroy(&store->lock);
	pthread_mutex_destroy(&store->serial);
	pthread_mutex_destroy(&store->packing);
	packer_free(store->packer);
	for (struct packer *p : store->retired)
		packer_free(p);
	delete store;
}

/* Sets the machine key and the fields of u from the values of the fields
 * f, with pairs (FIELDS_MAX of them) to hold the fields: the key is the key
 * field's value, or the agent's address (u->peer) when there is no key
 * field or the document left it empty. */
void upload_describe(struct upload *u, const struct fields *f, const struct field_values *values,
		     struct field_value *pairs)
{
	u->machine = u->peer;
	if (f->key >= 0 && f->key < values->count && values->value[f->key][0])
		u->machine = values->value[f->key];
	for (int i = 0; i < values->count; i++)
		pairs[i] = { f->items[i].name, values->value[i] };
	u->fields = pairs;
	u->nfields = values->count;
	u->lists = values->lists;
}
