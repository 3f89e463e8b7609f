#include "scripted_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace support {

Reply answer(std::string bytes)
{
	return Reply{std::move(bytes), Reply::ANSWER, 0};
}

Reply close_without_answer()
{
	return Reply{"", Reply::CLOSE_WITHOUT_ANSWER, 0};
}

Reply answer_and_hold(std::string bytes, int hold_ms)
{
	return Reply{std::move(bytes), Reply::ANSWER_AND_HOLD, hold_ms};
}

Reply close_after_reading(size_t read_limit)
{
	Reply r{"", Reply::CLOSE_WITHOUT_ANSWER, 0};
	r.read_limit = read_limit;
	return r;
}

Reply trickle(std::string bytes, size_t piece, int pause_ms)
{
	Reply r{std::move(bytes), Reply::ANSWER, 0};
	r.piece = piece;
	r.pause_ms = pause_ms;
	return r;
}

Reply endless(std::string bytes, std::string again, int pause_ms, int stream_ms)
{
	Reply r{std::move(bytes), Reply::ANSWER, 0};
	r.again = std::move(again);
	r.pause_ms = pause_ms;
	r.stream_ms = stream_ms;
	return r;
}

Reply stall_after_reading(size_t read_limit, int hold_ms)
{
	Reply r{"", Reply::STALL, hold_ms};
	r.read_limit = read_limit;
	return r;
}

Reply read_slowly(size_t piece, int pause_ms, int hold_ms)
{
	Reply r{"", Reply::READ_SLOWLY, hold_ms};
	r.read_limit = 0;
	r.piece = piece;
	r.pause_ms = pause_ms;
	return r;
}

namespace {

/* A TCP socket of 127.0.0.1 bound to port, or to a port the system chooses
 * when port is 0; port is then set to the port bound. */
int bound_socket(int &port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		throw std::runtime_error(std::string("socket: ") + strerror(errno));
	/* A fixed port may still be held by an earlier run's closed connections. */
	int on = 1;
	if (port != 0)
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	socklen_t len = sizeof(addr);
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
		int e = errno;
		close(fd);
		throw std::runtime_error(std::string("bind: ") + strerror(e));
	}
	port = ntohs(addr.sin_port);
	return fd;
}

std::string loopback_url(int port, const std::string &path)
{
	return "http://127.0.0.1:" + std::to_string(port) + path;
}

/* Waits up to timeout_ms for fd to be readable, then reads what is there.
 * Returns false at the end of the input, an error or the time-out. */
bool read_some(int fd, std::string &data, int timeout_ms)
{
	pollfd p{fd, POLLIN, 0};
	int r;
	while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR)
		;
	if (r <= 0)
		return false;
	char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) < 0 && errno == EINTR)
		;
	if (n <= 0)
		return false;
	data.append(buf, static_cast<size_t>(n));
	return true;
}

/* The body length that the head announces: 0 without Content-Length, -1 when
 * its value is not a plain decimal number. */
long announced_length(const std::string &head)
{
	std::string lower(head);
	for (char &c : lower)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	size_t at = lower.find("\r\ncontent-length:");
	if (at == std::string::npos)
		return 0;
	at += strlen("\r\ncontent-length:");
	while (at < head.size() && (head[at] == ' ' || head[at] == '\t'))
		at++;
	size_t end = head.find("\r\n", at);
	std::string value = head.substr(at, end - at);
	while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
		value.pop_back();
	if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
		return -1;
	return std::stol(value);
}

/* Reads at most limit bytes, until the end of the input or a silence of
 * timeout_ms. */
std::string read_at_most(int fd, size_t limit, int timeout_ms)
{
	std::string data;
	while (data.size() < limit) {
		pollfd p{fd, POLLIN, 0};
		int r;
		while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR)
			;
		if (r <= 0)
			break;
		char buf[65536];
		ssize_t n;
		while ((n = read(fd, buf, std::min(sizeof(buf), limit - data.size()))) < 0 && errno == EINTR)
			;
		if (n <= 0)
			break;
		data.append(buf, static_cast<size_t>(n));
	}
	return data;
}

/* Returns false once the peer is gone: nothing more to tell it. */
bool send_all(int fd, const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

/* Sends again until the peer goes or stream_ms have passed. */
void send_again(int fd, const Reply &reply)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.stream_ms);
	while (std::chrono::steady_clock::now() < end && send_all(fd, reply.again))
		if (reply.pause_ms)
			std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
}

