/* The streaming contexts as a C99 program sees them, against the
 * whole-buffer calls: the same bytes for every chunking of the input and
 * the output and every thread count, pledged sizes missed by a byte,
 * the header of an unknown size, damaged files with their findings, the
 * output limit and the arguments refused. Buffers are allocated at their
 * exact sizes, so that the sanitizer build sees any write past them. */
#include <korvex/korvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"

/* Stretches of text-like bytes, random bytes, zeros and repeats of earlier
 * stretches, so that every kind of token and long fills cross the blocks. */
static buffer mixed_input(size_t size, unsigned long long seed) {
    buffer b;
    size_t i = 0;
    b.data = xmalloc(size);
    b.size = size;
    while (i < size) {
        const size_t left = size - i;
        size_t n = 1 + (size_t)(next_random(&seed) % 40000);
        size_t k;
        const unsigned kind = (unsigned)(next_random(&seed) % 4);
        if (n > left) {
            n = left;
        }
        for (k = 0; k < n; ++k) {
            switch (kind) {
                case 0:
                    b.data[i + k] = (unsigned char)("the quick brown fox "[next_random(&seed) % 20]);
                    break;
                case 1:
                    b.data[i + k] = (unsigned char)next_random(&seed);
                    break;
                case 2:
                    b.data[i + k] = 0;
                    break;
                default:
                    b.data[i + k] = i >= 3000 ? b.data[i + k - 3000] : (unsigned char)k;
                    break;
            }
        }
        i += n;
    }
    return b;
}

/* The output capacity of call `call`: `out_chunk`, or for 0 a round of
 * sizes on both sides of where the streams write straight into the
 * caller's buffer. Each call gets a buffer of exactly that size. */
typedef struct {
    unsigned char* data[6];
} outputs;

static const size_t capacity_round[6] = {7, 70000, 1, 20000, (1u << 20) + 3, 4095};

/* The buffer for call `call`, of *room bytes, made once for each size. */
static unsigned char* output_for(outputs* o, size_t out_chunk, size_t call, size_t* room) {
    const size_t k = out_chunk != 0 ? 0 : call % 6;
    *room = out_chunk != 0 ? out_chunk : capacity_round[k];
    if (o->data[k] == NULL) {
        o->data[k] = xmalloc(*room);
    }
    return o->data[k];
}

static void free_outputs(outputs* o) {
    size_t k;
    for (k = 0; k < 6; ++k) {
        free(o->data[k]);
        o->data[k] = NULL;
    }
}

static buffer whole_file(korvex_type type, const buffer* input) {
    buffer file;
    const size_t bound = korvex_compress_bound(input->size);
    int rc;
    file.data = xmalloc(bound);
    rc = korvex_compress(type, input->data, input->size, file.data, bound, &file.size);
    CHECK(rc == KORVEX_OK, "korvex_compress: %s", korvex_error_name(rc));
    return file;
}

/* Compresses `input` through a stream in pieces of `in_chunk` bytes into
 * capacities of `out_chunk`; the file, header patched where the size was
 * unknown, goes to *file. Returns the first error, or KORVEX_OK. */
