import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { describe, test } from 'node:test';

import {
  compress,
  DamagedError,
  decompress,
  FOUND_CUT_TOKEN,
  FOUND_ENDED_EARLY,
  FOUND_TRAILING_BYTES,
  KorvexCompressionStream,
  KorvexDecompressionStream,
  KorvexError,
  uncompressedSize,
  version,
} from '../korvex.js';
import { concat, inputs, korvex, randomBytes, repoFile, text, through } from './helpers.js';
import { gzipSync } from 'node:zlib';

const equalBytes = (actual, expected, what) => {
  assert.equal(actual.length, expected.length, `${what}: length`);
  assert.ok(Buffer.from(actual).equals(Buffer.from(expected)), `${what}: bytes differ`);
};

describe('the same bytes as the command line', () => {
  for (const [name, data] of inputs) {
    for (const type of [1, 2]) {
      test(`${name}, type ${type}`, () => {
        const file = compress(data, { type });
        equalBytes(file, korvex(type === 1 ? '-c' : '-c2', data), 'compress against korvex -c');
        equalBytes(korvex('-d', file), data, 'korvex -d of compress');
        equalBytes(decompress(file), data, 'decompress');
        equalBytes(decompress(file, { strict: true }), data, 'strict decompress');
        assert.equal(uncompressedSize(file), data.length);
      });
    }
  }
});

describe('streams give the bytes of the whole-buffer calls', () => {
  // Chunks of one byte, just under a page, the output buffer's size, and
  // past a MiB, on inputs up to past a stream's block.
  const chunkings = [1, 4095, 64 << 10, (1 << 20) + 3];
  for (const [name, data] of inputs) {
    for (const step of chunkings) {
      // One-byte chunks of the large inputs add only time.
      if (step === 1 && data.length > 32 << 10) continue;
      test(`${name} in chunks of ${step}`, async () => {
        for (const type of [1, 2]) {
          const whole = compress(data, { type });
          equalBytes(await through(new KorvexCompressionStream(data.length, { type }), data, step), whole,
            `type ${type} compressed`);
          equalBytes(await through(new KorvexDecompressionStream(), whole, step), data,
            `type ${type} decompressed`);
        }
      });
    }
  }

  test('chunks of any ArrayBuffer view or ArrayBuffer', async () => {
    const data = text(10000);
    const stream = new KorvexCompressionStream(data.length);
    const writer = stream.writable.getWriter();
    const reading = (async () => {
      const parts = [];
      for await (const part of stream.readable) parts.push(part);
      return concat(parts);
    })();
    await writer.write(new DataView(data.buffer, 0, 1000));
    await writer.write(data.buffer.slice(1000, 5000));
    await writer.write(new Uint16Array(data.buffer.slice(5000, 10000)));
    await writer.close();
    equalBytes(await reading, compress(data), 'compressed');
  });
});

test('a decompression stream hands out its output as the reader takes it', async () => {
  // A few KiB of long fills that decode to 16 MiB: the stream must wait for
  // its reader, not queue the whole output.
  const size = 16 << 20;
  const file = compress(new Uint8Array(size));
  assert.ok(file.length < 4096);
  const stream = new KorvexDecompressionStream();
  const writer = stream.writable.getWriter();
  let taken = false;
  const writing = writer.write(file).then(() => {
    taken = true;
  });
  const reader = stream.readable.getReader();
  let seen = 0;
  for (let i = 0; i < 3; i++) seen += (await reader.read()).value.length;
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(taken, false, 'the write finished before the output was read');
  const closing = writer.close();
  for (let part = await reader.read(); !part.done; part = await reader.read()) seen += part.value.length;
  await Promise.all([writing, closing]);
  assert.equal(seen, size);
});

