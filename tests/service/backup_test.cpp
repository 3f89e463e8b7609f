/*
 * Backups: "backup FILE" copies a SQLite database while uploads go on,
 * "verify FILE" checks a copy and finds what was damaged; a PostgreSQL
 * database goes through pg_dump and pg_restore as the manual page says.
 * Each round trip keeps every document byte for byte.
 */
#include "files.h"
#include "process.h"
#include "running_service.h"
#include "wire_form.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

/* An upload of a document numbered n, with bytes above 127 in it (the
 * contract carries each byte as the character of its number). */
std::string upload(int n)
{
	return support::inventory_body("&lt;?xml version=\"1.0\" encoding=\"ISO-8859-1\"?&gt;&lt;inventory&gt;&lt;n&gt;" +
				       std::to_string(n) +
				       "&lt;/n&gt;&lt;name&gt;S\xc3\xa3o Jo\xc3\xa3o&lt;/name&gt;" + std::string(n % 7 * 100, 'x') +
				       "&lt;/inventory&gt;");
}

/* Every stored upload of database: id, sha256, document (unpacked). */
std::vector<std::vector<std::string>> documents(const std::string &database)
{
	return stored_documents(database);
}

class Backup : public RunningService {
protected:
	/* Runs the service's command with words on database. */
	support::RunResult command(const std::string &on, std::vector<std::string> words)
	{
		std::vector<std::string> args = { SERVICE_BINARY, "--database=" + on };
		args.insert(args.end(), words.begin(), words.end());
		return support::run(SERVICE_BINARY, args);
	}

	/* Sends count uploads numbered from first. Returns how many were
	 * answered "Success". */
	int send_uploads(int first, int count)
	{
		int ok = 0;
		for (int n = first; n < first + count; n++)
			ok += exchange(port, support::direct(std::to_string(port), upload(n)), false)
				      .find("<setInventoryReturn>Success</setInventoryReturn>") != std::string::npos;
		return ok;
	}

	/* Expects each document of copy to be the one of the same id in
	 * database, and the command show on the copy to give every shown-th
	 * (and the last) byte for byte. */
	void expect_same_documents(const std::string &copy, size_t at_least, size_t shown_th)
	{
		auto original = documents(database), copied = documents(copy);
		ASSERT_GE(copied.size(), at_least);
		ASSERT_LE(copied.size(), original.size());
		for (size_t i = 0; i < copied.size(); i++) {
			EXPECT_EQ(original[i], copied[i]) << "upload " << copied[i][0];
			if (i % shown_th && i + 1 < copied.size())
				continue;
			auto shown = command(copy, { "show", copied[i][0] });
			EXPECT_EQ(0, shown.status) << shown.err;
			EXPECT_EQ(original[i][2], shown.out) << "upload " << copied[i][0];
		}
	}
};

/* Copies made while uploads go on are whole, pass verify, and give every
 * document back byte for byte; a copy replaces the one before. */
TEST_F(Backup, CopyWhileUploadsGoOn)
{
	std::string copy = dir + "/copy.db";
	std::atomic<int> stored{ 0 };

	start();
	ASSERT_EQ(20, send_uploads(0, 20));
	std::thread uploads([&] { stored = send_uploads(20, 200); });
	for (int round = 0; round < 3; round++) {
		auto r = command(database, { "backup", copy });
		EXPECT_EQ(0, r.status) << r.err;
		EXPECT_EQ(copy + ": a copy of " + database + "\n", r.out);
		auto v = command(database, { "verify", copy });
		EXPECT_EQ(0, v.status) << v.err;
		EXPECT_EQ(0u, v.out.find(copy + ": intact; ")) << v.out;
		expect_same_documents(copy, 20, 50);
	}
	uploads.join();
	EXPECT_EQ(200, stored.load());
	ASSERT_EQ(0, command(database, { "backup", copy }).status);
	EXPECT_EQ(copy + ": intact; 220 documents, each matching its SHA-256\n", command(database, { "verify", copy }).out);
	EXPECT_EQ(0, stop());
	expect_same_documents(copy, 220, 10);
	/* nothing but the copy is left beside it */
	int files = 0;
	for (const auto &entry : std::filesystem::directory_iterator(dir))
		files += entry.path().filename().string().rfind("copy.db", 0) == 0;
	EXPECT_EQ(1, files);
}

/* verify finds a copy that was changed or damaged; backup refuses what it
 * cannot copy. */
