/* The file calls of the C interface against the command line: the same
 * bytes as -c, -c2 and -d, the same file handling (a new file's mode, the
 * old file kept when a call fails, a file compressed into itself), a code and
 * an errno for every failure, and strict decompression that leaves the
 * destination as it was when the file is damaged. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <errno.h>
#include <korvex/korvex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"

/* Files named by the process: the tests of both libraries run at once. */
static char in_path[64], out_path[64], tool_path[64], other_path[64];

/* The caller owns and frees data. A file that cannot be opened gives a size of (size_t)-1 and null
   data, so a missing file stays distinct from an empty one, whose size is 0; a failed read ends
   the run. */
static buffer read_whole(const char* path) {
    buffer b = {NULL, (size_t)-1};
    FILE* f = fopen(path, "rb");
    long size;
    if (f == NULL) {
        return b;
    }
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* The extra byte keeps the request above zero: malloc(0) may return null, and an empty file
       would then be reported as unreadable. */
    b.data = malloc((size_t)size + 1);
    b.size = (size_t)size;
    if (b.data == NULL || fread(b.data, 1, b.size, f) != b.size) {
        printf("cannot read %s\n", path);
        exit(1);
    }
    fclose(f);
    return b;
}

static int same_file_contents(const char* a, const char* b) {
    buffer x = read_whole(a), y = read_whole(b);
    /* A missing file equals nothing, not even another missing one. Testing x alone is enough: once
       the sizes match, y was read too, and memcmp gets no null pointer. */
    const int same = x.size != (size_t)-1 && x.size == y.size && memcmp(x.data, y.data, x.size) == 0;
    free(x.data);
    free(y.data);
    return same;
}

/* Runs the command-line tool through the shell. Only the program's path is quoted, so from and to
   must hold no spaces or shell characters, as the names made in main do. The result is that of
   system, a wait status and not a plain exit code. */
static int tool(const char* action, const char* from, const char* to) {
    char command[512];
    snprintf(command, sizeof command, "'%s' %s %s %s > /dev/null", KORVEX_EXE, action, from, to);
    return system(command);
}

/* Text-like stretches, random bytes and zeros: some 2.5 MB, several of the
 * tool's windows. */
static void make_input(const char* path, size_t size) {
    unsigned char* data = malloc(size);
    unsigned long long state = 77;
    size_t i;
    for (i = 0; i < size; ++i) {
        /* The kind changes every 32768 bytes: offset 0 starts text, 32768 random bytes, 65536
           zeros, and 98304 text again. With the fixed seed, each run gets the same input. */
        const unsigned kind = (unsigned)((i >> 15) % 3);
        data[i] = kind == 0   ? (unsigned char)("abcd efgh "[next_random(&state) % 10])
                  : kind == 1 ? (unsigned char)next_random(&state)
                              : 0;
    }
    write_whole(path, data, size);
    free(data);
}

/* Leaves the 2.5 MB input in in_path, which file_handling and failures_and_codes go on to use, so
   this test has to run before them. */
static void same_bytes_as_the_tool(void) {
    static const char* const actions[2] = {"-c", "-c2"};
    static const unsigned threads[2] = {1, 0};
    int t, k, rc, os_error;
    /* Starts at a value other than 0, so that the 0 expected later can only come from the call. */
    unsigned findings = 9;
    make_input(in_path, 2500000);
    for (t = 0; t < 2; ++t) {
        tool(actions[t], in_path, tool_path);
        for (k = 0; k < 2; ++k) {
            /* Without this, a call that wrote nothing could pass on the file left by the previous
               round. */
            remove(out_path);
            /* The enum values follow the actions: t = 0 pairs type 1 with -c, t = 1 pairs type 2
               with -c2. */
            rc = korvex_compress_file(in_path, out_path, (korvex_type)(t + 1), threads[k], &os_error);
            CHECK(rc == KORVEX_OK && os_error == 0, "compress type %d: %s", t + 1, korvex_error_name(rc));
            CHECK(same_file_contents(out_path, tool_path), "type %d, %u threads: not the tool's bytes", t + 1,
                  threads[k]);
        }
        rc = korvex_decompress_file(out_path, other_path, 1, &findings, &os_error);
        CHECK(rc == KORVEX_OK && findings == 0, "decompress: %s, findings %u", korvex_error_name(rc),
              findings);
        CHECK(same_file_contents(other_path, in_path), "type %d: the round trip differs", t + 1);
        /* Checked only, with nothing written. */
        findings = 9;
        CHECK(korvex_decompress_file(out_path, NULL, 1, &findings, NULL) == KORVEX_OK && findings == 0,
              "check");
    }
}

