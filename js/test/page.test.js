// The page in a real browser: Chromium, headless, driven by puppeteer-core,
// in a window of 800x600, loads web/ from a static server on 127.0.0.1,
// compresses and decompresses a file as a person would and saves each
// result, which must hold the command line's bytes. A screenshot of the page
// after the round trip is kept (build/web-page.png, or KORVEX_SCREENSHOT).
import assert from 'node:assert/strict';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync,
  writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';

import { korvex, root, text } from './helpers.js';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

// The page and the package, as a static server serves them; nothing else.
const served = [join(root, 'web') + sep, join(root, 'js') + sep];
function serve() {
  const server = createServer((request, response) => {
    const path = normalize(join(root, decodeURIComponent(new URL(request.url, 'http://x').pathname)));
    const file = path.endsWith(sep) ? join(path, 'index.html') : path;
    if (!served.some((dir) => file.startsWith(dir)) || file.includes(`${sep}node_modules${sep}`) ||
        !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// KORVEX_CHROMIUM names the browser; otherwise the first of these on PATH.
function findChromium() {
  if (process.env.KORVEX_CHROMIUM) return process.env.KORVEX_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    for (const dir of (process.env.PATH ?? '').split(':')) {
      if (dir && existsSync(join(dir, name))) return join(dir, name);
    }
  }
  throw new Error('no chromium on PATH: install it or set KORVEX_CHROMIUM');
}

const work = mkdtempSync(join(tmpdir(), 'korvex-page-'));
const downloads = join(work, 'downloads');
let server;
let browser;
let page;
const requests = [];
const pageErrors = [];

before(async () => {
  server = await serve();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${join(work, 'profile')}`];
  // Chromium will not start as root inside its sandbox; other users keep it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: findChromium(), headless: true, args, ignoreDefaultArgs: true });
  page = await browser.newPage();
  await page.setViewport({ width: 800, height: 600 });
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('request', (request) => requests.push(request.url()));
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(`http://127.0.0.1:${server.address().port}/web/`);
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(work, { recursive: true, force: true });
});

// Waits for a download of `name` to finish and returns its bytes.
async function downloaded(name) {
  const path = join(downloads, name);
  for (let i = 0; i < 600; i++) {
    if (existsSync(path) && !readdirSync(downloads).some((f) => f.endsWith('.crdownload'))) {
      return new Uint8Array(readFileSync(path));
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no download of ${name} among ${readdirSync(downloads).join(", ")}`);
}

const finished = () => page.waitForFunction(() =>
  /^(Done|Damaged|Failed)/.test(document.getElementById('status').textContent));

// Picks `path` in the page, runs `action` (the radio's value) and saves;
// the status must then match `expected`.
async function runInPage(path, action, expected = /^Done/) {
  await page.click(`input[name=action][value="${action}"]`);
  const input = await page.$('#file');
  await input.uploadFile(path);
  await page.waitForFunction(() => !document.getElementById('run').disabled);
  await page.click('#run');
  await finished();
  const status = await page.$eval('#status', (e) => e.textContent);
  assert.match(status, expected);
  await page.click('#save');
}

const bytesEqual = (a, b) => a.length === b.length && Buffer.from(a).equals(Buffer.from(b));

test('the page compresses and decompresses with the bytes of the command line', async () => {
  // Large enough that the streams take it in many pieces.
  const data = text(3 << 20, 11);
  const source = join(work, 'sample.txt');
  writeFileSync(source, data);

  assert.equal(await page.$eval('#served', (e) => e.hidden), true, 'the notice for a page opened as a file');
  await runInPage(source, '1');
  const type1 = await downloaded('sample.txt.kvx');
  assert.ok(bytesEqual(type1, korvex('-c', data)), 'type 1 against korvex -c');
  assert.equal(await page.$eval('#progress', (e) => e.value), 1);
  assert.match(await page.$eval('#ratio', (e) => e.textContent), /^\d+\.\d % of the original \(/);
  rmSync(join(downloads, 'sample.txt.kvx'));

  await runInPage(source, '2');
  const type2 = await downloaded('sample.txt.kvx');
  assert.ok(bytesEqual(type2, korvex('-c2', data)), 'type 2 against korvex -c2');

  // Back from the file the page saved.
  mkdirSync(join(work, 'again'));
  const packed = join(work, 'again', 'sample.txt.kvx');
  writeFileSync(packed, type2);
  await runInPage(packed, 'd');
  const back = await downloaded('sample.txt');
  assert.ok(bytesEqual(back, korvex('-d', type2)), 'against korvex -d');
  assert.ok(bytesEqual(back, data), 'the original');
  const shown = await page.$eval('#results', (e) => e.innerText);
  assert.match(shown, /3\.00 MiB/);
  // The output of a decompression is what the file decodes to, which is
  // the original only where the file is whole.
  assert.match(await page.$eval('#ratio', (e) => e.textContent), /^\d+\.\d % of the output \(/);
  assert.doesNotMatch(shown, /original/);

  const screenshot = process.env.KORVEX_SCREENSHOT ?? join(root, 'build', 'web-page.png');
  mkdirSync(dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
});

test('a damaged file is decoded as the command line does, with a warning seen first', async () => {
  const file = korvex('-c', text(100000, 5));
  const cut = join(work, 'cut.kvx');
  writeFileSync(cut, file.subarray(0, file.length >> 1));
  await runInPage(cut, 'd', /^Damaged: it ends before its stated size .*cut holds what korvex -d writes/);
  assert.ok(bytesEqual(await downloaded('cut'), korvex('-d', file.subarray(0, file.length >> 1))));
  // In the warning's colour, not the text's, and inside the 800x600 window
  // above the table, which no longer holds the notice.
  const seen = await page.evaluate(() => {
    const status = document.getElementById('status').getBoundingClientRect();
    const table = document.getElementById('results').getBoundingClientRect();
    const sample = document.createElement('p');
    sample.className = 'warning';
    document.body.append(sample);
    const warning = getComputedStyle(sample).color;
    sample.remove();
    return { top: status.top, bottom: status.bottom, tableTop: table.top, warning,
      colour: getComputedStyle(document.getElementById('status')).color, body: getComputedStyle(document.body).color };
  });
  assert.equal(seen.colour, seen.warning);
  assert.notEqual(seen.colour, seen.body);
  assert.ok(seen.top >= 0 && seen.bottom <= 600, `the notice lies at ${seen.top} to ${seen.bottom}`);
  assert.ok(seen.bottom <= seen.tableTop, 'the notice comes before the table');
  assert.doesNotMatch(await page.$eval('#results', (e) => e.innerText), /damaged/i);
});

test('a .kvx file chosen selects decompression, which the user can change back', async () => {
  const data = text(30000, 17);
  const packed = join(work, 'again', 'chosen.kvx');
  writeFileSync(packed, korvex('-c', data));
  await page.click('input[name=action][value="1"]');
  await (await page.$('#file')).uploadFile(packed);
  await page.waitForFunction(() => !document.getElementById('run').disabled);
  const checked = () => page.$eval('input[name=action]:checked', (e) => e.value);
  assert.equal(await checked(), 'd');
  await page.click('#run');
  await finished();
  await page.click('#save');
  assert.ok(bytesEqual(await downloaded('chosen'), data));
  // Chosen by hand, compression stays, and makes chosen.kvx.kvx.
  await page.click('input[name=action][value="2"]');
  assert.equal(await checked(), '2');
  await page.click('#run');
  await finished();
  await page.click('#save');
  assert.ok(bytesEqual(await downloaded('chosen.kvx.kvx'), korvex('-c2', korvex('-c', data))));
});

test('opened as a file, the page says it must be served over HTTP, and how', async () => {
  const local = await browser.newPage();
  try {
    await local.setViewport({ width: 800, height: 600 });
    await local.goto(pathToFileURL(join(root, 'web', 'index.html')).href);
    await local.waitForFunction(() => !document.getElementById('served').hidden);
    const notice = await local.$eval('#served', (e) => e.innerText);
    assert.match(notice, /must be served over HTTP/);
    const command = await local.$eval('#serve-command', (e) => e.textContent);
    // The folder above web/, which holds js/ as well.
    assert.equal(command, `cd '${root.replace(/\/$/, '')}' && python3 -m http.server`);
    assert.equal(await local.$eval('#run', (e) => e.disabled), true);
    const box = await local.$eval('#served', (e) => e.getBoundingClientRect().bottom);
    assert.ok(box <= 600, 'the notice is in view');
  } finally {
    await local.close();
  }
});

test('a file that is no korvex file is refused', async () => {
  const path = join(work, 'plain.txt');
  writeFileSync(path, 'not compressed');
  await page.click('input[name=action][value="d"]');
  await (await page.$('#file')).uploadFile(path);
  await page.click('#run');
  await page.waitForFunction(() => /^Failed/.test(document.getElementById('status').textContent));
  assert.match(await page.$eval('#status', (e) => e.textContent), /KORVEX_ERROR_NOT_KORVEX/);
  assert.equal(await page.$eval('#save', (e) => e.disabled), true);
});

test('a file dropped on the page is taken as one chosen', async () => {
  const data = text(20000, 13);
  await page.click('input[name=action][value="1"]');
  await page.evaluate((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], 'dropped.txt'));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
  }, [...data]);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('dropped.txt'));
  await page.click('#run');
  await page.waitForFunction(() => /^(Done|Failed)/.test(document.getElementById('status').textContent));
  await page.click('#save');
  assert.ok(bytesEqual(await downloaded('dropped.txt.kvx'), korvex('-c', data)));
});

// Last, once every step above has run.
test('the page asks its own server for its own files, nothing else, and threw nothing', () => {
  assert.deepEqual(pageErrors, []);
  const origin = `http://127.0.0.1:${server.address().port}/`;
  assert.deepEqual(requests.filter((url) => !url.startsWith(origin) && !url.startsWith('blob:')), []);
  for (const file of ['web/', 'web/app.js', 'js/korvex.js', 'js/korvex.wasm']) {
    assert.ok(requests.includes(origin + file), `${file} was not loaded`);
  }
});
