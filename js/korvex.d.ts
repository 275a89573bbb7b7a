/** Bytes the calls take: a Uint8Array, another ArrayBuffer view or an ArrayBuffer (shared or not). */
export type Bytes = ArrayBufferView | ArrayBufferLike;

/** The two compression types: 1 as `korvex -c`, 2 as `korvex -c2`. */
export type CompressionType = 1 | 2;

/** The name of a C error code, as `korvex_error_name` gives it. */
export type ErrorCode =
  | 'KORVEX_ERROR_BAD_ARGUMENT'
  | 'KORVEX_ERROR_INPUT_TOO_LARGE'
  | 'KORVEX_ERROR_DST_TOO_SMALL'
  | 'KORVEX_ERROR_NOT_KORVEX'
  | 'KORVEX_ERROR_NO_MEMORY'
  | 'KORVEX_ERROR_SIZE_MISMATCH'
  | 'KORVEX_ERROR_DAMAGED';

/** The version of the library inside the module, such as "0.3.0". */
export const version: string;

/** A failure of the library; `code` is the C error's name. */
export class KorvexError extends Error {
  readonly code: ErrorCode;
}

/**
 * A damaged file found by a strict decompression. The format has no
 * checksum: what is seen is a file cut short, bytes past its end and a
 * broken token, never changed bytes.
 */
export class DamagedError extends KorvexError {
  readonly code: 'KORVEX_ERROR_DAMAGED';
  /** FOUND_* bits: the C library's KORVEX_FOUND_*. */
  readonly findings: number;
  /** The tokens ended before the output was full. */
  readonly endedEarly: boolean;
  /** Bytes were left after the output was full or an end token. */
  readonly trailingBytes: boolean;
  /** A token was cut short by the file's end or the output's. */
  readonly cutToken: boolean;
}

/** Compresses `data` into a whole korvex file, the bytes of `korvex -c` or `korvex -c2`. */
export function compress(data: Bytes, options?: { type?: CompressionType }): Uint8Array;

/**
 * Decompresses a whole korvex file into the bytes `korvex -d` writes.
 * `strict`: throw DamagedError for a damaged file instead of decoding it as
 * the tool does; until the file is known to be whole, no more than about
 * twice what has been decoded is allocated, whatever the header states. `maxOutput`: refuse (KORVEX_ERROR_DST_TOO_SMALL)
 * a header that states more bytes; null or left out, no limit. A header may
 * state up to 4 GiB, which is allocated whatever the file's length: give
 * `maxOutput` for files from elsewhere. One that does not fit in WebAssembly
 * memory (4 GiB in all) is KORVEX_ERROR_NO_MEMORY: KorvexDecompressionStream
 * decodes any size.
 */
export function decompress(data: Bytes, options?: { strict?: boolean; maxOutput?: number | null }): Uint8Array;

/** The uncompressed size a korvex file's header states. */
export function uncompressedSize(data: Bytes): number;

/**
 * Compresses a stream of `size` bytes in constant memory, with the bytes of
 * `compress`, in the shape of CompressionStream (for pipeThrough). An input
 * that misses `size` fails with KORVEX_ERROR_SIZE_MISMATCH.
 */
export class KorvexCompressionStream implements ReadableWritablePair<Uint8Array, Bytes> {
  constructor(size: number, options?: { type?: CompressionType });
  readonly readable: ReadableStream<Uint8Array>;
  readonly writable: WritableStream<Bytes>;
}

/**
 * Decompresses a korvex file in constant memory, with the bytes of
 * `decompress`, in the shape of DecompressionStream. With `strict`, a
 * damaged file fails the stream at its end.
 */
export class KorvexDecompressionStream implements ReadableWritablePair<Uint8Array, Bytes> {
  constructor(options?: { strict?: boolean; maxOutput?: number | null });
  readonly readable: ReadableStream<Uint8Array>;
  readonly writable: WritableStream<Bytes>;
  /** Once the output has ended, the FOUND_* bits of what was seen (0: none); null before. */
  readonly findings: number | null;
}

/** Bits of `findings` and of DamagedError.findings. */
export const FOUND_ENDED_EARLY: 1;
export const FOUND_TRAILING_BYTES: 2;
export const FOUND_CUT_TOKEN: 4;
