/*
 * The seven operations of the inventory contract: what the service answers,
 * once a request has been read (connection.cpp).
 */
#include "document.h"
#include "log.h"
#include "networks.h"
#include "soapH.h"
#include "worker.h"
#include "store.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { INEP_DIGITS = 8 };
enum { VERSION_WORD = 256 };	/* a version of up to 255 characters and its zero */

/* Writes one line about an upload on standard error. */
static void note_upload(struct soap *soap, size_t size, const char *outcome)
{
	say("%s: upload of %zu bytes: %s", worker_of(soap)->peer, size, outcome);
}

/* Sets *answer to the current agent version: the first word of the version
 * file when one is set, else the setting; "Version file not found" when that
 * file is missing. Returns SOAP_OK, or a Fault when the file cannot be read
 * or holds no word. */
static int current_version(struct soap *soap, char **answer)
{
	const struct settings *s = settings_of(soap);
	char word[VERSION_WORD];
	FILE *f;
	int n;

	if (!s->version_file) {
		*answer = (char *)s->version;
		return SOAP_OK;
	}
	f = fopen(s->version_file, "r");
	if (!f && errno == ENOENT) {
		*answer = (char *)"Version file not found";
		return SOAP_OK;
	}
	if (!f)
		return soap_receiver_fault(soap, "Version file cannot be read", strerror(errno));
	n = fscanf(f, "%255s", word);
	fclose(f);
	if (n != 1)
		return soap_receiver_fault(soap, "Version file holds no version", NULL);
	*answer = soap_strdup(soap, word);
	return *answer ? SOAP_OK : soap->error = SOAP_EOM;
}

/* Whether inep is an INEP: exactly eight decimal digits. */
static int is_inep(const char *inep)
{
	size_t n;

	if (!inep)
		return 0;
	for (n = 0; inep[n]; n++)
		if (inep[n] < '0' || inep[n] > '9')
			return 0;
	return n == INEP_DIGITS;
}

/* The current version for OperatingSystem 0, the only system with an agent;
 * "Invalid version" for any other. */
int ns1__getAgentVersion(struct soap *soap, int _OperatingSystem, char **_getAgentVersionReturn)
{
	if (_OperatingSystem != 0) {
		*_getAgentVersionReturn = (char *)"Invalid version";
		return SOAP_OK;
	}
	return current_version(soap, _getAgentVersionReturn);
}

/* The current version, as for OperatingSystem 0. */
int ns1__getAgentVersion_(struct soap *soap, char **getAgentVersionReturn)
{
	return current_version(soap, getAgentVersionReturn);
}

/* The update link for OperatingSystem 0; no link (nil) for any other system,
 * which has no agent to download. */
int ns1__getUpdateLink(struct soap *soap, int _OperatingSystem, char **_getUpdateLinkReturn)
{
	*_getUpdateLinkReturn = _OperatingSystem == 0 ? (char *)settings_of(soap)->link : NULL;
	return SOAP_OK;
}

/* The update link. */
int ns1__getUpdateLink_(struct soap *soap, char **getUpdateLinkReturn)
{
	*getUpdateLinkReturn = (char *)settings_of(soap)->link;
	return SOAP_OK;
}

/* The number of bytes below 128 at the start of the n bytes at p, counted
 * eight at a time where it can: most of a document is such bytes. */
static size_t ascii_run(const unsigned char *p, size_t n)
{
	size_t i = 0;
	uint64_t word;

	for (; i + 8 <= n; i += 8) {
		memcpy(&word, p + i, 8);
		if (word & 0x8080808080808080ull)
			break;
	}
	while (i < n && p[i] < 0x80)
		i++;
	return i;
}

/* Turns the text, which the runtime read as UTF-8, into the bytes that it
 * carries: the contract sends each byte of a document as the character of
 * the same number, 0 to 255. Works in place and sets *size to the bytes'
 * count. Returns 0, or the first character above U+00FF, which cannot be a
 * byte (the text is then left as it was). A sequence that is not UTF-8 is
 * taken byte for byte. */
static unsigned long to_bytes(char *text, size_t *size)
{
	unsigned char *p = (unsigned char *)text, *out = p, *end = p + *size;

	for (unsigned char *q = p; (q += ascii_run(q, (size_t)(end - q))) < end; q++)
		if (q[0] >= 0xc4 && q[0] < 0xf8 && q + 1 < end && (q[1] & 0xc0) == 0x80) {
			unsigned long c = q[0] >= 0xf0 ? q[0] & 0x07 : q[0] >= 0xe0 ? q[0] & 0x0f : q[0] & 0x1f;
			int more = q[0] >= 0xf0 ? 3 : q[0] >= 0xe0 ? 2 : 1;

			for (int i = 1; i <= more && q + i < end && (q[i] & 0xc0) == 0x80; i++)
				c = c << 6 | (q[i] & 0x3f);
			return c;
		}
	while (p < end) {
		size_t run = ascii_run(p, (size_t)(end - p));

		if (out != p)
			memmove(out, p, run);
		out += run;
		p += run;
		if (p == end)
			break;
		if ((p[0] == 0xc2 || p[0] == 0xc3) && p + 1 < end && (p[1] & 0xc0) == 0x80) {
			*out++ = (unsigned char)((p[0] & 0x03) << 6 | (p[1] & 0x3f));
			p += 2;
		} else
			*out++ = *p++;
	}
	*out = '\0';
	*size = (size_t)(out - (unsigned char *)text);
	return 0;
}

