// Webhooks end to end, against a loopback receiver that checks every
// request with the Standard Webhooks reference package: each photo stored by
// form or by tus arrives once per webhook-id; an event acknowledged before a
// SIGKILL arrives after the restart with the id it had; a receiver down for
// a while gets everything once back; a 410 dead-letters, shows on the status
// page and is sent again on request; of two instances on one store, the one
// that stays dead has its outbox delivered by the other.
'use strict';
const tus = require('tus-js-client');
const { Webhook } = require('standardwebhooks');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Service, freePort, sleep } = require('./service.cjs');

const exe = process.argv[2];
if (!exe) {
    console.error('usage: node webhook_test.cjs <photo-intake executable>');
    process.exit(2);
}
const deadline = setTimeout(() => fail(new Error('timed out')), 240000);
const services = [];
function fail(e) {
    console.error(e && e.stack ? e.stack : e);
    Promise.all(services.map((s) => s.remove())).finally(() => process.exit(1));
}

const SECRET = 'whsec_' + crypto.randomBytes(24).toString('base64');

// The receiver: verifies each request, counts attempts and deliveries by
// webhook-id. mode: 'ok' (204), 'fail' (503); paths under /gone answer 410
// while `gone` is set.
class Receiver {
    constructor() {
        this.mode = 'ok';
        this.gone = true;
        this.attempts = new Map();
        this.delivered = new Map();
        this.badSignatures = 0;
        this.sockets = new Set();
        this.verifier = new Webhook(SECRET);
    }
    async listen(port) {
        this.port = port || this.port || await freePort();
        this.server = http.createServer((req, res) => {
            const chunks = [];
            req.on('data', (c) => chunks.push(c));
            req.on('end', () => {
                const body = Buffer.concat(chunks).toString('utf8');
                let event;
                try {
                    event = this.verifier.verify(body, req.headers);
                } catch (e) {
                    ++this.badSignatures;
                    res.writeHead(400).end();
                    return;
                }
                const id = req.headers['webhook-id'];
                this.attempts.set(id, (this.attempts.get(id) || 0) + 1);
                if (req.url.startsWith('/gone') && this.gone)
                    return res.writeHead(410).end('gone');
                if (this.mode === 'fail')
                    return res.writeHead(503).end();
                const seen = this.delivered.get(id);
                this.delivered.set(id, { count: seen ? seen.count + 1 : 1, event, url: req.url });
                res.writeHead(204).end();
            });
        });
        this.server.on('connection', (s) => {
            this.sockets.add(s);
            s.on('close', () => this.sockets.delete(s));
        });
        await new Promise((resolve) => this.server.listen(this.port, '127.0.0.1', resolve));
    }
    async down() {
        const closed = new Promise((resolve) => this.server.close(resolve));
        for (const s of this.sockets)
            s.destroy();
        await closed;
    }
    url(p) { return `http://127.0.0.1:${this.port}${p}`; }
    deliveredTo(prefix) {
        return [...this.delivered.entries()].filter(([, d]) => d.url.startsWith(prefix));
    }
}

async function waitFor(what, test, ms = 30000) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
        if (await test())
            return;
        await sleep(50);
    }
    throw new Error('waited in vain for ' + what);
}

function makeService(base, receiver, hooks, extra) {
    const secretFile = path.join(base, 'hook.secret');
    fs.writeFileSync(secretFile, SECRET + '\n');
    return {
        webhooks: hooks.map((h) => Object.assign({ events: ['photo.stored'], secret_file: secretFile }, h)),
        webhook_retry_scale: 0.001,
        status_page: true,
        resumable: true,
        ...extra,
    };
}

async function formUpload(service, project, name, bytes) {
    const form = new FormData();
    form.append('project', project);
    form.append('device_id', 'node-form');
    form.append('device_label', 'Form');
    form.append('file', new Blob([bytes]), name);
    const res = await fetch(service.url('/upload'), { method: 'POST', body: form });
    const text = await res.text();
    assert.strictEqual(res.status, 200, text);
    return JSON.parse(text).saved_as;
}

function tusUpload(service, project, name, bytes) {
    return new Promise((resolve, reject) => {
        let savedAs = null;
        const up = new tus.Upload(bytes, {
            endpoint: service.url('/files/'),
            chunkSize: 64 * 1024,
            metadata: { project, device_id: 'node-tus', device_label: 'Tus', filename: name },
            onAfterResponse(req, res) {
                if (res.getHeader('Photo-Saved-As'))
                    savedAs = decodeURIComponent(res.getHeader('Photo-Saved-As'));  // percent-encoded UTF-8
            },
            onError: reject,
            onSuccess() { resolve(savedAs); },
        });
        up.start();
    });
}