static int stream_compress(korvex_type type, const buffer* input, int pledged, unsigned threads,
                           size_t in_chunk, size_t out_chunk, buffer* file, unsigned char first_header[5]) {
    korvex_cstream* s = NULL;
    outputs o = {{NULL}};
    size_t at = 0, calls = 0, capacity = korvex_compress_bound(input->size) + 64;
    int rc = korvex_cstream_create(&s, type, pledged ? input->size : KORVEX_SIZE_UNKNOWN, threads);
    file->data = xmalloc(capacity);
    file->size = 0;
    if (rc != KORVEX_OK) {
        return rc;
    }
    while (rc >= 0 && at < input->size) {
        const size_t n = input->size - at < in_chunk ? input->size - at : in_chunk;
        /* A copy of exactly the piece: a read past it shows in the sanitizer build. */
        unsigned char* piece = xmalloc(n);
        size_t taken = 0;
        memcpy(piece, input->data + at, n);
        do {
            size_t used = 0, written = 0;
            size_t room = 0;
            unsigned char* const out = output_for(&o, out_chunk, calls++, &room);
            rc = korvex_cstream_compress(s, piece + taken, n - taken, &used, out, room, &written);
            if (rc < 0) {
                break;
            }
            CHECK(used <= n - taken && written <= room && file->size + written <= capacity, "counts %zu %zu",
                  used, written);
            CHECK(rc == KORVEX_MORE_OUTPUT || used == n - taken, "KORVEX_OK with %zu of %zu taken", used,
                  n - taken);
            memcpy(file->data + file->size, out, written);
            file->size += written;
            taken += used;
        } while (rc == KORVEX_MORE_OUTPUT);
        free(piece);
        at += n;
    }
    while (rc >= 0) {
        size_t written = 0;
        size_t room = 0;
        unsigned char* const out = output_for(&o, out_chunk, calls++, &room);
        rc = korvex_cstream_end(s, out, room, &written);
        if (rc < 0) {
            break;
        }
        memcpy(file->data + file->size, out, written);
        file->size += written;
        if (rc == KORVEX_OK) {
            break;
        }
    }
    if (rc == KORVEX_OK && file->size >= KORVEX_HEADER_SIZE) {
        memcpy(first_header, file->data, KORVEX_HEADER_SIZE);
        rc = korvex_cstream_header(s, file->data);
    }
    korvex_cstream_free(s);
    free_outputs(&o);
    return rc;
}

static void same_bytes_as_whole_buffer(void) {
    typedef struct {
        size_t size;
        unsigned threads;
        size_t in_chunk, out_chunk;
    } stream_case;
    /* One thread's window holds some 330 KB, one of several threads 1 MiB a
     * thread and more: every input spans several. */
    static const stream_case cases[] = {
        {900000, 1, 1, 4095},
        {900000, 1, 4095, 1},
        {900000, 1, 65536, 65536},
        {900000, 1, (1u << 20) + 3, (1u << 20) + 3},
        {900000, 1, 1, 1},
        {4500000, 3, (1u << 20) + 3, 1},
        {4500000, 3, 4095, 65536},
        {4500000, 0, 65536, (1u << 20) + 3},
        {4500000, 16, 1, (1u << 20) + 3},
        {900000, 1, 65536, 0},
        {4500000, 2, 4095, 0},
    };
    size_t c;
    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        const stream_case* k = &cases[c];
        buffer input = mixed_input(k->size, 1000 + c);
        int t;
        for (t = 1; t <= 2; ++t) {
            const korvex_type type = (korvex_type)t;
            buffer whole = whole_file(type, &input);
            int pledged;
            for (pledged = 0; pledged <= 1; ++pledged) {
                buffer file;
                unsigned char first[5];
                const int rc = stream_compress(type, &input, pledged, k->threads, k->in_chunk, k->out_chunk,
                                               &file, first);
                CHECK(rc == KORVEX_OK && file.size == whole.size &&
                          memcmp(file.data, whole.data, whole.size) == 0,
                      "case %zu type %d pledged %d: %s, %zu bytes for %zu", c, t, pledged,
                      korvex_error_name(rc), file.size, whole.size);
                /* Unknown, the first header is a placeholder where the input
                 * outlasts the first window, as it does one thread's: type
                 * byte 0, so that the stream as written, unpatched, is
                 * refused rather than read as an empty file. */
                if (!pledged && memcmp(first, whole.data, 5) != 0) {
                    size_t out_size = 1;
                    CHECK(memcmp(first, "\0\0\0\0\0", 5) == 0, "case %zu type %d: placeholder %02x %02x", c,
                          t, first[0], first[1]);
                    memcpy(file.data, first, 5);
                    CHECK(korvex_decompress(file.data, file.size, NULL, 0, &out_size, NULL) ==
                                  KORVEX_ERROR_NOT_KORVEX &&
                              out_size == 0,
                          "case %zu type %d: the unfinished stream is refused", c, t);
                }
                CHECK(pledged || k->threads != 1 || memcmp(first, whole.data, 5) != 0,
                      "case %zu type %d: one thread's window holds the input", c, t);
                CHECK(!pledged || memcmp(first, whole.data, 5) == 0, "case %zu type %d: the pledged header",
                      c, t);
                free(file.data);
            }
            free(whole.data);
        }
        free(input.data);
    }
}

