/*
 * How a stored document's bytes are kept in its row: as they came, or as
 * one zstd frame, made with one of the dictionaries the database keeps or
 * without. A row says which in two columns, compression (PACKED_RAW or
 * PACKED_ZSTD) and dictionary (its id, NULL for none), so that a row stays
 * readable whatever dictionaries came after it. Both back ends and the
 * backup's verify read documents through unpack_document, which gives the
 * exact bytes back or says which upload is damaged: never other bytes.
 */
#ifndef PACKING_H
#define PACKING_H

#include <stddef.h>

#include <string>
#include <vector>

/* The values of the compression column. */
enum { PACKED_RAW = 0, PACKED_ZSTD = 1 };

/* How hard zstd works: level 3 packs a collector's document to about a
 * tenth in about a quarter of a millisecond per 100 KiB. */
enum { PACK_LEVEL = 3 };

/* A dictionary trained from stored documents: at most this many bytes,
 * from at most this many documents of at most this many bytes in all. */
enum { DICTIONARY_BYTES = 112640, DICTIONARY_SAMPLES = 2000, DICTIONARY_SAMPLE_BYTES = 64 << 20 };

/* A document packed for its row. */
struct packed {
	std::string bytes;		/* what the document column holds */
	int compression;		/* PACKED_RAW or PACKED_ZSTD */
	long long dictionary;		/* its id; 0: none */
};

/* What packs documents: one dictionary (or none), ready for any number of
 * threads at once. */
struct packer;

/* A packer with the dictionary of id (bytes, size), or without one when id
 * is 0. Returns it, or NULL after saying why. */
struct packer *packer_new(long long id, const void *bytes, size_t size);

/* The id of the packer's dictionary; 0: none. */
long long packer_dictionary(const struct packer *p);

void packer_free(struct packer *p);

/* Packs the size bytes at doc into *out with p (NULL: without a
 * dictionary); a document that would not come out smaller stays raw.
 * Returns 0, or -1 after saying why. */
int pack_document(const struct packer *p, const char *doc, size_t size, struct packed *out);

/* Reads the bytes of dictionary id into *bytes. Returns 0, 1 when there is
 * no such dictionary, or -1 after saying why. */
typedef int (*dictionary_fn)(void *arg, long long id, std::string *bytes);

/* The dictionaries read so far, by id, for unpacking. */
struct unpacker;

struct unpacker *unpacker_new(void);
void unpacker_free(struct unpacker *u);

/* A stored row's document, as its row keeps it. */
struct stored_row {
	long long upload;		/* its id, named in every complaint */
	const void *bytes;		/* of the document column */
	size_t length;
	int compression;
	long long dictionary;		/* 0: none */
	long long size;			/* of the document itself */
	const char *sha256;		/* of the document itself, hexadecimal */
};

/* The document of row into *doc (allocated, followed by a zero byte, its
 * length into *size), its dictionary read with fetch when u has not read it
 * yet. A packed document is checked against the size and SHA-256 of its
 * row. Returns 0, or -1 after saying why, naming the upload. */
int unpack_document(struct unpacker *u, dictionary_fn fetch, void *arg, const struct stored_row *row, char **doc,
		    size_t *size);

/* Trains a dictionary of at most DICTIONARY_BYTES from samples into *out.
 * Returns 0, or -1 after saying why. */
int train_dictionary(const std::vector<std::string> &samples, std::string *out);

#endif