async function statusJson(service) {
    const res = await fetch(service.url('/status.json'));
    return (await res.json()).webhooks;
}

async function everyPhotoOncePerId(receiver, tmp) {
    const service = new Service(exe, {});
    services.push(service);
    // The summary time already passed today: one summary at the start.
    service.keys = makeService(service.base, receiver,
        [{ url: receiver.url('/all') }, { url: receiver.url('/depot'), projects: ['Depot*'] },
         { url: receiver.url('/summary'), events: ['day.summary'] }], { webhook_summary_time: '00:00' });
    await service.start();
    const sent = new Map();  // saved_as -> bytes
    for (let i = 0; i < 4; ++i) {
        const bytes = crypto.randomBytes(20000 + i);
        sent.set(await formUpload(service, i % 2 ? 'Depot North' : 'Bridge 12', `f${i}.jpg`, bytes), bytes);
    }
    for (let i = 0; i < 3; ++i) {
        const bytes = crypto.randomBytes(150000 + i);
        sent.set(await tusUpload(service, i % 2 ? 'Depot' : 'Bridge 12', `t${i}.jpg`, bytes), bytes);
    }
    await waitFor('an event per photo', () => receiver.deliveredTo('/all').length >= 7);
    await waitFor('the Depot events', () => receiver.deliveredTo('/depot').length >= 3);
    await sleep(500);  // nothing more comes
    const all = receiver.deliveredTo('/all');
    assert.strictEqual(all.length, 7);
    assert.strictEqual(receiver.deliveredTo('/depot').length, 3, 'projects filter');
    for (const [id, d] of all) {
        assert.strictEqual(d.count, 1, `${id} delivered ${d.count} times`);
        assert.strictEqual(d.event.type, 'photo.stored');
        const data = d.event.data;
        const savedAs = path.join(service.store, data.path);
        assert.ok(sent.has(savedAs), `event names ${data.path}, not a photo sent`);
        assert.strictEqual(data.size, sent.get(savedAs).length);
        assert.strictEqual(data.folder + '/' + data.name, data.path);
        assert.ok(['node-form', 'node-tus'].includes(data.device_id));
        sent.delete(savedAs);
    }
    assert.strictEqual(sent.size, 0, 'photos without an event');
    const summaries = receiver.deliveredTo('/summary');
    assert.strictEqual(summaries.length, 1, 'one day summary');
    const summary = summaries[0][1].event;
    assert.strictEqual(summary.type, 'day.summary');
    const now = new Date();
    const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
    assert.strictEqual(summary.data.date, today);
    assert.ok(Array.isArray(summary.data.devices) && Array.isArray(summary.data.silent_devices));
    // The receiver keeps each delivery before it answers; the service counts
    // it once it has read the answer.
    let status;
    await waitFor('the deliveries counted', async () => (status = await statusJson(service)).hooks[0].delivered >= 7);
    assert.strictEqual(status.hooks[0].delivered, 7);
    assert.strictEqual(status.hooks[0].state, 'ok');
    // No secret in any output.
    const key = SECRET.slice(6);
    for (const file of ['stdout.txt', 'stderr.txt'])
        assert.ok(!fs.readFileSync(path.join(service.base, file), 'utf8').includes(key), `secret in ${file}`);
    const metrics = await (await fetch(service.url('/metrics'))).text();
    assert.match(metrics, /photo_intake_webhook_events_total\{webhook="http:\/\/127\.0\.0\.1:\d+\/all",result="delivered"\} 7/);
    assert.ok(!metrics.includes(key));
    await service.remove();
    console.log('form and tus: every photo once per webhook-id, signatures verified');
}

async function killedAfterTheAnswer(receiver) {
    const service = new Service(exe, {});
    services.push(service);
    service.keys = makeService(service.base, receiver, [{ url: receiver.url('/kill') }]);
    await service.start();
    receiver.mode = 'fail';
    const before = new Set(receiver.attempts.keys());
    for (let i = 0; i < 3; ++i)
        await formUpload(service, 'Bridge 12', `k${i}.jpg`, crypto.randomBytes(5000));
    await waitFor('attempts of all three', () => receiver.attempts.size >= before.size + 3);
    const tried = [...receiver.attempts.keys()].filter((id) => !before.has(id));
    assert.strictEqual(tried.length, 3);
    await service.kill('SIGKILL');
    receiver.mode = 'ok';
    await service.start();
    await waitFor('the events after the restart', () => tried.every((id) => receiver.delivered.has(id)));
    for (const id of tried)
        assert.ok(receiver.delivered.get(id).url.startsWith('/kill'));
    await sleep(300);
    assert.strictEqual(receiver.deliveredTo('/kill').length, 3, 'new ids after the restart');

    // The receiver down (about 50 minutes at this scale), then back.
    await receiver.down();
    for (let i = 0; i < 4; ++i)
        await formUpload(service, 'Bridge 12', `d${i}.jpg`, crypto.randomBytes(5000));
    await sleep(3000);
    const status = await statusJson(service);
    assert.strictEqual(status.hooks[0].pending, 4);
    await receiver.listen();
    await waitFor('everything after the receiver came back', () => receiver.deliveredTo('/kill').length >= 7, 60000);
    await service.remove();
    console.log('SIGKILL after the answer: delivered after the restart with the same ids; receiver down and back: all');
}

