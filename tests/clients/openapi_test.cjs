// docs/openapi.yaml is a valid OpenAPI document (checked by swagger-parser),
// and the service's answers on every route it describes match it: status
// codes the document lists for that operation, and bodies that validate
// against the document's schemas (ajv, JSON Schema 2020-12 as OpenAPI 3.1
// uses it).
//   node openapi_test.cjs path/to/photo-intake
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const SwaggerParser = require('@apidevtools/swagger-parser');
const Ajv2020 = require('ajv/dist/2020');
const { Service } = require('./service.cjs');

const exe = process.argv[2];
const apiDocument = path.join(__dirname, '..', '..', 'docs', 'openapi.yaml');

function b64(text) { return Buffer.from(text, 'utf8').toString('base64'); }

async function main() {
    await SwaggerParser.validate(apiDocument);
    const api = await SwaggerParser.dereference(apiDocument);
    const ajv = new Ajv2020({ strict: false, allErrors: true });

    // Every operation the document names, by method and path template.
    function operation(method, pathName) {
        const item = api.paths[pathName];
        assert.ok(item, `no path ${pathName} in the document`);
        const op = item[method.toLowerCase()];
        assert.ok(op, `no ${method} ${pathName} in the document`);
        return op;
    }

    const checked = [];
    async function check(method, pathName, url, init, expectStatus) {
        const res = await fetch(url, Object.assign({ method }, init));
        const op = operation(method, pathName);
        const documented = op.responses[String(res.status)];
        const text = method === 'HEAD' ? '' : await res.text();
        assert.ok(documented, `${method} ${pathName} answered ${res.status}, which the document does not list: ${text}`);
        if (expectStatus)
            assert.equal(res.status, expectStatus, `${method} ${url}: ${text}`);
        const schema = documented.content && documented.content['application/json'] &&
            documented.content['application/json'].schema;
        if (schema && text) {
            const body = JSON.parse(text);
            const validate = ajv.compile(schema);
            assert.ok(validate(body), `${method} ${pathName} ${res.status}: ${JSON.stringify(validate.errors)} in ${text}`);
        }
        checked.push(`${method} ${pathName} ${res.status}`);
        return res;
    }

    const service = await new Service(exe, {
        status_page: true, deduplicate: true, resumable: true, upload_page: true, max_photo_bytes: 1000000,
    }).start();
    try {
        const u = (p) => service.url(p);
        // Forms: stored, refused, too large.
        const form = () => {
            const f = new FormData();
            f.append('project', 'Bridge 12');
            f.append('device_id', 'cam-api');
            f.append('device_label', 'Cam 7');
            f.append('file', new Blob([Buffer.from('api photo ' + Math.random())]), 'IMG_1.JPG');
            return f;
        };
        await check('POST', '/upload', u('/upload'), { body: form() }, 200);
        const missing = new FormData();
        missing.append('device_id', 'cam-api');
        await check('POST', '/upload', u('/upload'), { body: missing }, 400);
        const big = new FormData();
        big.append('project', 'P');
        big.append('device_id', 'cam-api');
        big.append('file', new Blob([Buffer.alloc(1500000)]), 'big.jpg');
        await check('POST', '/upload', u('/upload'), { body: big }, 413);

        await check('POST', '/photos/check', u('/photos/check'), {
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ project: 'Bridge 12', device_id: 'cam-api', photos: [{ size: 1, sha256: '0'.repeat(64) }] }),
        }, 200);
        await check('POST', '/photos/check', u('/photos/check'), {
            headers: { 'Content-Type': 'application/json' }, body: '[1]',
        }, 400);

        await check('GET', '/health', u('/health'), {}, 200);
        await check('GET', '/ready', u('/ready'), {}, 200);
        await check('GET', '/metrics', u('/metrics'), {}, 200);
        await check('GET', '/status.json', u('/status.json'), {}, 200);
        await check('GET', '/status', u('/status'), {}, 200);
        await check('GET', '/', u('/'), {}, 200);

        // Resumable: create, send, ask, finish, refusals.
        const tus = { 'Tus-Resumable': '1.0.0' };
        await check('OPTIONS', '/files/', u('/files/'), { headers: tus }, 204);
        const meta = `project ${b64('Bridge 12')},device_id ${b64('cam-api')},filename ${b64('v.mp4')}`;
        const created = await check('POST', '/files/', u('/files/'),
            { headers: Object.assign({ 'Upload-Length': '10', 'Upload-Metadata': meta }, tus) }, 201);
        const location = new URL(created.headers.get('location'), u('/')).toString();
        await check('PATCH', '/files/{id}', location, {
            headers: Object.assign({ 'Upload-Offset': '3', 'Content-Type': 'application/offset+octet-stream' }, tus),
            body: 'abc',
        }, 409);
        await check('PATCH', '/files/{id}', location, {
            headers: Object.assign({ 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' }, tus),
            body: '0123456789',
        }, 204);
        await check('HEAD', '/files/{id}', location, { headers: tus }, 200);
        await check('GET', '/files/{id}', location, {}, 200);
        await check('POST', '/files/', u('/files/'), { headers: { 'Upload-Length': '10' } }, 412);
        await check('POST', '/files/', u('/files/'),
            { headers: Object.assign({ 'Upload-Length': '99999999', 'Upload-Metadata': meta }, tus) }, 413);
        await check('DELETE', '/files/{id}', location, { headers: tus }, 204);
        await check('HEAD', '/files/{id}', location, { headers: tus }, 404);
    } finally {
        await service.remove();
    }

    // Routes switched off answer the document's JSON error too.
    const plain = await new Service(exe, {}).start();
    try {
        await check('GET', '/status.json', plain.url('/status.json'), {}, 404);
        await check('POST', '/photos/check', plain.url('/photos/check'), {
            headers: { 'Content-Type': 'application/json' }, body: '{}',
        }, 404);
    } finally {
        await plain.remove();
    }
    console.log(`openapi: the document is valid; ${checked.length} answers match it`);
}

main().catch((e) => { console.error(e); process.exit(1); });
