/*
 * What changed between two inventory documents: both in a canonical form,
 * one element per line, compared line by line as a unified diff.
 */
#ifndef DIFF_H
#define DIFF_H

#include <stddef.h>
#include <stdio.h>

int canonical_form(const char *doc, size_t size, char **text, size_t *length, char *why, size_t why_size);
int unified_diff(const char *a, size_t a_size, const char *b, size_t b_size, const char *a_label,
		 const char *b_label, FILE *out, long long work_max = 0);

#endif
