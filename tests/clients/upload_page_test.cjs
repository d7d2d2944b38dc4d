// The upload page in headless Chromium (Debian's), driven by puppeteer-core:
// it loads with no console error and nothing from another host; three
// photos and a 20 MB file are sent by the form and stored byte-exact under
// the project's "Browser - <name>" folder, shown as text; the browser's device is in
// users.json; with resumable uploads a 60 MB file survives the service being
// killed and started again, its non-ASCII project shown as stored; with
// device keys a wrong key fails the row with the error and the right one,
// retried, stores it. Reloading mid-upload asks first (and not once nothing
// is in flight), says "1 unfinished" and, given the same file, goes on with
// its upload; a file stored before is held back until "Send again"; the MB
// sent and the time left show while sending; "Retry all failed" resends the
// failed files but a too-large one, which has no Retry; the browser's records
// stay at 200 (an earlier page's taken over); on load the unfinished
// uploads are asked after, four at a time: one the service no longer has is
// forgotten and said so, one stored after all counts as sent, one still
// there shows how far it got and goes on, one whose question got no answer
// or a 503 is kept (and asked after again on the next load); axe-core finds
// no violation in the light or the dark scheme.
//
// usage: node upload_page_test.cjs <photo-intake executable> [screenshot.png]
'use strict';
const puppeteer = require('puppeteer-core');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Service, sleep } = require('./service.cjs');

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const MiB = 1024 * 1024;
const exe = process.argv[2];
const screenshot = process.argv[3];
if (!exe) {
    console.error('usage: node upload_page_test.cjs <photo-intake executable> [screenshot.png]');
    process.exit(2);
}
const deadline = setTimeout(() => { console.error('FAILED: timed out'); process.exit(1); }, 400 * 1000);
const files = fs.mkdtempSync(path.join(os.tmpdir(), 'photo-intake-page-files-'));
const services = [];
let browser = null;

function sha256(bytes) {
    return crypto.createHash('sha256').update(bytes).digest('hex');
}

function file(name, size) {
    const p = path.join(files, name);
    fs.writeFileSync(p, crypto.randomBytes(size));
    return p;
}

async function service(keys) {
    const s = new Service(exe, Object.assign({ upload_page: true }, keys));
    services.push(s);
    return s.start();
}

// A fresh browser profile on the page, with every console error, every
// request and every dialog (accepted) kept for the checks.
async function open(s, options) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    if (options && options.axe)
        await page.setBypassCSP(true);  // only so that axe-core can be added to the page
    const seen = { errors: [], foreign: [], requests: [], dialogs: [] };
    page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
    page.on('pageerror', (e) => seen.errors.push(String(e)));
    page.on('request', (r) => {
        if (!r.url().startsWith(s.url('/'))) seen.foreign.push(r.url());
        seen.requests.push(`${r.method()} ${new URL(r.url()).pathname}`);
    });
    page.on('dialog', (d) => { seen.dialogs.push(d.type()); d.accept(); });
    await page.goto(s.url('/'), { waitUntil: 'load' });
    return { page, seen, context };
}

async function rows(page) {
    return page.$$eval('#queue li', (lis) => lis.map((li) => ({
        state: li.dataset.state,
        name: li.querySelector('.name').textContent,
        saved: (li.querySelector('.saved') || {}).textContent || '',
        error: (li.querySelector('.error') || {}).textContent || '',
        shown: li.querySelector('.state').textContent,
        buttons: Array.from(li.querySelectorAll('button'), (b) => b.getAttribute('aria-label')),
    })));
}

// What the page keeps in localStorage under photo-intake.<name>.
function kept(page, name) {
    return page.evaluate((n) => JSON.parse(localStorage.getItem('photo-intake.' + n) || '[]'), name);
}

// An element's text, or null while it is hidden.
function shown(page, selector) {
    return page.$eval(selector, (e) => (e.hidden ? null : e.textContent));
}

// The photos stored below a folder, at any depth.
function photosIn(dir) {
    return fs.readdirSync(dir, { recursive: true }).filter((f) => /\.(JPG|MP4)$/.test(f)).length;
}

