/*
 * Where an upload may come from: the networks file maps each INEP (the
 * value of the field named inep) to the networks of its schools. Without
 * the file every upload is taken; with it, an upload is kept only when its
 * INEP is listed and its peer lies in one of that INEP's networks. The file
 * is read at start and again on SIGHUP; a file that cannot be read then
 * leaves the rules read before.
 */
#ifndef NETWORKS_H
#define NETWORKS_H

#include <stddef.h>

struct field_values;
struct settings;

int networks_start(const struct settings *s, char *why, size_t why_size);
void networks_reload(void);
int networks_refuse(const struct field_values *values, const char *peer, char *why, size_t why_size);
void networks_stop(void);

#endif
