/*
 * The requests of the inventory service, byte for byte, as services and the
 * proxies in front of them receive them, and a few answer forms that the
 * wire tests need beyond those of soap_text.h.
 *
 * The getAgentVersion body below is the reference: 508 bytes, written out in
 * full. Everything else that a test compares against is built from these
 * texts, so a changed byte shows in every request that carries it.
 */
#ifndef SUPPORT_WIRE_FORM_H
#define SUPPORT_WIRE_FORM_H

#include <string>

namespace support {

/* getAgentVersion with OperatingSystem 0: 508 bytes. */
inline const std::string kVersionBody =
	"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
	"xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
	"xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
	"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
	"xmlns:ns1=\"http://DefaultNamespace\">"
	"<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
	"<ns1:getAgentVersion><OperatingSystem>0</OperatingSystem></ns1:getAgentVersion>"
	"</SOAP-ENV:Body></SOAP-ENV:Envelope>";

/* getUpdateLink with OperatingSystem 0: 504 bytes. */
inline const std::string kLinkBody =
	"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
	"xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
	"xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
	"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
	"xmlns:ns1=\"http://DefaultNamespace\">"
	"<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
	"<ns1:getUpdateLink><OperatingSystem>0</OperatingSystem></ns1:getUpdateLink>"
	"</SOAP-ENV:Body></SOAP-ENV:Envelope>";

/* The body of a request whose Body holds element (the request element with
 * its content, as sent). */
inline std::string request_body_with(const std::string &element)
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
	       "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
	       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
	       "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
	       "xmlns:ns1=\"http://DefaultNamespace\">"
	       "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
	       element + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

/* setInventory carrying escaped, the document as it travels: 489 bytes plus
 * its length. */
inline std::string inventory_body(const std::string &escaped)
{
	return request_body_with("<ns1:setInventory><inventory>" + escaped + "</inventory></ns1:setInventory>");
}

/* A whole request: the head in its order, with the Content-Length of body,
 * then body. target is the path, or the whole URL through a proxy; extra
 * holds header lines (with their CRLF) that go before SOAPAction. */
inline std::string post(const std::string &target, const std::string &host, const std::string &body,
			const std::string &extra = "")
{
	return "POST " + target + " HTTP/1.1\r\n"
	       "Host: " + host + "\r\n"
	       "User-Agent: gSOAP/2.7\r\n"
	       "Content-Type: text/xml; charset=utf-8\r\n"
	       "Content-Length: " + std::to_string(body.size()) + "\r\n"
	       "Connection: close\r\n" +
	       extra + "SOAPAction: \"\"\r\n\r\n" + body;
}

/* A request to a service on 127.0.0.1 at port (a number, or a place that a
 * test fills in), straight to it: no proxy. */
inline std::string direct(const std::string &port, const std::string &body)
{
	return post("/axis/Tamrel", "127.0.0.1:" + port, body);
}

/* text with every from replaced by to. */
inline std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

/* A request body as it is sent while the SOAP context holds a header. */
inline std::string with_empty_header(const std::string &body)
{
	return replaced(body, "<SOAP-ENV:Body ", "<SOAP-ENV:Header></SOAP-ENV:Header><SOAP-ENV:Body ");
}

/* A SOAP 1.1 answer whose Envelope holds header_entries in a Header, then
 * body_content in the Body; bound prefixes as in soap_envelope(). */
inline std::string envelope_with_header(const std::string &header_entries, const std::string &body_content)
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	       "<SOAP-ENV:Envelope"
	       " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
	       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
	       " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
	       " xmlns:ns1=\"http://DefaultNamespace\">"
	       "<SOAP-ENV:Header>" +
	       header_entries + "</SOAP-ENV:Header><SOAP-ENV:Body>" + body_content +
	       "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

} // namespace support

#endif
