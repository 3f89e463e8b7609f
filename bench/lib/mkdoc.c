/*
 * mkdoc: writes an inventory document of exactly SIZE bytes to FILE.
 *
 *   mkdoc SIZE FILE
 *
 * The document looks like what a school computer's collector writes: an XML
 * declaration, then one line per installed program, in ISO-8859-1, so that
 * it holds the characters that an upload escapes (<, >, &, line feeds) and
 * bytes above 127 (accented letters, which go out as two UTF-8 bytes each).
 * Blanks before the closing tag make up the exact size.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const programs[] = {
	"Editor de texto", "Planilha eletr\xf4nica", "Navegador", "Apresenta\xe7\xf5\x65s",
	"Dicion\xe1rio de portugu\xeas", "Calculadora cient\xed\x66ica", "Atlas geogr\xe1\x66ico",
	"Programa\xe7\xe3o para crian\xe7\x61s",
};
static const char *const vendors[] = {
	"Silva &amp; Filhos Ltda.", "Funda\xe7\xe3o Aberta", "Escola T\xe9\x63nica &amp; Cia",
	"Minist\xe9rio da Educa\xe7\xe3o",
};

int main(int argc, char **argv)
{
	static const char open_doc[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<inventario>\n";
	static const char close_doc[] = "</inventario>\n";
	char line[1024];
	long long size, written = 0;
	unsigned long i = 0;
	FILE *f;

	if (argc != 3 || (size = atoll(argv[1])) < 1024) {
		fprintf(stderr, "usage: mkdoc SIZE FILE (SIZE at least 1024)\n");
		return 2;
	}
	if (!(f = fopen(argv[2], "wb"))) {
		perror(argv[2]);
		return 1;
	}
	fputs(open_doc, f);
	written = (long long)strlen(open_doc);
	for (;;) {
		int n = snprintf(line, sizeof(line),
				 "\t<programa id=\"%lu\"><nome>%s %lu</nome><fabricante>%s</fabricante>"
				 "<vers\xe3o>%lu.%lu.%lu</vers\xe3o><tamanho unidade=\"KiB\">%lu</tamanho>"
				 "<instalado>%s</instalado></programa>\n",
				 i, programs[i % 8], i, vendors[i % 4], i % 7, i % 13, i % 101, (i * 7919) % 100000,
				 i % 3 ? "sim" : "n\xe3o");
		if (written + n + (long long)strlen(close_doc) > size)
			break;
		fwrite(line, 1, (size_t)n, f);
		written += n;
		i++;
	}
	while (written + (long long)strlen(close_doc) < size) {
		fputc(' ', f);
		written++;
	}
	fputs(close_doc, f);
	if (fclose(f)) {
		perror(argv[2]);
		return 1;
	}
	return 0;
}
