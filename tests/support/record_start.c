/* Stands in for a program that an update starts again: writes its arguments, one a line,
 * to the file named by MERIVANE_RECORD_START (through a temporary name, so that a reader
 * never sees half of it). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* path = getenv("MERIVANE_RECORD_START");
    if (!path) return 2;
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE* f = fopen(tmp, "w");
    if (!f) return 3;
    for (int i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
    fclose(f);
    return rename(tmp, path) == 0 ? 0 : 4;
}
