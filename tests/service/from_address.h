/*
 * Requests to the service under test from a loopback address of the test's
 * choosing (127.0.0.2, 127.0.0.3, ...), so that the service sees agents and
 * proxies at different addresses on one machine.
 */
#ifndef FROM_ADDRESS_H
#define FROM_ADDRESS_H

#include "soap_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

/* Sends request from the loopback address source to port on 127.0.0.1 and
 * returns all that is answered up to the end of the connection ("" when no
 * connection could be made). */
inline std::string send_from(const char *source, int port, const std::string &request)
{
	struct sockaddr_in from = {}, to = {};
	struct timeval patience = { 60, 0 };
	std::string answer;
	char buf[4096];
	ssize_t n;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

	from.sin_family = to.sin_family = AF_INET;
	inet_pton(AF_INET, source, &from.sin_addr);
	inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
	to.sin_port = htons((uint16_t)port);
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
	if (!bind(fd, (struct sockaddr *)&from, sizeof(from)) && !connect(fd, (struct sockaddr *)&to, sizeof(to)) &&
	    send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size())
		while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
			answer.append(buf, (size_t)n);
	close(fd);
	return answer;
}

/* Whether something listens on port of 127.0.0.1. */
inline bool listening(int port)
{
	struct sockaddr_in to = {};
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	bool ok;

	to.sin_family = AF_INET;
	to.sin_port = htons((uint16_t)port);
	inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
	ok = connect(fd, (struct sockaddr *)&to, sizeof(to)) == 0;
	close(fd);
	return ok;
}

/* The answer's fault string or return text, or the answer itself. */
inline std::string gist(const std::string &answer)
{
	for (const char *tag : { "faultstring", "setInventoryReturn" }) {
		auto text = support::element_content(answer, tag);
		if (text)
			return *text;
	}
	return answer;
}

#endif
