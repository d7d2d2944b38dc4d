// The upload page in headless Chromium (Debian's), driven by puppeteer-core:
// it loads with no console error and nothing from another host; three
// photos and a 20 MB file are sent by the form and stored byte-exact under
// the project's "Browser - <name>" folder, shown as text; the browser's device is in
// users.json; with resumable uploads a 60 MB file survives the service being
// killed and started again, its non-ASCII project shown as stored; with
// device keys a wrong key fails the row with the error and the right one,
// retried, stores it.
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

// A fresh browser profile on the page, with every console error and every
// request kept for the checks.
async function open(s) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const seen = { errors: [], foreign: [] };
    page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
    page.on('pageerror', (e) => seen.errors.push(String(e)));
    page.on('request', (r) => { if (!r.url().startsWith(s.url('/'))) seen.foreign.push(r.url()); });
    await page.goto(s.url('/'), { waitUntil: 'load' });
    return { page, seen, context };
}

async function rows(page) {
    return page.$$eval('#queue li', (lis) => lis.map((li) => ({
        state: li.dataset.state,
        name: li.querySelector('.name').textContent,
        saved: (li.querySelector('.saved') || {}).textContent || '',
        error: (li.querySelector('.error') || {}).textContent || '',
    })));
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
    await sleep(1000);
    await s.start();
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
