/* korvex: the korvex compressed file format in memory, for C99 and C++ of
 * any standard. Installed as <korvex/korvex.h>; link with -lkorvex.
 *
 * A korvex file is a five-byte header (the type, then the uncompressed size
 * as four little-endian bytes) followed by a token stream. The format holds
 * no checksum: most damaged bytes decode to wrong bytes without any sign.
 * What can be seen, a file cut short or a broken token, korvex_decompress
 * reports as findings.
 *
 *   size_t cap = korvex_compress_bound(n);           compress
 *   korvex_compress(KORVEX_TYPE1, src, n, dst, cap, &file_size);
 *
 *   korvex_uncompressed_size(file, file_size, &n);   decompress
 *   korvex_decompress(file, file_size, out, n, &out_size, &findings);
 *
 * Threads: every function may run on several threads at once, as long as
 * calls that run at once share no workspace and no output buffer. Nothing
 * is kept between calls.
 *
 * Buffers: the input and the output of a call must not overlap; a call
 * given overlapping ones returns KORVEX_ERROR_BAD_ARGUMENT before it writes
 * anything.
 *
 * Functions that can fail return KORVEX_OK (0) or a negative error code,
 * which korvex_error_name() names. */
#ifndef KORVEX_KORVEX_H
#define KORVEX_KORVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(KORVEX_BUILDING_LIBRARY) && defined(__GNUC__)
#define KORVEX_API __attribute__((visibility("default")))
#else
#define KORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KORVEX_VERSION_MAJOR 0
#define KORVEX_VERSION_MINOR 3
#define KORVEX_VERSION_PATCH 0
/* 300 for 0.3.0: major * 10000 + minor * 100 + patch. */
#define KORVEX_VERSION_NUMBER \
    (KORVEX_VERSION_MAJOR * 10000 + KORVEX_VERSION_MINOR * 100 + KORVEX_VERSION_PATCH)
#define KORVEX_VERSION_STRING "0.3.0"

/* The version of the library linked at run time, which may be newer than
 * the header a program was built with. */
KORVEX_API unsigned korvex_version_number(void);
KORVEX_API const char* korvex_version_string(void);

/* Bytes of the file header. */
#define KORVEX_HEADER_SIZE 5
/* The header's size field is 32 bits: larger inputs cannot be compressed. */
#define KORVEX_MAX_INPUT_SIZE 0xFFFFFFFFu

/* The two compression types; the number is the header's first byte. Type 1
 * copies up to 18 bytes from up to 2048 back, type 2 up to 10 bytes from up
 * to 4096 back. */
typedef enum { KORVEX_TYPE1 = 1, KORVEX_TYPE2 = 2 } korvex_type;

/* Error codes. */
#define KORVEX_OK 0
#define KORVEX_ERROR_BAD_ARGUMENT \
    (-1) /* a null pointer, an unknown type, a small workspace, overlapping buffers */
#define KORVEX_ERROR_INPUT_TOO_LARGE (-2) /* an input of 4 GiB or more */
#define KORVEX_ERROR_DST_TOO_SMALL (-3)   /* the output does not fit the capacity */
#define KORVEX_ERROR_NOT_KORVEX (-4)      /* shorter than a header, or of unknown type */
#define KORVEX_ERROR_NO_MEMORY (-5)       /* a call that allocates could not */

/* A short constant name for `code`, such as "KORVEX_ERROR_DST_TOO_SMALL";
 * "KORVEX_ERROR_UNKNOWN" for a number that is no code. Never null. */
KORVEX_API const char* korvex_error_name(int code);

/* The largest file, header included, that compressing `src_size` bytes can
 * give: src_size plus one byte per 125 (the literal runs' control bytes) plus
 * the header. 0 when src_size exceeds KORVEX_MAX_INPUT_SIZE. */
KORVEX_API size_t korvex_compress_bound(size_t src_size);

/* Compresses `src_size` bytes at `src` into a whole file (header and tokens)
 * at `dst` and stores its size in *dst_size. Any capacity works: when the
 * file does not fit, KORVEX_ERROR_DST_TOO_SMALL is returned, nothing is
 * written past `dst_capacity`, and what `dst` then holds is not defined.
 * A capacity of korvex_compress_bound(src_size) always suffices. It
 * allocates a workspace for the call. Errors: BAD_ARGUMENT,
 * INPUT_TOO_LARGE, DST_TOO_SMALL, NO_MEMORY; then *dst_size is 0. The same
 * input always gives the same bytes. */
KORVEX_API int korvex_compress(korvex_type type, const void* src, size_t src_size, void* dst,
                               size_t dst_capacity, size_t* dst_size);

/* korvex_compress on up to `threads` threads (0: as many as the process may
 * run at once), with the same bytes for every count. It allocates each
 * thread's workspace and scratch, and starts and ends the threads within
 * the call; where a thread or its memory cannot be had it goes on with
 * fewer, and inputs too small to gain stay on one. Errors as for
 * korvex_compress. */
KORVEX_API int korvex_compress_threads(korvex_type type, const void* src, size_t src_size, void* dst,
                                       size_t dst_capacity, size_t* dst_size, unsigned threads);

/* The bytes of memory a workspace needs: about 300 KiB, more than some
 * stacks hold. Its layout is private and may change. */
KORVEX_API size_t korvex_workspace_size(void);

/* korvex_compress for callers that must not allocate: the match search's
 * tables live in `workspace`, memory of at least korvex_workspace_size()
 * bytes, of any alignment and contents, owned by the caller. It is written
 * by the call and may be reused by the next; calls running at once need one
 * each. Any capacity works, as for korvex_compress; below the bound the
 * input is encoded in ranges, at some cost in speed near the capacity's end.
 * Never allocates. Errors: BAD_ARGUMENT (also for a small workspace),
 * INPUT_TOO_LARGE, DST_TOO_SMALL. */
KORVEX_API int korvex_compress_with_workspace(korvex_type type, const void* src, size_t src_size, void* dst,
                                              size_t dst_capacity, size_t* dst_size, void* workspace,
                                              size_t workspace_size);

/* Reads the uncompressed size from the header at `src` into *size.
 * Errors: BAD_ARGUMENT, NOT_KORVEX. */
KORVEX_API int korvex_uncompressed_size(const void* src, size_t src_size, uint32_t* size);

/* What korvex_decompress saw in a damaged file; several can hold at once. */
#define KORVEX_FOUND_ENDED_EARLY 1u    /* the tokens ended before the output was full */
#define KORVEX_FOUND_TRAILING_BYTES 2u /* bytes were left after the output was full or an end token */
#define KORVEX_FOUND_CUT_TOKEN 4u      /* a token was cut short by the file's end or the output's */

/* Decompresses the file at `src` into `dst`, whose contents need not be
 * set, and stores the header's uncompressed size in *dst_size. Refuses,
 * with nothing written, a file shorter than a header or of unknown type
 * (NOT_KORVEX) and a capacity below the header's size (DST_TOO_SMALL).
 * Otherwise writes exactly the bytes the command line writes, any tail the
 * tokens leave unwritten as zeros, returns KORVEX_OK and stores in
 * *findings (unless null) what it saw: 0 for a file as the encoder writes
 * them, else a set of KORVEX_FOUND_* bits, none of which is an error. Any
 * input is safe: nothing outside the two buffers is read or written. */
KORVEX_API int korvex_decompress(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                 size_t* dst_size, unsigned* findings);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_KORVEX_H */
