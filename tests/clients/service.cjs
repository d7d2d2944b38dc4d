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

function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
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
