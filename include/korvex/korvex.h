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
 * Streams of any length, in pieces of any size, go through the streaming
 * contexts below (korvex_cstream, korvex_dstream) in memory of fixed size,
 * and files through korvex_compress_file and korvex_decompress_file.
 *
 * Threads: every function may run on several threads at once, as long as
 * calls that run at once share no workspace, no output buffer and no
 * streaming context. Nothing is kept between calls but in a context.
 *
 * Buffers: the input and the output of a call must not overlap; a call
 * given overlapping ones returns KORVEX_ERROR_BAD_ARGUMENT before it writes
 * anything.
 *
 * Functions that can fail return KORVEX_OK (0) or a negative error code,
 * which korvex_error_name() names. */
#ifndef KORVEX_KORVEX_H
#define KORVEX_KORVEX_H

/* A C header: the checks of C++ style (using, <cstddef>, lower-case
 * constants) do not apply to it. */
/* NOLINTBEGIN(modernize-use-using, modernize-deprecated-headers, readability-identifier-naming) */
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
#define KORVEX_ERROR_SIZE_MISMATCH (-6)   /* a stream's input missed its pledged size */
#define KORVEX_ERROR_READ (-7)            /* a file call could not open or read its source */
#define KORVEX_ERROR_WRITE (-8)           /* a file call could not write its destination */
#define KORVEX_ERROR_DAMAGED (-9)         /* a strict decompress found the file damaged */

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

/* ---- Streaming --------------------------------------------------------
 *
 * A streaming context takes its input in pieces of any size and writes its
 * output into capacities of any size, down to one byte, with exactly the
 * bytes of the whole-buffer calls above, in memory that does not grow with
 * the input. Contexts are created and freed by the library; one context
 * serves one call at a time, and calls on different contexts may run at
 * once. After an error every later call on the context returns that error
 * and writes nothing; only freeing it remains.
 *
 * Built with KORVEX_NO_THREADS defined, the library starts no thread: a
 * count of threads above 1 runs on one, with the same bytes. */

/* Positive results of the streaming calls: not errors. */
#define KORVEX_MORE_OUTPUT 1 /* output waits that did not fit: call again with room */
#define KORVEX_STREAM_END 2  /* a decompressor has handed out the whole output */

/* A size that is not known at the start. */
#define KORVEX_SIZE_UNKNOWN UINT64_MAX

/* Streaming compression.
 *
 * The header holds the uncompressed size before the tokens, so a stream
 * either states the size when it is created, a pledged size (an input that
 * ends short of it or runs past it is the error KORVEX_ERROR_SIZE_MISMATCH,
 * and what was written is then no valid file), or leaves it unknown: then
 * the stream begins with a five-byte header that may be a placeholder, five
 * zero bytes (it is the real header where the input ended before the first
 * byte went out), and once the stream has ended korvex_cstream_header gives
 * the real five bytes, to be written at offset 0 in place of all five: the
 * placeholder's type byte 0 names no type, so that a stream whose writer
 * failed or was killed before the end is refused by every reader
 * (KORVEX_ERROR_NOT_KORVEX) rather than read as an empty file. Either way,
 * patched, the bytes are those of korvex_compress. A stream with a pledged
 * size that is cut off has the real header from the start and decodes with
 * a zero tail, which korvex_decompress reports as KORVEX_FOUND_ENDED_EARLY.
 *
 * Memory: about 1 MB on one thread; about 3 MB a thread on more.
 *
 * Known size, into a FILE* out (error checks left out):
 *
 *   korvex_cstream* s;
 *   korvex_cstream_create(&s, KORVEX_TYPE1, size, 1);
 *   while ((n = fread(in, 1, sizeof in, f)) > 0) {
 *       const unsigned char* p = in;
 *       do {
 *           rc = korvex_cstream_compress(s, p, n, &used, out, sizeof out, &w);
 *           fwrite(out, 1, w, o);  p += used;  n -= used;
 *       } while (rc == KORVEX_MORE_OUTPUT);
 *   }
 *   do {
 *       rc = korvex_cstream_end(s, out, sizeof out, &w);
 *       fwrite(out, 1, w, o);
 *   } while (rc == KORVEX_MORE_OUTPUT);
 *   korvex_cstream_free(s);      rc is KORVEX_OK, or SIZE_MISMATCH
 *
 * Unknown size: the same loops after
 *   korvex_cstream_create(&s, KORVEX_TYPE1, KORVEX_SIZE_UNKNOWN, 1);
 * and at the end, before freeing the stream:
 *   uint8_t header[KORVEX_HEADER_SIZE];
 *   korvex_cstream_header(s, header);
 *   fseek(o, 0, SEEK_SET);  fwrite(header, 1, sizeof header, o); */
typedef struct korvex_cstream korvex_cstream;