static void file_handling(void) {
    struct stat st;
    int os_error = 0, rc;
    const mode_t mask = umask(022);
    /* A new file's mode is 0600; an existing file keeps its own. */
    remove(out_path);
    CHECK(korvex_compress_file(in_path, out_path, KORVEX_TYPE1, 1, NULL) == KORVEX_OK, "compress");
    CHECK(stat(out_path, &st) == 0 && (st.st_mode & 0777) == 0600, "new file mode %o", (unsigned)st.st_mode);
    chmod(out_path, 0640);
    CHECK(korvex_compress_file(in_path, out_path, KORVEX_TYPE1, 1, NULL) == KORVEX_OK, "compress again");
    CHECK(stat(out_path, &st) == 0 && (st.st_mode & 0777) == 0640, "kept mode %o", (unsigned)st.st_mode);
    umask(mask);

    /* A file compressed into itself and back, as the tool allows. */
    write_whole(other_path, (const unsigned char*)"same file, twice over; same file, twice over", 44);
    tool("-c", other_path, tool_path);
    CHECK(korvex_compress_file(other_path, other_path, KORVEX_TYPE1, 1, NULL) == KORVEX_OK, "in place");
    CHECK(same_file_contents(other_path, tool_path), "in place: not the tool's bytes");
    CHECK(korvex_decompress_file(other_path, other_path, 0, &(unsigned){0}, NULL) == KORVEX_OK, "back");

    /* A write that fails half way, past a file-size limit, leaves the old
     * file as it was and says why. */
    {
        struct rlimit old_limit, limit;
        write_whole(other_path, (const unsigned char*)"the old file", 12);
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_limit);
        limit = old_limit;
        limit.rlim_cur = 100000;
        setrlimit(RLIMIT_FSIZE, &limit);
        rc = korvex_compress_file(in_path, other_path, KORVEX_TYPE2, 1, &os_error);
        setrlimit(RLIMIT_FSIZE, &old_limit);
        CHECK(rc == KORVEX_ERROR_WRITE && os_error == EFBIG, "%s, errno %d", korvex_error_name(rc), os_error);
        {
            buffer b = read_whole(other_path);
            CHECK(b.size == 12 && memcmp(b.data, "the old file", 12) == 0, "the old file changed");
            free(b.data);
        }
    }

    /* The same failure of a file compressed into itself, named by the very
     * same string: still the destination's write that failed, not a read.
     * Random bytes grow, so the limit lets the source through but not its
     * compressed copy. */
    {
        struct rlimit old_limit, limit;
        unsigned char noise[50000];
        unsigned long long state = 5;
        size_t i;
        buffer before, after;
        for (i = 0; i < sizeof noise; ++i) {
            noise[i] = (unsigned char)next_random(&state);
        }
        write_whole(other_path, noise, sizeof noise);
        getrlimit(RLIMIT_FSIZE, &old_limit);
        limit = old_limit;
        limit.rlim_cur = sizeof noise + 100;
        setrlimit(RLIMIT_FSIZE, &limit);
        rc = korvex_compress_file(other_path, other_path, KORVEX_TYPE1, 1, &os_error);
        setrlimit(RLIMIT_FSIZE, &old_limit);
        CHECK(rc == KORVEX_ERROR_WRITE && os_error == EFBIG, "into itself: %s, errno %d",
              korvex_error_name(rc), os_error);
        before.data = noise;
        before.size = sizeof noise;
        after = read_whole(other_path);
        CHECK(after.size == before.size && memcmp(after.data, before.data, before.size) == 0,
              "into itself: the file changed");
        free(after.data);
    }
}

