// The page: a file goes through the package's streams, a piece at a time,
// so that a large one needs no more memory than its result and the bar
// can show how far it got.
import {
  FOUND_CUT_TOKEN,
  FOUND_ENDED_EARLY,
  FOUND_TRAILING_BYTES,
  KorvexCompressionStream,
  KorvexDecompressionStream,
  KorvexError,
  uncompressedSize,
  version,
} from '../js/korvex.js';

const $ = (id) => document.getElementById(id);
const drop = $('drop');
const fileInput = $('file');
const runButton = $('run');
const saveButton = $('save');
const progress = $('progress');
const status = $('status');

let file = null;
let result = null; // { blob, name }

$('version').textContent = version;

function formatSize(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let value = n;
  let unit = -1;
  do {
    value /= 1024;
    unit++;
  } while (value >= 1024 && unit < units.length - 1);
  return `${value.toFixed(value < 10 ? 2 : 1)} ${units[unit]} (${n.toLocaleString('en')} bytes)`;
}

// A new file, or a new action for it: what was shown for the last run goes.
function choose(chosen) {
  file = chosen;
  result = null;
  saveButton.disabled = true;
  runButton.disabled = !file;
  $('results').hidden = true;
  progress.value = 0;
  status.className = '';
  status.textContent = file ? `${file.name}, ${formatSize(file.size)}.` : 'No file chosen.';
  $('drop-text').textContent = file ? 'or drop another file here' : 'Choose a file, or drop one here';
}

// A .kvx file is most likely there to be decompressed: compressing it again
// would make x.kvx.kvx. Only a new file moves the choice; the user may move
// it back.
function chooseNew(chosen) {
  if (chosen && /\.kvx$/i.test(chosen.name)) document.querySelector('input[name=action][value="d"]').checked = true;
  choose(chosen);
}

fileInput.addEventListener('change', () => chooseNew(fileInput.files[0] ?? null));
drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  if (event.dataTransfer.files.length > 0) chooseNew(event.dataTransfer.files[0]);
});

// Counts the bytes read from the file into the progress bar.
function counter(total) {
  let seen = 0;
  return new TransformStream({
    transform(chunk, controller) {
      seen += chunk.byteLength;
      progress.value = total === 0 ? 1 : seen / total;
      controller.enqueue(chunk);
    },
  });
}

function outputName(name, action) {
  if (action !== 'd') return `${name}.kvx`;
  return name.endsWith('.kvx') && name.length > 4 ? name.slice(0, -4) : `${name}.out`;
}

function describeFindings(findings) {
  return [
    findings & FOUND_ENDED_EARLY && 'it ends before its stated size (the rest is written as zeros)',
    findings & FOUND_TRAILING_BYTES && 'bytes follow its end (ignored)',
    findings & FOUND_CUT_TOKEN && 'its last token is cut short',
  ].filter(Boolean);
}

async function run() {
  const action = document.querySelector('input[name=action]:checked').value;
  const chosen = file;
  runButton.disabled = saveButton.disabled = true;
  $('results').hidden = true;
  status.className = '';
  status.textContent = 'Working…';
  progress.value = 0;
  const start = performance.now();
  try {
    let stream;
    if (action === 'd') {
      // The header states the size: refuse a file that is no korvex file
      // before reading the rest.
      uncompressedSize(new Uint8Array(await chosen.slice(0, 5).arrayBuffer()));
      stream = new KorvexDecompressionStream();
    } else {
      stream = new KorvexCompressionStream(chosen.size, { type: Number(action) });
    }
    // Typed as bare bytes, so that a browser adds no extension of its own
    // to a name that has none.
    const output = chosen.stream().pipeThrough(counter(chosen.size)).pipeThrough(stream);
    const blob = await new Response(output, { headers: { 'Content-Type': 'application/octet-stream' } }).blob();
    const seconds = (performance.now() - start) / 1000;
    result = { blob, name: outputName(chosen.name, action) };

    // Sizes of the uncompressed and the compressed side. Decompressing, the
    // output is what the file decodes to, which for a damaged file is not
    // what was compressed: it is named for what it is.
    const plain = action === 'd' ? blob.size : chosen.size;
    const packed = action === 'd' ? chosen.size : blob.size;
    const of = action === 'd' ? 'of the output' : 'of the original';
    $('in-size').textContent = formatSize(chosen.size);
    $('out-size').textContent = formatSize(blob.size);
    $('ratio').textContent = plain === 0 ? '–'
      : `${((100 * packed) / plain).toFixed(1)} % ${of} (${(plain / Math.max(packed, 1)).toFixed(2)} : 1)`;
    $('time').textContent = `${(seconds * 1000).toFixed(1)} ms, ${(plain / 1e6 / Math.max(seconds, 1e-6)).toFixed(1)} MB/s`;
    $('results').hidden = false;
    progress.value = 1;
    if (action === 'd' && stream.findings) {
      // In the status line, above the table: the first thing seen, in any
      // window.
      status.className = 'warning';
      status.textContent = `Damaged: ${describeFindings(stream.findings).join('; ')}. ` +
        `${result.name} holds what korvex -d writes for it.`;
    } else {
      status.textContent = `Done: ${result.name}.`;
    }
    saveButton.disabled = false;
  } catch (error) {
    status.className = 'error';
    status.textContent = error instanceof KorvexError ? `Failed: ${error.message} (${error.code}).` : `Failed: ${error}`;
  } finally {
    runButton.disabled = !file;
  }
}

function save() {
  if (!result) return;
  const link = document.createElement('a');
  link.href = URL.createObjectURL(result.blob);
  link.download = result.name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
}

runButton.addEventListener('click', run);
saveButton.addEventListener('click', save);
document.querySelectorAll('input[name=action]').forEach((radio) => radio.addEventListener('change', () => {
  if (file) choose(file);
}));
