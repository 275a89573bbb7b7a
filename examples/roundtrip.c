/* Compresses a file in memory with the C interface, restores it with the
 * checked decompress and compares. Exits with 0 when the bytes come back.
 *   cc roundtrip.c $(pkg-config --cflags --libs korvex) -o roundtrip_c */
#include <korvex/korvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data;
    long n;
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        return NULL;
    }
    data = malloc((size_t)n + 1);
    if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return data;
}

int main(int argc, char** argv) {
    size_t size = 0, file_size = 0, restored_size = 0;
    unsigned char *input, *file, *restored;
    uint32_t header_size = 0;
    unsigned findings = 0;
    int rc;

    if (argc != 2 || (input = read_file(argv[1], &size)) == NULL) {
        fprintf(stderr, "usage: %s FILE (a readable file)\n", argv[0]);
        return 2;
    }
    file = malloc(korvex_compress_bound(size));
    rc = korvex_compress(KORVEX_TYPE1, input, size, file, korvex_compress_bound(size), &file_size);
    if (rc != KORVEX_OK) {
        fprintf(stderr, "compress: %s\n", korvex_error_name(rc));
        return 1;
    }

    /* The header says how much room the restored bytes need. */
    korvex_uncompressed_size(file, file_size, &header_size);
    restored = malloc(header_size + 1);
    rc = korvex_decompress(file, file_size, restored, header_size, &restored_size, &findings);
    if (rc != KORVEX_OK || findings != 0) {
        fprintf(stderr, "decompress: %s, findings %u\n", korvex_error_name(rc), findings);
        return 1;
    }
    if (restored_size != size || memcmp(restored, input, size) != 0) {
        fprintf(stderr, "restored bytes differ\n");
        return 1;
    }
    printf("korvex %s: %zu bytes -> %zu bytes, restored\n", korvex_version_string(), size, file_size);
    free(input);
    free(file);
    free(restored);
    return 0;
}
