/*
 * Documents kept packed with zstd: every way a document is read back (show,
 * export, diff, the raw page, a backup's verify) gives its exact bytes,
 * checked by SHA-256; a new dictionary leaves the rows packed with an older
 * one (or none) readable; a damaged packed row is named, never given as
 * other bytes; the rows of an older service, kept raw, are packed by the
 * compress command while uploads go on. On both stores.
 */
#include "files.h"
#include "process.h"
#include "running_service.h"
#include "wire_form.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/* A document of machine host in ISO-8859-1, as a school's: accented
 * letters, escapes, and packages of which version differs. */
std::string document(const std::string &host, int version)
{
	std::string d = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<inventory><hostname>" + host +
			"</hostname><school>Escola S\xe3o Jo\xe3o &amp; Maria &lt;Cora\xe7\xe3o&gt;</school>\n";
	for (int p = 0; p < 300; p++)
		d += "<package name=\"lib-" + std::to_string(p) + "\" version=\"" + std::to_string(p % 7 + version) +
		     ".0\">Descri\xe7\xe3o do pacote n\xfamero " + std::to_string(p) + "</package>\n";
	return d + "</inventory>\n";
}

/* doc as the agent sends it: its markup escaped, each byte the character
 * of its number (in UTF-8). */
std::string escaped(const std::string &doc)
{
	std::string e;

	for (unsigned char c : doc) {
		if (c == '<')
			e += "&lt;";
		else if (c == '>')
			e += "&gt;";
		else if (c == '&')
			e += "&amp;";
		else if (c < 0x80)
			e += (char)c;
		else {
			e += (char)(0xc0 | c >> 6);
			e += (char)(0x80 | (c & 0x3f));
		}
	}
	return e;
}

/* text as hexadecimal digits. */
std::string hex_of(const std::string &text)
{
	static const char digits[] = "0123456789abcdef";
	std::string h;

	for (unsigned char c : text) {
		h += digits[c >> 4];
		h += digits[c & 15];
	}
	return h;
}

class Packing : public OnEveryStore {
protected:
	/* Runs the service's command with words. */
	support::RunResult command(std::vector<std::string> words)
	{
		std::vector<std::string> args = { SERVICE_BINARY, "--database=" + database };
		args.insert(args.end(), words.begin(), words.end());
		return support::run(SERVICE_BINARY, args);
	}

	/* Starts the service with the web view and the host name as key. */
	void serve()
	{
		start({ "--web", "--field=hostname=/inventory/hostname", "--machine-key=hostname" });
	}

	/* Uploads doc. Returns whether the answer was "Success". */
	bool send(const std::string &doc)
	{
		return exchange(port, support::direct(std::to_string(port), support::inventory_body(escaped(doc))), false)
			       .find("<setInventoryReturn>Success</setInventoryReturn>") != std::string::npos;
	}

	/* The body of the answer to a GET of path, and its status line. */
	std::string get(const std::string &path, std::string *status = NULL)
	{
		std::string a = exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
					 false);
		size_t head = a.find("\r\n\r\n");
		if (status)
			*status = a.substr(0, a.find("\r\n"));
		return head == std::string::npos ? "" : a.substr(head + 4);
	}

	/* The column of each upload's row, by id, as text. */
	std::vector<std::string> column(const std::string &expression)
	{
		std::vector<std::string> values;
		for (auto &r : Session(database).rows("SELECT CAST(" + expression + " AS TEXT) FROM uploads ORDER BY uploads.id"))
			values.push_back(r[0]);
		return values;
	}

	/* Expects every read path to give back sent[id] for each upload id:
	 * show, the raw page, and the SHA-256 of its row; export for the
	 * latest of each machine. */
	void expect_read_back(const std::map<std::string, std::string> &sent)
	{
		for (const auto &r : Session(database).rows("SELECT CAST(id AS TEXT), sha256 FROM uploads ORDER BY uploads.id")) {
			const std::string &doc = sent.at(r[0]);
			auto shown = command({ "show", r[0] });
			EXPECT_EQ(0, shown.status) << shown.err;
			EXPECT_EQ(sha256(doc), sha256(shown.out)) << "show " << r[0];
			EXPECT_EQ(sha256(doc), r[1]) << "row " << r[0];
			EXPECT_EQ(sha256(doc), sha256(get("/uploads/" + r[0] + "/raw"))) << "raw page " << r[0];
		}
		for (const auto &m : Session(database).rows("SELECT machine, CAST(latest AS TEXT) FROM machines")) {
			auto exported = command({ "export", "--machine=" + m[0] });
			EXPECT_EQ(0, exported.status) << exported.err;
			EXPECT_EQ(sha256(sent.at(m[1])), sha256(exported.out)) << "export " << m[0];
		}
	}
};