describe('damaged files', () => {
  const data = text(300 << 10, 3);
  const file = compress(data);
  // A copy token's first byte is 0x20 or more: cut after one found near
  // the middle, the file ends within the token.
  let token = file.length >> 1;
  while (file[token] < 0x20) token++;
  const damaged = [
    ['cut short', file.subarray(0, file.length >> 1), { endedEarly: true }],
    ['cut within a token', file.subarray(0, token + 1), { endedEarly: true, cutToken: true }],
    ['with bytes after its end', concat([file, randomBytes(100)]), { trailingBytes: true }],
    ['with only a header', file.subarray(0, 5), { endedEarly: true }],
  ];
  for (const [name, bytes, seen] of damaged) {
    test(name, async () => {
      const expected = korvex('-d', bytes);
      equalBytes(decompress(bytes), expected, 'decompress against korvex -d');
      const stream = new KorvexDecompressionStream();
      assert.equal(stream.findings, null);
      equalBytes(await through(stream, bytes, 1000), expected, 'the stream');

      const flags = { endedEarly: false, trailingBytes: false, cutToken: false, ...seen };
      assert.equal(
        stream.findings,
        (flags.endedEarly ? FOUND_ENDED_EARLY : 0) | (flags.trailingBytes ? FOUND_TRAILING_BYTES : 0) |
          (flags.cutToken ? FOUND_CUT_TOKEN : 0),
      );
      const isDamaged = (error) => {
        assert.ok(error instanceof DamagedError && error instanceof KorvexError);
        assert.equal(error.code, 'KORVEX_ERROR_DAMAGED');
        assert.deepEqual(
          { endedEarly: error.endedEarly, trailingBytes: error.trailingBytes, cutToken: error.cutToken },
          flags,
        );
        return true;
      };
      assert.throws(() => decompress(bytes, { strict: true }), isDamaged);
      await assert.rejects(through(new KorvexDecompressionStream({ strict: true }), bytes, 1000), isDamaged);
    });
  }

  // Junk after the end of a file, however the writes cut it: a gzip
  // DecompressionStream fails on it, and so does a strict korvex one. The
  // last case ends the file on a 64 KiB boundary inside a larger chunk.
  const junk = randomBytes(3, 9);
  const chunkings = [
    ['in the same chunk', (f) => [concat([f, junk])]],
    ['in a later chunk', (f) => [f, junk]],
    ['after an empty chunk', (f) => [f, new Uint8Array(0), junk]],
    ['a byte at a time after the end', (f) => [f, ...[...junk].map((b) => new Uint8Array([b]))]],
    ['past a 64 KiB piece of one chunk', (f) => [f.subarray(0, f.length - (64 << 10)),
      concat([f.subarray(f.length - (64 << 10)), junk])]],
  ];
  const write = async (stream, chunks) => {
    const reading = (async () => {
      let n = 0;
      for await (const part of stream.readable) n += part.length;
      return n;
    })();
    const writer = stream.writable.getWriter();
    try {
      for (const chunk of chunks) await writer.write(chunk);
      await writer.close();
      return await reading;
    } catch (error) {
      await reading.catch(() => {});
      return error;
    }
  };
  for (const [name, cut] of chunkings) {
    test(`bytes after the end ${name}, beside gzip`, async () => {
      const gzipped = new Uint8Array(gzipSync(data));
      for (const withJunk of [false, true]) {
        const pieces = (f) => (withJunk ? cut(f) : [f]);
        const peer = await write(new DecompressionStream('gzip'), pieces(gzipped));
        const strict = await write(new KorvexDecompressionStream({ strict: true }), pieces(file));
        const lax = new KorvexDecompressionStream();
        assert.equal(await write(lax, pieces(file)), data.length);
        assert.equal(peer instanceof Error, withJunk, `gzip: ${peer}`);
        assert.equal(strict instanceof Error, withJunk, `korvex: ${strict}`);
        if (withJunk) assert.ok(strict instanceof DamagedError && strict.trailingBytes, `${strict}`);
        assert.equal(lax.findings, withJunk ? FOUND_TRAILING_BYTES : 0);
      }
    });
  }

  test('an intact file passes strict checks', async () => {
    equalBytes(decompress(file, { strict: true }), data, 'decompress');
    const stream = new KorvexDecompressionStream({ strict: true });
    equalBytes(await through(stream, file, 4096), data, 'the stream');
    assert.equal(stream.findings, 0);
  });
});

