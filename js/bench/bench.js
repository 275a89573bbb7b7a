// The package's speed on the corpus beside the native library of the same
// tree (one thread, through the same C calls) and beside fflate and pako,
// in one run, printed as Markdown tables.
//
// A shared machine's speed drifts, so the work goes in rounds: each round
// times every codec on every file, and a figure is its median over the
// rounds. The WebAssembly/native ratio is taken within each round.
//
// Usage: node bench/bench.js --corpus DIR [--rounds N, default 5]
// Needs the CMake build (build/libkorvex.a) and a folder of files to time.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import * as fflate from 'fflate';
import pako from 'pako';

import { compress, decompress, KorvexCompressionStream, KorvexDecompressionStream } from '../korvex.js';

const root = fileURLToPath(new URL('../../', import.meta.url));
const { values: options } = parseArgs({ options: { corpus: { type: 'string' }, rounds: { type: 'string', default: '5' } } });
if (options.corpus === undefined) throw new Error('usage: node bench/bench.js --corpus DIR [--rounds N]');
const rounds = Number(options.rounds);
const repeats = 5; // each figure of a round: the best of this many runs
const corpusDir = options.corpus;
const library = process.env.KORVEX_LIBRARY ?? join(root, 'build', 'libkorvex.a');
for (const [what, path] of [['corpus', corpusDir], ['native library', library]]) {
  if (!existsSync(path)) throw new Error(`no ${what} at ${path}`);
}
const files = readdirSync(corpusDir).sort().map((name) => ({ name, path: join(corpusDir, name),
  data: new Uint8Array(readFileSync(join(corpusDir, name))) }));
const total = files.reduce((n, f) => n + f.data.length, 0);

// The native timer, built against the library of this tree.
const timer = join(root, 'build', 'native_timer');
execFileSync('cc', ['-O2', '-std=c99', `-I${join(root, 'include')}`, join(root, 'js', 'bench', 'native_timer.c'), library,
  '-lstdc++', '-lpthread', '-o', timer]);