/* The file calls leave the process's signal handling to the program: the
 * tool's handler, which removes a temporary file before an ending signal
 * ends it, is never installed, whether the result is replaced or new. */
static void signals_left_alone(void) {
    static const int ending[3] = {SIGINT, SIGTERM, SIGHUP};
    int i;
    CHECK(korvex_compress_file(in_path, out_path, KORVEX_TYPE1, 1, NULL) == KORVEX_OK, "replace");
    remove(out_path);
    CHECK(korvex_compress_file(in_path, out_path, KORVEX_TYPE2, 1, NULL) == KORVEX_OK, "new");
    CHECK(korvex_decompress_file(out_path, other_path, 0, &(unsigned){0}, NULL) == KORVEX_OK, "restore");
    for (i = 0; i < 3; ++i) {
        struct sigaction now;
        CHECK(sigaction(ending[i], NULL, &now) == 0 && now.sa_handler == SIG_DFL, "signal %d has a handler",
              ending[i]);
    }
}

static void failures_and_codes(void) {
    int os_error = 0;
    unsigned findings = 0;
    /* Makes sure that the source of the next check does not exist. */
    remove(tool_path);
    CHECK(korvex_compress_file(tool_path, out_path, KORVEX_TYPE1, 1, &os_error) == KORVEX_ERROR_READ &&
              os_error == ENOENT,
          "missing source: errno %d", os_error);
    /* On Linux a folder opens for reading and only the read itself fails, with EISDIR. */
    CHECK(korvex_compress_file(".", out_path, KORVEX_TYPE1, 1, &os_error) == KORVEX_ERROR_READ &&
              os_error == EISDIR,
          "a folder: errno %d", os_error);
    /* The errno is the same ENOENT as for the missing source; the return code tells which side
       failed. */
    CHECK(
        korvex_compress_file(in_path, "no-such-folder/x", KORVEX_TYPE1, 1, &os_error) == KORVEX_ERROR_WRITE &&
            os_error == ENOENT,
        "no folder: errno %d", os_error);
    /* in_path starts with a letter or a space from make_input, which is no type byte. os_error
       still holds ENOENT from the check before, so 0 shows that the call resets it. */
    CHECK(korvex_decompress_file(in_path, out_path, 0, &findings, &os_error) == KORVEX_ERROR_NOT_KORVEX &&
              os_error == 0,
          "not compressed");
    CHECK(korvex_compress_file(NULL, out_path, KORVEX_TYPE1, 1, NULL) == KORVEX_ERROR_BAD_ARGUMENT, "null");
    CHECK(korvex_compress_file(in_path, out_path, (korvex_type)3, 1, NULL) == KORVEX_ERROR_BAD_ARGUMENT,
          "type");
    /* The same source gave KORVEX_ERROR_NOT_KORVEX above, so this result shows that a bad argument
       takes precedence over what the file holds. */
    CHECK(korvex_decompress_file(in_path, out_path, 0, NULL, NULL) == KORVEX_ERROR_BAD_ARGUMENT,
          "null findings");
}

/* A destination that names a descriptor open on a regular file, as
 * /dev/stdout redirected to one does, takes the output as it comes, where
 * it stands: a strict call checks first, so that a damaged file writes
 * nothing there, and a whole one writes what the tool writes. */
