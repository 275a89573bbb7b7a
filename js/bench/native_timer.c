/* The native library's one-thread speed on the files named, through the C
 * interface the WebAssembly module exports: the native side of
 * js/bench/bench.js. Prints one JSON line a file: the best of `rounds` runs,
 * in seconds, of korvex_compress (type 1 and type 2) and korvex_decompress.
 *
 * Usage: native_timer rounds file... */
#define _POSIX_C_SOURCE 199309L
#include <korvex/korvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Seconds on a clock that wall-time changes do not set back; its zero point is arbitrary, so only
   the difference of two calls means anything. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Reads the whole file into a malloc'd buffer that the caller frees. On NULL, `*size` is left as
   it was. */
static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* An empty file still gets one byte, since malloc(0) may return NULL, which would read as a
       failure here. */
    unsigned char* data = malloc(n > 0 ? (size_t)n : 1);
    if (data == NULL || fread(data, 1, (size_t)n, f) != (size_t)n) {
        fclose(f);
        free(data);
        return NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return data;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: native_timer rounds file...\n");
        return 2;
    }
    const int rounds = atoi(argv[1]);
    for (int i = 2; i < argc; ++i) {
        size_t size = 0;
        unsigned char* data = read_file(argv[i], &size);
        if (data == NULL) {
            fprintf(stderr, "native_timer: cannot read %s\n", argv[i]);
            return 1;
        }
        const size_t bound = korvex_compress_bound(size);
        unsigned char* packed = malloc(bound);
        unsigned char* out = malloc(size > 0 ? size : 1);
        size_t packed_size = 0;
        size_t out_size = 0;
        /* Indexed by type - 1 for compression, with slot 2 for decompression; 1e30 seconds is far
           above a real run, so the first round replaces it. */
        double best[3] = {1e30, 1e30, 1e30};
        for (int r = 0; r < rounds; ++r) {
            /* Type 2 goes first because both types write into `packed`: the type 1 stream is what
               remains there, so the decompression below is timed on type 1 output. Reversing the
               loop would change what `decompress` measures. */
            for (int type = 2; type >= 1; --type) {
                const double t0 = now();
                if (korvex_compress((korvex_type)type, data, size, packed, bound, &packed_size) !=
                    KORVEX_OK) {
                    return 1;
                }
                const double t = now() - t0;
                if (t < best[type - 1]) {
                    best[type - 1] = t;
                }
            }
            const double t0 = now();
            if (korvex_decompress(packed, packed_size, out, size, &out_size, NULL) != KORVEX_OK) {
                return 1;
            }
            const double t = now() - t0;
            if (t < best[2]) {
                best[2] = t;
            }
        }
        /* Nine decimals keep the clock's nanosecond digits. */
        printf("{\"file\":\"%s\",\"size\":%zu,\"compress1\":%.9f,\"compress2\":%.9f,\"decompress\":%.9f}\n",
               argv[i], size, best[0], best[1], best[2]);
        free(data);
        free(packed);
        free(out);
    }
    return 0;
}
