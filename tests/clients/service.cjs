// The service as the client tests run it: a copy of the executable in a
// folder of its own with its config.json, on a free loopback port, stopped
// by PID.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

// Ports come from below the kernel's range for outgoing connections, so that
// no client connection of a test running beside can take one before the
// service binds it, each claimed by a file naming this process so that two
// tests never choose the same (as tests/http_client.cpp and
// tests/test_ports.py claim them).
const CLAIMS = path.join(os.tmpdir(), 'photo-intake-test-ports');

function claimablePorts() {
    let low = 32768;
    try {
        low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]) || low;
    } catch { /* the default range */ }
    return [Math.max(1024, low - 7700), low];
}

function claim(file) {
    for (let attempt = 0; attempt < 2; ++attempt) {
        try {
            fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
            return true;
        } catch (e) {
            if (e.code !== 'EEXIST')
                return false;
        }
        // A claim of a process that has ended is taken over.
        let owner = 0;
        try { owner = Number(fs.readFileSync(file, 'utf8')); } catch { return false; }
        if (!(owner > 0))
            return false;
        try {
            process.kill(owner, 0);
            return false;
        } catch (e) {
            if (e.code !== 'ESRCH')
                return false;
        }
        try { fs.unlinkSync(file); } catch { /* taken over by another */ }
    }
    return false;
}

function bindable(port) {
    return new Promise((resolve) => {
        const s = net.createServer();
        s.once('error', () => resolve(false));
        s.listen({ port, host: '0.0.0.0', exclusive: true }, () => s.close(() => resolve(true)));
    });
}

function ephemeralPort() {
    return new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

let nextPort = Math.floor(Math.random() * 1e9);

async function freePort() {
    const [low, high] = claimablePorts();
    fs.mkdirSync(CLAIMS, { recursive: true });
    try { fs.chmodSync(CLAIMS, 0o1777); } catch { /* another's folder */ }
    if (high - low >= 100) {
        for (let tried = 0; tried < 2000; ++tried) {
            const port = low + (nextPort++ % (high - low));
            if (claim(path.join(CLAIMS, String(port))) && await bindable(port))
                return port;
        }
    }
    return ephemeralPort();
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

function healthy(port) {
    return new Promise((resolve) => {
        const req = http.get({ host: '127.0.0.1', port, path: '/health', timeout: 1000 }, (res) => {
            res.resume();
            resolve(res.statusCode === 200);
        });
        req.on('error', () => resolve(false));
        req.on('timeout', () => { req.destroy(); resolve(false); });
    });
}

class Service {
    // `keys`: config.json keys beside upload_root, port and listen.
    constructor(exe, keys) {
        this.exe = exe;
        this.keys = keys;
        this.base = fs.mkdtempSync(path.join(os.tmpdir(), 'photo-intake-client-'));
        this.app = path.join(this.base, 'app');
        this.store = path.join(this.base, 'store');
        this.process = null;
        fs.mkdirSync(this.app, { recursive: true });
        fs.mkdirSync(this.store, { recursive: true });
        fs.copyFileSync(exe, path.join(this.app, 'photo-intake'));
        fs.chmodSync(path.join(this.app, 'photo-intake'), 0o755);
        // The gallery's thumbnail helper lives beside the service.
        const helper = path.join(path.dirname(exe), 'photo-intake-thumb');
        if (fs.existsSync(helper))
            fs.copyFileSync(helper, path.join(this.app, 'photo-intake-thumb'));
    }

    async start(port) {
        this.port = port || this.port || await freePort();
        fs.writeFileSync(path.join(this.app, 'config.json'), JSON.stringify(Object.assign({
            upload_root: this.store, port: this.port, listen: '127.0.0.1',
        }, this.keys)));
        const out = fs.openSync(path.join(this.base, 'stdout.txt'), 'a');
        const err = fs.openSync(path.join(this.base, 'stderr.txt'), 'a');
        this.process = spawn(path.join(this.app, 'photo-intake'), [], { cwd: this.base, stdio: ['ignore', out, err] });
        for (let i = 0; i < 100; ++i) {
            if (await healthy(this.port))
                return this;
            await sleep(100);
        }
        throw new Error('service did not start: ' + fs.readFileSync(path.join(this.base, 'stderr.txt'), 'utf8'));
    }

    url(p) { return `http://127.0.0.1:${this.port}${p}`; }

    kill(signal) {
        const p = this.process;
        if (!p || p.exitCode !== null || p.signalCode !== null)
            return Promise.resolve();
        return new Promise((resolve) => {
            p.once('exit', resolve);
            p.kill(signal || 'SIGTERM');
        });
    }

    async remove() {
        await this.kill('SIGKILL');
        fs.rmSync(this.base, { recursive: true, force: true });
    }
}

module.exports = { Service, freePort, sleep };