async function deadLetters(receiver) {
    const service = new Service(exe, {});
    services.push(service);
    service.keys = makeService(service.base, receiver, [{ url: receiver.url('/gone') }]);
    await service.start();
    receiver.gone = true;
    await formUpload(service, 'Bridge 12', 'g.jpg', crypto.randomBytes(5000));
    let status;
    await waitFor('the dead letter', async () => (status = await statusJson(service)).dead_letters.length === 1);
    const id = status.dead_letters[0].id;
    assert.strictEqual(status.dead_letters[0].reason, 'HTTP 410');
    assert.strictEqual(status.hooks[0].dead_lettered, 1);
    const page = await (await fetch(service.url('/status'))).text();
    assert.ok(page.includes(id), 'the status page names the dead letter');
    assert.ok(!receiver.delivered.has(id));

    // Only a JSON POST redelivers.
    let res = await fetch(service.url('/webhooks/redeliver'), { method: 'POST', body: 'all=true',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
    assert.strictEqual(res.status, 415);
    res = await fetch(service.url('/webhooks/redeliver'), { method: 'POST', body: '{"ids": 3}',
        headers: { 'Content-Type': 'application/json' } });
    assert.strictEqual(res.status, 400);
    receiver.gone = false;
    res = await fetch(service.url('/webhooks/redeliver'), { method: 'POST', body: JSON.stringify({ ids: [id] }),
        headers: { 'Content-Type': 'application/json' } });
    assert.strictEqual(res.status, 200);
    assert.deepStrictEqual(await res.json(), { redelivered: 1 });
    await waitFor('the redelivery', () => receiver.delivered.has(id));
    assert.strictEqual((await statusJson(service)).dead_letters.length, 0);
    await service.remove();
    console.log('410: dead letter on the status page, redelivered with its id');
}

async function twoInstances(receiver) {
    const a = new Service(exe, {});
    const b = new Service(exe, {});
    services.push(a, b);
    const hooks = [{ url: receiver.url('/pair') }];
    a.keys = makeService(a.base, receiver, hooks, { upload_root: a.store, instance: 'a', webhook_takeover_seconds: 1000 });
    b.keys = makeService(b.base, receiver, hooks, { upload_root: a.store, instance: 'b', webhook_takeover_seconds: 1000 });
    await a.start();
    await b.start();
    for (let i = 0; i < 3; ++i) {
        await formUpload(a, 'Bridge 12', `a${i}.jpg`, crypto.randomBytes(4000));
        await formUpload(b, 'Bridge 12', `b${i}.jpg`, crypto.randomBytes(4000));
    }
    await waitFor('both instances\' events', () => receiver.deliveredTo('/pair').length >= 6);
    const byInstance = receiver.deliveredTo('/pair').map(([, d]) => d.event.data.instance).sort();
    assert.deepStrictEqual(byInstance, ['a', 'a', 'a', 'b', 'b', 'b']);

    receiver.mode = 'fail';
    const before = new Set(receiver.attempts.keys());
    for (let i = 0; i < 2; ++i)
        await formUpload(a, 'Bridge 12', `lost${i}.jpg`, crypto.randomBytes(4000));
    await waitFor('a\'s attempts', () => receiver.attempts.size >= before.size + 2);
    const left = [...receiver.attempts.keys()].filter((id) => !before.has(id));
    await a.kill('SIGKILL');  // for good
    receiver.mode = 'ok';
    await waitFor('b delivering a\'s outbox', () => left.every((id) => receiver.delivered.has(id)), 60000);
    for (const id of left)
        assert.strictEqual(receiver.delivered.get(id).event.data.instance, 'a');
    await b.remove();
    await a.remove();
    console.log('two instances: each photo delivered; the dead one\'s outbox delivered by the other');
}

async function main() {
    const receiver = new Receiver();
    await receiver.listen();
    await everyPhotoOncePerId(receiver);
    await killedAfterTheAnswer(receiver);
    await deadLetters(receiver);
    await twoInstances(receiver);
    assert.strictEqual(receiver.badSignatures, 0, 'requests whose signature did not verify');
    await receiver.down();
    clearTimeout(deadline);
    console.log('ok');
}

main().catch(fail);
