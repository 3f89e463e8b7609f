/*
 * A SOAP context of the agent in the test process, for the tests that call
 * the agent's own code, and the fault report of its last call. Header only:
 * it is compiled with whichever build of the agent the test links (the fuzz
 * targets have one of their own).
 */
#ifndef SUPPORT_AGENT_CONTEXT_H
#define SUPPORT_AGENT_CONTEXT_H

#include "soapH.h"
#include "transport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace support {

/* Releases what the calls left in soap, then soap itself. The decoded
 * records are C++ objects (the fault record among them), which soap_end
 * alone would drop without deleting them. */
inline void release_context(struct soap *soap)
{
	soap_destroy(soap);
	soap_end(soap);
	soap_free(soap);
}

/* A SOAP context as the agent makes one, released with the object. */
struct Context {
	struct soap *soap = transport_new();

	Context() = default;
	~Context()
	{
		if (soap)
			release_context(soap);
	}
	Context(const Context &) = delete;
	Context &operator=(const Context &) = delete;
};

/* The report that the agent prints for the last call of soap. */
inline std::string report_of(struct soap *soap)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&text, &size);
	if (!f)
		return "(no memory stream)";
	print_fault(soap, f);
	fclose(f);
	std::string report(text, size);
	free(text);
	return report;
}

} // namespace support

#endif
