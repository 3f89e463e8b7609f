/*
 * The commands of the program, run instead of serving: "inventory-service
 * [OPTION]... NAME [ARGUMENT]...".
 */
#ifndef COMMANDS_H
#define COMMANDS_H

struct settings;

struct command {
	const char *name;
	const char *help;		/* one line for the help text */
	/* Returns the exit status; argv[0] is the command's name. */
	int (*run)(const struct settings *s, int argc, char **argv);
};

extern const struct command commands[];	/* ends with a row without a name */

#endif
