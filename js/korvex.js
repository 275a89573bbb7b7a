// korvex for JavaScript: the library's C interface compiled to WebAssembly,
// with whole-buffer calls and web streams over it. One module for Node and
// browsers; korvex.wasm sits beside this file and is loaded once, when the
// module is first imported.

const wasmUrl = new URL('./korvex.wasm', import.meta.url);

async function loadWasm() {
  // Node cannot fetch a file: URL; a browser or a bundler serves it over HTTP.
  if (wasmUrl.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return WebAssembly.instantiate(await readFile(wasmUrl), imports);
  }
  const response = await fetch(wasmUrl);
  if (!response.ok) {
    throw new Error(`korvex: cannot load ${wasmUrl}: HTTP ${response.status}`);
  }
  // Compiles while it downloads, where the server names the type.
  if (WebAssembly.instantiateStreaming && response.headers.get('Content-Type') === 'application/wasm') {
    return WebAssembly.instantiateStreaming(response, imports);
  }
  return WebAssembly.instantiate(await response.arrayBuffer(), imports);
}

// The module's only imports: the notice that memory grew (the views below
// are refreshed on every use instead), and the exit of an abort, which
// nothing in the library calls but a failed allocation inside the C++
// runtime would.
const imports = {
  env: { emscripten_notify_memory_growth() {} },
  wasi_snapshot_preview1: {
    proc_exit(code) {
      throw new Error(`korvex: the WebAssembly module aborted (${code})`);
    },
  },
};

const { instance } = await loadWasm();
const c = instance.exports;
c._initialize();

const KORVEX_MORE_OUTPUT = 1;
const KORVEX_STREAM_END = 2;
const FOUND_ENDED_EARLY = 1;
const FOUND_TRAILING_BYTES = 2;
const FOUND_CUT_TOKEN = 4;

// Memory grows as the module allocates, which detaches earlier views: take
// a fresh one after every call that may allocate.
const heap = () => new Uint8Array(c.memory.buffer);
const u32 = (ptr) => new DataView(c.memory.buffer).getUint32(ptr, true);

function cString(ptr) {
  const bytes = heap();
  let end = ptr;
  while (bytes[end] !== 0) end++;
  return new TextDecoder().decode(bytes.subarray(ptr, end));
}

/** The version of the library inside the module, such as "0.3.0". */
export const version = cString(c.korvex_version_string() >>> 0);

const messages = {
  KORVEX_ERROR_BAD_ARGUMENT: 'bad argument',
  KORVEX_ERROR_INPUT_TOO_LARGE: 'the input is 4 GiB or more',
  KORVEX_ERROR_DST_TOO_SMALL: 'the output does not fit',
  KORVEX_ERROR_NOT_KORVEX: 'not a korvex file: shorter than a header, or of unknown type',
  KORVEX_ERROR_NO_MEMORY: 'out of memory',
  KORVEX_ERROR_SIZE_MISMATCH: "the input missed the stream's stated size",
  KORVEX_ERROR_DAMAGED: 'the file is damaged',
};

/** A failure of the library; `code` is the C error's name. */
export class KorvexError extends Error {
  constructor(code, message = messages[code] ?? code) {
    super(message);
    this.name = 'KorvexError';
    this.code = code;
  }
}

/** A damaged file found by a strict decompression; the flags tell how. */
export class DamagedError extends KorvexError {
  constructor(findings) {
    const endedEarly = (findings & FOUND_ENDED_EARLY) !== 0;
    const trailingBytes = (findings & FOUND_TRAILING_BYTES) !== 0;
    const cutToken = (findings & FOUND_CUT_TOKEN) !== 0;
    const seen = [
      endedEarly && 'the tokens end before the output is full',
      trailingBytes && 'bytes are left after the output is full or an end token',
      cutToken && 'a token is cut short',
    ].filter(Boolean);
    super('KORVEX_ERROR_DAMAGED', `damaged korvex file: ${seen.join('; ')}`);
    this.name = 'DamagedError';
    this.findings = findings;
    this.endedEarly = endedEarly;
    this.trailingBytes = trailingBytes;
    this.cutToken = cutToken;
  }
}