static void to_descriptors(size_t c, int damaged) {
    int way;
    for (way = 0; way < 3; ++way) {
        char name[64];
        unsigned findings = 99;
        int rc, saved = -1;
        buffer b;
        const int fd = open(other_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHECK(fd >= 0, "case %zu: cannot open the descriptor's file", c);
        if (way == 0) {
            snprintf(name, sizeof name, "/dev/fd/%d", fd);
        } else if (way == 1) {
            snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
        } else {
            snprintf(name, sizeof name, "/dev/stdout");
            fflush(stdout);
            saved = dup(STDOUT_FILENO);
            dup2(fd, STDOUT_FILENO);
        }
        rc = korvex_decompress_file(in_path, name, 1, &findings, NULL);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
        close(fd);
        CHECK(rc == (damaged ? KORVEX_ERROR_DAMAGED : KORVEX_OK), "case %zu to %s: %s", c, name,
              korvex_error_name(rc));
        b = read_whole(other_path);
        CHECK(damaged ? b.size == 0 : same_file_contents(other_path, tool_path), "case %zu to %s: %zu bytes",
              c, name, b.size);
        free(b.data);
    }
}

/* Damaged files give the findings of korvex_decompress; strict, they are an
 * error that leaves the destination as it was, a file or a device. */
static void damaged_files(void) {
    static const unsigned char cut[] = {1, 12, 0, 0, 0, 3, 'a', 'b', 'c', 0xB0};
    static const unsigned char trailing[] = {1, 12, 0, 0, 0, 3, 'a', 'b', 'c', 0xB0, 2, 'x'};
    static const unsigned char intact[] = {1, 12, 0, 0, 0, 3, 'a', 'b', 'c', 0xB0, 2};
    const struct {
        const unsigned char* file;
        size_t size;
        unsigned findings;
    } cases[] = {
        {cut, sizeof cut, KORVEX_FOUND_ENDED_EARLY | KORVEX_FOUND_CUT_TOKEN},
        {trailing, sizeof trailing, KORVEX_FOUND_TRAILING_BYTES},
        {intact, sizeof intact, 0},
    };
    size_t c;
    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        unsigned findings = 99;
        int rc;
        write_whole(in_path, cases[c].file, cases[c].size);
        remove(out_path);
        rc = korvex_decompress_file(in_path, out_path, 0, &findings, NULL);
        CHECK(rc == KORVEX_OK && findings == cases[c].findings, "case %zu: %s, findings %u", c,
              korvex_error_name(rc), findings);
        tool("-d", in_path, tool_path);
        CHECK(same_file_contents(out_path, tool_path), "case %zu: not the tool's bytes", c);

        write_whole(out_path, (const unsigned char*)"before", 6);
        rc = korvex_decompress_file(in_path, out_path, 1, &findings, NULL);
        CHECK(rc == (cases[c].findings != 0 ? KORVEX_ERROR_DAMAGED : KORVEX_OK) &&
                  findings == cases[c].findings,
              "case %zu strict: %s", c, korvex_error_name(rc));
        if (cases[c].findings != 0) {
            buffer b = read_whole(out_path);
            CHECK(b.size == 6 && memcmp(b.data, "before", 6) == 0, "case %zu: the old file changed", c);
            free(b.data);
            remove(out_path);
            CHECK(korvex_decompress_file(in_path, out_path, 1, &findings, NULL) == KORVEX_ERROR_DAMAGED &&
                      access(out_path, F_OK) != 0,
                  "case %zu: a new file was made", c);
        }
        /* A device takes the output as it comes: checked first. */
        rc = korvex_decompress_file(in_path, "/dev/null", 1, &findings, NULL);
        CHECK(rc == (cases[c].findings != 0 ? KORVEX_ERROR_DAMAGED : KORVEX_OK), "case %zu to a device: %s",
              c, korvex_error_name(rc));
        to_descriptors(c, cases[c].findings != 0);
    }
}

int main(void) {
    snprintf(in_path, sizeof in_path, "c_file_test.%ld.in", (long)getpid());
    snprintf(out_path, sizeof out_path, "c_file_test.%ld.out", (long)getpid());
    snprintf(tool_path, sizeof tool_path, "c_file_test.%ld.tool", (long)getpid());
    snprintf(other_path, sizeof other_path, "c_file_test.%ld.other", (long)getpid());
    same_bytes_as_the_tool();
    file_handling();
    signals_left_alone();
    failures_and_codes();
    damaged_files();
    remove(in_path);
    remove(out_path);
    remove(tool_path);
    remove(other_path);
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