function best(fn) {
  let t = Infinity;
  for (let i = 0; i < repeats; i++) {
    const start = process.hrtime.bigint();
    fn();
    t = Math.min(t, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return t;
}

async function bestAsync(fn) {
  let t = Infinity;
  for (let i = 0; i < repeats; i++) {
    const start = process.hrtime.bigint();
    await fn();
    t = Math.min(t, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return t;
}

// All of `data` through `stream` in 64 KiB chunks; the output's length.
async function pump(stream, data) {
  const writer = stream.writable.getWriter();
  const reading = (async () => {
    let n = 0;
    for await (const part of stream.readable) n += part.length;
    return n;
  })();
  for (let at = 0; at < data.length; at += 64 << 10) await writer.write(data.subarray(at, at + (64 << 10)));
  await writer.close();
  return reading;
}

// The module itself, instantiated apart from the package: its C calls on
// buffers already in its memory, without the copies into and out of
// JavaScript that every call of the package makes.
const { instance } = await WebAssembly.instantiate(readFileSync(join(root, 'js', 'korvex.wasm')), {
  env: { emscripten_notify_memory_growth() {} },
  wasi_snapshot_preview1: { proc_exit(code) { throw new Error(`abort ${code}`); } },
});
const wasm = instance.exports;
wasm._initialize();

function moduleAlone(type) {
  return async (data) => {
    const n = data.length;
    const bound = wasm.korvex_compress_bound(n);
    const [src, packed, out, sizes] = [n, bound, n, 8].map((size) => wasm.malloc(Math.max(size, 1)) >>> 0);
    new Uint8Array(wasm.memory.buffer).set(data, src);
    const c = best(() => wasm.korvex_compress(type, src, n, packed, bound, sizes));
    const size = new DataView(wasm.memory.buffer).getUint32(sizes, true);
    const d = best(() => wasm.korvex_decompress(packed, size, out, n, sizes + 4, 0));
    if (!same(new Uint8Array(wasm.memory.buffer, out, n), data)) throw new Error('module round trip');
    [src, packed, out, sizes].forEach((p) => wasm.free(p));
    return { c, d, size };
  };
}

const same = (a, b) => a.length === b.length && Buffer.from(a).equals(Buffer.from(b));

// Each codec: compress and decompress one file, returning the seconds and
// the compressed size. The output is checked once, not timed.
const codecs = [
  {
    name: 'korvex type 1, WebAssembly',
    run: async (data) => {
      const packed = compress(data, { type: 1 });
      if (!same(decompress(packed), data)) throw new Error('korvex round trip');
      return { c: best(() => compress(data, { type: 1 })), d: best(() => decompress(packed)), size: packed.length };
    },
  },
  {
    name: 'korvex type 2, WebAssembly',
    run: async (data) => {
      const packed = compress(data, { type: 2 });
      return { c: best(() => compress(data, { type: 2 })), d: best(() => decompress(packed)), size: packed.length };
    },
  },
  { name: 'korvex type 1, the module\'s C calls alone', run: moduleAlone(1) },
  { name: 'korvex type 2, the module\'s C calls alone', run: moduleAlone(2) },
  {
    name: 'korvex type 1, WebAssembly streams (64 KiB chunks)',
    run: async (data) => {
      const packed = compress(data, { type: 1 });
      return {
        c: await bestAsync(() => pump(new KorvexCompressionStream(data.length), data)),
        d: await bestAsync(() => pump(new KorvexDecompressionStream(), packed)),
        size: packed.length,
      };
    },
  },
  {
    // Given the output's size, as korvex reads it from its header.
    name: 'fflate deflate level 1 / inflate',
    run: async (data) => {
      const packed = fflate.deflateSync(data, { level: 1 });
      const inflate = () => fflate.inflateSync(packed, { out: new Uint8Array(data.length) });
      if (!same(inflate(), data)) throw new Error('fflate round trip');
      return { c: best(() => fflate.deflateSync(data, { level: 1 })), d: best(inflate), size: packed.length };
    },
  },
  {
    name: 'pako deflate level 1 / inflate',
    run: async (data) => {
      const packed = pako.deflate(data, { level: 1 });
      if (!same(pako.inflate(packed), data)) throw new Error('pako round trip');
      return { c: best(() => pako.deflate(data, { level: 1 })), d: best(() => pako.inflate(packed)),
        size: packed.length };
    },
  },
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Per round: seconds over the corpus for each codec, and per file for the
// native library and korvex in WebAssembly.
const perRound = [];
for (let r = 0; r < rounds; r++) {
  const native = execFileSync(timer, [String(repeats), ...files.map((f) => f.path)], { encoding: 'utf8' })
    .trim().split('\n').map((line) => JSON.parse(line));
  const round = { native: { c1: 0, c2: 0, d: 0, files: native }, codecs: [] };
  for (const n of native) {
    round.native.c1 += n.compress1;
    round.native.c2 += n.compress2;
    round.native.d += n.decompress;
  }
  for (const codec of codecs) {
    const sum = { c: 0, d: 0, size: 0, files: [] };
    for (const file of files) {
      const t = await codec.run(file.data);
      sum.c += t.c;
      sum.d += t.d;
      sum.size += t.size;
      sum.files.push(t);
    }
    round.codecs.push(sum);
  }
  perRound.push(round);
  process.stderr.write(`round ${r + 1} of ${rounds}\n`);
}

const mbps = (seconds) => (total / 1e6 / seconds).toFixed(0);
const fixed = (x, digits = 2) => x.toFixed(digits);

console.log(`Corpus: ${files.length} files, ${total} bytes; ${rounds} rounds, each figure the best of ${repeats} runs,` +
  ' the median over the rounds. Node ' + process.versions.node + '.\n');
console.log('| codec | compressed size | compression MB/s | decompression MB/s |');
console.log('| --- | ---: | ---: | ---: |');
const nativeC1 = median(perRound.map((r) => r.native.c1));
const nativeC2 = median(perRound.map((r) => r.native.c2));
const nativeD = median(perRound.map((r) => r.native.d));
const korvexSize = perRound[0].codecs[0].size;
console.log(`| korvex type 1, native library, one thread | ${(100 * korvexSize / total).toFixed(1)} % | ${mbps(nativeC1)} | ${mbps(nativeD)} |`);
console.log(`| korvex type 2, native library, one thread | ${(100 * perRound[0].codecs[1].size / total).toFixed(1)} % | ${mbps(nativeC2)} | |`);
codecs.forEach((codec, i) => {
  const c = median(perRound.map((r) => r.codecs[i].c));
  const d = median(perRound.map((r) => r.codecs[i].d));
  console.log(`| ${codec.name} | ${(100 * perRound[0].codecs[i].size / total).toFixed(1)} % | ${mbps(c)} | ${mbps(d)} |`);
});

// Ratios within each round, then their medians.
const ratio = (f) => median(perRound.map(f));
const targets = [
  ['WebAssembly / native, compression type 1', ratio((r) => r.native.c1 / r.codecs[0].c), 0.8],
  ['WebAssembly / native, compression type 2', ratio((r) => r.native.c2 / r.codecs[1].c), 0.8],
  ['WebAssembly / native, decompression', ratio((r) => r.native.d / r.codecs[0].d), 0.8],
  ['the module alone / native, compression type 1', ratio((r) => r.native.c1 / r.codecs[2].c), 0.5],
  ['the module alone / native, compression type 2', ratio((r) => r.native.c2 / r.codecs[3].c), 0.5],
  ['the module alone / native, decompression', ratio((r) => r.native.d / r.codecs[2].d), 0.5],
  ['korvex decompression / fflate inflate', ratio((r) => r.codecs[5].d / r.codecs[0].d), 1],
  ['korvex decompression / pako inflate', ratio((r) => r.codecs[6].d / r.codecs[0].d), 1],
];
console.log('\n| speed ratio, same run | median | target | |');
console.log('| --- | ---: | ---: | --- |');
let missed = 0;
for (const [what, value, target] of targets) {
  const met = value >= target;
  missed += met ? 0 : 1;
  console.log(`| ${what} | ${fixed(value)}x | ≥ ${target}x | ${met ? 'met' : 'MISSED'} |`);
}

console.log('\n| file | bytes | WebAssembly / native, compression 1 | compression 2 | decompression |' +
  ' decompression, the module alone |');
console.log('| --- | ---: | ---: | ---: | ---: | ---: |');
files.forEach((file, i) => {
  const per = (f) => fixed(ratio(f));
  console.log(`| ${file.name} | ${file.data.length} | ${per((r) => r.native.files[i].compress1 / r.codecs[0].files[i].c)}x` +
    ` | ${per((r) => r.native.files[i].compress2 / r.codecs[1].files[i].c)}x` +
    ` | ${per((r) => r.native.files[i].decompress / r.codecs[0].files[i].d)}x` +
    ` | ${per((r) => r.native.files[i].decompress / r.codecs[2].files[i].d)}x |`);
});
process.exitCode = missed === 0 ? 0 : 1;
