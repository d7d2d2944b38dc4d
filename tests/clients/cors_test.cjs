// A web page on another origin (another port of 127.0.0.1) in headless
// Chromium: with its origin in cors_origins, a fetch form upload and
// tus-js-client uploads (PATCH, and POST with X-HTTP-Method-Override) store
// their photos and the page reads the answers, non-ASCII names decoded from
// the percent-encoded headers; without it the browser blocks all of them,
// and the plain form POST, which needs no preflight, is refused before its
// body, so nothing is stored that the page never heard of. Uppy, from its
// prebuilt browser bundle, does the same with @uppy/tus and with
// @uppy/xhr-upload (a multipart POST to /upload), set up as
// app-developers.md recommends: each photo stored byte for byte where the
// answer says, and blocked without the origin listed.
//
// usage: node cors_test.cjs <photo-intake executable>
'use strict';
const puppeteer = require('puppeteer-core');
const assert = require('node:assert');
const crypto = require('node:crypto');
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
// Uppy's own browser bundle (core and its plugins, @uppy/tus and
// @uppy/xhr-upload among them), which defines the global `Uppy`.
const UPPY = fs.readFileSync(path.join(path.dirname(require.resolve('uppy/package.json')), 'dist', 'uppy.min.js'));
const PROJECT = 'Brücke 12';