/* Documents come back byte for byte on every read path, packed to a
 * fraction; a tiny one that would not shrink stays raw. Dictionaries
 * trained one after the other leave every row readable with its own. */
TEST_P(Packing, EveryReadPathAndEveryDictionary)
{
	std::map<std::string, std::string> sent;	/* by upload id */
	int id = 0;

	serve();
	for (int m = 0; m < 10; m++) {
		std::string doc = document("pc-" + std::to_string(m), 1);
		ASSERT_TRUE(send(doc));
		sent[std::to_string(++id)] = doc;
	}
	ASSERT_TRUE(send("<a/>"));
	sent[std::to_string(++id)] = "<a/>";
	std::vector<std::string> packed = column("compression"), raw(packed.end() - 1, packed.end());
	packed.pop_back();
	EXPECT_EQ(std::vector<std::string>(10, "1"), packed);
	EXPECT_EQ(std::vector<std::string>({ "0" }), raw);
	for (auto &stored : Session(database).rows("SELECT CAST(length(document) AS TEXT), CAST(size AS TEXT) FROM uploads"
						   " WHERE compression = 1"))
		EXPECT_LT(std::stoll(stored[0]) * 5, std::stoll(stored[1])) << "packed to less than a fifth";
	expect_read_back(sent);

	/* diff reads both documents: one changed line of the packages */
	auto diff = command({ "diff", "1", "2" });
	EXPECT_EQ(0, diff.status) << diff.err;
	EXPECT_NE(std::string::npos, diff.out.find("\n-  <hostname>pc-0</hostname>\n")) << diff.out;
	EXPECT_NE(std::string::npos, diff.out.find("\n+  <hostname>pc-1</hostname>\n")) << diff.out;

	/* two dictionaries one after the other, each taken by the service
	 * started anew after it (a running one takes it within ten seconds) */
	for (int round = 1; round <= 2; round++) {
		auto trained = command({ "train-dictionary" });
		ASSERT_EQ(0, trained.status) << trained.err;
		EXPECT_EQ(0u, trained.out.find("dictionary " + std::to_string(round) + ": ")) << trained.out;
		EXPECT_EQ(0, stop());
		serve();
		for (int m = 0; m < 3; m++) {
			std::string doc = document("pc-" + std::to_string(m), round + 1);
			ASSERT_TRUE(send(doc));
			sent[std::to_string(++id)] = doc;
		}
	}
	std::vector<std::string> dictionaries = column("COALESCE(dictionary, 0)");
	EXPECT_EQ(std::set<std::string>({ "0", "1", "2" }), std::set<std::string>(dictionaries.begin(), dictionaries.end()));
	EXPECT_EQ("2", dictionaries.back());
	expect_read_back(sent);

	if (!on_postgres()) {
		std::string copy = dir + "/copy.db";
		ASSERT_EQ(0, command({ "backup", copy }).status);
		auto verified = command({ "verify", copy });
		EXPECT_EQ(copy + ": intact; " + std::to_string(id) + " documents, each matching its SHA-256\n", verified.out)
			<< verified.err;
	}
	EXPECT_EQ(0, stop());
}

/* A packed row damaged behind the service's back is named as damaged by
 * every read path, and none gives other bytes. */
