// The page in a real browser: Chromium, headless, driven by puppeteer-core,
// loads web/ from a static server on 127.0.0.1, compresses and decompresses
// a file as a person would and saves each result, which must hold the
// command line's bytes. A screenshot of the page after the round trip is
// kept (build/web-page.png, or KORVEX_SCREENSHOT).
import assert from 'node:assert/strict';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync,
  writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, sep } from 'node:path';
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

// Picks `path` in the page, runs `action` (the radio's value) and saves.
async function runInPage(path, action) {
  await page.click(`input[name=action][value="${action}"]`);
  const input = await page.$('#file');
  await input.uploadFile(path);
  await page.waitForFunction(() => !document.getElementById('run').disabled);
  await page.click('#run');
  await page.waitForFunction(() => /^(Done|Failed)/.test(document.getElementById('status').textContent));
  const status = await page.$eval('#status', (e) => e.textContent);
  assert.match(status, /^Done/);
  await page.click('#save');
}

const bytesEqual = (a, b) => a.length === b.length && Buffer.from(a).equals(Buffer.from(b));

test('the page compresses and decompresses with the bytes of the command line', async () => {
  // Large enough that the streams take it in many pieces.
  const data = text(3 << 20, 11);
  const source = join(work, 'sample.txt');
  writeFileSync(source, data);

  await runInPage(source, '1');
  const type1 = await downloaded('sample.txt.kvx');
  assert.ok(bytesEqual(type1, korvex('-c', data)), 'type 1 against korvex -c');
  assert.equal(await page.$eval('#progress', (e) => e.value), 1);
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
  assert.match(shown, /% of the original/);

  const screenshot = process.env.KORVEX_SCREENSHOT ?? join(root, 'build', 'web-page.png');
  mkdirSync(dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
});

test('a damaged file is decoded as the command line does, with a warning', async () => {
  const file = korvex('-c', text(100000, 5));
  const cut = join(work, 'cut.kvx');
  writeFileSync(cut, file.subarray(0, file.length >> 1));
  await runInPage(cut, 'd');
  assert.ok(bytesEqual(await downloaded('cut'), korvex('-d', file.subarray(0, file.length >> 1))));
  const warning = await page.$eval('#findings', (e) => (e.hidden ? '' : e.textContent));
  assert.match(warning, /damaged: it ends before its stated size/);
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
