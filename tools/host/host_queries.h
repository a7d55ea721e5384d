/*
 * The host's metadata and library commands: each calls one entry of the
 * bound table's metadata sub-table (versions 3 to 5) or library sub-table
 * (version 5) and answers with one line. Host thread only; the library page
 * last taken is held here until the next one, library_free or unload.
 */
#ifndef VANTREL_HOST_QUERIES_H
#define VANTREL_HOST_QUERIES_H

#include "vantrelapi/vantrel.h"

/* The bound table: its version, the table itself (null before load) and
 * the context (null before create). */
typedef struct host_tables {
	int table;
	const void *api;
	vantrel *context;
} host_tables;

/* 1 when word is a metadata command (then answered), else 0. arg is the
 * first word after it; further words are read with strtok(NULL, ...). */
int host_metadata_command(const host_tables *tables, const char *word, const char *arg);
/* The same for the library commands. */
int host_library_command(const host_tables *tables, const char *word, const char *arg);
/* Frees the held page through the table that made it; before unload. */
void host_library_drop_page(void);

#endif
