/*
 * inventory-service with a networks file: an upload is kept only when the
 * INEP in its document is listed and its sender lies in that INEP's
 * networks; others get a Fault, are stored nowhere, logged and counted.
 * The file is read again on SIGHUP, and a bad one leaves the rules before.
 * Senders are loopback addresses of the test's choosing, straight or
 * through a trusted proxy's PROXY header.
 */
#include "files.h"
#include "from_address.h"
#include "process.h"
#include "running_service.h"
#include "wire_form.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kRules = "# the schools and their networks\n"
			   "12345678 127.0.0.2/32, 10.0.0.0/8   # lab A\n"
			   "\n"
			   "23456789 2001:db8::/32,127.0.0.5\n";

/* An upload of a document whose inep element holds inep (none when
 * empty), marked with mark. */
std::string upload(const std::string &inep, const std::string &mark)
{
	std::string doc = "&lt;inventory&gt;" + (inep.empty() ? "" : "&lt;inep&gt; " + inep + " &lt;/inep&gt;") +
			  "&lt;mark&gt;" + mark + "&lt;/mark&gt;&lt;/inventory&gt;";
	return support::direct("8888", support::inventory_body(doc));
}

class Networks : public RunningService {
protected:
	std::string rules;

	void SetUp() override
	{
		RunningService::SetUp();
		rules = dir + "/networks";
		support::write_file(rules, kRules);
	}

	/* Starts the service with the networks file and extra options. */
	void start_checking(std::vector<std::string> extra = {})
	{
		std::vector<std::string> options = { "--field=inep=/inventory/inep", "--networks=" + rules,
						     "--trusted-proxies=127.0.0.3" };
		options.insert(options.end(), extra.begin(), extra.end());
		start(options);
	}

	/* Whether an upload marked mark is stored. */
	bool stored(const std::string &mark)
	{
		for (const auto &r : stored_documents(database))
			if (r[2].find("<mark>" + mark + "</mark>") != std::string::npos)
				return true;
		return false;
	}

