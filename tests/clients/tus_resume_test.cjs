// tus-js-client against the real executable: a 30 MB photo in 4 MiB chunks,
// (1) with the connection reset mid-PATCH, (2) with the connection gone
// silent mid-PATCH (the service still holds it open), (3) with the service
// SIGKILLed mid-upload and started again. Each time the client resumes by
// itself, the photo is stored byte-exact, and no PATCH starts below an
// offset the service had acknowledged.
//
// usage: node tus_resume_test.cjs <photo-intake executable>
'use strict';
const tus = require('tus-js-client');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const { Service } = require('./service.cjs');

const MiB = 1024 * 1024;
const exe = process.argv[2];
if (!exe) {
    console.error('usage: node tus_resume_test.cjs <photo-intake executable>');
    process.exit(2);
}

// Everything is given up after this long; the service is stopped by PID.
const deadline = setTimeout(() => fail(new Error('timed out')), 300 * 1000);
const service = new Service(exe, { resumable: true, idle_timeout_seconds: 60 });

function fail(error) {
    console.error('FAILED:', error && error.stack ? error.stack : error);
    clearTimeout(deadline);
    service.remove().finally(() => process.exit(1));
}

// A TCP relay between the client and the service that can end one
// connection once `afterBytes` more bytes went from the client: "reset"
// closes both sides, "silent" closes the client's side and leaves the
// service's open and silent, as a client that vanished from the network.
function startRelay(targetPort) {
    const relay = { plan: null, sent: 0, silent: [] };
    relay.server = net.createServer((client) => {
        const upstream = net.connect(targetPort, '127.0.0.1');
        let cut = false;
        client.on('data', (data) => {
            if (cut)
                return;
            const plan = relay.plan;
            if (plan && relay.sent + data.length >= plan.afterBytes) {
                relay.plan = null;
                cut = true;
                upstream.write(data.subarray(0, plan.afterBytes - relay.sent));
                relay.sent = plan.afterBytes;
                client.destroy();
                if (plan.mode === 'silent')
                    relay.silent.push(upstream);
                else
                    upstream.destroy();
                return;
            }
            relay.sent += data.length;
            upstream.write(data);
        });
        upstream.on('data', (data) => { if (!cut) client.write(data); });
        upstream.on('end', () => { if (!cut) client.end(); });
        client.on('end', () => { if (!cut) upstream.end(); });
        client.on('error', () => {});
        upstream.on('error', () => { if (!cut) client.destroy(); });
    });
    return new Promise((resolve) => relay.server.listen(0, '127.0.0.1', () => {
        relay.port = relay.server.address().port;
        resolve(relay);
    }));
}

// Uploads `bytes` with tus-js-client; `during(progress)` is called as bytes go.
function upload(endpoint, bytes, name, during) {
    return new Promise((resolve, reject) => {
        let acknowledged = 0;
        let savedAs = '';
        const offsets = [];
        const up = new tus.Upload(bytes, {
            endpoint,
            chunkSize: 4 * MiB,
            retryDelays: [200, 500, 1000, 1000, 2000, 2000, 3000, 3000, 5000],
            metadata: { project: 'Site A', device_id: 'tus-node', device_label: 'Node', filename: name },
            onBeforeRequest(req) {
                if (req.getMethod() === 'PATCH') {
                    const offset = Number(req.getHeader('Upload-Offset'));
                    offsets.push(offset);
                    if (offset < acknowledged)
                        reject(new Error(`PATCH from ${offset}, below the acknowledged ${acknowledged}`));
                }
            },
            onAfterResponse(req, res) {
                if (req.getMethod() === 'PATCH' && res.getStatus() === 204)
                    acknowledged = Math.max(acknowledged, Number(res.getHeader('Upload-Offset')));
                if (res.getHeader('Photo-Saved-As'))
                    savedAs = decodeURIComponent(res.getHeader('Photo-Saved-As'));  // percent-encoded UTF-8
            },
            onProgress(sent) { during(sent); },
            onError: reject,
            onSuccess() { resolve({ savedAs, offsets }); },
        });
        up.start();
    });
}

function sha256(bytes) {
    return crypto.createHash('sha256').update(bytes).digest('hex');
}

async function main() {
    await service.start();
    const port = service.port;
    const relay = await startRelay(port);
    const photo = crypto.randomBytes(30 * MiB);

    for (const mode of ['reset', 'silent']) {
        const began = Date.now();
        relay.sent = 0;
        relay.plan = { afterBytes: 10 * MiB + 12345, mode };
        const result = await upload(`http://127.0.0.1:${relay.port}/files/`, photo, `cut-${mode}.jpg`, () => {});
        assert.ok(result.savedAs, 'no Photo-Saved-As');
        assert.strictEqual(sha256(fs.readFileSync(result.savedAs)), sha256(photo), `${mode}: stored bytes differ`);
        assert.strictEqual(relay.plan, null, `${mode}: the connection was never cut`);
        console.log(`${mode}: stored ${result.savedAs} in ${Date.now() - began} ms, PATCH offsets ${result.offsets}`);
    }

    // The service killed mid-upload, started again a moment later.
    let killed = false;
    const result = await upload(`http://127.0.0.1:${port}/files/`, photo, 'killed.jpg', (sent) => {
        if (!killed && sent >= 13 * MiB) {
            killed = true;
            service.kill('SIGKILL').then(() => setTimeout(() => service.start().catch(fail), 500));
        }
    });
    assert.ok(killed, 'the service was never killed');
    assert.ok(result.savedAs, 'no Photo-Saved-As after the restart');
    assert.strictEqual(sha256(fs.readFileSync(result.savedAs)), sha256(photo), 'killed: stored bytes differ');
    console.log(`killed: stored ${result.savedAs}, PATCH offsets ${result.offsets}`);

    for (const socket of relay.silent)
        socket.destroy();
    relay.server.close();
    await service.kill('SIGTERM');
    await service.remove();
    clearTimeout(deadline);
    console.log('ok');
}

main().catch(fail);