TEST_P(Packing, DamagedRowNamed)
{
	serve();
	for (int m = 0; m < 3; m++)
		ASSERT_TRUE(send(document("pc-" + std::to_string(m), 1)));
	/* upload 1: bytes in the middle changed, so that the frame may still
	 * decode; upload 2: cut short */
	ASSERT_EQ("", execute(database, pick("UPDATE uploads SET document = CAST(substr(document, 1, 200) || X'5a5a5a5a' ||"
					     " substr(document, 205) AS BLOB) WHERE id = 1;"
					     "UPDATE uploads SET document = substr(document, 1, length(document) - 9) WHERE id = 2",
					     "UPDATE uploads SET document = overlay(document PLACING '\\x5a5a5a5a'::bytea FROM 201)"
					     " WHERE id = 1;"
					     "UPDATE uploads SET document = substr(document, 1, length(document) - 9) WHERE id = 2")));
	for (std::string id : { "1", "2" }) {
		auto shown = command({ "show", id });
		EXPECT_EQ(1, shown.status);
		EXPECT_EQ("", shown.out);
		EXPECT_NE(std::string::npos, shown.err.find("upload " + id + " is damaged: its stored document ")) << shown.err;
		std::string status, body = get("/uploads/" + id + "/raw", &status);
		EXPECT_EQ(std::string::npos, status.find(" 200 ")) << status;
		EXPECT_EQ(std::string::npos, body.find("<package")) << body;
	}
	EXPECT_EQ(0, command({ "show", "3" }).status);
	EXPECT_NE(std::string::npos, support::read_file(dir + "/service.log").find("upload 1 is damaged"));
	if (!on_postgres()) {
		std::string copy = dir + "/copy.db";
		ASSERT_EQ(0, command({ "backup", copy }).status);
		auto verified = command({ "verify", copy });
		EXPECT_EQ(1, verified.status);
		EXPECT_NE(std::string::npos, verified.err.find(copy + ": upload 1: ")) << verified.err;
		EXPECT_NE(std::string::npos, verified.err.find(copy + ": upload 2: ")) << verified.err;
		EXPECT_NE(std::string::npos, verified.err.find("2 of 3 documents differ")) << verified.err;
	}
	EXPECT_EQ(0, stop());
}

/* Rows kept raw, as an older service kept them, are packed by compress
 * while uploads go on; a second run finds nothing left to do. */
TEST_P(Packing, CompressPacksRawRows)
{
	std::map<std::string, std::string> sent;
	int id = 0;

	serve();
	for (int m = 0; m < 40; m++) {
		std::string doc = document("pc-" + std::to_string(m), 1);
		ASSERT_TRUE(send(doc));
		sent[std::to_string(++id)] = doc;
		ASSERT_EQ("", execute(database, "UPDATE uploads SET compression = 0, document = " +
							(on_postgres() ? "'\\x" + hex_of(doc) + "'::bytea" : "X'" + hex_of(doc) + "'") +
							" WHERE id = " + std::to_string(id)));
	}
	std::vector<std::string> later;
	std::thread uploads([&] {
		for (int m = 40; m < 60; m++) {
			std::string doc = document("pc-" + std::to_string(m), 2);
			if (send(doc))
				later.push_back(doc);
		}
	});
	auto packed = command({ "compress" });
	uploads.join();
	EXPECT_EQ(0, packed.status) << packed.err;
	EXPECT_NE(std::string::npos, packed.err.find("packed 40 documents: ")) << packed.err;
	ASSERT_EQ(20u, later.size());
	for (const auto &doc : later)
		sent[std::to_string(++id)] = doc;
	EXPECT_EQ(std::vector<std::string>(60, "1"), column("compression"));
	expect_read_back(sent);
	auto again = command({ "compress" });
	EXPECT_EQ(0, again.status);
	EXPECT_NE(std::string::npos, again.err.find("packed 0 documents: ")) << again.err;
	EXPECT_EQ(0, stop());
}

ON_EVERY_STORE(Packing);

} // namespace
