// The gallery and the status page in headless Chromium (Debian's), at a
// phone's 390 x 844 and a desktop's 1280 x 800: the day of a project with
// JPEG, HEIC and PNG photos shows every thumbnail (real ones, not the
// placeholder), and a photo opens its larger preview; neither page scrolls
// sideways and axe-core finds no violation on either.
// Screenshots of each go to the folder given.
//
// usage: node gallery_browser_test.cjs <photo-intake executable> <screenshot folder>
'use strict';
const puppeteer = require('puppeteer-core');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Service } = require('./service.cjs');

const exe = process.argv[2];
const shots = process.argv[3] || fs.mkdtempSync(path.join(os.tmpdir(), 'photo-intake-gallery-shots-'));
if (!exe) {
    console.error('usage: node gallery_browser_test.cjs <photo-intake executable> <screenshot folder>');
    process.exit(2);
}
const deadline = setTimeout(() => { console.error('FAILED: timed out'); process.exit(1); }, 400 * 1000);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'photo-intake-gallery-'));
let browser = null;
let service = null;

function vips(...args) {
    execFileSync('vips', args, { cwd: work, stdio: 'ignore' });
}

// Noise in three bands, saved in the format the name says.
function image(name, width, height) {
    vips('gaussnoise', 'n.v', String(width), String(height));
    vips('cast', 'n.v', 'n8.v', 'uchar');
    vips('bandjoin', 'n8.v n8.v n8.v', 'rgb.v');
    vips('copy', 'rgb.v', name);
    return fs.readFileSync(path.join(work, name));
}

async function upload(fields, name, bytes) {
    const form = new FormData();
    for (const [k, v] of Object.entries(fields))
        form.append(k, v);
    form.append('file', new Blob([bytes]), name);
    const r = await fetch(service.url('/upload'), { method: 'POST', body: form });
    assert.strictEqual(r.status, 200, await r.text());
}

async function axeViolations(page) {
    await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate(async () => await window.axe.run(document));
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

async function check(width, height) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setBypassCSP(true);  // only so that axe-core can be added to the pages
    await page.setViewport({ width, height, deviceScaleFactor: 1 });
    const date = new Date(Date.now() - new Date().getTimezoneOffset() * 60000).toISOString().slice(0, 10);

    // The gallery: every thumbnail a real one (256 px on its long side; the
    // placeholder is a 192 px square).
    await page.goto(service.url(`/status/day?project=${encodeURIComponent('Bridge 12')}&date=${date}`), { waitUntil: 'load' });
    await page.$$eval('img', (imgs) => imgs.forEach((i) => { i.loading = 'eager'; }));
    await page.waitForFunction(() => [...document.images].every((i) => i.complete), { timeout: 120000 });
    const sizes = await page.$$eval('img', (imgs) => imgs.map((i) => [i.alt, i.naturalWidth, i.naturalHeight]));
    assert.strictEqual(sizes.length, 3, JSON.stringify(sizes));
    for (const [alt, w, h] of sizes)
        assert.strictEqual(Math.max(w, h), 256, `thumbnail of ${alt} is ${w} x ${h} px`);
    const galleryScroll = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(galleryScroll[0] <= galleryScroll[1], `gallery is ${galleryScroll[0]} px wide in ${galleryScroll[1]}`);
    assert.deepStrictEqual(await axeViolations(page), [], 'gallery');
    await page.screenshot({ path: path.join(shots, `gallery-${width}.png`), fullPage: true });

    // A photo opens its preview.
    const href = await page.$eval('ul.grid a', (a) => a.href);
    const preview = await page.goto(href, { waitUntil: 'load' });
    assert.strictEqual(preview.headers()['content-type'], 'image/jpeg');
    assert.strictEqual(await page.evaluate(() => document.images[0].naturalWidth), 1280);

    // The status page.
    await page.goto(service.url('/status'), { waitUntil: 'load' });
    const scroll = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(scroll[0] <= scroll[1], `status page is ${scroll[0]} px wide in ${scroll[1]}`);
    assert.deepStrictEqual(await axeViolations(page), [], 'status page');
    assert.ok(await page.$(`a[href^="/status/day?project=Bridge%2012&date="]`), 'the project links to its day');
    await page.screenshot({ path: path.join(shots, `status-${width}.png`), fullPage: true });
    await context.close();
    console.log(`${width} x ${height}: 3 thumbnails, the preview, no sideways scroll, no axe violation`);
}

async function main() {
    fs.mkdirSync(shots, { recursive: true });
    try {
        execFileSync('vips', ['--version'], { stdio: 'ignore' });
    } catch {
        console.log('skipped: the vips command (libvips-tools) makes the fixtures');
        process.exit(0);
    }
    service = await new Service(exe, { status_page: true, previews: true }).start();
    const fields = { project: 'Bridge 12', device_id: 'a1f3c9e2-77b0-4c1e-9d2f-long-device-identifier-0042', device_label: 'North gate camera', username: 'Ana' };
    await upload(fields, 'IMG_1.JPG', image('a.jpg', 1600, 1200));
    await upload(fields, 'IMG_2.HEIC', image('a.heic', 1200, 900));
    await upload(fields, 'IMG_3.PNG', image('a.png', 900, 1200));
    browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--disable-gpu'],
    });
    try {
        await check(390, 844);
        await check(1280, 800);
    } finally {
        await browser.close();
        await service.remove();
        fs.rmSync(work, { recursive: true, force: true });
        clearTimeout(deadline);
    }
    console.log('ok');
}

main().catch((error) => {
    console.error('FAILED:', error && error.stack ? error.stack : error);
    if (browser)
        browser.process()?.kill('SIGKILL');
    if (service)
        service.remove().finally(() => process.exit(1));
    else
        process.exit(1);
});
