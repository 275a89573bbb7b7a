/* Times the C interface's whole-buffer calls as a C program makes them, for
 * bench/python_bench.py, which times the Python module's calls on the same
 * bytes in the same rounds. It runs beside the interpreter and takes one
 * command a line on standard input:
 *
 *   compress1 REPS FILE | compress2 REPS FILE | decompress REPS FILE |
 *   check REPS FILE
 *
 * and answers each with one line: the seconds that REPS calls took in all.
 * decompress and check take the file's type 1 compression. Each file is read, and
 * its buffers allocated and used once, on its first command, so that no
 * timed call is the first to touch them. */
#define _POSIX_C_SOURCE 199309L
#include <korvex/korvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
    char* path;
    unsigned char* data;
    size_t size;
    unsigned char* packed; /* the type 1 file */
    size_t packed_size;
    unsigned char* scratch; /* what the compress commands write */
    size_t bound;
    unsigned char* out;
} Entry;

static Entry entries[256];
static int entry_count = 0;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int fail(const char* what, const char* path) {
    fprintf(stderr, "c_call_timer: %s: %s\n", what, path);
    return 0;
}

static int load(Entry* e, const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return fail("cannot open", path);
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return fail("cannot seek", path);
    }
    const long n = ftell(f);
    rewind(f);
    e->size = n > 0 ? (size_t)n : 0;
    e->data = malloc(e->size + 1);
    if (e->data == NULL || fread(e->data, 1, e->size, f) != e->size) {
        fclose(f);
        return fail("cannot read", path);
    }
    fclose(f);
    e->bound = korvex_compress_bound(e->size);
    e->packed = malloc(e->bound);
    e->scratch = malloc(e->bound);
    e->out = malloc(e->size + 1);
    e->path = malloc(strlen(path) + 1);
    if (e->packed == NULL || e->scratch == NULL || e->out == NULL || e->path == NULL) {
        return fail("out of memory for", path);
    }
    strcpy(e->path, path);
    size_t out_size = 0;
    if (korvex_compress(KORVEX_TYPE1, e->data, e->size, e->packed, e->bound, &e->packed_size) != KORVEX_OK ||
        korvex_compress(KORVEX_TYPE2, e->data, e->size, e->scratch, e->bound, &out_size) != KORVEX_OK ||
        korvex_decompress(e->packed, e->packed_size, e->out, e->size, &out_size, NULL) != KORVEX_OK ||
        out_size != e->size || memcmp(e->out, e->data, e->size) != 0) {
        return fail("no round trip of", path);
    }
    return 1;
}

static Entry* find(const char* path) {
    for (int i = 0; i < entry_count; ++i) {
        if (strcmp(entries[i].path, path) == 0) {
            return &entries[i];
        }
    }
    if (entry_count == (int)(sizeof entries / sizeof entries[0])) {
        fail("too many files, at", path);
        return NULL;
    }
    Entry* e = &entries[entry_count];
    if (!load(e, path)) {
        return NULL;
    }
    ++entry_count;
    return e;
}

int main(void) {
    char line[4096];
    while (fgets(line, sizeof line, stdin) != NULL) {
        char op[32];
        long reps = 0;
        char path[4000];
        if (sscanf(line, "%31s %ld %3999[^\n]", op, &reps, path) != 3 || reps < 1) {
            fprintf(stderr, "c_call_timer: bad command: %s", line);
            return 1;
        }
        Entry* e = find(path);
        if (e == NULL) {
            return 1;
        }
        int rc = KORVEX_OK;
        size_t n = 0;
        const double t0 = now();
        if (strcmp(op, "compress1") == 0 || strcmp(op, "compress2") == 0) {
            const korvex_type type = op[8] == '1' ? KORVEX_TYPE1 : KORVEX_TYPE2;
            for (long r = 0; r < reps && rc == KORVEX_OK; ++r) {
                rc = korvex_compress(type, e->data, e->size, e->scratch, e->bound, &n);
            }
        } else if (strcmp(op, "decompress") == 0) {
            for (long r = 0; r < reps && rc == KORVEX_OK; ++r) {
                rc = korvex_decompress(e->packed, e->packed_size, e->out, e->size, &n, NULL);
            }
        } else if (strcmp(op, "check") == 0) {
            unsigned findings = 0;
            for (long r = 0; r < reps && rc == KORVEX_OK; ++r) {
                rc = korvex_check(e->packed, e->packed_size, &findings);
            }
        } else {
            fprintf(stderr, "c_call_timer: unknown call %s\n", op);
            return 1;
        }
        const double t = now() - t0;
        if (rc != KORVEX_OK) {
            fprintf(stderr, "c_call_timer: %s failed on %s: %s\n", op, path, korvex_error_name(rc));
            return 1;
        }
        printf("%.9f\n", t);
        fflush(stdout);
    }
    return 0;
}