TEST_F(Backup, DamageFound)
{
	std::string copy = dir + "/copy.db";

	start();
	ASSERT_EQ(30, send_uploads(0, 30));
	ASSERT_EQ(0, command(database, { "backup", copy }).status);

	/* a document changed behind its row's back */
	std::string changed = dir + "/changed.db";
	std::filesystem::copy_file(copy, changed);
	ASSERT_EQ("", execute(changed, "UPDATE uploads SET document = CAST('<inventory/>' AS BLOB), compression = 0"
				       " WHERE id = 2"));
	auto r = command(database, { "verify", changed });
	EXPECT_EQ(1, r.status);
	EXPECT_NE(std::string::npos, r.err.find(changed + ": upload 2: its document's SHA-256 is ")) << r.err;
	EXPECT_NE(std::string::npos, r.err.find("ERROR (1): " + changed + ": 1 of 30 documents differ from their SHA-256"))
		<< r.err;

	/* bytes overwritten in the middle of the file */
	std::string damaged = dir + "/damaged.db";
	std::filesystem::copy_file(copy, damaged);
	int fd = open(damaged.c_str(), O_WRONLY);
	std::string junk(20000, '\x5a');
	ASSERT_EQ((ssize_t)junk.size(), pwrite(fd, junk.data(), junk.size(), 20000));
	close(fd);
	r = command(database, { "verify", damaged });
	EXPECT_EQ(1, r.status);
	EXPECT_NE(std::string::npos, r.err.find("ERROR (1): " + damaged)) << r.err;

	/* not a database, and no file */
	support::write_file(dir + "/text", "just some words\n");
	static const struct {
		std::vector<std::string> words;
		const char *error;
	} refused[] = {
		{ { "verify", "TEXT" }, "ERROR (1): TEXT is no SQLite database that can be read: file is not a database\n" },
		{ { "verify", "MISSING" }, "ERROR (1): MISSING cannot be read: No such file or directory\n" },
		{ { "verify" }, "ERROR (1): verify takes one word, FILE (verify --help tells more).\n" },
		{ { "backup", "a", "b" }, "ERROR (1): backup takes one word, FILE (backup --help tells more).\n" },
	};
	for (const auto &c : refused) {
		std::vector<std::string> words;
		for (auto w : c.words)
			words.push_back(w == "TEXT" ? dir + "/text" : w == "MISSING" ? dir + "/missing" : w);
		r = command(database, words);
		std::string error = support::replaced(support::replaced(c.error, "TEXT", dir + "/text"), "MISSING",
						      dir + "/missing");
		EXPECT_EQ(1, r.status);
		EXPECT_EQ(error, r.err);
	}
	r = command("postgresql://127.0.0.1:1/inventory", { "backup", copy });
	EXPECT_EQ(1, r.status);
	EXPECT_EQ("ERROR (1): backup copies a SQLite database; for PostgreSQL, use pg_dump and pg_restore "
		  "(inventory-service(8), BACKUPS).\n",
		  r.err);
	/* the copy made before is untouched by the refusals */
	EXPECT_EQ(0, command(database, { "verify", copy }).status);
}

class PostgresBackup : public RunningService {
protected:
	const char *store_name() const override
	{
		return "PostgreSQL";
	}
};

/* pg_dump and pg_restore, as the manual page gives them, restore every
 * document byte for byte into a new database that the service then serves. */
TEST_F(PostgresBackup, DumpAndRestore)
{
	start();
	for (int n = 0; n < 25; n++)
		ASSERT_NE(std::string::npos, exchange(port, support::direct(std::to_string(port), upload(n)), false)
						     .find("<setInventoryReturn>Success</setInventoryReturn>"));
	std::string dump = dir + "/inventory.dump";
	auto r = support::run("/usr/bin/pg_dump", { "pg_dump", "--format=custom", "--file=" + dump, database });
	ASSERT_EQ(0, r.status) << r.err;

	std::string restored = database.substr(0, database.rfind('/')) + "/restored";
	ASSERT_EQ("", execute(database, "CREATE DATABASE restored"));
	r = support::run("/usr/bin/pg_restore", { "pg_restore", "--no-owner", "--dbname=" + restored, dump });
	ASSERT_EQ(0, r.status) << r.err;

	auto original = documents(database), copied = documents(restored);
	ASSERT_EQ(25u, copied.size());
	EXPECT_EQ(original, copied);
	EXPECT_EQ(0, stop());

	/* the service takes the restored database up where the other left off */
	database = restored;
	start();
	EXPECT_NE(std::string::npos, exchange(port, support::direct(std::to_string(port), upload(99)), false)
					     .find("<setInventoryReturn>Success</setInventoryReturn>"));
	EXPECT_EQ(0, stop());
	for (const auto &row : original) {
		auto shown = support::run(SERVICE_BINARY, { SERVICE_BINARY, "--database=" + restored, "show", row[0] });
		EXPECT_EQ(row[2], shown.out) << "upload " << row[0];
	}
	EXPECT_EQ(26u, documents(restored).size());
}

} // namespace