/* Checks and stores an inventory document with its machine key and fields.
 * Answers "Success" once it is committed, or a text saying why it was
 * refused (empty, or not well-formed XML); a document refused for where it
 * came from (networks.h), or that could not be stored, gets a Fault. Every
 * answer is counted for /metrics. */
int ns1__setInventory(struct soap *soap, char *_inventory, char **_setInventoryReturn)
{
	struct worker *w = worker_of(soap);
	struct metrics *m = &w->service->metrics;
	const struct fields *fields = &w->service->settings.fields;
	size_t size = _inventory ? strlen(_inventory) : 0;
	char why[512], refusal[600], sha256[65];
	struct field_values values;
	struct field_value pairs[FIELDS_MAX];
	struct upload upload;
	unsigned long wide;
	enum verdict checked;
	int stored;

	if (size && (wide = to_bytes(_inventory, &size))) {
		snprintf(refusal, sizeof(refusal),
			 "Inventory document holds U+%04lX, a character above U+00FF: a document is sent as its bytes, "
			 "each a character from 0 to 255",
			 wide);
		*_setInventoryReturn = soap_strdup(soap, refusal);
		note_upload(soap, size, refusal);
		metrics_upload(m, UPLOAD_REFUSED, size);
		return *_setInventoryReturn ? SOAP_OK : soap->error = SOAP_EOM;
	}

	if (!size) {
		*_setInventoryReturn = (char *)"Inventory document is empty";
		note_upload(soap, size, *_setInventoryReturn);
		metrics_upload(m, UPLOAD_REFUSED, size);
		return SOAP_OK;
	}
	checked = document_check(_inventory, size, fields, &values, why, sizeof(why));
	if (checked == DOCUMENT_MALFORMED || checked == DOCUMENT_PAST_LIMIT) {
		snprintf(refusal, sizeof(refusal),
			 checked == DOCUMENT_MALFORMED ? "Inventory document is not well-formed XML: %s"
						       : "Inventory document runs past a limit of this service: %s",
			 why);
		*_setInventoryReturn = soap_strdup(soap, refusal);
		note_upload(soap, size, refusal);
		metrics_upload(m, UPLOAD_REFUSED, size);
		return *_setInventoryReturn ? SOAP_OK : soap->error = SOAP_EOM;
	}
	if (!checked && networks_refuse(&values, w->peer, refusal, sizeof(refusal))) {
		field_values_free(&values);
		note_upload(soap, size, refusal);
		metrics_upload(m, UPLOAD_REFUSED_NETWORK, size);
		return soap_sender_fault(soap, soap_strdup(soap, refusal), NULL);
	}
	stored = 0;
	if (checked == DOCUMENT_WELL_FORMED) {
		document_sha256(_inventory, size, sha256);
		memset(&upload, 0, sizeof(upload));
		upload.peer = w->peer;
		upload.document = _inventory;
		upload.size = size;
		upload.sha256 = sha256;
		upload_describe(&upload, fields, &values, pairs);
		stored = store_upload(w->service->store, &upload) == 0;
		field_values_free(&values);
	}
	note_upload(soap, size, stored ? "Success" : checked != DOCUMENT_WELL_FORMED ? why : "not stored");
	metrics_upload(m, stored ? UPLOAD_SUCCESS : UPLOAD_FAULT, size);
	if (!stored)
		return soap_receiver_fault(soap, "Inventory could not be stored", NULL);
	*_setInventoryReturn = (char *)"Success";
	return SOAP_OK;
}

/* Whether the text is a well-formed INEP (eight digits). */
int ns1__verifyId(struct soap *soap, char *_inep, enum xsd__boolean *_verifyIdReturn)
{
	(void)soap;
	*_verifyIdReturn = is_inep(_inep) ? xsd__boolean__true_ : xsd__boolean__false_;
	return SOAP_OK;
}

/* "Success" for a well-formed INEP, else what is wrong with it. */
int ns1__validateINEP(struct soap *soap, char *_inep, char **_validateINEPReturn)
{
	(void)soap;
	if (!_inep || !*_inep)
		*_validateINEPReturn = (char *)"INEP is empty";
	else if (!is_inep(_inep))
		*_validateINEPReturn = (char *)"INEP must be eight digits";
	else
		*_validateINEPReturn = (char *)"Success";
	return SOAP_OK;
}
