// A web page on another origin (another port of 127.0.0.1) in headless
// Chromium: with its origin in cors_origins, a fetch form upload and
// tus-js-client uploads (PATCH, and POST with X-HTTP-Method-Override) store
// their photos and the page reads the answers, non-ASCII names decoded from
// the percent-encoded headers; without it the browser blocks all of them,
// and the plain form POST, which needs no preflight, is refused before its
// body, so nothing is stored that the page never heard of.
//
// usage: node cors_test.cjs <photo-intake executable>
'use strict';
const puppeteer = require('puppeteer-core');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Service, freePort } = require('./service.cjs');

const exe = process.argv[2];
if (!exe) {
    console.error('usage: node cors_test.cjs <photo-intake executable>');
    process.exit(2);
}
const deadline = setTimeout(() => { console.error('FAILED: timed out'); process.exit(1); }, 240 * 1000);
const services = [];
let browser = null;
let pages = null;

const TUS = fs.readFileSync(require.resolve('tus-js-client/dist/tus.min.js'));
const PROJECT = 'Brücke 12';

// The page's own server: an empty page and the tus client, nothing else.
function startPageServer(port) {
    const server = http.createServer((req, res) => {
        if (req.url === '/tus.min.js') {
            res.writeHead(200, { 'Content-Type': 'text/javascript' });
            res.end(TUS);
        } else {
            res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
            res.end('<!doctype html><meta charset="utf-8"><title>app</title><script src="/tus.min.js"></script>');
        }
    });
    return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

function photosIn(folder) {
    const found = [];
    const walk = (dir) => {
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
            const p = path.join(dir, entry.name);
            if (entry.isDirectory() && !entry.name.startsWith('.'))
                walk(p);
            else if (entry.isFile() && entry.name.startsWith('photo_'))
                found.push(path.relative(folder, p));
        }
    };
    walk(folder);
    return found.sort();
}

// Runs in the page: each way of sending, and what the page could read.
async function sendAll(base, project) {
    const bytes = (n, seed) => new Blob([new Uint8Array(n).map((_, i) => (i * 7 + seed) & 0xff)]);
    const fields = { project, device_id: 'web-1', device_label: 'Web' };
    const out = {};
    try {
        const form = new FormData();
        for (const [k, v] of Object.entries(fields)) form.append(k, v);
        form.append('file', bytes(20000, 1), 'IMG_1.JPG');
        const reply = await fetch(base + '/upload', { method: 'POST', body: form });
        out.form = { status: reply.status, answer: await reply.json() };
    } catch (e) {
        out.form = { failed: String(e) };
    }
    const viaTus = (override) => new Promise((resolve) => {
        const got = {};
        const upload = new tus.Upload(bytes(300000, override ? 3 : 2), {
            endpoint: base + '/files/',
            chunkSize: 100000,
            retryDelays: [],
            overridePatchMethod: override,
            metadata: Object.assign({ filename: override ? 'IMG_3.JPG' : 'IMG_2.JPG' }, fields),
            onBeforeRequest: (req) => { if (req.getMethod() === 'POST' && override) got.override = true; },
            onAfterResponse: (req, res) => {
                const stored = res.getHeader('Photo-Path');
                if (stored) got.path = decodeURIComponent(stored);
                if (req.getMethod() === 'POST' && req.getURL() !== base + '/files/') got.posts = (got.posts || 0) + 1;
            },
            onSuccess: () => resolve(Object.assign(got, { ok: true })),
            onError: (e) => resolve(Object.assign(got, { failed: String(e).slice(0, 200) })),
        });
        upload.start();
    });
    out.tus = await viaTus(false);
    out.override = await viaTus(true);
    return out;
}

async function run(service, pageOrigin) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.goto(pageOrigin + '/', { waitUntil: 'load' });
    const result = await page.evaluate(sendAll, service.url(''), PROJECT);
    await context.close();
    return result;
}

async function main() {
    const pagePort = await freePort();
    pages = await startPageServer(pagePort);
    const pageOrigin = `http://127.0.0.1:${pagePort}`;
    browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--disable-gpu'],
    });

    // Listed: every way works, and the page reads where its photos went.
    const listed = new Service(exe, { resumable: true, cors_origins: [pageOrigin] });
    services.push(listed);
    await listed.start();
    const ok = await run(listed, pageOrigin);
    assert.strictEqual(ok.form.status, 200, JSON.stringify(ok.form));
    assert.ok(ok.form.answer.path.startsWith(PROJECT + '/'), ok.form.answer.path);
    assert.strictEqual(ok.form.answer.folder.endsWith('_Web'), true, ok.form.answer.folder);
    for (const way of ['tus', 'override']) {
        assert.strictEqual(ok[way].ok, true, `${way}: ${JSON.stringify(ok[way])}`);
        assert.ok(ok[way].path && ok[way].path.startsWith(PROJECT + '/'), `${way}: ${JSON.stringify(ok[way])}`);
    }
    assert.strictEqual(ok.override.override, true, 'tus-js-client sent POST with X-HTTP-Method-Override');
    assert.ok(ok.override.posts >= 3, `PATCHes sent as POST: ${ok.override.posts}`);
    const stored = photosIn(listed.store);
    assert.deepStrictEqual(stored, [ok.form.answer.path, ok.tus.path, ok.override.path].sort());
    console.log(`listed origin: form, tus and tus with the method override stored under "${PROJECT}"`);

    // Not listed: the browser blocks every answer, and nothing is stored.
    const unlisted = new Service(exe, { resumable: true });
    services.push(unlisted);
    await unlisted.start();
    const blocked = await run(unlisted, pageOrigin);
    assert.ok(blocked.form.failed, `form: ${JSON.stringify(blocked.form)}`);
    assert.ok(blocked.tus.failed, `tus: ${JSON.stringify(blocked.tus)}`);
    assert.ok(blocked.override.failed, `override: ${JSON.stringify(blocked.override)}`);
    assert.deepStrictEqual(photosIn(unlisted.store), [], 'stored for a page that could not see it');
    const log = fs.readFileSync(path.join(unlisted.base, 'stdout.txt'), 'utf8');
    assert.ok(!log.includes('Saved file to'), 'a photo was saved');
    console.log('unlisted origin: blocked, nothing stored');
}

main().then(() => {
    console.log('ok');
}, (error) => {
    console.error('FAILED:', error && error.stack ? error.stack : error);
    process.exitCode = 1;
}).finally(async () => {
    clearTimeout(deadline);
    if (browser)
        await browser.close().catch(() => browser.process()?.kill('SIGKILL'));
    if (pages)
        pages.close();
    for (const s of services)
        await s.remove();
});
