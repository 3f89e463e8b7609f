/*
 * Replays a corpus through the entry of the fuzz targets, for builds without
 * libFuzzer: fuzz_replay OPERATION DIRECTORY [KNOWN_FAULTS].
 *
 * KNOWN_FAULTS lists answers that the agent still mishandles, one a line:
 * "OPERATION/FILE reason". They are skipped, with their reason, until fixed.
 * A broken promise aborts the run, after the name of the answer at fault.
 */
#include "answer_fuzz.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> read_known_faults(const char *path)
{
	std::map<std::string, std::string> known;
	std::ifstream in(path);
	std::string line;

	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream words(line);
		std::string name, reason;
		words >> name;
		std::getline(words >> std::ws, reason);
		known[name] = reason;
	}
	return known;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3 || argc > 4) {
		std::cerr << "usage: " << argv[0] << " OPERATION DIRECTORY [KNOWN_FAULTS]\n";
		return 2;
	}
	const std::string operation = argv[1];
	answer_entry entry = answer_entry_of(argv[1]);
	if (!entry) {
		std::cerr << "no such operation: " << operation << "\n";
		return 2;
	}
	std::map<std::string, std::string> known;
	if (argc == 4)
		known = read_known_faults(argv[3]);

	std::vector<fs::path> files;
	for (const auto &e : fs::directory_iterator(argv[2]))
		if (e.is_regular_file())
			files.push_back(e.path());
	std::sort(files.begin(), files.end());
	if (files.empty()) {
		std::cerr << "no answers in " << argv[2] << "\n";
		return 1;
	}

	int replayed = 0, skipped = 0;
	for (const fs::path &file : files) {
		const std::string name = operation + "/" + file.filename().string();
		if (known.count(name)) {
			std::cout << "skipped " << name << ": " << known[name] << "\n";
			skipped++;
			continue;
		}
		std::cout << "replay " << name << std::endl;
		std::ifstream in(file, std::ios::binary);
		std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		entry(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
		replayed++;
	}
	std::cout << "replayed " << replayed << " answers, skipped " << skipped << "\n";
	return 0;
}
