/*
 * A libFuzzer target: every input is the whole HTTP answer to one call, the
 * one FUZZ_OPERATION names.
 */
#include "answer_fuzz.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const answer_entry entry = answer_entry_of(FUZZ_OPERATION);

	if (!entry) {
		fprintf(stderr, "no such operation: %s\n", FUZZ_OPERATION);
		abort();
	}
	return entry(data, size);
}