/* Creates a compressor of `type` into *out for an input of `pledged_size`
 * bytes, or of KORVEX_SIZE_UNKNOWN, on up to `threads` threads (0: as many
 * as the process may run at once) with the same bytes for every count, as
 * korvex_compress_threads: a pledged size too small to gain stays on one.
 * Where the memory for every thread cannot be had it goes on with fewer.
 * Errors: BAD_ARGUMENT (a null `out`, an unknown type), INPUT_TOO_LARGE (a
 * pledged size above KORVEX_MAX_INPUT_SIZE), NO_MEMORY; *out is then null. */
KORVEX_API int korvex_cstream_create(korvex_cstream** out, korvex_type type, uint64_t pledged_size,
                                     unsigned threads);

/* Takes input from `src` and writes output to `dst`, storing how much of
 * each it used in *src_used and *dst_written. Goes on until all of `src` is
 * taken (KORVEX_OK) or until output waits that `dst` has no room for
 * (KORVEX_MORE_OUTPUT: call again, with the rest of `src` or none, and with
 * room). Output comes a block at a time, so most calls take input and
 * write nothing. Errors: BAD_ARGUMENT (null counts, overlapping buffers),
 * SIZE_MISMATCH (the input would run past the pledged size),
 * INPUT_TOO_LARGE (past KORVEX_MAX_INPUT_SIZE without a pledged size); in
 * both cases before taking any of `src`. */
KORVEX_API int korvex_cstream_compress(korvex_cstream* stream, const void* src, size_t src_size,
                                       size_t* src_used, void* dst, size_t dst_capacity, size_t* dst_written);

/* Ends the input and writes what is left of the output: KORVEX_OK once all
 * of it is out, KORVEX_MORE_OUTPUT while some waits (call again with room).
 * Later calls write nothing and return KORVEX_OK. Errors: BAD_ARGUMENT,
 * SIZE_MISMATCH (the input ended short of the pledged size), NO_MEMORY. */
KORVEX_API int korvex_cstream_end(korvex_cstream* stream, void* dst, size_t dst_capacity,
                                  size_t* dst_written);

/* The five header bytes of the stream as korvex_compress writes them: with
 * a pledged size from the start, with an unknown size once
 * korvex_cstream_end has returned KORVEX_OK. Errors: BAD_ARGUMENT (before
 * then, or a null argument). */
KORVEX_API int korvex_cstream_header(const korvex_cstream* stream, uint8_t header[KORVEX_HEADER_SIZE]);

/* Frees the stream and all its memory, ending its threads. Null is fine. */
KORVEX_API void korvex_cstream_free(korvex_cstream* stream);

/* Streaming decompression.
 *
 * A decompressor takes a whole file, header included, in pieces of any
 * size and writes exactly the bytes of korvex_decompress: the bytes any
 * damaged stream yields and a zero tail to the header's size. Output is
 * handed out as it is decoded; a file that is cut short gets its zero tail
 * once the caller says the input ended (korvex_dstream_end). Once the whole
 * output is out, a call returns KORVEX_STREAM_END and takes no more input:
 * whatever of `src` it left, and all a later call is given, is past the
 * file's end, and counts as trailing bytes (a caller that stops reading at
 * KORVEX_STREAM_END sees them only where its last piece held some). The
 * findings of korvex_decompress come from korvex_dstream_end, which a
 * caller calls once the input ends, or after KORVEX_STREAM_END. A
 * `max_output` refuses files whose header states more than that many bytes.
 *
 * Memory: about 300 KB, whatever the file.
 *
 *   korvex_dstream* d;
 *   korvex_dstream_create(&d, KORVEX_SIZE_UNKNOWN);       no limit
 *   rc = KORVEX_OK;
 *   while (rc != KORVEX_STREAM_END && (n = fread(in, 1, sizeof in, f)) > 0) {
 *       const unsigned char* p = in;
 *       do {
 *           rc = korvex_dstream_decompress(d, p, n, &used, out, sizeof out, &w);
 *           fwrite(out, 1, w, o);  p += used;  n -= used;
 *       } while (rc == KORVEX_MORE_OUTPUT);
 *   }
 *   do {
 *       rc = korvex_dstream_end(d, out, sizeof out, &w, &findings);
 *       fwrite(out, 1, w, o);
 *   } while (rc == KORVEX_MORE_OUTPUT);
 *   korvex_dstream_free(d);      rc is KORVEX_OK, findings as korvex_decompress's */
typedef struct korvex_dstream korvex_dstream;

/* Creates a decompressor into *out. `max_output`: the largest uncompressed
 * size accepted (KORVEX_SIZE_UNKNOWN for any). Errors: BAD_ARGUMENT (a null
 * `out`), NO_MEMORY; *out is then null. */
KORVEX_API int korvex_dstream_create(korvex_dstream** out, uint64_t max_output);