// axe-core's violations in the light and the dark scheme.
async function axeViolations(page) {
    await page.addScriptTag({ content: axeSource });
    const found = [];
    for (const scheme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        const result = await page.evaluate(async () => await window.axe.run(document));
        for (const v of result.violations)
            found.push(`${scheme}: ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    }
    const backs = [];
    for (const scheme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        backs.push(await page.evaluate(() => getComputedStyle(document.body).backgroundColor));
    }
    assert.notStrictEqual(backs[0], backs[1], 'the dark scheme has colours of its own');
    await page.emulateMediaFeatures([]);
    return found;
}

async function until(page, what, test, seconds) {
    const end = Date.now() + seconds * 1000;
    for (;;) {
        const now = await rows(page);
        if (test(now))
            return now;
        if (Date.now() > end)
            throw new Error(`${what}: rows still ${JSON.stringify(now)}`);
        await sleep(200);
    }
}

async function send(page, project, chosen) {
    await page.$eval('#project', (e, v) => { e.value = v; }, project);
    await page.$eval('#name', (e) => { e.value = 'Ann Example'; });
    const input = await page.$('#files');
    await input.uploadFile(...chosen);
    await page.click('#send');
}

async function formUploads() {
    const s = await service({});
    const { page, seen, context } = await open(s);
    assert.deepStrictEqual(seen.errors, [], 'console errors on load');
    const chosen = [file('IMG_0001.JPG', 300000), file('IMG_0002.JPG', 450000), file('IMG_0003.JPG', 120000),
                    file('VID_0004.MP4', 20 * MiB)];
    const project = 'Site <img src=x onerror=alert(1)> North';
    await send(page, project, chosen);
    const done = await until(page, 'form uploads', (r) => r.length === 4 && r.every((x) => x.state === 'stored'), 120);
    for (const row of done) {
        const source = chosen.find((c) => path.basename(c) === row.name);
        assert.ok(source, `a row for ${row.name}`);
        // Shown as the service stored it: the path below the upload folder.
        assert.strictEqual(sha256(fs.readFileSync(path.join(s.store, row.saved))), sha256(fs.readFileSync(source)),
                           `${row.name} differs`);
        assert.ok(path.dirname(row.saved).endsWith('_Browser - Ann Example'), row.saved);
        assert.strictEqual(path.dirname(path.dirname(row.saved)), project);
    }
    // Shown as text, never as markup.
    assert.strictEqual(await page.$$eval('#queue img', (e) => e.length), 0);
    const device = await page.$eval('#device-id', (e) => e.textContent);
    assert.match(device, /^browser-[0-9a-f]{16}$/);
    assert.ok(fs.readFileSync(path.join(s.app, 'users.json'), 'utf8').includes(`"${device}"`), 'device in users.json');
    assert.deepStrictEqual(seen.foreign, [], 'requests to another host');
    assert.deepStrictEqual(seen.errors, [], 'console errors');
    assert.strictEqual(await page.$eval('#total', (e) => e.value === e.max), true, 'overall progress full');
    await context.close();
    console.log('form: 4 files stored byte-exact');
}

// For the README: the page as a site crew sees it (only when asked for; it
// stores into /srv/photos, which it removes afterwards if it made it).
async function screenshotScene() {
    const made = !fs.existsSync('/srv/photos');
    const s = await service({ upload_root: '/srv/photos', resumable: true });
    const { page, context } = await open(s);
    await page.setViewport({ width: 420, height: 900, deviceScaleFactor: 1 });
    await send(page, 'Harbour Bridge', [file('IMG_2041.JPG', 2 * MiB), file('IMG_2042.JPG', 3 * MiB),
                                        file('VID_2043.MP4', 12 * MiB)]);
    await until(page, 'screenshot', (r) => r.length === 3 && r.every((x) => x.state === 'stored'), 60);
    await page.screenshot({ path: screenshot, fullPage: true });
    await context.close();
    if (made)
        fs.rmSync('/srv/photos', { recursive: true, force: true });
}

async function resumableThroughAKill() {
    const s = await service({ resumable: true });
    const { page, context } = await open(s);
    const big = file('VID_0100.MP4', 60 * MiB);
    const project = 'Brücke Süd';  // shown as stored, not as its UTF-8 bytes read as Latin-1
    await send(page, project, [big]);
    // Killed once a third is acknowledged, started again a moment later.
    const end = Date.now() + 60000;
    while ((await page.$eval('#total', (e) => e.value)) < 20 * MiB) {
        assert.ok(Date.now() < end, 'the upload never got to 20 MB');
        await sleep(50);
    }
    await s.kill('SIGKILL');
    // While it is down the row counts down to its next try, with "Try now".
    await until(page, 'waiting to retry', (r) => /next try in \d+ s$/.test(r[0].shown) &&
                r[0].buttons.includes('Try VID_0100.MP4 now'), 30);
    await s.start();
    await page.evaluate(() => { const b = document.querySelector('#queue button[aria-label$=" now"]'); if (b) b.click(); });
    const [row] = await until(page, 'resumed upload', (r) => r.length === 1 && r[0].state === 'stored', 180);
    assert.ok(row.saved.startsWith(project + '/'), row.saved);
    assert.strictEqual(sha256(fs.readFileSync(path.join(s.store, row.saved))), sha256(fs.readFileSync(big)),
                       '60 MB file differs');
    await context.close();
    console.log('resumable: 60 MB stored byte-exact after a kill and restart');
}

async function deviceKeys() {
    const hash = crypto.createHash('sha256').update('right-key').digest('hex');
    const keysFile = path.join(files, 'keys.json');
    fs.writeFileSync(keysFile, JSON.stringify({ devices: [{ device_id: 'browser-00000000000000aa', key_sha256: hash }] }));
    for (const resumable of [false, true]) {
        const s = await service({ device_keys: keysFile, resumable });
        const { page, context } = await open(s);
        await page.evaluate(() => localStorage.setItem('photo-intake.device', 'browser-00000000000000aa'));
        await page.reload({ waitUntil: 'load' });
        await page.$eval('#key', (e) => { e.value = 'wrong-key'; });
        await send(page, 'Keyed', [file('IMG_0200.JPG', 200000)]);
        const [failed] = await until(page, 'wrong key', (r) => r.length === 1 && r[0].state === 'failed', 30);
        assert.match(failed.error, /device key/, failed.error);
        await page.$eval('#key', (e) => { e.value = 'right-key'; });
        await page.click('#queue li button.retry');
        const [stored] = await until(page, 'right key', (r) => r[0].state === 'stored', 30);
        assert.ok(fs.existsSync(path.join(s.store, stored.saved)), stored.saved);
        await context.close();
        console.log(`keys (${resumable ? 'resumable' : 'form'}): the wrong key fails with "${failed.error}", the right one stores`);
    }
}

// A reload mid-upload: the browser asks first, the page says what is
// unfinished and, given the same file, goes on with the same upload. The
// upload is slowed to 400 KiB/s so that the time left is minutes.
async function reloadMidUpload() {
    const s = await service({ resumable: true });
    const { page, seen, context } = await open(s);
    const big = file('VID_0300.MP4', 30 * MiB);  // 31.5 MB
    const project = 'Reload';
    await page.emulateNetworkConditions({ download: 100 * MiB, upload: 400 * 1024, latency: 0 });
    await send(page, project, [big]);
    const end = Date.now() + 30000;
    for (let amount = ''; !/left$/.test(amount); await sleep(200)) {
        assert.ok(Date.now() < end, `no time left shown, only "${amount}"`);
        amount = await page.$eval('#amount', (e) => e.textContent);
        assert.match(amount, /^\d+\.\d of 31\.5 MB(, about [1-9]\d* min left)?$/);
    }
    const [record] = await kept(page, 'unfinished');
    assert.ok(record && record[0] === `${project}/VID_0300.MP4/${30 * MiB}/${Math.floor(fs.statSync(big).mtimeMs)}` &&
              record[1].includes('/files/'), JSON.stringify(record));

    await page.reload({ waitUntil: 'load' });
    assert.deepStrictEqual(seen.dialogs, ['beforeunload'], 'reloading mid-upload asks first');
    assert.strictEqual(await shown(page, '#unfinished'), '1 unfinished – choose the same files to continue');
    await page.emulateNetworkConditions(null);
    seen.requests.length = 0;
    await send(page, project, [big]);
    assert.strictEqual(await shown(page, '#unfinished'), null, 'the line goes once the file is chosen again');
    // Started under a mistyped project too: stored, it is finished there as well.
    await page.evaluate((key) => {
        const list = JSON.parse(localStorage.getItem('photo-intake.unfinished'));
        localStorage.setItem('photo-intake.unfinished', JSON.stringify([[key, '']].concat(list)));
    }, record[0].replace(/^Reload\//, 'Relaod/'));
    const [row] = await until(page, 'continued upload', (r) => r.length === 1 && r[0].state === 'stored', 120);
    assert.strictEqual(sha256(fs.readFileSync(path.join(s.store, row.saved))), sha256(fs.readFileSync(big)));
    assert.ok(seen.requests.includes(`HEAD ${new URL(record[1]).pathname}`), seen.requests.join(', '));
    assert.ok(!seen.requests.includes('POST /files/'), 'a new upload was started instead');
    assert.deepStrictEqual(await kept(page, 'unfinished'), []);

    // Nothing in flight: no question. The same file again is held back, a
    // new one sent; "Send again" sends it after all.
    await page.reload({ waitUntil: 'load' });
    assert.deepStrictEqual(seen.dialogs, ['beforeunload'], 'asked with nothing in flight');
    assert.strictEqual(await shown(page, '#unfinished'), null);
    await send(page, project, [big, file('IMG_0301.JPG', 100000)]);
    const held = await until(page, 'second pick', (r) => r.length === 2 && r[1].state === 'stored', 30);
    assert.deepStrictEqual([held[0].state, held[0].shown, held[0].buttons],
                           ['held', 'already sent', ['Send VID_0300.MP4 again']]);
    assert.strictEqual(await shown(page, '#summary'), 'All done: 1 stored, 1 already sent');
    assert.strictEqual(photosIn(path.join(s.store, project)), 2);
    await page.click('#queue li button[aria-label="Send VID_0300.MP4 again"]');
    await until(page, 'sent again', (r) => r.every((x) => x.state === 'stored'), 60);
    assert.strictEqual(photosIn(path.join(s.store, project)), 3);
    assert.deepStrictEqual(seen.errors, [], 'console errors');
    await context.close();
    console.log('reload: asked first, "1 unfinished", the same upload went on; a file sent before held back');
}

// A resumable upload made from outside the page, as another tab of this
// browser would have: its URL. `sent`: the bytes that come with it.
async function madeUpload(s, name, length, sent) {
    const meta = [['project', 'Check'], ['device_id', 'browser-00000000000000cc'], ['filename', name]]
        .map(([k, v]) => `${k} ${Buffer.from(v).toString('base64')}`).join(',');
    const headers = { 'Tus-Resumable': '1.0.0', 'Upload-Length': String(length), 'Upload-Metadata': meta };
    if (sent)
        headers['Content-Type'] = 'application/offset+octet-stream';
    const r = await fetch(s.url('/files/'), { method: 'POST', headers, body: sent, signal: AbortSignal.timeout(10000) });
    assert.strictEqual(r.status, 201, await r.text());
    return new URL(r.headers.get('location'), s.url('/')).href;
}

async function removedUpload(s, name) {
    const url = await madeUpload(s, name, 1000);
    const r = await fetch(url, { method: 'DELETE', headers: { 'Tus-Resumable': '1.0.0' }, signal: AbortSignal.timeout(10000) });
    assert.strictEqual(r.status, 204);
    return url;
}

// The unfinished records asked after on load. Each kind of record, as it
// stands on the service and on the way there, and what becomes of it.
async function unfinishedCheckedOnLoad() {
    const s = await service({ resumable: true });
    const { page, seen, context } = await open(s, { axe: true });
    const going = file('IMG_0501.JPG', 3 * MiB);
    const stored = file('IMG_0503.JPG', 200000);
    const fingerprint = (p) => `Check/${path.basename(p)}/${fs.statSync(p).size}/${Math.floor(fs.statSync(p).mtimeMs)}`;
    const goingUrl = await madeUpload(s, 'IMG_0501.JPG', 3 * MiB, fs.readFileSync(going).subarray(0, MiB));
    const records = [
        [fingerprint(going), goingUrl],                                          // still there, a third in
        ['Check/IMG_0502.JPG/1000/1', await removedUpload(s, 'IMG_0502.JPG')],   // gone
        [fingerprint(stored), await madeUpload(s, 'IMG_0503.JPG', 200000, fs.readFileSync(stored))],  // stored
        ['Check/IMG_0504.JPG/1000/1', await removedUpload(s, 'IMG_0504.JPG')],   // gone, but no answer comes
        ['Check/IMG_0505.JPG/1000/1', await removedUpload(s, 'IMG_0505.JPG')],   // gone, but a proxy says 503
        ['Check/IMG_0506.JPG/1000/1', ''],                                       // never got a URL
    ];
    // Each HEAD held a second, so that those asked at once are all held
    // together (the next is asked only once one is let through).
    const heads = [];
    let inFlight = 0, most = 0;
    await page.setRequestInterception(true);
    page.on('request', (r) => {
        if (r.method() !== 'HEAD')
            return r.continue();
        heads.push([r.url(), r.headers()['tus-resumable']]);
        most = Math.max(most, ++inFlight);
        setTimeout(() => {
            --inFlight;
            if (r.url() === records[3][1])
                r.abort('internetdisconnected');
            else if (r.url() === records[4][1])
                r.respond({ status: 503, body: '' });
            else
                r.continue();
        }, 1000);
    });
    await page.evaluate((list) => localStorage.setItem('photo-intake.unfinished', JSON.stringify(list)), records);
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('#checked:not([hidden])', { timeout: 20000 });
    assert.strictEqual(await shown(page, '#checked'),
                       '1 unfinished upload had expired on the server and was forgotten; send that file again: ' +
                       'IMG_0502.JPG. 1 unfinished upload had been stored after all: IMG_0503.JPG.');
    assert.deepStrictEqual(heads.map(([u]) => u).sort(), records.slice(0, 5).map(([, u]) => u).sort(),
                           'one HEAD for each record with a URL');
    assert.ok(heads.every(([, tus]) => tus === '1.0.0'), JSON.stringify(heads));
    assert.strictEqual(most, 4, 'HEADs in flight at once');
    assert.deepStrictEqual(await kept(page, 'unfinished'), [records[0], records[3], records[4], records[5]]);
    assert.ok((await kept(page, 'sent')).includes(JSON.stringify(['IMG_0503.JPG', 200000,
                                                                  Math.floor(fs.statSync(stored).mtimeMs)])));
    assert.strictEqual(await shown(page, '#unfinished'), '4 unfinished – choose the same files to continue');
    // Newest first; how far it got where the service said.
    assert.deepStrictEqual(await page.$$eval('#unfinished-files li', (lis) => lis.map((li) => li.textContent)),
                           ['IMG_0506.JPG (Check)', 'IMG_0505.JPG (Check)', 'IMG_0504.JPG (Check)',
                            'IMG_0501.JPG (Check)1.0 of 3.1 MB sent']);
    assert.strictEqual(await page.$eval('#unfinished-files progress', (e) => `${e.value}/${e.max}`), `${MiB}/${3 * MiB}`);
    assert.deepStrictEqual(await axeViolations(page), [], 'unfinished files checked on load');

    // The next load gets its answers: those two are forgotten now, and said
    // so; the one stored is not said again.
    page.removeAllListeners('request');
    await page.setRequestInterception(false);
    page.on('request', (r) => seen.requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('#checked:not([hidden])', { timeout: 20000 });
    assert.strictEqual(await shown(page, '#checked'), '2 unfinished uploads had expired on the server and were ' +
                       'forgotten; send those files again: IMG_0504.JPG, IMG_0505.JPG.');
    assert.deepStrictEqual(await kept(page, 'unfinished'), [records[0], records[5]]);

    // Chosen again: the one still there goes on from its third, the stored
    // one is held back as sent before.
    seen.requests.length = 0;
    await send(page, 'Check', [going, stored]);
    const done = await until(page, 'chosen again', (r) => r.length === 2 && r[0].state === 'stored', 60);
    assert.deepStrictEqual([done[1].state, done[1].shown], ['held', 'already sent']);
    assert.strictEqual(sha256(fs.readFileSync(path.join(s.store, done[0].saved))), sha256(fs.readFileSync(going)));
    assert.ok(!seen.requests.includes('POST /files/'), seen.requests.join(', '));
    assert.deepStrictEqual(await kept(page, 'unfinished'), [records[5]]);
    assert.deepStrictEqual(seen.errors.filter((e) => !/^Failed to load resource/.test(e)), [], 'console errors');
    await context.close();
    console.log('unfinished on load: the gone one forgotten and said, the stored one counted as sent, ' +
                'the one still there shown and continued, the unanswered ones kept');
}

// Two files refused for a wrong key and one too large: "Retry all failed"
// resends the two, the large one has no Retry. The browser's records are
// bounded, an earlier page's taken over. axe-core at both moments.
async function retryAllFailed() {
    const hash = crypto.createHash('sha256').update('right-key').digest('hex');
    const keysFile = path.join(files, 'keys-all.json');
    fs.writeFileSync(keysFile, JSON.stringify({ devices: [{ device_id: 'browser-00000000000000bb', key_sha256: hash }] }));
    const s = await service({ device_keys: keysFile, max_photo_bytes: 1000000 });
    const { page, context } = await open(s, { axe: true });
    await page.evaluate(() => {
        localStorage.setItem('photo-intake.device', 'browser-00000000000000bb');
        const many = Array.from({ length: 250 }, (_, i) => [`Old/IMG_${i}.JPG/5/1`, '']);
        localStorage.setItem('photo-intake.unfinished', JSON.stringify(many));
        localStorage.setItem('photo-intake.upload.Older/IMG_9.JPG/5/1', 'http://127.0.0.1:1/files/x');
    });
    await page.reload({ waitUntil: 'load' });
    assert.strictEqual(await shown(page, '#unfinished'), '200 unfinished – choose the same files to continue');
    const records = await kept(page, 'unfinished');
    assert.strictEqual(records.length, 200);
    assert.deepStrictEqual(records[199], ['Older/IMG_9.JPG/5/1', 'http://127.0.0.1:1/files/x']);
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('photo-intake.upload.Older/IMG_9.JPG/5/1')), null);

    await page.$eval('#key', (e) => { e.value = 'wrong-key'; });
    const chosen = [file('IMG_0400.JPG', 200000), file('IMG_0401.JPG', 300000), file('VID_0402.MP4', 1500000)];
    await send(page, 'All', chosen);
    const failed = await until(page, 'wrong key', (r) => r.length === 3 && r.every((x) => x.state === 'failed'), 30);
    for (const row of failed.slice(0, 2)) {
        assert.match(row.error, /device key/);
        assert.deepStrictEqual(row.buttons, [`Retry ${row.name}`]);
    }
    assert.match(failed[2].error, /too large/);
    assert.deepStrictEqual(failed[2].buttons, [], 'a too-large file can be retried');
    assert.strictEqual(await shown(page, '#retry-all'), 'Retry all failed');
    assert.deepStrictEqual(await axeViolations(page), [], 'failed files');

    await page.$eval('#key', (e) => { e.value = 'right-key'; });
    await page.click('#retry-all');
    const after = await until(page, 'retry all', (r) => r[0].state === 'stored' && r[1].state === 'stored', 30);
    assert.strictEqual(after[2].state, 'failed');
    assert.strictEqual(await shown(page, '#retry-all'), null, 'Retry all failed with nothing to retry');
    assert.strictEqual(photosIn(path.join(s.store, 'All')), 2);
    assert.strictEqual((await kept(page, 'sent')).length, 2);
    // The two sent pushed the two oldest out; stored, they are not unfinished,
    // nor is the too-large one.
    const left = await kept(page, 'unfinished');
    assert.strictEqual(left.length, 198);
    assert.deepStrictEqual(left.filter((e) => e[0].startsWith('All/')), []);
    assert.strictEqual(left[0][0], 'Old/IMG_53.JPG/5/1');  // 50 dropped on load, 51 and 52 by the two

    await send(page, 'All', [chosen[0]]);
    await until(page, 'held', (r) => r.length === 4 && r[3].state === 'held', 10);
    assert.deepStrictEqual(await axeViolations(page), [], 'stored, failed and held files');
    await context.close();
    console.log('retry all: the two refused for the key stored, the too-large one left; no axe violation, light or dark');
}

async function main() {
    browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--disable-gpu'],
    });
    try {
        await formUploads();
        await resumableThroughAKill();
        await deviceKeys();
        await reloadMidUpload();
        await retryAllFailed();
        await unfinishedCheckedOnLoad();
        if (screenshot)
            await screenshotScene();
    } finally {
        await browser.close();
        for (const s of services)
            await s.remove();
        fs.rmSync(files, { recursive: true, force: true });
        clearTimeout(deadline);
    }
    console.log('ok');
}

main().catch((error) => {
    console.error('FAILED:', error && error.stack ? error.stack : error);
    if (browser)
        browser.process()?.kill('SIGKILL');
    for (const s of services)
        s.remove();
    process.exit(1);
});
