/* What the C tests share: the check that counts failures and goes on, a
 * buffer, and allocation, randomness and files that end the run when they
 * fail. Each test program includes it once. */
#ifndef KORVEX_TESTS_C_CHECK_H
#define KORVEX_TESTS_C_CHECK_H

#include <stdio.h>
#include <stdlib.h>

static int failures = 0;

#define CHECK(cond, ...)                                             \
    do {                                                             \
        if (!(cond)) {                                               \
            ++failures;                                              \
            printf("%s:%d: %s failed: ", __FILE__, __LINE__, #cond); \
            printf(__VA_ARGS__);                                     \
            printf("\n");                                            \
        }                                                            \
    } while (0)

typedef struct {
    unsigned char* data;
    size_t size;
} buffer;

static inline unsigned char* xmalloc(size_t size) {
    unsigned char* p = malloc(size == 0 ? 1 : size);
    if (p == NULL) {
        printf("out of memory\n");
        exit(1);
    }
    return p;
}

static inline unsigned long long next_random(unsigned long long* state) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    return *state >> 33;
}

static inline void write_whole(const char* path, const unsigned char* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (f == NULL || fwrite(data, 1, size, f) != size) {
        printf("cannot write %s\n", path);
        exit(1);
    }
    fclose(f);
}

#endif
