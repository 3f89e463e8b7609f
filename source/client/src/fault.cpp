/*
 * The fault report of a failed call, the texts that the runtime fills into
 * it where nothing else has set them, and the escaping of the service's texts
 * for the terminal.
 */
#include "soapH.h"
#include "transport.h"

#include <stdio.h>
#include <string.h>

/* The text of "End of file or no input" failures: the system's message, or
 * the send and receive time-outs that the waits ran out of. */
static const char *end_of_input_text(struct soap *soap)
{
	static const char prefix[] = "End of file or no input: ";

	if (soap->errnum)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%s%s", prefix, strerror(soap->errnum));
	else if (soap->recv_timeout > 0 && soap->send_timeout > 0)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf),
			 "%sOperation interrupted or timed out after %ds send or %ds receive delay", prefix,
			 soap->send_timeout, soap->recv_timeout);
	else if (soap->recv_timeout > 0)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%sOperation interrupted or timed out after %ds receive delay",
			 prefix, soap->recv_timeout);
	else if (soap->send_timeout > 0)
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%sOperation interrupted or timed out after %ds send delay",
			 prefix, soap->send_timeout);
	else
		snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%sOperation interrupted or timed out", prefix);
	return soap->msgbuf;
}

/* The length of the valid UTF-8 sequence of two to four bytes at s, or 0
 * when none begins there. */
static size_t utf8_sequence(const unsigned char *s)
{
	static const struct {
		unsigned char first_low, first_high, second_low, second_high;
		size_t length;
	} forms[] = {
		{ 0xC2, 0xDF, 0x80, 0xBF, 2 }, { 0xE0, 0xE0, 0xA0, 0xBF, 3 }, { 0xE1, 0xEC, 0x80, 0xBF, 3 },
		{ 0xED, 0xED, 0x80, 0x9F, 3 }, { 0xEE, 0xEF, 0x80, 0xBF, 3 }, { 0xF0, 0xF0, 0x90, 0xBF, 4 },
		{ 0xF1, 0xF3, 0x80, 0xBF, 4 }, { 0xF4, 0xF4, 0x80, 0x8F, 4 },
	};

	for (const auto &f : forms) {
		if (s[0] < f.first_low || s[0] > f.first_high || s[1] < f.second_low || s[1] > f.second_high)
			continue;
		for (size_t i = 2; i < f.length; i++)
			if (s[i] < 0x80 || s[i] > 0xBF)
				return 0;
		return f.length;
	}
	return 0;
}

/* How many bytes at s make one unit for the terminal, and whether it must
 * be escaped: C0 controls but tab, DEL, bytes 0x80-0x9F outside a UTF-8
 * sequence, and the UTF-8 forms of the C1 controls (U+0080-U+009F). */
static size_t terminal_unit(const unsigned char *s, int *escape)
{
	size_t n = utf8_sequence(s);

	if (n) {
		*escape = s[0] == 0xC2 && s[1] <= 0x9F;
		return n;
	}
	*escape = (s[0] < 0x20 && s[0] != '\t') || s[0] == 0x7F || (s[0] >= 0x80 && s[0] <= 0x9F);
	return 1;
}

/* A text from the service as it may reach a terminal: s itself when it holds
 * no control character, else a copy in soap's memory with each byte of a
 * control escaped (\n, \r, else \xHH in lower case) and each backslash
 * doubled. NULL stays NULL; so does s when memory runs out. */
const char *shown(struct soap *soap, const char *s)
{
	const unsigned char *p;
	size_t escapes = 0, n;
	int escape;
	char *copy, *q;

	if (!s)
		return NULL;
	for (p = (const unsigned char *)s; *p; p += n) {
		n = terminal_unit(p, &escape);
		escapes += escape ? n : 0;
	}
	if (!escapes)
		return s;
	copy = (char *)soap_malloc(soap, 4 * strlen(s) + 1);
	if (!copy)
		return s;
	for (p = (const unsigned char *)s, q = copy; *p; p += n) {
		n = terminal_unit(p, &escape);
		for (size_t i = 0; i < n; i++) {
			if (escape && p[i] == '\n')
				q += sprintf(q, "\\n");
			else if (escape && p[i] == '\r')
				q += sprintf(q, "\\r");
			else if (escape)
				q += sprintf(q, "\\x%02x", p[i]);
			else if (p[i] == '\\')
				q += sprintf(q, "\\\\");
			else
				*q++ = (char)p[i];
		}
	}
	*q = '\0';
	return copy;
}

/* Fills in the fault texts that differ from the runtime's own; the runtime
 * calls it when a report needs texts that nothing has set. */
void fault_texts(struct soap *soap, const char **code, const char **string)
{
	switch (soap->error) {
	case SOAP_EOF:
		*string = end_of_input_text(soap);
		break;
	case SOAP_NO_TAG:
		*string = "No XML element tag";
		break;
	case SOAP_MUSTUNDERSTAND:
		*code = "SOAP-ENV:MustUnderstand";
		snprintf(soap->msgbuf, sizeof(soap->msgbuf),
			 "The data in element '%s' must be understood but cannot be handled", soap->tag);
		*string = soap->msgbuf;
		break;
	case SOAP_TYPE:
		snprintf(soap->msgbuf, sizeof(soap->msgbuf),
			 "Validation constraint violation: data type mismatch %.900s in element '%.900s'", soap->type, soap->tag);
		*string = soap->msgbuf;
		break;
	}
}

/* Writes the fault report of the failed call: three lines, the version or the
 * error code, the fault code and subcode; the fault string; the detail. Texts
 * that nothing has set are the runtime's own for the error code. */
void print_fault(struct soap *soap, FILE *fd)
{
	const short version = soap->version; /* before filling in settles one */
	const char **code, *subcode = NULL, *string, *detail;

	if (!soap->error)
		return;
	code = soap_faultcode(soap);
	if (!*code)
		soap_set_fault(soap);
	code = soap_faultcode(soap);
	if (version == 2)
		subcode = soap_fault_subcode(soap);
	string = shown(soap, *soap_faultstring(soap));
	detail = shown(soap, soap_fault_detail(soap));
	fprintf(fd, "%s%d fault: %s [%s]\n\"%s\"\nDetail: %s\n", version ? "SOAP 1." : "Error ",
		version ? (int)version : soap->error, shown(soap, *code), subcode ? shown(soap, subcode) : "no subcode",
		string ? string : "[no reason]", detail ? detail : "[no detail]");
	fflush(fd);
}