/* Inputs that end within the first window get the real header at once,
 * and the smallest ones, the empty input among them, the same bytes. */
static void small_inputs(void) {
    static const size_t sizes[] = {0, 1, 5, 126, 4096, 70000, 300000};
    size_t s;
    for (s = 0; s < sizeof sizes / sizeof sizes[0]; ++s) {
        buffer input = mixed_input(sizes[s], 7 + s);
        buffer whole = whole_file(KORVEX_TYPE2, &input);
        int pledged;
        for (pledged = 0; pledged <= 1; ++pledged) {
            buffer file;
            unsigned char first[5] = {0};
            const int rc = stream_compress(KORVEX_TYPE2, &input, pledged, 1, 1000, 7, &file, first);
            CHECK(rc == KORVEX_OK && file.size == whole.size &&
                      memcmp(file.data, whole.data, whole.size) == 0 && memcmp(first, whole.data, 5) == 0,
                  "size %zu pledged %d: %s", sizes[s], pledged, korvex_error_name(rc));
            free(file.data);
        }
        free(whole.data);
        free(input.data);
    }
}

static void pledged_size_missed(void) {
    buffer input = mixed_input(400000, 3);
    int miss;
    for (miss = -1; miss <= 1; miss += 2) {
        korvex_cstream* s = NULL;
        unsigned char* out = xmalloc(1 << 20);
        size_t used = 0, written = 0, header_calls;
        unsigned char header[5];
        const size_t pledge = miss < 0 ? input.size - 1 : input.size + 1;
        int rc = korvex_cstream_create(&s, KORVEX_TYPE1, pledge, 1);
        CHECK(rc == KORVEX_OK, "create: %s", korvex_error_name(rc));
        /* One byte at the end goes in alone: the error comes with it, or
         * with the end. */
        rc = korvex_cstream_compress(s, input.data, input.size - 1, &used, out, 1 << 20, &written);
        CHECK(rc == KORVEX_OK && used == input.size - 1, "miss %d: the bytes before: %s", miss,
              korvex_error_name(rc));
        rc = korvex_cstream_compress(s, input.data + input.size - 1, 1, &used, out, 1 << 20, &written);
        if (miss < 0) {
            CHECK(rc == KORVEX_ERROR_SIZE_MISMATCH && used == 0 && written == 0, "run past: %s",
                  korvex_error_name(rc));
        } else {
            CHECK(rc == KORVEX_OK && used == 1, "the last byte: %s", korvex_error_name(rc));
        }
        rc = korvex_cstream_end(s, out, 1 << 20, &written);
        CHECK(rc == KORVEX_ERROR_SIZE_MISMATCH && written == 0, "miss %d: end: %s", miss,
              korvex_error_name(rc));
        /* The error stays. */
        for (header_calls = 0; header_calls < 2; ++header_calls) {
            rc = korvex_cstream_compress(s, input.data, 1, &used, out, 1 << 20, &written);
            CHECK(rc == KORVEX_ERROR_SIZE_MISMATCH && used == 0, "miss %d: later: %s", miss,
                  korvex_error_name(rc));
        }
        /* The pledged header is what it says from the start. */
        CHECK(korvex_cstream_header(s, header) == KORVEX_OK && header[1] == (unsigned char)pledge &&
                  header[2] == (unsigned char)(pledge >> 8),
              "miss %d: header", miss);
        korvex_cstream_free(s);
        free(out);
    }
    free(input.data);
}

