// What the package's tests share: the command-line tool they compare with,
// inputs they make, and a helper that runs bytes through a TransformStream.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = fileURLToPath(new URL('../../', import.meta.url));

// The native tool of the same tree: KORVEX_TOOL, or the CMake build's.
export const tool = process.env.KORVEX_TOOL ?? join(root, 'build', 'korvex');
if (!existsSync(tool)) {
  throw new Error(`no korvex tool at ${tool}: build it with CMake or set KORVEX_TOOL`);
}

const scratch = mkdtempSync(join(tmpdir(), 'korvex-js-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));
let files = 0;

// Runs `korvex <flag> in out` on `input` and returns what it wrote. The tool
// exits with 1 for success.
export function korvex(flag, input) {
  const n = files++;
  const from = join(scratch, `${n}.in`);
  const to = join(scratch, `${n}.out`);
  writeFileSync(from, input);
  const run = spawnSync(tool, [flag, from, to], { encoding: 'utf8' });
  if (run.status !== 1) {
    throw new Error(`korvex ${flag} exited with ${run.status}: ${run.stderr}`);
  }
  return new Uint8Array(readFileSync(to));
}

// The same bytes every run.
export function randomBytes(size, seed = 1) {
  const out = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

// Text of `size` bytes made of a small vocabulary: matches at every
// distance, as in real text.
export function text(size, seed = 7) {
  const words = 'the korvex file holds a header then tokens of literal runs copies and fills ' +
    'which decoder writes output window history distance length block stream';
  const vocabulary = words.split(' ');
  const random = randomBytes(size, seed);
  let s = '';
  for (let i = 0; s.length < size; i++) {
    s += vocabulary[random[i % size] % vocabulary.length];
    s += random[(i + 1) % size] % 11 === 0 ? `\n${i} ` : ' ';
  }
  return new TextEncoder().encode(s.slice(0, size));
}

export function repoFile(path) {
  return new Uint8Array(readFileSync(join(root, path)));
}

// The inputs the command line is compared on: files of this tree and made
// ones, from empty to past a stream's block.
export const inputs = [
  ['empty', new Uint8Array(0)],
  ['one byte', new Uint8Array([0x41])],
  ['README.md', repoFile('README.md')],
  ['include/korvex/korvex.h', repoFile('include/korvex/korvex.h')],
  ['random 70 KiB', randomBytes(70 << 10)],
  ['zeros 1 MiB + 3', new Uint8Array((1 << 20) + 3)],
  ['text 2.5 MiB', text(5 << 19)],
];

// Writes `data` into `stream` in chunks of `step` bytes and returns all
// that comes out, as one array.
export async function through(stream, data, step) {
  const reading = (async () => {
    const parts = [];
    for await (const part of stream.readable) parts.push(part);
    return concat(parts);
  })();
  const writer = stream.writable.getWriter();
  try {
    for (let at = 0; at < data.length; at += step) {
      await writer.write(data.subarray(at, at + step));
    }
    await writer.close();
  } catch (error) {
    // The readable side rejects with the same error; report that one.
    await reading;
    throw error;
  }
  return reading;
}

export function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