function check(rc) {
  if (rc < 0) {
    throw new KorvexError(cString(c.korvex_error_name(rc) >>> 0));
  }
  return rc;
}

function toBytes(data, what = 'data') {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError(`${what} must be a Uint8Array, another ArrayBuffer view or an ArrayBuffer`);
}

function checkType(type) {
  if (type !== 1 && type !== 2) {
    throw new KorvexError('KORVEX_ERROR_BAD_ARGUMENT', `type must be 1 or 2, not ${String(type)}`);
  }
}

function checkSize(value, what) {
  if (!Number.isSafeInteger(value) || value < 0) {
    throw new RangeError(`${what} must be a non-negative integer, not ${String(value)}`);
  }
}

function malloc(size) {
  const ptr = c.malloc(Math.max(size, 1)) >>> 0;
  if (ptr === 0) throw new KorvexError('KORVEX_ERROR_NO_MEMORY');
  return ptr;
}

// Room for the calls' out-parameters (sizes and findings), kept for the
// life of the module. JavaScript runs one call at a time on it.
const outs = malloc(16);
const OUT_A = outs;
const OUT_B = outs + 4;

// Copies `data` into new module memory, which the caller frees.
function copyIn(data) {
  const ptr = malloc(data.length);
  heap().set(data, ptr);
  return ptr;
}

/**
 * Compresses `data` into a whole korvex file, the bytes of `korvex -c`
 * (type 1) or `korvex -c2` (type 2).
 */
export function compress(data, { type = 1 } = {}) {
  const input = toBytes(data);
  checkType(type);
  const bound = c.korvex_compress_bound(input.length) >>> 0;
  if (bound === 0) throw new KorvexError('KORVEX_ERROR_INPUT_TOO_LARGE');
  const src = copyIn(input);
  let dst = 0;
  try {
    dst = malloc(bound);
    check(c.korvex_compress(type, src, input.length, dst, bound, OUT_A));
    const size = u32(OUT_A);
    return heap().slice(dst, dst + size);
  } finally {
    c.free(src);
    c.free(dst);
  }
}

/** The uncompressed size the header of a korvex file states. */
export function uncompressedSize(data) {
  // Only the header is read: copy no more of a large file.
  const head = toBytes(data).subarray(0, 5);
  heap().set(head, OUT_B);
  check(c.korvex_uncompressed_size(OUT_B, head.length, OUT_A));
  return u32(OUT_A);
}

/**
 * Decompresses a whole korvex file into the bytes `korvex -d` writes. A
 * damaged file decodes as the tool decodes it, unless `strict` is set: then
 * it throws DamagedError. A header that states more than `maxOutput` bytes
 * is refused (KORVEX_ERROR_DST_TOO_SMALL) before anything is allocated.
 */
export function decompress(data, { strict = false, maxOutput } = {}) {
  const input = toBytes(data);
  if (maxOutput !== undefined) checkSize(maxOutput, 'maxOutput');
  const size = uncompressedSize(input);
  if (maxOutput !== undefined && size > maxOutput) {
    throw new KorvexError(
      'KORVEX_ERROR_DST_TOO_SMALL',
      `the header states ${size} bytes, more than maxOutput (${maxOutput})`,
    );
  }
  const src = copyIn(input);
  let dst = 0;
  try {
    dst = malloc(size);
    check(c.korvex_decompress(src, input.length, dst, size, OUT_A, OUT_B));
    const findings = u32(OUT_B);
    if (strict && findings !== 0) throw new DamagedError(findings);
    return heap().slice(dst, dst + u32(OUT_A));
  } finally {
    c.free(src);
    c.free(dst);
  }
}