// The page's own server: an empty page with the tus client, one with Uppy,
// and the two scripts, nothing else.
function startPageServer(port) {
    const server = http.createServer((req, res) => {
        if (req.url === '/tus.min.js' || req.url === '/uppy.min.js') {
            res.writeHead(200, { 'Content-Type': 'text/javascript' });
            res.end(req.url === '/tus.min.js' ? TUS : UPPY);
        } else if (req.url === '/uppy') {
            res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
            res.end('<!doctype html><meta charset="utf-8"><title>app</title><script src="/uppy.min.js"></script>');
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

// The photos Uppy sends: distinct bytes, so that each stored file can be
// matched to the one it was; `refused` ones have an empty device_id.
function photo(n, seed) {
    return Buffer.from(Uint8Array.from({ length: n }, (_, i) => (i * 13 + seed * 101 + (i >> 8)) & 0xff));
}
const UPPY_PHOTOS = {
    tus: [{ name: 'IMG_10.JPG', bytes: photo(300000, 10) }, { name: 'IMG_11.JPG', bytes: photo(40000, 11) },
          { name: 'IMG_12.JPG', bytes: photo(5000, 12), refused: true }],
    xhr: [{ name: 'IMG_20.JPG', bytes: photo(250000, 20) }, { name: 'IMG_21.JPG', bytes: photo(30000, 21) },
          { name: 'IMG_22.JPG', bytes: photo(5000, 22), refused: true }],
};
const RETRY_DELAYS = [0, 1000, 3000, 5000, 10000, 30000, 60000, 120000, 300000];

// Runs in the page: Uppy with one uploader, set up as app-developers.md
// recommends, sends its files; what each file's answer said, read the way
// it says an app does. `setup`: the tus retryDelays, the device key, and
// whether the photo to be refused is sent too.
async function sendUppy(base, project, plugin, files, setup) {
    const fields = { project, device_id: 'uppy-1', device_label: 'Uppy' };
    const headers = setup.key ? { authorization: 'Bearer ' + setup.key } : {};
    const uppy = new Uppy.Uppy();
    if (plugin === 'tus') {
        uppy.use(Uppy.Tus, {
            endpoint: base + '/files/',
            headers,
            chunkSize: 100000, // 8 MiB in an app; small here to send several PATCHes
            retryDelays: setup.retryDelays,
            removeFingerprintOnSuccess: true,
            limit: 2,
        });
    } else {
        let sent = 0;
        uppy.use(Uppy.XHRUpload, {
            endpoint: base + '/upload',
            headers,
            fieldName: 'file',
            // Exactly the fields the files have: a listed one that a file
            // lacks is sent as the text "undefined".
            allowedMetaFields: ['project', 'device_id', 'device_label'],
            limit: 2,
            // Only a lost answer or a 5xx is worth sending again.
            shouldRetry: (xhr) => xhr.status === 0 || xhr.status >= 500,
            onBeforeRequest: () => { sent += 1; },
        });
        uppy.on('complete', () => { out.requests = sent; });
    }
    const out = { files: {} };
    uppy.on('upload-success', (file, response) => {
        const got = {};
        if (plugin === 'tus') {
            // The answer to the last request carries the photo's place.
            const xhr = response.body.xhr;
            got.path = decodeURIComponent(xhr.getResponseHeader('Photo-Path') || '');
            got.repeat = xhr.getResponseHeader('Photo-Repeat');
            got.uploadURL = response.uploadURL;
        } else {
            got.path = response.body.path;
            got.repeat = response.body.repeat;
        }
        out.files[file.name] = got;
    });
    uppy.on('upload-error', (file, error) => {
        // The refusal's JSON, where the browser let the page see it.
        let body = null;
        try {
            body = JSON.parse(plugin === 'tus' ? error.originalResponse.getBody() : error.request.responseText);
        } catch (e) { /* no answer the page may read */ }
        out.files[file.name] = { failed: String(error).slice(0, 200), code: body && body.code };
    });
    for (const f of files) {
        const bytes = Uint8Array.from(atob(f.data), (c) => c.charCodeAt(0));
        const meta = f.refused ? Object.assign({}, fields, { device_id: '' }) : fields;
        uppy.addFile({ name: f.name, type: 'image/jpeg', data: new Blob([bytes], { type: 'image/jpeg' }), meta });
    }
    const result = await uppy.upload();
    out.successful = result.successful.length;
    out.failed = result.failed.length;
    return out;
}

// The page's ways of sending (`basic`: fetch and tus-js-client too) against
// one service.
async function run(service, pageOrigin, setup, basic) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const result = {};
    if (basic) {
        await page.goto(pageOrigin + '/', { waitUntil: 'load' });
        Object.assign(result, await page.evaluate(sendAll, service.url(''), PROJECT));
    }
    await page.goto(pageOrigin + '/uppy', { waitUntil: 'load' });
    for (const plugin of ['tus', 'xhr']) {
        const files = UPPY_PHOTOS[plugin].filter((p) => setup.refusals || !p.refused)
            .map((p) => ({ name: p.name, data: p.bytes.toString('base64'), refused: !!p.refused }));
        result['uppy_' + plugin] = await page.evaluate(sendUppy, service.url(''), PROJECT, plugin, files, setup);
    }
    await context.close();
    return result;
}

// Each Uppy file was answered with the place its exact bytes are stored,
// and the one without device_id (when sent) with missing_field, sent once.
function checkUppy(result, plugin, store, refusals) {
    const show = (name) => `uppy ${plugin} ${name || ''}: ${JSON.stringify(name ? result.files[name] : result)}`;
    const sent = UPPY_PHOTOS[plugin].filter((p) => refusals || !p.refused);
    assert.strictEqual(result.successful, sent.filter((p) => !p.refused).length, show());
    assert.strictEqual(result.failed, sent.filter((p) => p.refused).length, show());
    if (plugin === 'xhr')
        assert.strictEqual(result.requests, sent.length, `a refused photo was sent again: ${show()}`);
    const paths = [];
    for (const p of sent) {
        const got = result.files[p.name];
        if (p.refused) {
            assert.strictEqual(got && got.code, 'missing_field', show(p.name));
            continue;
        }
        assert.ok(got && got.path.startsWith(PROJECT + '/') && got.path.includes('_Uppy/'), show(p.name));
        assert.strictEqual(String(got.repeat), 'false', show(p.name));
        assert.ok(fs.readFileSync(path.join(store, got.path)).equals(p.bytes), `${show(p.name)}: bytes differ`);
        if (plugin === 'tus')
            assert.ok(got.uploadURL.includes('/files/'), show(p.name));
        paths.push(got.path);
    }
    return paths;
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
    const ok = await run(listed, pageOrigin, { retryDelays: RETRY_DELAYS, refusals: true }, true);
    assert.strictEqual(ok.form.status, 200, JSON.stringify(ok.form));
    assert.ok(ok.form.answer.path.startsWith(PROJECT + '/'), ok.form.answer.path);
    assert.strictEqual(ok.form.answer.folder.endsWith('_Web'), true, ok.form.answer.folder);
    for (const way of ['tus', 'override']) {
        assert.strictEqual(ok[way].ok, true, `${way}: ${JSON.stringify(ok[way])}`);
        assert.ok(ok[way].path && ok[way].path.startsWith(PROJECT + '/'), `${way}: ${JSON.stringify(ok[way])}`);
    }
    assert.strictEqual(ok.override.override, true, 'tus-js-client sent POST with X-HTTP-Method-Override');
    assert.ok(ok.override.posts >= 3, `PATCHes sent as POST: ${ok.override.posts}`);
    const viaUppy = ['tus', 'xhr'].flatMap((plugin) => checkUppy(ok['uppy_' + plugin], plugin, listed.store, true));
    assert.deepStrictEqual(photosIn(listed.store),
        [ok.form.answer.path, ok.tus.path, ok.override.path, ...viaUppy].sort());
    console.log(`listed origin: form, tus, tus with the method override, Uppy with @uppy/tus and ` +
                `@uppy/xhr-upload stored under "${PROJECT}"`);

    // Listed, with device keys: Uppy's Authorization header passes the
    // preflight and the key check.
    const key = 'uppy-device-key';
    const keysFile = path.join(listed.base, 'keys.json');
    fs.writeFileSync(keysFile, JSON.stringify({ devices: [
        { device_id: 'uppy-1', key_sha256: crypto.createHash('sha256').update(key).digest('hex') }] }));
    const keyed = new Service(exe, { resumable: true, cors_origins: [pageOrigin], device_keys: keysFile });
    services.push(keyed);
    await keyed.start();
    const withKey = await run(keyed, pageOrigin, { retryDelays: RETRY_DELAYS, key }, false);
    const viaKey = ['tus', 'xhr'].flatMap((plugin) => checkUppy(withKey['uppy_' + plugin], plugin, keyed.store, false));
    assert.deepStrictEqual(photosIn(keyed.store), viaKey.sort());
    console.log('listed origin with device keys: Uppy sends the key in headers, photos stored');

    // Not listed: the browser blocks every answer, and nothing is stored.
    const unlisted = new Service(exe, { resumable: true });
    services.push(unlisted);
    await unlisted.start();
    const blocked = await run(unlisted, pageOrigin, { retryDelays: [0, 200], refusals: true }, true);
    assert.ok(blocked.form.failed, `form: ${JSON.stringify(blocked.form)}`);
    assert.ok(blocked.tus.failed, `tus: ${JSON.stringify(blocked.tus)}`);
    assert.ok(blocked.override.failed, `override: ${JSON.stringify(blocked.override)}`);
    for (const plugin of ['tus', 'xhr']) {
        const got = blocked['uppy_' + plugin];
        assert.strictEqual(got.successful, 0, `uppy ${plugin}: ${JSON.stringify(got)}`);
        assert.strictEqual(got.failed, UPPY_PHOTOS[plugin].length, `uppy ${plugin}: ${JSON.stringify(got)}`);
        // The page could read no answer, not even a refusal's code.
        for (const p of UPPY_PHOTOS[plugin])
            assert.ok(got.files[p.name].failed && !got.files[p.name].code, `uppy ${plugin} ${p.name}: ${JSON.stringify(got)}`);
    }
    // To @uppy/xhr-upload a blocked answer is a lost one, which its
    // shouldRetry sends again (three times, Uppy's most).
    assert.strictEqual(blocked.uppy_xhr.requests, 4 * UPPY_PHOTOS.xhr.length, JSON.stringify(blocked.uppy_xhr));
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
