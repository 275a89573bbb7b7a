/* The C interface as a C99 program sees it: round trips, the bound, small
 * capacities, damaged files with their findings, and the same bytes as the
 * command line. Buffers are allocated at their exact sizes, so that the
 * sanitizer build sees any write past them. */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE /* MAP_ANONYMOUS, MAP_NORESERVE */

#include <sys/mman.h>
#include <unistd.h>
#include <dirent.h>
#include <korvex/korvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"

/* Files for the command line's runs, named by the process: the tests of the
 * shared and the static library run at once. */
static char tool_in[64], tool_out[64];

/* Fills `out` with the file's bytes, which the caller must free, and returns 1. It returns 0 when
   the file cannot be opened or fewer bytes arrive than its length. A failed open leaves `out` as
   the caller set it, so the NULL that run_tool puts there stays valid for free(). */
static int read_whole(const char* path, buffer* out) {
    FILE* f = fopen(path, "rb");
    long size;
    if (f == NULL) {
        return 0;
    }
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    out->size = (size_t)size;
    /* For an empty file xmalloc still hands out one byte, so the pointer is not NULL, and reading
       0 of 0 bytes counts as success. */
    out->data = xmalloc(out->size);
    if (fread(out->data, 1, out->size, f) != out->size) {
        fclose(f);
        free(out->data);
        return 0;
    }
    fclose(f);
    return 1;
}

/* The command line's output for `action` on `input`; size (size_t)-1 when
 * it wrote none. */
static buffer run_tool(const char* action, const unsigned char* input, size_t size) {
    char command[1024];
    /* The size (size_t)-1 equals no real file's size, so callers that compare sizes first never
       reach memcmp with the NULL data. */
    buffer out = {NULL, (size_t)-1};
    write_whole(tool_in, input, size);
    /* An output left by the previous run must go first, or a tool that writes nothing would seem
       to have produced the older bytes. */
    remove(tool_out);
    snprintf(command, sizeof command, "'%s' %s %s %s > /dev/null", KORVEX_EXE, action, tool_in, tool_out);
    /* Only a shell that could not be started counts here. A non-zero exit status is ignored, and
       whether an output file exists decides the result, since damaged inputs are run through this
       function too. */
    if (system(command) == -1 || !read_whole(tool_out, &out)) {
        out.size = (size_t)-1;
    }
    return out;
}

/* Compresses `input` through every entry point and both types, checks the
 * bound, the capacity one byte short, the unzeroed decompress and, when
 * `against_tool` is set, the command line's bytes. */