/* Sends the reply's bytes, at once or piece by piece. */
void send_reply(int fd, const Reply &reply)
{
	if (!reply.again.empty()) {
		if (send_all(fd, reply.bytes))
			send_again(fd, reply);
		return;
	}
	if (!reply.piece) {
		send_all(fd, reply.bytes);
		return;
	}
	for (size_t at = 0; at < reply.bytes.size(); at += reply.piece) {
		if (at)
			std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
		if (!send_all(fd, reply.bytes.substr(at, reply.piece)))
			return;
	}
}

} // namespace

std::string read_request(int fd, int timeout_ms)
{
	std::string data;
	size_t head_end = std::string::npos;
	long body = 0;

	for (;;) {
		if (head_end == std::string::npos) {
			size_t at = data.find("\r\n\r\n");
			if (at != std::string::npos) {
				head_end = at + 4;
				body = announced_length(data.substr(0, head_end));
			}
		}
		if (head_end != std::string::npos && body >= 0 && data.size() >= head_end + static_cast<size_t>(body))
			break;
		if (!read_some(fd, data, timeout_ms))
			return data;
	}
	/* Bytes beyond the announced length show a wrong Content-Length. */
	while (read_some(fd, data, 0))
		;
	return data;
}

ScriptedService::ScriptedService(std::vector<Reply> script, int read_timeout_ms, int port)
    : script_(std::move(script)), read_timeout_ms_(read_timeout_ms), port_(port)
{
	listener_ = bound_socket(port_);
	if (listen(listener_, 16) < 0) {
		int e = errno;
		close(listener_);
		throw std::runtime_error(std::string("listen: ") + strerror(e));
	}
	thread_ = std::thread(&ScriptedService::serve, this);
}

ScriptedService::~ScriptedService()
{
	stop();
}

std::string ScriptedService::url(const std::string &path) const
{
	return loopback_url(port_, path);
}

void ScriptedService::stop()
{
	stopping_ = true;
	if (thread_.joinable())
		thread_.join();
	if (listener_ >= 0) {
		close(listener_);
		listener_ = -1;
	}
}

std::vector<std::string> ScriptedService::requests() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return requests_;
}

std::vector<std::string> ScriptedService::peers() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return peers_;
}

void ScriptedService::serve()
{
	size_t index = 0;

	for (;;) {
		/* Once stopping, one more look takes what is still waiting. */
		bool last = stopping_;
		pollfd p{listener_, POLLIN, 0};
		int r = poll(&p, 1, last ? 0 : 20);
		if (r > 0) {
			sockaddr_in from{};
			socklen_t len = sizeof(from);
			int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			char dotted[INET_ADDRSTRLEN] = "";
			inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof(dotted));
			{
				std::lock_guard<std::mutex> lock(mutex_);
				peers_.push_back(dotted);
			}
			handle(fd, index++);
			continue;
		}
		if (r < 0 && errno == EINTR)
			continue;
		if (last || r < 0)
			return;
	}
}

void ScriptedService::handle(int fd, size_t index)
{
	const Reply *reply = index < script_.size() ? &script_[index] : nullptr;
	std::string request = reply && reply->read_limit != SIZE_MAX
				      ? read_at_most(fd, reply->read_limit, read_timeout_ms_)
				      : read_request(fd, read_timeout_ms_);
	{
		std::lock_guard<std::mutex> lock(mutex_);
		requests_.push_back(request);
	}
	if (reply) {
		if (reply->action == Reply::STALL) {
			/* The request's rest stays unread, so the peer's end may never
			 * show (its last bytes wait behind a full window): the stall
			 * also ends when the test stops the service. */
			auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply->hold_ms);
			pollfd p{fd, POLLRDHUP, 0};
			while (!stopping_ && std::chrono::steady_clock::now() < end && poll(&p, 1, 50) <= 0)
				;
		} else if (reply->action == Reply::READ_SLOWLY) {
			auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply->hold_ms);
			std::vector<char> buf(reply->piece);
			while (!stopping_ && std::chrono::steady_clock::now() < end) {
				std::this_thread::sleep_for(std::chrono::milliseconds(reply->pause_ms));
				ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
				if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
					break;
			}
		} else if (reply->action != Reply::CLOSE_WITHOUT_ANSWER)
			send_reply(fd, *reply);
		if (reply->action == Reply::ANSWER_AND_HOLD) {
			std::string ignored;
			while (read_some(fd, ignored, reply->hold_ms))
				;
		}
	}
	close(fd);
}

RefusingPort::RefusingPort()
{
	fd_ = bound_socket(port_);
}

RefusingPort::~RefusingPort()
{
	close(fd_);
}

std::string RefusingPort::url(const std::string &path) const
{
	return loopback_url(port_, path);
}

} // namespace support