describe('errors carry the C code', () => {
  const code = (name) => (error) => {
    assert.ok(error instanceof KorvexError, `${error}`);
    assert.equal(error.code, name);
    return true;
  };
  const file = compress(repoFile('README.md'));

  test('not a korvex file: too short, or of no known type', async () => {
    for (const bytes of [new Uint8Array(0), file.subarray(0, 4), concat([new Uint8Array([3]), file.subarray(1)])]) {
      assert.throws(() => uncompressedSize(bytes), code('KORVEX_ERROR_NOT_KORVEX'));
      assert.throws(() => uncompressedSize(bytes), { name: 'KorvexError', message: /not a korvex file/ });
      assert.throws(() => decompress(bytes), code('KORVEX_ERROR_NOT_KORVEX'));
      await assert.rejects(through(new KorvexDecompressionStream(), bytes, 1), code('KORVEX_ERROR_NOT_KORVEX'));
    }
  });

  test('maxOutput refuses a larger header, and takes one of its size', async () => {
    const size = uncompressedSize(file);
    // No limit, as Python's max_output=None.
    for (const maxOutput of [null, undefined]) {
      assert.equal(decompress(file, { maxOutput }).length, size);
      assert.equal((await through(new KorvexDecompressionStream({ maxOutput }), file, 100)).length, size);
    }
    assert.throws(() => decompress(file, { maxOutput: size - 1 }), code('KORVEX_ERROR_DST_TOO_SMALL'));
    await assert.rejects(
      through(new KorvexDecompressionStream({ maxOutput: size - 1 }), file, 100),
      code('KORVEX_ERROR_DST_TOO_SMALL'),
    );
    assert.equal(decompress(file, { maxOutput: size }).length, size);
    assert.equal((await through(new KorvexDecompressionStream({ maxOutput: size }), file, 100)).length, size);
  });

  test('a stream that misses its size by one byte either way', async () => {
    const data = text(5000);
    for (const size of [data.length - 1, data.length + 1]) {
      await assert.rejects(through(new KorvexCompressionStream(size), data, 1000), code('KORVEX_ERROR_SIZE_MISMATCH'));
    }
  });

  test('an unknown type', () => {
    for (const type of [0, 3, '1', 1.5]) {
      assert.throws(() => compress(new Uint8Array(10), { type }), code('KORVEX_ERROR_BAD_ARGUMENT'));
      assert.throws(() => new KorvexCompressionStream(10, { type }), code('KORVEX_ERROR_BAD_ARGUMENT'));
    }
  });

  test('arguments of the wrong kind', () => {
    assert.throws(() => compress('text'), TypeError);
    assert.throws(() => decompress([1, 2, 3]), TypeError);
    assert.throws(() => new KorvexCompressionStream(-1), RangeError);
    assert.throws(() => new KorvexCompressionStream(2 ** 53), RangeError);
    for (const maxOutput of [-1, 1.5, '10', NaN, 2 ** 53]) {
      assert.throws(() => decompress(file, { maxOutput }), RangeError);
      assert.throws(() => new KorvexDecompressionStream({ maxOutput }), RangeError);
    }
  });

  test('a header that states more than the module can hold: the stream decodes it', async () => {
    // 4 GiB - 1 bytes: an end token, then the zero tail.
    const huge = new Uint8Array([1, 0xff, 0xff, 0xff, 0xff, 0]);
    assert.throws(() => decompress(huge), (error) => code('KORVEX_ERROR_NO_MEMORY')(error) &&
      /4 GiB/.test(error.message) && /KorvexDecompressionStream/.test(error.message));
    const data = text(1000);
    equalBytes(decompress(compress(data)), data, 'a round trip after it');
    const stream = new KorvexDecompressionStream();
    const writer = stream.writable.getWriter();
    const closing = writer.write(huge).then(() => writer.close());
    let seen = 0;
    let nonzero = 0;
    for await (const part of stream.readable) {
      seen += part.length;
      nonzero += part[0] + part[part.length - 1];
    }
    await closing;
    assert.equal(seen, 2 ** 32 - 1);
    assert.equal(nonzero, 0);
    assert.equal(stream.findings, FOUND_ENDED_EARLY);
  });

  test('a strict decompress holds little more than a stream before it knows the file whole', () => {
    // Headers stating far more than their tokens make: nothing, 65,535
    // bytes of one fill, and 1 MiB of fills. The peak memory of a process
    // that decodes them stays far below the stated size.
    const fills = (count) => concat(Array.from({ length: count }, () => new Uint8Array([0x7f, 0xff, 0xff, 0x41])));
    const script = `
      import { decompress, DamagedError } from ${JSON.stringify(new URL('../korvex.js', import.meta.url).href)};
      const base = process.resourceUsage().maxRSS;
      const seen = [];
      for (const [size, tokens] of ${JSON.stringify([[2 ** 32 - 1, 0], [2 ** 30, 1], [2 ** 30, 16]])}) {
        const file = new Uint8Array(5 + 4 * tokens);
        new DataView(file.buffer).setUint8(0, 1);
        new DataView(file.buffer).setUint32(1, size, true);
        file.set(${JSON.stringify([...fills(16)])}.slice(0, 4 * tokens), 5);
        try {
          decompress(file, { strict: true });
          seen.push('decoded');
        } catch (error) {
          seen.push(error instanceof DamagedError && error.endedEarly ? 'damaged' : String(error));
        }
      }
      console.log(JSON.stringify({ seen, grew: process.resourceUsage().maxRSS - base }));`;
    const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const { seen, grew } = JSON.parse(run.stdout);
    assert.deepEqual(seen, ['damaged', 'damaged', 'damaged']);
    assert.ok(grew < 64 << 10, `the peak grew by ${grew} KiB`);
  });

  test('a stream of 4 GiB or more', () => {
    assert.throws(() => new KorvexCompressionStream(2 ** 32), code('KORVEX_ERROR_INPUT_TOO_LARGE'));
  });
});

test("the package's version is the library's", () => {
  assert.equal(version, JSON.parse(new TextDecoder().decode(repoFile('js/package.json'))).version);
});