	/* The value of the line of /metrics that begins with name, or -1. */
	long long metric(const std::string &name)
	{
		std::string text = exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
		size_t at = text.find("\n" + name + " ");
		return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 2));
	}

	/* Waits for text in the service's log, up to 30 seconds. */
	bool log_shows(const std::string &text)
	{
		for (int tries = 0; tries < 300; tries++) {
			if (support::read_file(dir + "/service.log").find(text) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return false;
	}
};

/* Each sender and INEP: the answer, whether it is stored; every refusal
 * logged and counted. */
TEST_F(Networks, UploadsFromTheirSchoolsOnly)
{
	static const struct {
		const char *from, *header, *inep, *answer;
	} cases[] = {
		{ "127.0.0.2", "", "12345678", "Success" },
		{ "127.0.0.5", "", "23456789", "Success" },
		{ "127.0.0.3", "PROXY TCP6 2001:db8::9 ::1 4000 8888\r\n", "23456789", "Success" },
		{ "127.0.0.3", "PROXY TCP4 10.20.30.40 127.0.0.1 4000 8888\r\n", "12345678", "Success" },
		{ "127.0.0.4", "", "12345678", "Upload refused: 127.0.0.4 is not in the networks of INEP 12345678" },
		{ "127.0.0.3", "PROXY TCP4 192.0.2.1 127.0.0.1 4000 8888\r\n", "12345678",
		  "Upload refused: 192.0.2.1 is not in the networks of INEP 12345678" },
		{ "127.0.0.2", "", "23456789", "Upload refused: 127.0.0.2 is not in the networks of INEP 23456789" },
		{ "127.0.0.2", "", "99999999",
		  "Upload refused: INEP 99999999 is not among the schools this service takes uploads from" },
		{ "127.0.0.2", "", "",
		  "Upload refused: the document names no INEP, and this service takes uploads only from the networks "
		  "of the INEPs it knows" },
	};
	int n = 0, refused = 0;

	start_checking();
	for (const auto &c : cases) {
		std::string mark = "m" + std::to_string(++n);
		std::string answer = send_from(c.from, port, c.header + upload(c.inep, mark));
		bool success = std::string(c.answer) == "Success";

		EXPECT_EQ(c.answer, gist(answer)) << c.from << " " << c.inep;
		if (!success) {
			refused++;
			EXPECT_NE(std::string::npos, answer.find("<faultcode>SOAP-ENV:Client</faultcode>")) << answer;
			EXPECT_NE(std::string::npos, support::read_file(dir + "/service.log").find(c.answer));
		}
		EXPECT_EQ(success, stored(mark)) << c.from << " " << c.inep;
	}
	EXPECT_EQ(refused, metric("inventory_uploads_total{result=\"refused_network\"}"));
	EXPECT_EQ(4, metric("inventory_uploads_total{result=\"success\"}"));
}

/* With --without-inep=accept a document without an INEP is kept, from any
 * sender; one with an INEP is still checked. */
TEST_F(Networks, WithoutInepAccepted)
{
	start_checking({ "--without-inep=accept" });
	EXPECT_EQ("Success", gist(send_from("127.0.0.9", port, upload("", "a"))));
	EXPECT_EQ("Upload refused: 127.0.0.9 is not in the networks of INEP 12345678",
		  gist(send_from("127.0.0.9", port, upload("12345678", "b"))));
	EXPECT_TRUE(stored("a"));
	EXPECT_FALSE(stored("b"));
}

/* SIGHUP reads the file again; a bad file then keeps the rules in force and
 * the log says why. */
TEST_F(Networks, ReadAgainOnHangup)
{
	start_checking();
	EXPECT_EQ("Upload refused: 127.0.0.6 is not in the networks of INEP 12345678",
		  gist(send_from("127.0.0.6", port, upload("12345678", "before"))));

	support::write_file(rules, kRules + "12345678 127.0.0.6\n");
	kill(service.pid, SIGHUP);
	ASSERT_TRUE(log_shows("SIGHUP: networks file " + rules + " read again: 2 INEPs"));
	EXPECT_EQ("Success", gist(send_from("127.0.0.6", port, upload("12345678", "after"))));

	support::write_file(rules, "12345678 127.0.0.7\n1234 127.0.0.8\n");
	kill(service.pid, SIGHUP);
	ASSERT_TRUE(log_shows("SIGHUP: networks file " + rules + ", line 2: \"1234\" is no INEP (eight digits); "
			      "the networks read before stay in force"));
	EXPECT_EQ("Success", gist(send_from("127.0.0.6", port, upload("12345678", "kept"))));
	EXPECT_EQ("Upload refused: 127.0.0.7 is not in the networks of INEP 12345678",
		  gist(send_from("127.0.0.7", port, upload("12345678", "new"))));
	EXPECT_EQ(0, stop());
}

/* A file that cannot be read stops the service at start, saying where. */
TEST_F(Networks, BadFileAtStart)
{
	static const struct {
		const char *text, *error;
	} cases[] = {
		{ "1234567 10.0.0.0/8\n", "line 1: \"1234567\" is no INEP (eight digits)" },
		{ "# fine\n12345678 10.0.0.0/33\n", "line 2: \"10.0.0.0/33\" is no network (such as 10.1.2.0/24 or 2001:db8::/48)" },
		{ "12345678 10.0.0.0/8,school.example\n", "line 1: \"school.example\" is no network" },
		{ "12345678\n", "line 1: INEP 12345678 has no network" },
		{ "12345678 # 10.0.0.0/8\n", "line 1: INEP 12345678 has no network" },
	};

	for (const auto &c : cases) {
		support::write_file(rules, c.text);
		auto r = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--port=0", "--database=" + database,
							"--field=inep=/inventory/inep", "--networks=" + rules });
		EXPECT_EQ(1, r.status) << c.text;
		EXPECT_EQ(0u, r.err.find("ERROR (1): networks file " + rules + ", " + c.error)) << r.err;
		EXPECT_EQ(std::string::npos, r.err.find("USAGE")) << r.err;
	}
	auto r = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--port=0", "--database=" + database,
						"--networks=" + dir + "/missing" , "--field=inep=/inventory/inep" });
	EXPECT_EQ("ERROR (1): networks file " + dir + "/missing cannot be read: No such file or directory.\n", r.err);
	r = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--port=0", "--database=" + database, "--networks=" + rules });
	EXPECT_EQ("ERROR (1): --networks needs the field named inep, which holds a document's INEP "
		  "(--field inep=XPATH).\n",
		  r.err);
}

} // namespace
