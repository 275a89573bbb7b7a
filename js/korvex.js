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

/** Bits of `findings`: what a decompression saw in a damaged file. */
export const FOUND_ENDED_EARLY = 1;
export const FOUND_TRAILING_BYTES = 2;
export const FOUND_CUT_TOKEN = 4;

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
    super('KORVEX_ERROR_DAMAGED', `damaged korvex file: ${cString(c.korvex_findings_text(findings) >>> 0)}`);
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
  if (data instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && data instanceof SharedArrayBuffer)) {
    return new Uint8Array(data);
  }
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

// maxOutput as given: undefined and null set no limit, as max_output=None
// does in Python.
function outputLimit(maxOutput) {
  if (maxOutput === undefined || maxOutput === null) return null;
  checkSize(maxOutput, 'maxOutput');
  return maxOutput;
}

function malloc(size) {
  const ptr = c.malloc(Math.max(size, 1)) >>> 0;
  if (ptr === 0) throw new KorvexError('KORVEX_ERROR_NO_MEMORY');
  return ptr;
}

// Room for `size` bytes of an output whose header states `total`.
// WebAssembly memory stops at 4 GiB, module and input included, so a header
// near that size cannot be decoded in one piece here, though every other
// reader can: say where to go.
function mallocOutput(size, total = size) {
  const ptr = c.malloc(Math.max(size, 1)) >>> 0;
  if (ptr === 0) throw noRoom(total);
  return ptr;
}

function noRoom(total) {
  return new KorvexError(
    'KORVEX_ERROR_NO_MEMORY',
    `out of memory: the header states ${total} bytes, which do not fit in WebAssembly memory beside the input ` +
      '(it stops at 4 GiB); KorvexDecompressionStream decodes any size a piece at a time',
  );
}

// Room for the calls' out-parameters (sizes, findings, a context) and for
// a header, kept for the life of the module. JavaScript runs one call at a
// time on it.
const outs = malloc(32);
const OUT_A = outs;
const OUT_B = outs + 4;
const OUT_C = outs + 8;
const HEAD = outs + 16;

// Memory for a result that is written over in full at once. Node can take
// it without zeroing it first, which halved the time of taking and filling
// 2 MB; elsewhere a zeroed array. A plain Uint8Array either way.
const uninitialized = globalThis.Buffer?.allocUnsafeSlow;
const resultArray = uninitialized
  ? (size) => {
      const b = uninitialized(size);
      return new Uint8Array(b.buffer, b.byteOffset, size);
    }
  : (size) => new Uint8Array(size);

// A copy of module memory, owned by the caller.
function copyOut(ptr, size) {
  const out = resultArray(size);
  out.set(heap().subarray(ptr, ptr + size));
  return out;
}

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
    return copyOut(dst, size);
  } finally {
    c.free(src);
    c.free(dst);
  }
}

/** The uncompressed size the header of a korvex file states. */
export function uncompressedSize(data) {
  // Only the header is read: copy no more of a large file.
  const head = toBytes(data).subarray(0, 5);
  heap().set(head, HEAD);
  check(c.korvex_uncompressed_size(HEAD, head.length, OUT_A));
  return u32(OUT_A);
}

/**
 * Decompresses a whole korvex file into the bytes `korvex -d` writes. A
 * damaged file decodes as the tool decodes it, unless `strict` is set: then
 * it throws DamagedError. A header that states more than `maxOutput` bytes
 * (null or left out: no limit) is refused (KORVEX_ERROR_DST_TOO_SMALL)
 * before anything is allocated. A header that states more than WebAssembly
 * memory holds (near 4 GiB) is KORVEX_ERROR_NO_MEMORY: decode such a file
 * with KorvexDecompressionStream.
 */
export function decompress(data, { strict = false, maxOutput } = {}) {
  const input = toBytes(data);
  const limit = outputLimit(maxOutput);
  const size = uncompressedSize(input);
  if (limit !== null && size > limit) {
    throw new KorvexError(
      'KORVEX_ERROR_DST_TOO_SMALL',
      `the header states ${size} bytes, more than maxOutput (${limit})`,
    );
  }
  const src = copyIn(input);
  let dst = 0;
  try {
    if (strict) return decompressStrict(src, input.length, size);
    dst = mallocOutput(size);
    check(c.korvex_decompress(src, input.length, dst, size, OUT_A, OUT_B));
    return copyOut(dst, u32(OUT_A));
  } finally {
    c.free(src);
    c.free(dst);
  }
}

// The output a strict decompression starts with, before it has seen what
// the tokens make.
const STRICT_START = 256 << 10;