static void compressor_arguments(void) {
    korvex_cstream* s = (korvex_cstream*)&failures;
    unsigned char buf[64], header[5];
    size_t used = 9, written = 9;
    CHECK(korvex_cstream_create(&s, (korvex_type)3, 10, 1) == KORVEX_ERROR_BAD_ARGUMENT && s == NULL,
          "type 3");
    CHECK(korvex_cstream_create(NULL, KORVEX_TYPE1, 10, 1) == KORVEX_ERROR_BAD_ARGUMENT, "null out");
    CHECK(korvex_cstream_create(&s, KORVEX_TYPE1, (uint64_t)KORVEX_MAX_INPUT_SIZE + 1, 1) ==
              KORVEX_ERROR_INPUT_TOO_LARGE,
          "pledged 4 GiB");
    /* The largest size the header holds is a pledge like any other. */
    CHECK(korvex_cstream_create(&s, KORVEX_TYPE2, KORVEX_MAX_INPUT_SIZE, 1) == KORVEX_OK &&
              korvex_cstream_header(s, header) == KORVEX_OK && memcmp(header, "\2\xff\xff\xff\xff", 5) == 0,
          "pledged the largest size");
    korvex_cstream_free(s);
    CHECK(korvex_cstream_create(&s, KORVEX_TYPE1, KORVEX_SIZE_UNKNOWN, 2) == KORVEX_OK, "create");
    CHECK(korvex_cstream_header(s, header) == KORVEX_ERROR_BAD_ARGUMENT, "unknown header before the end");
    CHECK(korvex_cstream_compress(s, buf, 32, &used, buf + 16, 32, &written) == KORVEX_ERROR_BAD_ARGUMENT &&
              used == 0 && written == 0,
          "overlap");
    CHECK(korvex_cstream_compress(s, buf, 32, &used, buf + 31, 1, &written) == KORVEX_ERROR_BAD_ARGUMENT,
          "overlap by a byte");
    CHECK(korvex_cstream_compress(s, NULL, 1, &used, buf, 1, &written) == KORVEX_ERROR_BAD_ARGUMENT,
          "null src");
    CHECK(korvex_cstream_compress(s, buf, 1, NULL, buf + 1, 1, &written) == KORVEX_ERROR_BAD_ARGUMENT,
          "null used");
    /* Refusals leave the stream usable: adjacent buffers are fine. */
    memset(buf, 'a', 32);
    CHECK(korvex_cstream_compress(s, buf, 32, &used, buf + 32, 32, &written) == KORVEX_OK && used == 32 &&
              written == 0,
          "adjacent");
    {
        unsigned char whole[64];
        size_t whole_size = 0;
        korvex_compress(KORVEX_TYPE1, buf, 32, whole, sizeof whole, &whole_size);
        CHECK(korvex_cstream_end(s, buf + 32, 32, &written) == KORVEX_OK && written == whole_size &&
                  memcmp(buf + 32, whole, whole_size) == 0,
              "32 bytes of 'a': %zu bytes", written);
    }
    CHECK(korvex_cstream_header(s, header) == KORVEX_OK && memcmp(header, "\1\x20\0\0\0", 5) == 0, "header");
    CHECK(korvex_cstream_compress(s, buf, 1, &used, buf + 32, 32, &written) == KORVEX_ERROR_BAD_ARGUMENT,
          "input after the end");
    CHECK(korvex_cstream_end(s, buf + 32, 32, &written) == KORVEX_OK && written == 0, "a second end");
    korvex_cstream_free(s);
    korvex_cstream_free(NULL);
}

/* Decompresses `file` through a stream in pieces of `in_chunk` bytes into
 * capacities of `out_chunk`, into *out (room for `out_room` bytes). */
