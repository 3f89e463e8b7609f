/*
 * Documents packed with zstd and given back (packing.h). A dictionary is
 * digested once (ZSTD_CDict, ZSTD_DDict) and shared by every thread; each
 * thread has its own compression and decompression contexts, which zstd
 * does not let two threads share.
 */
#include "packing.h"
#include "document.h"
#include "log.h"

#include <zdict.h>
#include <zstd.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <map>

// Packs documents into zstd frames, gives them back checked, and trains the dictionaries both
// directions can use. pack_document records in its result the compression and dictionary id that
// unpack_document later needs to pick the way back. A packer's dictionary is fixed once packer_new
// returns, so packing takes no lock; an unpacker gathers dictionaries as rows ask for them, so its
// map is locked. Failures are logged where they are found, and callers get only NULL or -1.
struct packer {
	long long id;
	ZSTD_CDict *dict;		/* NULL: none */
};

// Owns its dictionaries: an entry stays until unpacker_free, so a pointer taken from the map
// remains valid after the lock is released.
struct unpacker {
	pthread_mutex_t lock;		/* over dicts */
	std::map<long long, ZSTD_DDict *> dicts;
};

/* This thread's contexts, freed when it ends. */
struct contexts {
	ZSTD_CCtx *c = NULL;
	ZSTD_DCtx *d = NULL;
	~contexts()
	{
		ZSTD_freeCCtx(c);
		ZSTD_freeDCtx(d);
	}
};
// Both contexts start NULL and are made on a thread's first use, so a thread that only packs never
// allocates one for decompression.
static thread_local struct contexts here;

struct packer *packer_new(long long id, const void *bytes, size_t size)
{
	struct packer *p = new (std::nothrow) packer{ id, NULL };

	// With id 0 bytes and size are not looked at, and dict stays NULL, which pack_document takes
	// as plain compression.
	if (p && id)
		p->dict = ZSTD_createCDict(bytes, size, PACK_LEVEL);
	if (!p || (id && !p->dict)) {
		say("cannot use dictionary %lld: out of memory, or not a dictionary", id);
		delete p;
		return NULL;
	}
	return p;
}

long long packer_dictionary(const struct packer *p)
{
	return p ? p->id : 0;
}

void packer_free(struct packer *p)
{
	if (!p)
		return;
	ZSTD_freeCDict(p->dict);
	delete p;
}

int pack_document(const struct packer *p, const char *doc, size_t size, struct packed *out)
{
	size_t bound = ZSTD_compressBound(size), n;

	if (!here.c && !(here.c = ZSTD_createCCtx())) {
		say("cannot pack a document: out of memory");
		return -1;
	}
	// Room for the worst case, so that zstd cannot fail for want of space even when the document
	// does not shrink.
	out->bytes.resize(bound);
	if (p && p->dict)
		n = ZSTD_compress_usingCDict(here.c, &out->bytes[0], bound, doc, size, p->dict);
	else
		n = ZSTD_compressCCtx(here.c, &out->bytes[0], bound, doc, size, PACK_LEVEL);
	if (ZSTD_isError(n)) {
		say("cannot pack a document: %s", ZSTD_getErrorName(n));
		return -1;
	}
	// Equal size counts as no gain: an empty document gives a frame of a few bytes, so n >= 0
	// holds and it is kept raw with length 0.
	if (n >= size) {
		/* nothing gained: kept as it came */
		out->bytes.assign(doc, size);
		out->compression = PACKED_RAW;
		out->dictionary = 0;
		return 0;
	}
	out->bytes.resize(n);
	out->compression = PACKED_ZSTD;
	out->dictionary = p ? p->id : 0;
	return 0;
}

struct unpacker *unpacker_new(void)
{
	struct unpacker *u = new (std::nothrow) unpacker;

	if (u)
		pthread_mutex_init(&u->lock, NULL);
	else
		say("out of memory");
	return u;
}

// No thread may still be unpacking with u, since the dictionaries it decodes with are freed here.
void unpacker_free(struct unpacker *u)
{
	if (!u)
		return;
	for (auto &d : u->dicts)
		ZSTD_freeDDict(d.second);
	pthread_mutex_destroy(&u->lock);
	delete u;
}

/* The digested dictionary id of u, read with fetch the first time. Returns
 * it, or NULL after saying why. */