// A damaged header may state far more than its tokens make (one 4-byte fill
// makes 65,535 bytes, so the file's length bounds nothing). A strict call
// decodes the file of `size` bytes at `src`, whose header states `total`,
// with a streaming decompressor straight into an output that doubles as it
// fills, so that it holds at most twice what has been decoded. The zeros
// that end a file cut short are the one output not decoded from tokens:
// when the output fills on a zero byte, the file is first checked whole in
// a stream's memory, and then the header's size is taken at once.
function decompressStrict(src, size, total) {
  const context = new Context((out) => c.korvex_dstream_create(out, 0xffffffffffffffffn), c.korvex_dstream_free);
  let capacity = Math.min(total, STRICT_START);
  let dst = 0;
  let written = 0;
  let whole = false;
  const grow = () => {
    if (!whole && heap()[dst + written - 1] === 0) {
      const findings = scan(src, size);
      if (findings !== 0) throw new DamagedError(findings);
      whole = true;
    }
    const wanted = whole ? total : Math.min(total, 2 * capacity);
    if (wanted <= capacity) throw new Error('korvex: the decompressor made more than its header states');
    const moved = c.realloc(dst, wanted) >>> 0;
    if (moved === 0) throw noRoom(total);
    dst = moved;
    capacity = wanted;
  };
  try {
    dst = mallocOutput(capacity, total);
    let at = 0;
    for (;;) {
      const rc = check(
        c.korvex_dstream_decompress(context.ptr, src + at, size - at, OUT_A, dst + written, capacity - written, OUT_B));
      at += u32(OUT_A);
      written += u32(OUT_B);
      if (rc === KORVEX_MORE_OUTPUT) {
        if (written === capacity) grow();
      } else if (rc === KORVEX_STREAM_END || at === size) {
        break;
      }
    }
    let findings;
    for (;;) {
      const rc = check(c.korvex_dstream_end(context.ptr, dst + written, capacity - written, OUT_B, OUT_C));
      written += u32(OUT_B);
      if (rc !== KORVEX_MORE_OUTPUT) {
        findings = u32(OUT_C);
        break;
      }
      if (written === capacity) grow();
    }
    if (findings !== 0) throw new DamagedError(findings);
    return copyOut(dst, written);
  } finally {
    context.release();
    c.free(dst);
  }
}

// The findings of the file of `size` bytes at `src`, from its tokens alone:
// no output is made, whatever the header states.
function scan(src, size) {
  check(c.korvex_check(src, size, OUT_C));
  return u32(OUT_C);
}

// ---- Streams ---------------------------------------------------------------

// Bytes a stream copies into the module at a time, and its output buffer:
// with the context (about 1 MB to compress, 300 KB to decompress), all the
// memory a stream holds, whatever its length. Output goes to the reader a
// buffer at a time, as fast as it reads: one 64 KiB chunk of long fills
// decodes to 1 GiB, which must not wait in a queue.
const CHUNK = 64 << 10;

// A C streaming context with its two buffers. Freed when the stream ends or
// fails, or, for a stream dropped half way, when its writable side is
// collected.
class Context {
  constructor(create, free) {
    this.free = free;
    this.ptr = this.input = this.output = 0;
    try {
      this.input = malloc(CHUNK);
      this.output = malloc(CHUNK);
      check(create(OUT_C));
    } catch (error) {
      this.release();
      throw error;
    }
    this.ptr = u32(OUT_C);
  }

  release() {
    if (this.ptr !== 0) this.free(this.ptr);
    c.free(this.input);
    c.free(this.output);
    this.ptr = this.input = this.output = 0;
  }

  // The result of a C call, read before anything else runs: the counts
  // live in memory every call shares. The output is copied out unless
  // `keep` is false.
  result(rc, keep = true) {
    if (rc < 0) {
      this.release();
      check(rc);
    }
    const written = u32(OUT_B);
    return { rc, used: u32(OUT_A), output: keep && written > 0 ? copyOut(this.output, written) : null };
  }

  // Feeds `chunk` to `call(ctx, src, size, usedPtr, dst, capacity, writtenPtr)`
  // a CHUNK at a time, handing each buffer of output to `put` and waiting
  // for it. Null while more input is wanted; once a decompressor has handed
  // out the whole output, what of `chunk` it left.
  async feed(call, chunk, put) {
    for (let at = 0; at < chunk.length; at += CHUNK) {
      const size = Math.min(CHUNK, chunk.length - at);
      let taken = 0;
      for (;;) {
        // Input waits in module memory only during the synchronous call.
        heap().set(chunk.subarray(at + taken, at + size), this.input);
        const { rc, used, output } = this.result(call(this.ptr, this.input, size - taken, OUT_A, this.output, CHUNK, OUT_B));
        taken += used;
        if (output) await put(output);
        if (rc === KORVEX_STREAM_END) return chunk.subarray(at + taken);
        if (rc !== KORVEX_MORE_OUTPUT && taken === size) break;
      }
    }
    return null;
  }