static int stream_decompress(const buffer* file, size_t in_chunk, size_t out_chunk, uint64_t max_output,
                             buffer* out, size_t out_room, unsigned* findings) {
    korvex_dstream* d = NULL;
    outputs o = {{NULL}};
    size_t at = 0, calls = 0;
    int rc = korvex_dstream_create(&d, max_output);
    out->size = 0;
    *findings = 99;
    /* All of the file goes in, also past the output's end, where it counts
     * as trailing bytes. */
    while (rc >= 0 && at < file->size) {
        const size_t n = file->size - at < in_chunk ? file->size - at : in_chunk;
        unsigned char* piece = xmalloc(n);
        size_t taken = 0;
        memcpy(piece, file->data + at, n);
        do {
            size_t used = 0, written = 0;
            size_t room = 0;
            unsigned char* const piece_out = output_for(&o, out_chunk, calls++, &room);
            rc = korvex_dstream_decompress(d, piece + taken, n - taken, &used, piece_out, room, &written);
            if (rc < 0) {
                break;
            }
            CHECK(used <= n - taken && written <= room && out->size + written <= out_room, "counts %zu %zu",
                  used, written);
            CHECK(rc != KORVEX_OK || used == n - taken, "KORVEX_OK with %zu of %zu taken", used, n - taken);
            memcpy(out->data + out->size, piece_out, written);
            out->size += written;
            taken += used;
        } while (rc == KORVEX_MORE_OUTPUT);
        free(piece);
        at += n;
    }
    while (rc >= 0) {
        size_t written = 0;
        size_t room = 0;
        unsigned char* const piece_out = output_for(&o, out_chunk, calls++, &room);
        rc = korvex_dstream_end(d, piece_out, room, &written, findings);
        if (rc < 0) {
            break;
        }
        CHECK(out->size + written <= out_room, "%zu bytes past the room", out->size + written - out_room);
        memcpy(out->data + out->size, piece_out, written);
        out->size += written;
        if (rc == KORVEX_OK) {
            break;
        }
    }
    korvex_dstream_free(d);
    free_outputs(&o);
    return rc;
}

/* `file` through korvex_decompress and through streams of several chunkings:
 * the same result, bytes and findings. */
static void decompress_like_whole(const char* name, const buffer* file) {
    static const size_t chunks[][2] = {{1, 1},     {3, 4095}, {4095, 65536}, {65536, 1}, {(1u << 20) + 3, 7},
                                       {1, 65536}, {7, 0},    {65536, 0}};
    uint32_t size = 0;
    const int has_header = korvex_uncompressed_size(file->data, file->size, &size) == KORVEX_OK;
    buffer whole, streamed;
    unsigned whole_findings = 0;
    size_t whole_size = 0, c;
    int whole_rc;
    whole.data = xmalloc(size);
    whole_rc = korvex_decompress(file->data, file->size, whole.data, size, &whole_size, &whole_findings);
    streamed.data = xmalloc(size);
    for (c = 0; c < sizeof chunks / sizeof chunks[0]; ++c) {
        unsigned findings = 0;
        const int rc = stream_decompress(file, chunks[c][0], chunks[c][1], KORVEX_SIZE_UNKNOWN, &streamed,
                                         size, &findings);
        CHECK(rc == whole_rc, "%s, chunks %zu/%zu: %s, not %s", name, chunks[c][0], chunks[c][1],
              korvex_error_name(rc), korvex_error_name(whole_rc));
        if (rc == KORVEX_OK && whole_rc == KORVEX_OK) {
            CHECK(has_header && streamed.size == whole_size &&
                      memcmp(streamed.data, whole.data, whole_size) == 0,
                  "%s, chunks %zu/%zu: other bytes", name, chunks[c][0], chunks[c][1]);
            CHECK(findings == whole_findings, "%s, chunks %zu/%zu: findings %u, not %u", name, chunks[c][0],
                  chunks[c][1], findings, whole_findings);
        }
    }
    free(whole.data);
    free(streamed.data);
}

