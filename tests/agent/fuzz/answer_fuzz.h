/*
 * One call of the agent fed an arbitrary HTTP answer, without a network: the
 * connect hook pretends a connection, the request goes to a sink and the
 * receive hook hands out the given bytes, then the end of the input. For
 * getUpdateLink the getAgentVersion call comes first on the same context, as
 * in the update check.
 *
 * The same entries serve the libFuzzer targets and the replay of the corpus
 * in ordinary builds. A broken promise of a call aborts the process.
 */
#ifndef FUZZ_ANSWER_FUZZ_H
#define FUZZ_ANSWER_FUZZ_H

#include <stddef.h>
#include <stdint.h>

/* The calls the agent makes, by operation name; NULL for any other name. */
typedef int (*answer_entry)(const uint8_t *data, size_t size);
answer_entry answer_entry_of(const char *operation);

#endif