static void round_trip(const char* name, const unsigned char* input, size_t size, int against_tool) {
    /* Both workspaces are allocated on the first call and kept for the whole run. Later inputs and
       the other type therefore find them filled with leftovers, and the result must not depend on
       that. */
    static void* workspace = NULL;
    static unsigned char* odd_workspace = NULL; /* at an odd address: any alignment works */
    const korvex_type types[2] = {KORVEX_TYPE1, KORVEX_TYPE2};
    const size_t bound = korvex_compress_bound(size);
    int t, c;
    if (workspace == NULL) {
        workspace = xmalloc(korvex_workspace_size());
        /* The block from malloc is aligned, so one byte further is an odd address. The extra byte
           in the allocation keeps the full workspace size available behind it. */
        odd_workspace = xmalloc(korvex_workspace_size() + 1) + 1;
    }
    /* The worst case is literals only: the header, the input, and one token byte for each started
       group of 125. For 125 bytes the last term is 249 / 125 = 1, for 126 it is 250 / 125 = 2, and
       for an empty input 124 / 125 = 0, which leaves the header alone. */
    CHECK(bound == KORVEX_HEADER_SIZE + size + (size + 124) / 125, "%s: bound %zu", name, bound);
    for (t = 0; t < 2; ++t) {
        unsigned char* file = xmalloc(bound);
        unsigned char* again = xmalloc(bound);
        unsigned char* restored = xmalloc(size);
        size_t file_size = 0, again_size = 0, restored_size = 0;
        /* 99 is no valid set of the three finding bits, so a call that forgets to store its
           findings fails the comparison with 0. */
        unsigned findings = 99;
        int rc;

        /* This file is the reference for the rest of the loop: the workspace variant, every thread
           count, the exact capacities and the command line must all give the same bytes. */
        rc = korvex_compress(types[t], input, size, file, bound, &file_size);
        CHECK(rc == KORVEX_OK, "%s type %d: %s", name, types[t], korvex_error_name(rc));
        CHECK(file_size <= bound, "%s type %d: %zu past the bound %zu", name, types[t], file_size, bound);
        rc = korvex_compress_with_workspace(types[t], input, size, again, bound, &again_size, workspace,
                                            korvex_workspace_size());
        CHECK(rc == KORVEX_OK && again_size == file_size && memcmp(again, file, file_size) == 0,
              "%s type %d: the workspace variant differs", name, types[t]);
        for (c = 0; c < 4; ++c) {
            const unsigned threads[4] = {0, 2, 5, 16};
            rc = korvex_compress_threads(types[t], input, size, again, bound, &again_size, threads[c]);
            CHECK(rc == KORVEX_OK && again_size == file_size && memcmp(again, file, file_size) == 0,
                  "%s type %d: %u threads differ from one: %s", name, types[t], threads[c],
                  korvex_error_name(rc));
        }

        /* Both entry points take a capacity of exactly the file's size,
         * below the bound, and refuse one byte less without a write past
         * it: guard bytes follow the capacity. */
        for (c = 0; c < 2; ++c) {
            /* With c = 0 the capacity is the file's exact size and with c = 1 it is one byte less.
               A file always has its header, so the subtraction does not wrap even for an empty
               input. */
            const size_t capacity = file_size - (size_t)c;
            int entry;
            free(again);
            /* The eight guard bytes belong to the allocation, so a write just past the capacity
               shows up as a failed check that names the entry point, in a build without sanitizers
               as well. */
            again = xmalloc(capacity + 8);
            for (entry = 0; entry < 3; ++entry) {
                /* Set anew for each entry point, so that a write past the capacity is blamed on
                   the call that made it. */
                memset(again + capacity, 0xEE, 8);
                if (entry == 0) {
                    rc = korvex_compress(types[t], input, size, again, capacity, &again_size);
                } else if (entry == 1) {
                    rc = korvex_compress_with_workspace(types[t], input, size, again, capacity, &again_size,
                                                        odd_workspace, korvex_workspace_size());
                } else {
                    rc = korvex_compress_threads(types[t], input, size, again, capacity, &again_size, 0);
                }
                /* One byte short, the call must also report a size of 0, so that a caller cannot
                   take the partial output for a file. */
                CHECK(c == 0
                          ? rc == KORVEX_OK && again_size == file_size && memcmp(again, file, file_size) == 0
                          : rc == KORVEX_ERROR_DST_TOO_SMALL && again_size == 0,
                      "%s type %d entry %d: capacity %zu of %zu: %s", name, types[t], entry, capacity,
                      file_size, korvex_error_name(rc));
                CHECK(memcmp(again + capacity, "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 8) == 0,
                      "%s type %d entry %d: written past a capacity of %zu", name, types[t], entry, capacity);
            }
        }

        memset(restored, 0xA5, size); /* not zeroed: decompress owns that */
        rc = korvex_decompress(file, file_size, restored, size, &restored_size, &findings);
        CHECK(rc == KORVEX_OK && restored_size == size && findings == 0 && memcmp(restored, input, size) == 0,
              "%s type %d: round trip: %s, findings %u", name, types[t], korvex_error_name(rc), findings);
        /* The check without output sees what decompress sees, whole and cut. */
        for (c = 0; c < 2; ++c) {
            /* The second pass keeps the header and half of the token bytes: a file of 11 bytes
               with a 5-byte header is cut to 5 + 6 / 2 = 8. As the header stays whole, decompress
               still returns KORVEX_OK and reports the damage through the findings only. For an
               empty input both passes see the same 5 bytes. */
            const size_t cut = c == 0 ? file_size : KORVEX_HEADER_SIZE + (file_size - KORVEX_HEADER_SIZE) / 2;
            unsigned checked = 55;
            rc = korvex_decompress(file, cut, restored, size, &restored_size, &findings);
            CHECK(rc == KORVEX_OK && korvex_check(file, cut, &checked) == KORVEX_OK && checked == findings,
                  "%s type %d: check of %zu bytes found %u, decompress %u", name, types[t], cut, checked,
                  findings);
        }

        if (against_tool) {
            buffer tool = run_tool(types[t] == KORVEX_TYPE1 ? "-c" : "-c2", input, size);
            CHECK(tool.size == file_size && memcmp(tool.data, file, file_size) == 0,
                  "%s type %d: the command line wrote %zu bytes, the library %zu", name, types[t], tool.size,
                  file_size);
            free(tool.data);
        }
        free(file);
        free(again);
        free(restored);
    }
}

static void generated_inputs(void) {
    /* The sizes sit around the limits of the format: 124 to 126 around one full literal run of
       125, 250 and 251 around two, and 141 is one whole period of kind 4 (125 + 16). */
    static const size_t sizes[] = {0, 1, 2, 3, 15, 16, 17, 124, 125, 126, 141, 250, 251, 4096, 70000, 300000};
    /* A fixed seed makes every run test the same data. The state is not reset between kinds and
       sizes, so the random inputs of two sizes are not prefixes of each other. */
    unsigned long long state = 42;
    size_t s, i;
    for (s = 0; s < sizeof sizes / sizeof sizes[0]; ++s) {
        const size_t n = sizes[s];
        unsigned char* data = xmalloc(n);
        char name[64];
        int kind;
        for (kind = 0; kind < 5; ++kind) {
            for (i = 0; i < n; ++i) {
                switch (kind) {
                    case 0: /* all different where possible: only literals */
                        /* 167 is odd, so i * 167 takes each of the 256 byte values once before it
                           repeats. The second term moves each following block of 256 on by 13:
                           data[0] is 0 and data[256] is 13, so the blocks are not plain repeats at
                           a distance of 256. */
                        data[i] = (unsigned char)(i * 167 + (i >> 8) * 13);
                        break;
                    case 1: /* zeros: copies from the zero history, then fills */
                        data[i] = 0;
                        break;
                    case 2: /* random bytes over a small alphabet: short copies */
                        data[i] = (unsigned char)('a' + next_random(&state) % 4);
                        break;
                    case 3: /* random bytes: literals with rare copies */
                        data[i] = (unsigned char)next_random(&state);
                        break;
                    default: /* literal runs of every length between copies of 16 */
                        /* The positions 0 to 124 of each period are random and 125 to 140 are
                           sevens, so a full literal run is followed by 16 equal bytes. */
                        data[i] = (i % 141) < 125 ? (unsigned char)next_random(&state) : 7;
                        break;
                }
            }
            snprintf(name, sizeof name, "generated kind %d size %zu", kind, n);
            /* Each comparison with the command line starts a process and goes through files, once
               per type, so it is limited to inputs of at most 4096 bytes. */
            round_trip(name, data, n, n <= 4096);
        }
        free(data);
    }
}

/* Every file of a folder, which must hold at least one. */
static void files_in(const char* folder) {
    DIR* dir = opendir(folder);
    struct dirent* entry;
    int count = 0;
    CHECK(dir != NULL, "cannot open %s", folder);
    /* CHECK only counts the failure and goes on, so the function has to leave by itself before
       readdir gets a null pointer. */
    if (dir == NULL) {
        return;
    }
    while ((entry = readdir(dir)) != NULL) {
        char path[4096];
        buffer file;
        /* Skips "." and "..", and with them any hidden file. */
        if (entry->d_name[0] == '.') {
            continue;
        }
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        /* An entry that cannot be read is passed over and not counted, which is why the count is
           checked at the end: a folder without one readable file would otherwise pass unnoticed. */
        if (!read_whole(path, &file)) {
            continue;
        }
        round_trip(entry->d_name, file.data, file.size, 1);
        free(file.data);
        ++count;
    }
    closedir(dir);
    CHECK(count > 0, "%s holds no files", folder);
}

/* The sample files made at build time, and with KORVEX_TEST_WITH_CORPUS the
 * real files of the corpus folder. */
static void corpus_files(void) {
    files_in(KORVEX_SAMPLE_DIR);
    /* This is an ordinary `if`, not a preprocessor test, so KORVEX_TEST_WITH_CORPUS needs a value
       and KORVEX_CORPUS_DIR a definition even when the corpus is switched off. */
    if (KORVEX_TEST_WITH_CORPUS) {
        files_in(KORVEX_CORPUS_DIR);
    }
}

/* A damaged or odd file, what decompress must say about it, and the bytes
 * it must write. */
typedef struct {
    const char* name;
    size_t file_size;
    /* The initialiser pads the array with zeros, and a zero is also the end token. Only the first
       file_size bytes are the file, so that field must be counted by hand when a case is added. */
    unsigned char file[24];
    int rc;
    unsigned findings;
    size_t capacity; /* 0: the header's size */
    /* The size from the header, even when the tokens end early: "cut to the header" still expects
       12. It is 0 for a refused file. */
    size_t out_size;
    /* The expected text up to its first zero byte. Everything between there and out_size is
       expected to be zero, so 16 bytes are enough even for the case of 300, but an expected output
       cannot have a zero before its last text byte. */
    unsigned char out[16];
} damaged_case;

/* The type byte, then the uncompressed size in four bytes with the lowest first: 12 here, while
   0x2C, 1, 0, 0 in the table stands for 44 + 256 = 300. */
#define ABC_HEADER 1, 12, 0, 0, 0
/* A literal of 3 bytes and a copy token of two bytes. Type 1 reads the copy as 9 bytes, 3 + 9 =
   12, which fills the output exactly; type 2 reads it as 6 and ends at 9. With the header the file
   has 5 + 6 = 11 bytes. */
#define ABC_TOKENS 3, 'a', 'b', 'c', 0xB0, 2
#define ABC "abcabcabcabc"
#define ENDED KORVEX_FOUND_ENDED_EARLY
#define TRAILING KORVEX_FOUND_TRAILING_BYTES
#define CUT KORVEX_FOUND_CUT_TOKEN

/* Damage in the tokens is no error: those rows return KORVEX_OK with findings, and only a bad
   header or a small capacity is refused. In "early end token", AB is written, the 0 ends the
   stream, four bytes are left and the output is not full, hence ENDED and TRAILING. In "flip that
   breaks a token", 0x7F takes 'a' and 'b' as a fill count and 'c' as the byte to fill with. The
   count runs past the 12 bytes, so the token is CUT, and the old copy token is TRAILING. */
static const damaged_case damaged_cases[] = {
    {"intact", 11, {ABC_HEADER, ABC_TOKENS}, KORVEX_OK, 0, 0, 12, ABC},
    {"cut inside the copy token",
     10,
     {ABC_HEADER, 3, 'a', 'b', 'c', 0xB0},
     KORVEX_OK,
     ENDED | CUT,
     0,
     12,
     "abc"},
    {"cut after the literal", 9, {ABC_HEADER, 3, 'a', 'b', 'c'}, KORVEX_OK, ENDED, 0, 12, "abc"},
    {"cut inside the literal", 7, {ABC_HEADER, 3, 'a'}, KORVEX_OK, ENDED | CUT, 0, 12, "a"},
    {"cut to the header", 5, {ABC_HEADER}, KORVEX_OK, ENDED, 0, 12, ""},
    /* A tail longer than the decoder's own scratch, which it clears itself. */
    {"cut long before the end", 9, {1, 0x2C, 1, 0, 0, 3, 'a', 'b', 'c'}, KORVEX_OK, ENDED, 0, 300, "abc"},
    {"trailing bytes", 13, {ABC_HEADER, ABC_TOKENS, 'x', 'y'}, KORVEX_OK, TRAILING, 0, 12, ABC},
    {"end token after the output", 12, {ABC_HEADER, ABC_TOKENS, 0}, KORVEX_OK, TRAILING, 0, 12, ABC},
    {"early end token",
     13,
     {1, 6, 0, 0, 0, 2, 'A', 'B', 0, 3, 'C', 'C', 'C'},
     KORVEX_OK,
     ENDED | TRAILING,
     0,
     6,
     "AB"},
    {"end token as the last byte", 9, {1, 6, 0, 0, 0, 2, 'A', 'B', 0}, KORVEX_OK, ENDED, 0, 6, "AB"},
    {"copy clipped at the output's end",
     11,
     {1, 10, 0, 0, 0, ABC_TOKENS},
     KORVEX_OK,
     CUT,
     0,
     10,
     "abcabcabca"},
    {"literal clipped at the output's end",
     9,
     {1, 2, 0, 0, 0, 3, 'a', 'b', 'c'},
     KORVEX_OK,
     CUT | TRAILING,
     0,
     2,
     "ab"},
    {"flip that breaks a token",
     11,
     {ABC_HEADER, 0x7F, 'a', 'b', 'c', 0xB0, 2},
     KORVEX_OK,
     CUT | TRAILING,
     0,
     12,
     "cccccccccccc"},
    {"flip that keeps the tokens",
     11,
     {ABC_HEADER, 3, 'a', 'c', 'c', 0xB0, 2},
     KORVEX_OK,
     0,
     0,
     12,
     "accaccaccacc"},
    {"type 2 reads the copy as 6 bytes",
     11,
     {2, 12, 0, 0, 0, ABC_TOKENS},
     KORVEX_OK,
     ENDED,
     0,
     12,
     "abcabcabc"},
    {"empty long fill, then a literal",
     11,
     {1, 3, 0, 0, 0, 0x7F, 0, 0, 0x41, 1, 0x42},
     KORVEX_OK,
     ENDED,
     0,
     3,
     "B"},
    {"empty size, tokens left", 7, {1, 0, 0, 0, 0, 1, 'a'}, KORVEX_OK, TRAILING, 0, 0, ""},
    {"unknown type", 11, {3, 12, 0, 0, 0, ABC_TOKENS}, KORVEX_ERROR_NOT_KORVEX, 0, 0, 0, ""},
    {"type 0", 5, {0, 0, 0, 0, 0}, KORVEX_ERROR_NOT_KORVEX, 0, 0, 0, ""},
    {"short header", 4, {1, 12, 0, 0}, KORVEX_ERROR_NOT_KORVEX, 0, 0, 0, ""},
    {"capacity a byte short", 11, {ABC_HEADER, ABC_TOKENS}, KORVEX_ERROR_DST_TOO_SMALL, 0, 11, 0, ""},
};

static void damaged_files(void) {
    size_t c;
    for (c = 0; c < sizeof damaged_cases / sizeof damaged_cases[0]; ++c) {
        const damaged_case* d = &damaged_cases[c];
        uint32_t header_size = 0;
        const int has_header = korvex_uncompressed_size(d->file, d->file_size, &header_size) == KORVEX_OK;
        /* A refused header leaves header_size at 0, so such a case runs with a capacity of 0 and
           only the guard bytes behind it. */
        const size_t capacity = d->capacity != 0 ? d->capacity : header_size;
        const size_t guard = 8;
        unsigned char* out = xmalloc(capacity + guard);
        /* 77 here and in `findings` is a value no case expects, so a result the call did not store
           is noticed. */
        size_t out_size = 77, i;
        unsigned findings = 77;
        int rc;

        memset(out, 0xEE, capacity + guard);
        rc = korvex_decompress(d->file, d->file_size, out, capacity, &out_size, &findings);
        CHECK(rc == d->rc, "%s: %s", d->name, korvex_error_name(rc));
        {
            unsigned checked = 55;
            const int check_rc = korvex_check(d->file, d->file_size, &checked);
            /* korvex_check takes no capacity and so cannot fail for lack of room. The case that
               sets its own capacity is refused by decompress, so its findings are not compared
               with those of the check. Without a valid header the check must clear the findings as
               well as return the error. */
            CHECK(has_header ? check_rc == KORVEX_OK && (d->capacity != 0 || checked == d->findings)
                             : check_rc == KORVEX_ERROR_NOT_KORVEX && checked == 0,
                  "%s: check %s, found %u", d->name, korvex_error_name(check_rc), checked);
        }
        if (rc != KORVEX_OK) {
            /* A refused call may not touch the buffer at all, neither the capacity nor the guard. */
            for (i = 0; i < capacity + guard; ++i) {
                CHECK(out[i] == 0xEE, "%s: byte %zu written although refused", d->name, i);
            }
            CHECK(out_size == 0, "%s: size %zu although refused", d->name, out_size);
            free(out);
            continue;
        }
        CHECK(has_header && out_size == d->out_size, "%s: size %zu", d->name, out_size);
        CHECK(findings == d->findings, "%s: findings %u, expected %u", d->name, findings, d->findings);
        for (i = 0; i < out_size; ++i) {
            /* For "cut after the literal" the bytes 0 to 2 are "abc" and 3 to 11 are zero. The
               buffer was filled with 0xEE, so those zeros prove that decompress cleared the
               missing tail itself. */
            const unsigned char expected = i < strlen((const char*)d->out) ? d->out[i] : 0;
            CHECK(out[i] == expected, "%s: byte %zu is %02x", d->name, i, out[i]);
        }
        for (i = capacity; i < capacity + guard; ++i) {
            CHECK(out[i] == 0xEE, "%s: byte %zu written past the capacity", d->name, i);
        }
        {
            /* The command line has to restore the same bytes from a damaged file, zero tail
               included. Refused cases have left the loop before this point. */
            buffer tool = run_tool("-d", d->file, d->file_size);
            CHECK(tool.size == out_size && memcmp(tool.data, out, out_size) == 0,
                  "%s: the command line wrote other bytes", d->name);
            free(tool.data);
        }
        /* A null findings pointer is allowed. */
        CHECK(korvex_decompress(d->file, d->file_size, out, capacity, &out_size, NULL) == KORVEX_OK,
              "%s: without findings", d->name);
        free(out);
    }
}

static void arguments_and_names(void) {
    unsigned char dst[64];
    /* Starts at a value other than 0, so that the first check below proves that a refused call
       clears the size. */
    size_t n = 5;
    uint32_t size = 0;
    char ws;
    CHECK(korvex_version_number() == KORVEX_VERSION_NUMBER, "%u", korvex_version_number());
    CHECK(strcmp(korvex_version_string(), KORVEX_VERSION_STRING) == 0, "%s", korvex_version_string());
    CHECK(strcmp(korvex_error_name(KORVEX_ERROR_DST_TOO_SMALL), "KORVEX_ERROR_DST_TOO_SMALL") == 0, "name");
    CHECK(strcmp(korvex_error_name(KORVEX_ERROR_NO_MEMORY), "KORVEX_ERROR_NO_MEMORY") == 0, "name");
    CHECK(strcmp(korvex_error_name(-99), "KORVEX_ERROR_UNKNOWN") == 0, "name");
    CHECK(korvex_compress_bound(0) == KORVEX_HEADER_SIZE, "bound of nothing");
    CHECK(korvex_compress((korvex_type)3, "a", 1, dst, sizeof dst, &n) == KORVEX_ERROR_BAD_ARGUMENT && n == 0,
          "type 3");
    CHECK(korvex_compress(KORVEX_TYPE1, NULL, 1, dst, sizeof dst, &n) == KORVEX_ERROR_BAD_ARGUMENT,
          "null src");
    CHECK(korvex_compress(KORVEX_TYPE1, "a", 1, dst, sizeof dst, NULL) == KORVEX_ERROR_BAD_ARGUMENT,
          "null size");
    CHECK(korvex_compress_with_workspace(KORVEX_TYPE1, "a", 1, dst, sizeof dst, &n, &ws, 1) ==
              KORVEX_ERROR_BAD_ARGUMENT,
          "small workspace");
    CHECK(korvex_compress_threads((korvex_type)0, "a", 1, dst, sizeof dst, &n, 4) ==
                  KORVEX_ERROR_BAD_ARGUMENT &&
              n == 0,
          "threads: type 0");
    CHECK(korvex_compress_threads(KORVEX_TYPE2, NULL, 1, dst, sizeof dst, &n, 4) == KORVEX_ERROR_BAD_ARGUMENT,
          "threads: null src");
    /* A null source is accepted when its size is 0, unlike the null source of size 1 above. The
       file is then the header alone: the type byte 2 and a size of zero. */
    CHECK(korvex_compress(KORVEX_TYPE2, NULL, 0, dst, sizeof dst, &n) == KORVEX_OK &&
              n == KORVEX_HEADER_SIZE && memcmp(dst, "\2\0\0\0\0", 5) == 0,
          "empty input");
    /* The history before the input counts as zeros, so even the first three bytes can be a copy.
       Its token takes 2 bytes, which gives 5 + 2 = 7, where a literal would need 1 + 3 and give 9. */
    CHECK(korvex_compress(KORVEX_TYPE1, "\0\0\0", 3, dst, sizeof dst, &n) == KORVEX_OK && n == 7 &&
              memcmp(dst, "\1\3\0\0\0\x80\0", 7) == 0,
          "three zero bytes");
    CHECK(korvex_uncompressed_size("\2\x2C\1\0\0", 5, &size) == KORVEX_OK && size == 300, "size %u", size);
    CHECK(korvex_uncompressed_size(NULL, 0, &size) == KORVEX_ERROR_NOT_KORVEX, "no header");
    /* An empty output may come without a buffer. */
    CHECK(korvex_decompress("\1\0\0\0\0", 5, NULL, 0, &n, NULL) == KORVEX_OK && n == 0, "empty, no buffer");
    /* With a 32-bit size_t the largest size plus one would wrap to 0, so these cases need a wider
       type. */
    if (sizeof(size_t) > 4) {
        /* Address space for the largest inputs, of which only the start is
         * ever read: pages of zeros, given memory only when touched. */
        const size_t too_large = (size_t)KORVEX_MAX_INPUT_SIZE + 1;
        void* huge = mmap(NULL, too_large, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        /* 0 can stand for "too large" because every real bound includes at least the header. */
        CHECK(korvex_compress_bound(too_large) == 0, "bound of 4 GiB");
        /* The system may refuse to reserve this much address space. The cases are then left out
           and not counted as failures. */
        if (huge != MAP_FAILED) {
            /* Refused before the input is read. */
            CHECK(korvex_compress(KORVEX_TYPE1, huge, too_large, dst, sizeof dst, &n) ==
                      KORVEX_ERROR_INPUT_TOO_LARGE,
                  "4 GiB");
            /* The largest input is no error of its size: it does not fit. */
            CHECK(korvex_compress(KORVEX_TYPE1, huge, KORVEX_MAX_INPUT_SIZE, dst, sizeof dst, &n) ==
                          KORVEX_ERROR_DST_TOO_SMALL &&
                      n == 0,
                  "largest input, small capacity");
            /* A null destination with a capacity of 0 is not a bad argument. It only fails for
               lack of room. */
            CHECK(korvex_compress(KORVEX_TYPE2, huge, KORVEX_MAX_INPUT_SIZE, NULL, 0, &n) ==
                      KORVEX_ERROR_DST_TOO_SMALL,
                  "largest input, no capacity");
            munmap(huge, too_large);
        }
    }
}

/* Input and output that share a byte are refused before anything is
 * written, by every call; buffers that only touch are not. */
static void overlapping_buffers(void) {
/* A macro and not a const variable, because C wants a constant expression for the length of a
   static array. It is undefined after the function, as other functions use the name for their
   parameters. */
#define size ((size_t)4096)
    static unsigned char memory[3 * size];
    /* Three blocks of 4096 bytes lie side by side: the decompressed output, the compressed file
       and the text. Each touches the next without sharing a byte, which the first three checks
       need to be accepted. */
    unsigned char* const file = memory + size;
    unsigned char* const text = memory + 2 * size;
    unsigned char* const workspace = xmalloc(korvex_workspace_size());
    const size_t shifts[] = {0, 1, size / 2, size - 1};
    size_t n = 0, i, k, file_size = 0;
    uint32_t expected_size = 0;

    for (i = 0; i < size; ++i) {
        /* The letters move on by one every 512 bytes, so position 512 holds 'b' where position 0
           holds 'a'. The text still repeats enough to fit a capacity of 4096, which is below its
           bound of 5 + 4096 + 33. */
        text[i] = (unsigned char)((size_t) "abcdefgh"[i % 8] + i / 512);
    }
    CHECK(korvex_compress(KORVEX_TYPE1, text, size, file, size, &file_size) == KORVEX_OK, "touching buffers");
    CHECK(korvex_uncompressed_size(file, file_size, &expected_size) == KORVEX_OK && expected_size == size,
          "touching buffers: header");
    CHECK(korvex_decompress(file, file_size, memory, size, &n, NULL) == KORVEX_OK && n == size &&
              memcmp(memory, text, size) == 0,
          "touching buffers: decompress");
    for (k = 0; k < sizeof shifts / sizeof shifts[0]; ++k) {
        /* The output starts inside the input, or the input inside the output. */
        unsigned char* const dst = text - size + 1 + shifts[k];
        unsigned char* const src = file - shifts[k];
        unsigned char before[2 * size];
        /* Covers the file and the text blocks, into which the refused calls' destinations extend. */
        memcpy(before, memory + size, sizeof before);
        CHECK(korvex_compress(KORVEX_TYPE1, text, size, dst, size, &n) == KORVEX_ERROR_BAD_ARGUMENT && n == 0,
              "compress, shift %zu", shifts[k]);
        CHECK(
            korvex_compress_threads(KORVEX_TYPE2, text, size, dst, size, &n, 4) == KORVEX_ERROR_BAD_ARGUMENT,
            "compress_threads, shift %zu", shifts[k]);
        CHECK(korvex_compress_with_workspace(KORVEX_TYPE1, text, size, dst, size, &n, workspace,
                                             korvex_workspace_size()) == KORVEX_ERROR_BAD_ARGUMENT,
              "compress_with_workspace, shift %zu", shifts[k]);
        /* The file moves down by the shift, partly into the first block. The old and new places
           may overlap, so this and the move back need memmove. */
        memmove(src, file, file_size);
        CHECK(korvex_decompress(src, file_size, src + file_size - 1, size, &n, NULL) ==
                  KORVEX_ERROR_BAD_ARGUMENT,
              "decompress into its own last byte, shift %zu", shifts[k]);
        /* The input starts at the second header byte, the low byte of 4096, which is 0 and no
           valid type. BAD_ARGUMENT in place of NOT_KORVEX shows that the overlap is tested before
           the header is read. */
        CHECK(korvex_decompress(src + 1, file_size - 1, src, size, &n, NULL) == KORVEX_ERROR_BAD_ARGUMENT,
              "decompress over its header, shift %zu", shifts[k]);
        /* For a small shift the moved copy has overwritten the start of the file block. It has to
           be put back before the comparison, and for the next shift. */
        memmove(file, src, file_size);
        CHECK(memcmp(before, memory + size, sizeof before) == 0, "shift %zu: a refused call wrote",
              shifts[k]);
    }
    free(workspace);
#undef size
}

static void checks_and_texts(void) {
    static const int codes[] = {KORVEX_OK,
                                KORVEX_ERROR_BAD_ARGUMENT,
                                KORVEX_ERROR_INPUT_TOO_LARGE,
                                KORVEX_ERROR_DST_TOO_SMALL,
                                KORVEX_ERROR_NOT_KORVEX,
                                KORVEX_ERROR_NO_MEMORY,
                                KORVEX_ERROR_SIZE_MISMATCH,
                                KORVEX_ERROR_READ,
                                KORVEX_ERROR_WRITE,
                                KORVEX_ERROR_DAMAGED};
    static const char* const single[] = {"the tokens end before the output is full",
                                         "bytes are left after the output is full or an end token",
                                         "a token is cut short"};
    const size_t count = sizeof codes / sizeof codes[0];
    /* The pointer is used again after many other calls, so this also relies on a returned text
       staying unchanged. */
    const char* unknown = korvex_error_message(-99);
    const unsigned char abc[] = {ABC_HEADER, ABC_TOKENS};
    unsigned bits, checked = 55;
    size_t i, j;

    CHECK(strcmp(unknown, "an unknown error code") == 0, "unknown code: %s", unknown);
    /* The codes run downwards and KORVEX_ERROR_DAMAGED is taken as the lowest. A code added below
       it has to replace it here and join the list above. */
    CHECK(strcmp(korvex_error_message(KORVEX_ERROR_DAMAGED - 1), unknown) == 0, "past the last code");
    /* Each code has a text of its own. */
    for (i = 0; i < count; ++i) {
        const char* text = korvex_error_message(codes[i]);
        CHECK(text[0] != '\0' && strcmp(text, unknown) != 0, "code %d: \"%s\"", codes[i], text);
        for (j = 0; j < i; ++j) {
            CHECK(strcmp(text, korvex_error_message(codes[j])) != 0, "codes %d and %d share a text", codes[i],
                  codes[j]);
        }
    }
    /* A set of findings names each of its members, in the order of their bits. */
    CHECK(strcmp(korvex_findings_text(0), "") == 0, "no findings");
    /* Goes through each non-empty set of the three bits. For 5, bits 0 and 2, the expected text is
       "the tokens end before the output is full; a token is cut short". */
    for (bits = 1; bits < 8; ++bits) {
        char expected[256] = "";
        for (j = 0; j < 3; ++j) {
            if (bits & (1u << j)) {
                if (expected[0] != '\0') {
                    strcat(expected, "; ");
                }
                strcat(expected, single[j]);
            }
        }
        CHECK(strcmp(korvex_findings_text(bits), expected) == 0, "findings %u: \"%s\"", bits,
              korvex_findings_text(bits));
        /* Compares addresses, not characters: bits outside the three known ones are ignored, and
           the same set gives the same stored text each time. */
        CHECK(korvex_findings_text(bits | 8u | 0x80000000u) == korvex_findings_text(bits),
              "findings %u: bits", bits);
    }
    CHECK(korvex_check(abc, sizeof abc, NULL) == KORVEX_ERROR_BAD_ARGUMENT, "null findings");
    /* The findings are cleared even when the arguments are refused, which the starting value of 55
       makes visible. */
    CHECK(korvex_check(NULL, 5, &checked) == KORVEX_ERROR_BAD_ARGUMENT && checked == 0, "null file");
    CHECK(korvex_check(abc, sizeof abc, &checked) == KORVEX_OK && checked == 0, "intact");
}

int main(void) {
    /* The names must be set before damaged_files, the first test here that runs the command line.
       They are relative, so the files appear in the working directory until the end of the run. */
    snprintf(tool_in, sizeof tool_in, "c_api_test.%ld.in", (long)getpid());
    snprintf(tool_out, sizeof tool_out, "c_api_test.%ld.out", (long)getpid());
    arguments_and_names();
    overlapping_buffers();
    damaged_files();
    checks_and_texts();
    generated_inputs();
    corpus_files();
    remove(tool_in);
    remove(tool_out);
    /* CHECK never stops the run, so all tests have been executed by now, and the exit status alone
       tells the caller whether any check failed. */
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