static void damaged_streams(void) {
    static const unsigned char small[][16] = {
        {1, 12, 0, 0, 0, 3, 'a', 'b', 'c', 0xB0, 2},       /* intact */
        {1, 12, 0, 0, 0, 3, 'a', 'b', 'c', 0xB0, 2, 'x'},  /* a trailing byte */
        {1, 6, 0, 0, 0, 2, 'A', 'B', 0, 3, 'C', 'C', 'C'}, /* an early end token, then bytes */
        {1, 2, 0, 0, 0, 3, 'a', 'b', 'c'},                 /* a literal clipped at the output's end */
        {1, 12, 0, 0, 0, 0x7F, 'a', 'b'},                  /* a fill cut in its parameters */
        {1, 0, 0, 0, 0, 1, 'a'},                           /* nothing to produce, tokens left */
        {3, 12, 0, 0, 0, 1, 'a'},                          /* unknown type */
        {1, 12, 0},                                        /* cut in the header */
    };
    static const size_t small_sizes[] = {11, 12, 13, 9, 8, 7, 7, 3};
    buffer input = mixed_input(700000, 11);
    buffer file = whole_file(KORVEX_TYPE1, &input);
    buffer damaged;
    unsigned long long state = 5;
    size_t i;
    for (i = 0; i < sizeof small_sizes / sizeof small_sizes[0]; ++i) {
        buffer f;
        char name[32];
        f.data = xmalloc(small_sizes[i]);
        memcpy(f.data, small[i], small_sizes[i]);
        f.size = small_sizes[i];
        snprintf(name, sizeof name, "small case %zu", i);
        decompress_like_whole(name, &f);
        free(f.data);
    }
    decompress_like_whole("intact", &file);
    damaged.data = xmalloc(file.size + 100);
    /* Cut at a few places, one inside a token among them; bytes appended;
     * bytes changed, some to end tokens. */
    for (i = 0; i < 6; ++i) {
        char name[64];
        damaged.size = i == 0 ? 5 : (size_t)(next_random(&state) % file.size);
        memcpy(damaged.data, file.data, damaged.size);
        snprintf(name, sizeof name, "cut to %zu", damaged.size);
        decompress_like_whole(name, &damaged);
    }
    memcpy(damaged.data, file.data, file.size);
    memset(damaged.data + file.size, 0x41, 100);
    damaged.size = file.size + 100;
    decompress_like_whole("100 trailing bytes", &damaged);
    for (i = 0; i < 6; ++i) {
        size_t k;
        memcpy(damaged.data, file.data, file.size);
        damaged.size = file.size;
        for (k = 0; k < 20; ++k) {
            damaged.data[5 + next_random(&state) % (file.size - 5)] =
                i % 2 == 0 ? (unsigned char)next_random(&state) : 0;
        }
        decompress_like_whole(i % 2 == 0 ? "changed bytes" : "end tokens put in", &damaged);
    }
    free(damaged.data);
    free(file.data);
    free(input.data);
}

