// The upload page: sends the chosen files to the service two at a time, by
// the resumable protocol when the service offers it (8 MiB chunks, taken up
// again after a dropped connection, a restarted service or a reloaded
// page), else by the form POST. A refusal is shown, not retried; anything
// else is retried with back-off. Every URL is relative, so the page works
// under any path prefix.
'use strict';

(function () {
  const page = document.body.dataset;
  const RESUMABLE = page.resumable === 'true';
  const KEYS = page.keys === 'true';
  const MAX_BYTES = Number(page.maxBytes) || 0;
  const CHUNK = 8 * 1024 * 1024;
  const AT_ONCE = 2;
  const DELAYS = [1000, 2000, 4000, 8000, 15000, 30000];  // then every 30 s
  const TRIES = 60;
  const LABEL = 'Browser';
  const MB = 1000 * 1000;

  const $ = (id) => document.getElementById(id);

  // localStorage may be refused (private windows): the page works without.
  function remembered(key) {
    try { return window.localStorage.getItem('photo-intake.' + key) || ''; } catch (e) { return ''; }
  }
  function remember(key, value) {
    try {
      if (value) window.localStorage.setItem('photo-intake.' + key, value);
      else window.localStorage.removeItem('photo-intake.' + key);
    } catch (e) { /* not kept */ }
  }

  function deviceId() {
    let id = remembered('device');
    if (!id) {
      const bytes = crypto.getRandomValues(new Uint8Array(8));
      id = 'browser-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      remember('device', id);
    }
    return id;
  }

  // A refusal: shown as it is, never retried.
  class Refused extends Error {}
  // Anything that may go away by itself: retried.
  class Passing extends Error {}

  function request(method, url, headers, body, onProgress) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open(method, url);
      for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
      if (onProgress) xhr.upload.onprogress = (e) => onProgress(e.loaded);
      xhr.onload = () => resolve({
        status: xhr.status,
        header: (name) => xhr.getResponseHeader(name),
        text: xhr.responseText,
      });
      xhr.onerror = () => reject(new Passing('connection lost'));
      xhr.ontimeout = () => reject(new Passing('no answer'));
      xhr.onabort = () => reject(new Passing('stopped'));
      xhr.send(body === undefined ? null : body);
    });
  }

  // Where the service stored a photo, below its upload folder. Headers carry
  // it percent-encoded (UTF-8), since a browser reads header bytes as Latin-1.
  function storedPath(reply) {
    const encoded = reply.header('Photo-Path') || reply.header('Photo-Saved-As');
    if (!encoded) return '';
    try { return decodeURIComponent(encoded); } catch (e) { return encoded; }
  }

  function megabytes(bytes) {
    return (bytes / MB).toFixed(bytes < 10 * MB ? 1 : 0) + ' MB';
  }

  // The service's refusal in plain words: no status codes, field names or
  // byte counts.
  function errorText(reply) {
    switch (reply.status) {
    case 401: case 403: return 'the device key was not accepted';
    case 413: return MAX_BYTES > 0 ? 'too large: the service takes files up to ' + megabytes(MAX_BYTES)
                                   : 'too large for the service';
    case 507: return 'the service has no room left for photos';
    case 503: return 'the service is busy';
    case 0: return 'connection lost';
    }
    let error = '';
    try { error = JSON.parse(reply.text).error || ''; } catch (e) { /* not JSON */ }
    if (/project/.test(error)) return 'the project name cannot be used';
    if (/device_label|device_id|username|field/.test(error)) return 'your name or this browser\'s details cannot be used';
    if (/sha256|checksum|digest/.test(error)) return 'the file changed on the way; try again';
    if (reply.status >= 500) return 'the service had a problem';
    return error ? 'the service refused it (' + error.replace(/_/g, ' ') + ')' : 'the service refused it';
  }

  // What a reply that is not the one hoped for means.
  function failure(reply) {
    if (reply.status === 401 || reply.status === 403)
      return new Refused(errorText(reply));
    if (reply.status >= 500 || reply.status === 0 || reply.status === 409 || reply.status === 423 ||
        reply.status === 429)
      return new Passing(errorText(reply));
    return new Refused(errorText(reply));
  }

  function authorization() {
    const key = KEYS ? $('key').value.trim() : '';
    return key ? { Authorization: 'Bearer ' + key } : {};
  }

  function fields() {
    return {
      project: $('project').value.trim(),
      device_id: deviceId(),
      username: $('name').value.trim(),
      device_label: $('name').value.trim() ? LABEL + ' - ' + $('name').value.trim() : LABEL,
    };
  }

  function base64(text) {
    let binary = '';
    for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
    return btoa(binary);
  }

  // ------------------------------------------------------------ sending

  // The service refuses a wrong key before it reads a body and closes the
  // connection, which a browser may report as a lost connection: the key is
  // first tried on a request with no file, whose answer always arrives.
  const keysTried = new Map();
  function tryKey(item) {
    const key = JSON.stringify([authorization(), item.fields.device_id]);
    if (!keysTried.has(key)) {
      const body = new URLSearchParams(item.fields).toString();
      keysTried.set(key, request('POST', 'upload', Object.assign({
        'Content-Type': 'application/x-www-form-urlencoded',
      }, authorization()), body).then((reply) => {
        if (reply.status === 401 || reply.status === 403) throw failure(reply);
      }, () => { keysTried.delete(key); }));  // no answer: the upload itself will tell
    }
    return keysTried.get(key);
  }

  async function sendByForm(item) {
    if (KEYS) await tryKey(item);
    const form = new FormData();
    for (const [name, value] of Object.entries(item.fields)) form.append(name, value);
    form.append('file', item.file, item.file.name);
    const reply = await request('POST', 'upload', authorization(), form, (sent) => item.progress(sent));
    if (reply.status !== 200) throw failure(reply);
    const answer = JSON.parse(reply.text);
    return answer.path || answer.saved_as;
  }

  function tusHeaders(more) {
    return Object.assign({ 'Tus-Resumable': '1.0.0' }, authorization(), more || {});
  }

  // The upload's URL is kept under the file's fingerprint, so a reloaded page
  // given the same file again goes on where the last one stopped.
  function fingerprint(item) {
    const f = item.file;
    return 'upload.' + [item.fields.project, f.name, f.size, f.lastModified].join('/');
  }

  async function sendResumable(item) {
    const kept = fingerprint(item);
    let url = remembered(kept);
    let offset = 0;
    if (url) {
      const reply = await request('HEAD', url, tusHeaders());
      if (reply.status === 200) {
        if (storedPath(reply)) {
          remember(kept, '');
          return storedPath(reply);
        }
        offset = Number(reply.header('Upload-Offset'));
      } else if (reply.status === 404) {
        url = '';  // expired or removed: start again
      } else {
        throw failure(reply);
      }
    }
    if (!url) {
      const meta = Object.entries(Object.assign({}, item.fields, { filename: item.file.name }))
        .map(([key, value]) => key + ' ' + base64(value)).join(',');
      const reply = await request('POST', 'files/', tusHeaders({
        'Upload-Length': String(item.file.size),
        'Upload-Metadata': meta,
      }));
      if (reply.status !== 201) throw failure(reply);
      url = new URL(reply.header('Location'), window.location.href).href;
      remember(kept, url);
    }
    item.progress(offset);
    for (;;) {
      const end = Math.min(offset + CHUNK, item.file.size);
      const from = offset;
      const reply = await request('PATCH', url, tusHeaders({
        'Upload-Offset': String(offset),
        'Content-Type': 'application/offset+octet-stream',
      }), item.file.slice(offset, end), (sent) => item.progress(from + sent));
      if (reply.status !== 204) {
        if (reply.status === 404) remember(kept, '');
        throw failure(reply);
      }
      offset = Number(reply.header('Upload-Offset'));
      item.progress(offset);
      const saved = storedPath(reply);
      if (saved) {
        remember(kept, '');
        return saved;
      }
    }
  }

  // Waits before another try, saying how long, until the delay is over,
  // the browser is back online or "Try now" is pressed.
  function nextTry(item, why, delay) {
    return new Promise((resolve) => {
      const until = Date.now() + delay;
      let timer = null;
      const done = () => {
        clearInterval(timer);
        window.removeEventListener('online', done);
        item.retrying = true;
        resolve();
      };
      const tell = () => {
        const left = Math.ceil((until - Date.now()) / 1000);
        if (left <= 0) return done();
        item.show('sending', 'retrying: ' + why + ' – next try in ' + left + ' s', '', done);
      };
      window.addEventListener('online', done);
      timer = setInterval(tell, 1000);
      tell();
    });
  }

  async function send(item) {
    if (MAX_BYTES > 0 && item.file.size > MAX_BYTES)
      throw new Refused('too large: the service takes files up to ' + megabytes(MAX_BYTES));
    for (let tries = 0; ; ++tries) {
      try {
        return await (RESUMABLE ? sendResumable(item) : sendByForm(item));
      } catch (error) {
        if (!(error instanceof Passing) || tries + 1 >= TRIES) throw error;
        await nextTry(item, error.message, DELAYS[Math.min(tries, DELAYS.length - 1)]);
      }
    }
  }

  // ------------------------------------------------------------ the queue

  const waiting = [];
  const items = [];
  let running = 0;

  function showTotal() {
    let size = 0, sent = 0, stored = 0, failed = 0;
    for (const item of items) {
      if (item.state === 'failed') {  // left out of the total
        ++failed;
        continue;
      }
      size += item.file.size;
      sent += item.sent;
      if (item.state === 'stored') ++stored;
    }
    $('total').max = Math.max(size, 1);
    $('total').value = sent;
    const busy = items.length - stored - failed;
    $('summary').textContent = !items.length ? ''
      : busy ? stored + ' of ' + items.length + ' stored' + (failed ? ', ' + failed + ' refused' : '')
        : 'All done: ' + stored + ' stored' + (failed ? ', ' + failed + ' refused' : '');
  }

  function row(file) {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = file.name;
    const state = document.createElement('span');
    state.className = 'state';
    const bar = document.createElement('progress');
    bar.max = Math.max(file.size, 1);
    bar.value = 0;
    bar.setAttribute('aria-label', file.name);
    const detail = document.createElement('div');
    li.append(state, name, bar, detail);
    $('queue').append(li);

    const item = { file, sent: 0, state: 'queued', fields: null };
    item.progress = (sent) => {
      if (item.retrying && item.state === 'sending') {  // bytes flow again
        item.retrying = false;
        item.show('sending');
      }
      item.sent = Math.min(sent, file.size);
      bar.value = item.sent;
      showTotal();
    };
    item.show = (to, text, saved, tryNow) => {
      if (tryNow) {
        const now = document.createElement('button');
        now.type = 'button';
        now.className = 'retry';
        now.textContent = 'Try now';
        now.setAttribute('aria-label', 'Try ' + file.name + ' now');
        now.addEventListener('click', tryNow);
        detail.append(now);
      }
      if (to === 'failed') {  // the bar starts again with a retry
        item.sent = 0;
        bar.value = 0;
      }
      item.state = to;
      li.dataset.state = to;
      state.textContent = to === 'sending' && text ? text : to;
      detail.replaceChildren();
      if (saved) {
        const path = document.createElement('div');
        path.className = 'saved';
        path.textContent = saved;
        detail.append(path);
      }
      if (to === 'failed') {
        const error = document.createElement('div');
        error.className = 'error';
        error.textContent = text;
        const retry = document.createElement('button');
        retry.type = 'button';
        retry.className = 'retry';
        retry.textContent = 'Retry';
        retry.setAttribute('aria-label', 'Retry ' + file.name);
        retry.addEventListener('click', () => enqueue(item));
        detail.append(error, retry);
      }
      showTotal();
    };
    items.push(item);
    return item;
  }

  function enqueue(item) {
    item.fields = fields();  // as they are when it is sent
    item.show('queued');
    waiting.push(item);
    pump();
  }

  function pump() {
    while (running < AT_ONCE && waiting.length) {
      const item = waiting.shift();
      ++running;
      item.show('sending');
      send(item).then((saved) => {
        item.progress(item.file.size);
        item.show('stored', '', saved);
      }, (error) => {
        item.show('failed', error.message);
      }).finally(() => {
        --running;
        pump();
      });
    }
  }

  // ------------------------------------------------------------ the form

  function start() {
    $('device-id').textContent = deviceId();
    // The key is kept only when "remember on this device" is ticked.
    const keep = (id) => id !== 'key' || ($('remember-key') && $('remember-key').checked);
    if ($('remember-key')) {
      $('remember-key').checked = remembered('key') !== '';
      $('remember-key').addEventListener('change', () => remember('key', keep('key') ? $('key').value.trim() : ''));
    }
    for (const id of ['project', 'name', 'key']) {
      const input = $(id);
      if (!input) continue;
      input.value = remembered(id);
      input.addEventListener('change', () => remember(id, keep(id) ? input.value.trim() : ''));
    }
    $('form').addEventListener('submit', (event) => {
      event.preventDefault();
      const files = Array.from($('files').files);
      if (!$('project').value.trim()) return;
      if (!files.length) {
        $('summary').textContent = 'Choose photos first';
        $('files').focus();
        return;
      }
      for (const id of ['project', 'name', 'key'])
        if ($(id)) remember(id, keep(id) ? $(id).value.trim() : '');
      for (const file of files) enqueue(row(file));
      $('files').value = '';
    });
  }

  start();
})();
