/*
 * Builds HTTP and SOAP texts by joining strings and takes them apart again by searching, without
 * an XML parser. Answers grow from the inside out: an element is wrapped in the envelope, and only
 * the finished envelope goes to http_answer(), which counts its bytes. The readers split a message
 * at its first empty line, so header_value() looks at the head alone, and operation_of() and
 * element_content() at the body alone.
 */
#include "soap_text.h"

#include <stdlib.h>

#include <cctype>

namespace support {

std::string http_answer(const std::string &status_line, const std::string &body, const std::string &content_type)
{
	return status_line + "\r\n" + "Content-Type: " + content_type + "\r\n" +
	       "Content-Length: " + std::to_string(body.size()) + "\r\n" + "Connection: close\r\n\r\n" + body;
}

std::string soap_envelope(const std::string &body_content)
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	       "<SOAP-ENV:Envelope"
	       " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
	       " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
	       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
	       " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
	       " xmlns:ns1=\"http://DefaultNamespace\">"
	       "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
	       body_content + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

std::string dechunked(const std::string &chunks)
{
	std::string body;

	// at stands at the start of a size line on each pass. For "2\r\nab\r\n0\r\n\r\n" the size 2 is
	// read, at moves to 3, "ab" is taken and at becomes 7; there the size is 0 and the remaining
	// "\r\n" ends the body. Trailer lines after the last chunk count as broken.
	for (size_t at = 0;;) {
		size_t line = chunks.find("\r\n", at);
		if (line == std::string::npos)
			return "(broken chunks)";
		size_t size = strtoul(chunks.substr(at, line - at).c_str(), NULL, 16);
		at = line + 2;
		if (!size)
			return chunks.compare(at, std::string::npos, "\r\n") ? "(broken chunks)" : body;
		// The length is tested first, so that compare() never gets a position beyond the end,
		// which would throw.
		if (at + size + 2 > chunks.size() || chunks.compare(at + size, 2, "\r\n"))
			return "(broken chunks)";
		body += chunks.substr(at, size);
		at += size + 2;
	}
}

std::string nested_elements(int depth)
{
	std::string d;

	for (int i = 0; i < depth; i++)
		d += "<a>";
	for (int i = 0; i < depth; i++)
		d += "</a>";
	return d;
}

std::string xml_escape(const std::string &text)
{
	std::string out;
	// One pass over the input, so the "&" of an entity just written is not escaped again.
	for (char c : text) {
		switch (c) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		default:
			out += c;
		}
	}
	return out;
}

namespace {

std::string return_element(const std::string &element)
{
	const std::string suffix = "Response";
	// "getAgentVersionResponse" gives "getAgentVersionReturn"; a name without the suffix, such as
	// "x", gives "xReturn". The size must be strictly greater, so "Response" alone is not cut down
	// to nothing.
	if (element.size() > suffix.size() && element.compare(element.size() - suffix.size(), suffix.size(), suffix) == 0)
		return element.substr(0, element.size() - suffix.size()) + "Return";
	return element + "Return";
}

std::string soap_ok(const std::string &element, const std::string &inner)
{
	return http_answer("HTTP/1.1 200 OK",
			   soap_envelope("<ns1:" + element + ">" + inner + "</ns1:" + element + ">"));
}

} // namespace

std::string soap_answer(const std::string &element, const std::string &text)
{
	std::string ret = return_element(element);
	return soap_ok(element, "<" + ret + " xsi:type=\"xsd:string\">" + xml_escape(text) + "</" + ret + ">");
}

std::string soap_answer_nil(const std::string &element)
{
	return soap_ok(element, "<" + return_element(element) + " xsi:type=\"xsd:string\" xsi:nil=\"true\"/>");
}

std::string soap_answer_childless(const std::string &element)
{
	return soap_ok(element, "");
}

std::string soap_fault(const std::string &code, const std::optional<std::string> &string,
		       const std::optional<std::string> &detail)
{
	std::string fault = "<SOAP-ENV:Fault><faultcode>" + code + "</faultcode>";
	// An absent string leaves the element out, while an empty one still writes an empty element.
	if (string)
		fault += "<faultstring>" + *string + "</faultstring>";
	if (detail)
		fault += "<detail>" + *detail + "</detail>";
	fault += "</SOAP-ENV:Fault>";
	return http_answer("HTTP/1.1 500 Internal Server Error", soap_envelope(fault));
}

std::string fault_report(const std::string &first, const std::string &code, const std::string &string,
			 const std::string &detail)
{
	return first + " fault: " + code + " [no subcode]\n\"" + string + "\"\nDetail: " + detail + "\n";
}

std::string request_head(const std::string &raw)
{
	size_t at = raw.find("\r\n\r\n");
	return at == std::string::npos ? raw : raw.substr(0, at + 4);
}

std::string request_body(const std::string &raw)
{
	size_t at = raw.find("\r\n\r\n");
	return at == std::string::npos ? "" : raw.substr(at + 4);
}

std::string request_line(const std::string &raw)
{
	return raw.substr(0, raw.find("\r\n"));
}

std::optional<std::string> header_value(const std::string &raw, const std::string &name)
{
	std::string head = request_head(raw);
	size_t line = head.find("\r\n");
	// line is the CRLF before the header to look at, so the search starts after the request line.
	// It ends at the CRLF of the empty line; a last header without its CRLF is not reported.
	while (line != std::string::npos && line + 2 < head.size()) {
		size_t start = line + 2;
		size_t end = head.find("\r\n", start);
		if (end == std::string::npos)
			break;
		size_t colon = head.find(':', start);
		if (colon != std::string::npos && colon < end && colon - start == name.size()) {
			bool same = true;
			// The casts keep bytes above 127 from reaching tolower() as negative values, for which
			// it is undefined.
			for (size_t i = 0; i < name.size() && same; i++)
				same = tolower(static_cast<unsigned char>(head[start + i])) ==
				       tolower(static_cast<unsigned char>(name[i]));
			if (same) {
				size_t v = colon + 1;
				while (v < end && head[v] == ' ')
					v++;
				return head.substr(v, end - v);
			}
		}
		line = end;
	}
	return std::nullopt;
}

std::string operation_of(const std::string &raw)
{
	std::string body = request_body(raw);
	size_t at = body.find(":Body");
	if (at == std::string::npos)
		return "";
	at = body.find('>', at);
	// The element must follow the Body tag directly: white space there, or the end tag of an empty
	// Body, gives "".
	if (at == std::string::npos || at + 1 >= body.size() || body[at + 1] != '<' || body.compare(at + 2, 1, "/") == 0)
		return "";
	size_t start = at + 2;
	size_t end = body.find_first_of(" />", start);
	std::string name = body.substr(start, end - start);
	size_t colon = name.find(':');
	return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::optional<std::string> element_content(const std::string &raw, const std::string &name)
{
	std::string body = request_body(raw);
	// Only a start tag without attributes matches. An empty element gives "", a missing one
	// nullopt.
	std::string open = "<" + name + ">", close = "</" + name + ">";
	size_t start = body.find(open);
	if (start == std::string::npos)
		return std::nullopt;
	start += open.size();
	size_t end = body.find(close, start);
	if (end == std::string::npos)
		return std::nullopt;
	return body.substr(start, end - start);
}

} // namespace support