static void decompress_limit_and_arguments(void) {
    static const unsigned char file[] = {1, 12, 0, 0, 0, 3, 'a', 'b', 'c', 0xB0, 2};
    unsigned char out[16];
    buffer b, f;
    unsigned findings = 0;
    size_t used = 9, written = 9;
    korvex_dstream* d = NULL;
    b.data = out;
    f.data = (unsigned char*)file;
    f.size = sizeof file;
    CHECK(stream_decompress(&f, 4, 16, 12, &b, sizeof out, &findings) == KORVEX_OK && b.size == 12 &&
              memcmp(out, "abcabcabcabc", 12) == 0 && findings == 0,
          "a limit of the size");
    CHECK(stream_decompress(&f, 4, 16, 11, &b, sizeof out, &findings) == KORVEX_ERROR_DST_TOO_SMALL &&
              b.size == 0,
          "a limit a byte short");

    CHECK(korvex_dstream_create(NULL, 0) == KORVEX_ERROR_BAD_ARGUMENT, "null out");
    CHECK(korvex_dstream_create(&d, KORVEX_SIZE_UNKNOWN) == KORVEX_OK, "create");
    CHECK(korvex_dstream_decompress(d, out, 8, &used, out + 7, 8, &written) == KORVEX_ERROR_BAD_ARGUMENT &&
              used == 0 && written == 0,
          "overlap");
    CHECK(korvex_dstream_decompress(d, file, 1, NULL, out, 8, &written) == KORVEX_ERROR_BAD_ARGUMENT,
          "null used");
    /* The header in two pieces, the output a byte at a time, all of it
     * before the input is said to end, then the rest is trailing. */
    CHECK(korvex_dstream_decompress(d, file, 2, &used, out, 1, &written) == KORVEX_OK && used == 2 &&
              written == 0,
          "part of the header");
    CHECK(korvex_dstream_decompress(d, file + 2, 9, &used, out, 1, &written) == KORVEX_MORE_OUTPUT &&
              written == 1,
          "a byte of room");
    {
        size_t total = 1, taken = 2 + used;
        int rc = KORVEX_MORE_OUTPUT;
        while (rc == KORVEX_MORE_OUTPUT) {
            rc = korvex_dstream_decompress(d, file + taken, sizeof file - taken, &used, out + total, 1,
                                           &written);
            total += written;
            taken += used;
        }
        CHECK(rc == KORVEX_STREAM_END && total == 12 && taken == sizeof file &&
                  memcmp(out, "abcabcabcabc", 12) == 0,
              "%s after %zu bytes", korvex_error_name(rc), total);
    }
    CHECK(korvex_dstream_decompress(d, "x", 1, &used, out, 16, &written) == KORVEX_STREAM_END && used == 0 &&
              written == 0,
          "past the end");
    CHECK(korvex_dstream_end(d, NULL, 0, &written, &findings) == KORVEX_OK &&
              findings == KORVEX_FOUND_TRAILING_BYTES,
          "findings %u", findings);
    CHECK(korvex_dstream_decompress(d, file, 1, &used, out, 16, &written) == KORVEX_ERROR_BAD_ARGUMENT,
          "input after the end");
    korvex_dstream_free(d);

    /* Once all the output is out, the end token needs no room: an empty
     * file with none, the file above with exactly its size. */
    {
        unsigned char empty[16];
        size_t empty_size = 0;
        CHECK(korvex_compress(KORVEX_TYPE1, NULL, 0, empty, sizeof empty, &empty_size) == KORVEX_OK, "empty");
        CHECK(korvex_dstream_create(&d, KORVEX_SIZE_UNKNOWN) == KORVEX_OK, "create");
        CHECK(
            korvex_dstream_decompress(d, empty, empty_size, &used, NULL, 0, &written) == KORVEX_STREAM_END &&
                used == empty_size && written == 0,
            "an empty file without room");
        korvex_dstream_free(d);
        CHECK(korvex_dstream_create(&d, KORVEX_SIZE_UNKNOWN) == KORVEX_OK, "create");
        CHECK(
            korvex_dstream_decompress(d, file, sizeof file, &used, out, 12, &written) == KORVEX_STREAM_END &&
                used == sizeof file && written == 12,
            "room for the output alone");
        korvex_dstream_free(d);
    }

    CHECK(korvex_dstream_create(&d, KORVEX_SIZE_UNKNOWN) == KORVEX_OK, "create");
    CHECK(korvex_dstream_decompress(d, "\x09", 1, &used, out, 16, &written) == KORVEX_ERROR_NOT_KORVEX,
          "the type byte alone");
    CHECK(korvex_dstream_end(d, out, 16, &written, &findings) == KORVEX_ERROR_NOT_KORVEX, "the error stays");
    korvex_dstream_free(d);
    korvex_dstream_free(NULL);
}

int main(void) {
    compressor_arguments();
    small_inputs();
    pledged_size_missed();
    same_bytes_as_whole_buffer();
    decompress_limit_and_arguments();
    damaged_streams();
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
