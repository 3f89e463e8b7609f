/*
 * A scripted HTTP service on 127.0.0.1 for end-to-end tests of the agent.
 *
 * It listens on a free port in a thread of the test process. For each
 * connection, in order, it reads one whole request (the head, then exactly
 * Content-Length bytes of body), records the raw bytes, then plays the next
 * reply of its script and closes. Connections beyond the script are recorded
 * too and closed without an answer, so a test sees any call it did not expect.
 */
#ifndef SUPPORT_SCRIPTED_SERVICE_H
#define SUPPORT_SCRIPTED_SERVICE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

/* What the service does on one connection once it has read the request. */
struct Reply {
	enum Action {
		ANSWER,			/* write bytes, close */
		CLOSE_WITHOUT_ANSWER,	/* close at once; bytes unused */
		ANSWER_AND_HOLD,	/* write bytes, keep the socket open up to hold_ms */
		STALL,			/* neither read nor write, up to hold_ms or stop() */
		READ_SLOWLY,		/* read piece bytes every pause_ms, up to hold_ms or stop() */
	};
	std::string bytes;
	Action action = ANSWER;
	int hold_ms = 0;
	/* How much of the request is read before the action: all of it, or at
	 * most this many bytes (0: none). Closing on unread bytes resets the
	 * connection, as a service that gives up on a request does. */
	size_t read_limit = SIZE_MAX;
	/* bytes leave in pieces of this size, pause_ms apart; 0: all at once. */
	size_t piece = 0;
	int pause_ms = 0;
	/* Then, when given: these bytes again and again, pause_ms apart, until
	 * the peer goes or stream_ms have passed (a service that never ends). */
	std::string again = "";
	int stream_ms = 0;
};

Reply answer(std::string bytes);
Reply close_without_answer();
/* The hold ends early when the peer closes its end. */
Reply answer_and_hold(std::string bytes, int hold_ms);
/* Closes once it has read at most read_limit bytes of the request. */
Reply close_after_reading(size_t read_limit);
/* Answers slowly: piece bytes at a time, pause_ms apart. */
Reply trickle(std::string bytes, size_t piece, int pause_ms);
/* Sends bytes, then again without end (stream_ms at most), pause_ms apart. */
Reply endless(std::string bytes, std::string again, int pause_ms, int stream_ms = 20000);
/* Reads at most read_limit bytes of the request, then neither reads nor
 * answers for hold_ms (or until the peer goes). */
Reply stall_after_reading(size_t read_limit, int hold_ms);
/* Reads the request piece bytes at a time, pause_ms apart, and never
 * answers (hold_ms at most). */
Reply read_slowly(size_t piece, int pause_ms, int hold_ms);

class ScriptedService {
public:
	/* read_timeout_ms bounds each wait for request bytes, so that a request
	 * with a bad or missing length cannot hang the test. port 0 lets the
	 * system choose a free port; another port that cannot be had throws
	 * std::runtime_error. */
	explicit ScriptedService(std::vector<Reply> script, int read_timeout_ms = 5000, int port = 0);
	~ScriptedService();
	ScriptedService(const ScriptedService &) = delete;
	ScriptedService &operator=(const ScriptedService &) = delete;

	int port() const { return port_; }
	/* "http://127.0.0.1:<port>" followed by path. */
	std::string url(const std::string &path = "/axis/Tamrel") const;

	/* Serves the connections already waiting, then ends the thread and
	 * closes the listening socket. Safe to call more than once. */
	void stop();

	/* The raw request of each connection so far, in order of arrival. */
	std::vector<std::string> requests() const;
	/* The source address of each connection so far, dotted ("127.0.0.1"),
	 * in the same order. */
	std::vector<std::string> peers() const;

private:
	void serve();
	void handle(int fd, size_t index);

	std::vector<Reply> script_;
	int read_timeout_ms_;
	int listener_ = -1;
	int port_ = 0;
	std::atomic<bool> stopping_{false};
	std::thread thread_;
	mutable std::mutex mutex_;
	std::vector<std::string> requests_;
	std::vector<std::string> peers_;
};

/* A port of 127.0.0.1 that refuses every connection while the object lives:
 * its socket is bound but never listens, so no one else can take the port. */
class RefusingPort {
public:
	RefusingPort();
	~RefusingPort();
	RefusingPort(const RefusingPort &) = delete;
	RefusingPort &operator=(const RefusingPort &) = delete;

	int port() const { return port_; }
	std::string url(const std::string &path = "/axis/Tamrel") const;

private:
	int fd_ = -1;
	int port_ = 0;
};

/* Reads one HTTP request from fd: the head up to the empty line, then the
 * number of body bytes its Content-Length names (none without the header;
 * up to the end of the input or a silence of timeout_ms when the value is
 * not a number), then whatever more has already arrived. */
std::string read_request(int fd, int timeout_ms);

} // namespace support

#endif