static const ZSTD_DDict *dictionary_of(struct unpacker *u, dictionary_fn fetch, void *arg, long long id,
				       long long upload)
{
	ZSTD_DDict *d = NULL;
	std::string bytes;
	int rc;

	pthread_mutex_lock(&u->lock);
	auto at = u->dicts.find(id);
	if (at != u->dicts.end())
		d = at->second;
	// Released before fetch, so a slow read does not hold up threads whose dictionary is already
	// there; the price is that two threads may read the same one.
	pthread_mutex_unlock(&u->lock);
	if (d)
		return d;
	rc = fetch(arg, id, &bytes);
	if (rc) {
		// A negative rc was already explained by fetch; only a missing dictionary is said here.
		if (rc > 0)
			say("upload %lld cannot be read: its document was packed with dictionary %lld, which the database"
			    " no longer holds",
			    upload, id);
		return NULL;
	}
	if (!(d = ZSTD_createDDict(bytes.data(), bytes.size()))) {
		say("upload %lld cannot be read: dictionary %lld is damaged", upload, id);
		return NULL;
	}
	pthread_mutex_lock(&u->lock);
	auto kept = u->dicts.emplace(id, d);
	if (!kept.second) {
		ZSTD_freeDDict(d);	/* another thread was first */
		d = kept.first->second;
	}
	pthread_mutex_unlock(&u->lock);
	return d;
}

/* Says that row's document is damaged, and why. Returns -1. */
static int damaged(const struct stored_row *row, const char *why)
{
	say("upload %lld is damaged: its stored document %s; nothing of it is given", row->upload, why);
	return -1;
}

int unpack_document(struct unpacker *u, dictionary_fn fetch, void *arg, const struct stored_row *row, char **doc,
		    size_t *size)
{
	const ZSTD_DDict *dict = NULL;
	char hex[65];
	size_t n;

	*doc = NULL;
	*size = 0;
	if (row->compression != PACKED_RAW && row->compression != PACKED_ZSTD)
		return damaged(row, "is packed in a way this service does not know");
	if (row->compression == PACKED_ZSTD && row->dictionary && !(dict = dictionary_of(u, fetch, arg, row->dictionary, row->upload)))
		return -1;
	// The sign is tested first because zstd reports an unknown size as the largest unsigned value,
	// which a row size of -1 would equal after the cast.
	if (row->compression == PACKED_ZSTD && (row->size < 0 || ZSTD_getFrameContentSize(row->bytes, row->length) != (unsigned long long)row->size))
		return damaged(row, "does not hold a zstd frame of its size");
	n = row->compression == PACKED_RAW ? row->length : (size_t)row->size;
	// The extra byte holds the closing zero, and keeps the request above zero for an empty
	// document.
	if (!(*doc = (char *)malloc(n + 1))) {
		say("cannot read upload %lld: out of memory", row->upload);
		return -1;
	}
	if (row->compression == PACKED_RAW) {
		memcpy(*doc, row->bytes, n);
	} else {
		size_t got;
		if (!here.d && !(here.d = ZSTD_createDCtx())) {
			free(*doc);
			*doc = NULL;
			say("cannot read upload %lld: out of memory", row->upload);
			return -1;
		}
		got = dict ? ZSTD_decompress_usingDDict(here.d, *doc, n, row->bytes, row->length, dict)
			   : ZSTD_decompressDCtx(here.d, *doc, n, row->bytes, row->length);
		if (ZSTD_isError(got) || got != n) {
			free(*doc);
			*doc = NULL;
			return damaged(row, ZSTD_isError(got) ? ZSTD_getErrorName(got) : "is shorter than its size");
		}
		/* the frame decoded: its bytes must be those of the row */
		document_sha256(*doc, n, hex);
		if (!row->sha256 || strcmp(hex, row->sha256)) {
			free(*doc);
			*doc = NULL;
			return damaged(row, "does not match its SHA-256");
		}
	}
	(*doc)[n] = '\0';
	*size = n;
	return 0;
}

int train_dictionary(const std::vector<std::string> &samples, std::string *out)
{
	std::string all;
	std::vector<size_t> sizes;
	size_t n;

	for (const auto &s : samples) {
		// The samples lie end to end without separators; sizes alone tells the trainer where each
		// one stops.
		all += s;
		sizes.push_back(s.size());
	}
	out->resize(DICTIONARY_BYTES);
	n = ZDICT_trainFromBuffer(&(*out)[0], out->size(), all.data(), sizes.data(), (unsigned)sizes.size());
	if (ZDICT_isError(n)) {
		say("cannot train a dictionary from %zu documents: %s", samples.size(), ZDICT_getErrorName(n));
		return -1;
	}
	// Training may fill less than the room given, so the unused tail is cut off.
	out->resize(n);
	return 0;
}