/* Takes file bytes from `src` and writes output to `dst`, storing how much
 * of each it used in *src_used and *dst_written. Returns KORVEX_OK once all
 * of `src` is taken and all output so far is out (give more input, or end
 * it), KORVEX_MORE_OUTPUT when output waits that `dst` had no room for
 * (call again, with the rest of `src` or none, and with room), and
 * KORVEX_STREAM_END once the whole output is out. Errors: BAD_ARGUMENT
 * (null counts, overlapping buffers), NOT_KORVEX (the header's type byte
 * names no known type), DST_TOO_SMALL (the header's size is above
 * `max_output`); either before any output. */
KORVEX_API int korvex_dstream_decompress(korvex_dstream* stream, const void* src, size_t src_size,
                                         size_t* src_used, void* dst, size_t dst_capacity,
                                         size_t* dst_written);

/* Says the input has ended and writes what is left of the output, the
 * zero tail of a file cut short included: KORVEX_OK once all of it is out,
 * with the findings of korvex_decompress in *findings (unless null),
 * KORVEX_MORE_OUTPUT while some waits (call again with room). Later calls
 * write nothing and return KORVEX_OK with the findings. Errors:
 * BAD_ARGUMENT, NOT_KORVEX (the input ended within the header), and any
 * error of an earlier call. */
KORVEX_API int korvex_dstream_end(korvex_dstream* stream, void* dst, size_t dst_capacity, size_t* dst_written,
                                  unsigned* findings);

/* Frees the stream and its memory. Null is fine. */
KORVEX_API void korvex_dstream_free(korvex_dstream* stream);

/* ---- Files --------------------------------------------------------------
 *
 * What the command line's -c, -c2 and -d do, with the same bytes, through
 * the same code and in its fixed memory: `dst` is written in full before it
 * replaces an existing file, which keeps its mode, and a new file gets mode
 * 0600; a failed call leaves `src` and any existing `dst` as they were.
 * `src` and `dst` may name the same file (it is then read whole first).
 * Either may name a pipe or a device, which is read or written as it comes,
 * and `dst` one of the process's descriptors (/dev/stdout, /dev/fd/N,
 * /proc/self/fd/N), written where it stands, also as it comes. An existing
 * `dst` that may be written but not replaced (its folder is not writable,
 * or it is a mount point of its own) is written in place once the whole
 * result is held in memory; only a disk that fails during that last copy
 * leaves it neither old nor new.
 * The process's signals are left as the program set them: the command line
 * ignores SIGPIPE and SIGXFSZ so that a closed pipe or a file-size limit
 * comes back as a failed write, and a program that wants the same must
 * ignore them too.
 *
 * Errors: BAD_ARGUMENT (a null path or findings, an unknown type), READ
 * (`src` could not be opened or read), WRITE (`dst` could not be created,
 * written or put in place), INPUT_TOO_LARGE, NOT_KORVEX, NO_MEMORY, and
 * DAMAGED. For READ and WRITE, *os_error (unless null) is the errno of the
 * system call that failed; otherwise it is 0. */

/* Compresses the file `src` into `dst` with `type` on up to `threads`
 * threads (0: as many as the process may run, as the command line does). */
KORVEX_API int korvex_compress_file(const char* src, const char* dst, korvex_type type, unsigned threads,
                                    int* os_error);

/* Decompresses the file `src` into `dst` and stores the findings of
 * korvex_decompress in *findings. With `strict` nonzero, a file with any
 * finding is the error KORVEX_ERROR_DAMAGED and `dst` is left as it was
 * (where `dst` is written as it comes, a pipe, a device or a descriptor,
 * `src` is then checked whole before the first byte goes out, so it must be
 * a file that can be read twice). With
 * `dst` null nothing is written: the file is only checked for findings. */
KORVEX_API int korvex_decompress_file(const char* src, const char* dst, int strict, unsigned* findings,
                                      int* os_error);

/* ---- Checks and texts ---------------------------------------------------
 *
 * What a binding tells its users, the same in every one. */

/* Reads the tokens of the whole file at `src` without producing their
 * output, allocating nothing, and stores in *findings the KORVEX_FOUND_*
 * bits korvex_decompress would store. Errors: BAD_ARGUMENT (a null
 * `findings`, or a null `src` with a size), NOT_KORVEX, and NO_MEMORY,
 * which this version never returns; then *findings (unless null) is 0. */
KORVEX_API int korvex_check(const void* src, size_t src_size, unsigned* findings);

/* A sentence for a set of KORVEX_FOUND_* bits, such as "the tokens end
 * before the output is full; a token is cut short", without a final stop;
 * "" for none. Bits that are no finding are left out. Never null. */
KORVEX_API const char* korvex_findings_text(unsigned findings);

/* A readable description of `code`, such as "not enough memory", beside
 * korvex_error_name's constant name; "an unknown error code" for a number
 * that is no code. Never null. */
KORVEX_API const char* korvex_error_message(int code);

#ifdef __cplusplus
}
#endif
/* NOLINTEND(modernize-use-using, modernize-deprecated-headers, readability-identifier-naming) */

#endif /* KORVEX_KORVEX_H */
