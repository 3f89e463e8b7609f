/*
 * Raw HTTP and SOAP texts for scripted services: the answers a service gives,
 * and the parts of a recorded request that tests look at.
 */
#ifndef SUPPORT_SOAP_TEXT_H
#define SUPPORT_SOAP_TEXT_H

#include <optional>
#include <string>

namespace support {

/* Answers. */

/* An HTTP answer: status_line (e.g. "HTTP/1.1 200 OK"), Content-Type,
 * a counted Content-Length, "Connection: close", then body. */
std::string http_answer(const std::string &status_line, const std::string &body,
			const std::string &content_type = "text/xml; charset=utf-8");

/* body_content inside a SOAP 1.1 Body and Envelope that bind SOAP-ENV,
 * SOAP-ENC, xsi, xsd and ns1 (the service namespace). */
std::string soap_envelope(const std::string &body_content);

/* "&", "<" and ">" as entities. */
std::string xml_escape(const std::string &text);

/* The body of a chunked transfer, its chunks joined; "(broken chunks)"
 * unless it is whole, with its last, empty chunk. */
std::string dechunked(const std::string &chunks);

/* A document of elements <a> nested depth deep, for the bounds of
 * nesting. */
std::string nested_elements(int depth);

/* HTTP 200 with the answer element ns1:<element> holding its return element
 * (the element's name with "Response" turned into "Return") with text,
 * escaped. soap_answer("getAgentVersionResponse", "1.0.0"). */
std::string soap_answer(const std::string &element, const std::string &text);
/* The same with the return element marked xsi:nil="true": no text at all. */
std::string soap_answer_nil(const std::string &element);
/* The answer element without any child. */
std::string soap_answer_childless(const std::string &element);

/* HTTP 500 with a SOAP-ENV:Fault: faultcode, then faultstring and detail
 * when given (unescaped: they may hold markup). */
std::string soap_fault(const std::string &code, const std::optional<std::string> &string,
		       const std::optional<std::string> &detail);

/* The three-line report of a failed call, as the agent prints it: first is
 * "SOAP 1.1", or "Error " and the error code while no SOAP version was
 * settled. */
std::string fault_report(const std::string &first, const std::string &code, const std::string &string,
			 const std::string &detail = "[no detail]");

/* Recorded requests. */

std::string request_head(const std::string &raw);	/* up to and with the empty line */
std::string request_body(const std::string &raw);	/* after the empty line */
std::string request_line(const std::string &raw);	/* without its CRLF */
/* The value of the first header called name (any letter case). */
std::optional<std::string> header_value(const std::string &raw, const std::string &name);
/* The name of the first element in the SOAP Body, without its prefix, e.g.
 * "getAgentVersion"; empty when there is none. */
std::string operation_of(const std::string &raw);
/* The text between <name> and the next </name> in the body, as sent. */
std::optional<std::string> element_content(const std::string &raw, const std::string &name);

} // namespace support

#endif
