// Compiled, not run (npx tsc -p test): the declarations describe the calls
// as a TypeScript user makes them, and refuse what the module refuses.
import {
  compress,
  DamagedError,
  decompress,
  FOUND_ENDED_EARLY,
  KorvexCompressionStream,
  KorvexDecompressionStream,
  KorvexError,
  uncompressedSize,
  version,
} from '../korvex.js';

const packed: Uint8Array = compress(new Uint8Array(10), { type: 2 });
const data: Uint8Array = decompress(packed.buffer, { strict: true, maxOutput: 1 << 20 });
const size: number = uncompressedSize(new DataView(packed.buffer));
const named: string = version;
// No limit, as Python's max_output=None.
const unlimited: Uint8Array = decompress(packed, { maxOutput: null });
new KorvexDecompressionStream({ maxOutput: null });

async function streams(file: Blob, destination: WritableStream<Uint8Array>): Promise<number | null> {
  await file.stream().pipeThrough(new KorvexCompressionStream(file.size, { type: 1 })).pipeTo(destination);
  const d = new KorvexDecompressionStream({ maxOutput: 100 });
  await file.stream().pipeThrough(d).pipeTo(destination);
  return d.findings === null ? null : d.findings & FOUND_ENDED_EARLY;
}

try {
  decompress(data);
} catch (error) {
  if (error instanceof DamagedError) {
    const seen: boolean = error.endedEarly || error.trailingBytes || error.cutToken;
    console.log(seen, error.findings);
  } else if (error instanceof KorvexError) {
    const code: 'KORVEX_ERROR_NOT_KORVEX' | string = error.code;
    console.log(code);
  }
}

// @ts-expect-error: there are two types
compress(data, { type: 3 });
// @ts-expect-error: a string is no bytes
compress('text');
// @ts-expect-error: a compression stream needs the size
new KorvexCompressionStream();

// @ts-expect-error: a limit is a number of bytes
decompress(packed, { maxOutput: '10' });

console.log(size, named, streams, unlimited);