  // Calls `end(ctx, dst, capacity, writtenPtr)` until all output is out.
  async end(end, put) {
    for (;;) {
      const { rc, output } = this.result(end(this.ptr, this.output, CHUNK));
      if (output) await put(output);
      if (rc !== KORVEX_MORE_OUTPUT) return;
    }
  }
}

const contexts = new FinalizationRegistry((context) => context.release());

// The two sides of a stream, in the shape of CompressionStream: what is
// written to `writable` goes through `sink.write` and `sink.close`, whose
// output `put` hands to `readable` and waits until the reader has room.
function streamPair(context, sink) {
  const queue = new TransformStream();
  const out = queue.writable.getWriter();
  const put = async (bytes) => {
    out.write(bytes).catch(() => {});
    await out.ready;
  };
  const finish = (error) => {
    contexts.unregister(context);
    context.release();
    if (error !== undefined) out.abort(error).catch(() => {});
  };
  const writable = new WritableStream({
    async write(chunk) {
      try {
        await sink.write(toBytes(chunk, 'a chunk'), put);
      } catch (error) {
        finish(error);
        throw error;
      }
    },
    async close() {
      try {
        await sink.close(put);
      } catch (error) {
        finish(error);
        throw error;
      }
      finish();
      await out.close();
    },
    abort(reason) {
      finish(reason);
    },
  });
  contexts.register(writable, context, context);
  return { readable: queue.readable, writable };
}

/**
 * Compresses `size` bytes into a korvex file, the bytes of
 * `compress(data, { type })`, in the shape of CompressionStream: write to
 * `writable`, read from `readable`, or give it to pipeThrough. The header
 * holds the size, so it is given here; an input that ends short of it or
 * runs past it fails the stream with KORVEX_ERROR_SIZE_MISMATCH.
 */
export class KorvexCompressionStream {
  #pair;

  constructor(size, { type = 1 } = {}) {
    checkSize(size, 'size');
    checkType(type);
    const context = new Context((out) => c.korvex_cstream_create(out, type, BigInt(size), 1), c.korvex_cstream_free);
    this.#pair = streamPair(context, {
      write: (bytes, put) => context.feed(c.korvex_cstream_compress, bytes, put),
      close: (put) => context.end((...args) => c.korvex_cstream_end(...args, OUT_B), put),
    });
  }

  get readable() {
    return this.#pair.readable;
  }

  get writable() {
    return this.#pair.writable;
  }
}

/**
 * Decompresses a korvex file into the bytes `korvex -d` writes, in the shape
 * of DecompressionStream. A header that states more than `maxOutput` bytes
 * fails it with KORVEX_ERROR_DST_TOO_SMALL before any output. With `strict`,
 * a damaged file fails it with DamagedError at its end, once the output so
 * far has gone out: a reader that must not use damaged bytes waits for the
 * end. Without it, `findings` tells what was seen once the output ends.
 */
export class KorvexDecompressionStream {
  #pair;
  #findings = null;

  constructor({ strict = false, maxOutput } = {}) {
    const given = outputLimit(maxOutput);
    const limit = given === null ? 0xffffffffffffffffn : BigInt(given);
    const context = new Context((out) => c.korvex_dstream_create(out, limit), c.korvex_dstream_free);
    let ended = false;
    this.#pair = streamPair(context, {
      write: async (bytes, put) => {
        // Past the file's end, one byte is enough to tell the decompressor
        // that bytes trail it, in a later chunk as in the rest of this one.
        const past = ended ? bytes : await context.feed(c.korvex_dstream_decompress, bytes, put);
        if (past === null) return;
        ended = true;
        if (past.length > 0) await context.feed(c.korvex_dstream_decompress, past.subarray(0, 1), put);
      },
      close: async (put) => {
        let findings = 0;
        await context.end((...args) => {
          const rc = c.korvex_dstream_end(...args, OUT_B, OUT_C);
          findings = u32(OUT_C);
          return rc;
        }, put);
        this.#findings = findings;
        if (strict && findings !== 0) throw new DamagedError(findings);
      },
    });
  }

  get readable() {
    return this.#pair.readable;
  }

  get writable() {
    return this.#pair.writable;
  }

  /**
   * Once the output has ended: 0 for a file as the encoder writes them,
   * else FOUND_* bits for what was seen, as in DamagedError. Null before.
   */
  get findings() {
    return this.#findings;
  }
}
