/*
 * What the wire tests share: a SOAP context with the agent's hooks, and the
 * fault report of its last call as the agent prints it.
 */
#ifndef WIRE_CALLS_H
#define WIRE_CALLS_H

#include "soapH.h"
#include "transport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

/* A SOAP context as the agent makes one, released with the object. */
struct Context {
	struct soap *soap = transport_new();

	Context() = default;
	~Context()
	{
		if (soap) {
			/* The decoded records are C++ objects: soap_end alone would
			 * drop them without deleting them. */
			soap_destroy(soap);
			soap_end(soap);
			soap_free(soap);
		}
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

/* A report's three lines; first is "SOAP 1.1" or "Error " and the code. */
inline std::string report(const std::string &first, const std::string &code, const std::string &string,
			  const std::string &detail = "[no detail]")
{
	return first + " fault: " + code + " [no subcode]\n\"" + string + "\"\nDetail: " + detail + "\n";
}

#endif
