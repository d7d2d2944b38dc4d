// The upload page: sends the chosen files to the service two at a time, by
// the resumable protocol when the service offers it (8 MiB chunks, taken up
// again after a dropped connection, a restarted service or a reloaded
// page), else by the form POST. A refusal is shown, not retried; anything
// else is retried with back-off. Every URL is relative, so the page works
// under any path prefix.
//
// What the browser keeps (localStorage, "photo-intake." before each name):
// device, project, name and (only with "remember") key; "unfinished", the
// files started and not yet stored (at most 200, the oldest dropped), each
// with its resumable upload's URL; "sent", the files stored from this
// browser (at most 1000), so that a file chosen again is held back.
//
// On load, each unfinished upload is asked after (HEAD, four at a time):
// one the service no longer has is forgotten, and the page says so once;
// one stored after all counts as sent; any other keeps its record and shows
// how far it got. No answer at all (offline) leaves the record as it is.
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
  const MAX_UNFINISHED = 200;
  const MAX_SENT = 1000;
  const RATE_WINDOW = 10000;  // ms of progress the time left is reckoned from
  const CHECKS_AT_ONCE = 4;  // HEADs of unfinished uploads on load
  const CHECK_TIMEOUT = 15000;
  const NAMES_SHOWN = 5;  // unfinished files named on the page, and forgotten ones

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

  // A list kept as JSON, only the entries that pass `valid`, at most `cap`.
  function keptList(key, valid, cap) {
    let list = [];
    try { list = JSON.parse(remembered(key) || '[]'); } catch (e) { /* unreadable: dropped */ }
    return Array.isArray(list) ? list.filter(valid).slice(-cap) : [];
  }
  function keepList(key, list, cap) {
    remember(key, list.length ? JSON.stringify(list.slice(-cap)) : '');
  }

  // The files started and not yet stored: [fingerprint, resumable URL or ''].
  const unfinished = {
    valid: (e) => Array.isArray(e) && e.length === 2 && typeof e[0] === 'string' && typeof e[1] === 'string' &&
                  e[0].length + e[1].length <= 4000,
    all() { return keptList('unfinished', unfinished.valid, MAX_UNFINISHED); },
    url(key) {
      const found = unfinished.all().find((e) => e[0] === key);
      return found ? found[1] : null;
    },
    put(key, url) {  // becomes the newest
      const list = unfinished.all().filter((e) => e[0] !== key);
      list.push([key, url]);
      keepList('unfinished', list, MAX_UNFINISHED);
    },
    drop(key) { unfinished.dropWhere((e) => e[0] === key); },
    // The file a fingerprint names: project/name/size/time of change.
    fileOf(key) {
      const parts = key.split('/');
      if (parts.length < 4) return null;
      const [name, size, lastModified] = parts.slice(-3);
      return { project: parts.slice(0, -3).join('/'), name, size: Number(size), lastModified: Number(lastModified) };
    },
    // A file stored is finished in every project it was started in (a file
    // name holds no "/", so the end of the fingerprint is the file's).
    dropFile(file) {
      const end = '/' + [file.name, file.size, file.lastModified].join('/');
      unfinished.dropWhere((e) => e[0].endsWith(end));
    },
    dropWhere(test) {
      const list = unfinished.all();
      const left = list.filter((e) => !test(e));
      if (left.length !== list.length) keepList('unfinished', left, MAX_UNFINISHED);
    },
    // An earlier page kept each upload's URL under a name of its own.
    takeOverOld() {
      const old = [];
      try {
        for (let i = 0; i < window.localStorage.length; ++i) {
          const name = window.localStorage.key(i);
          if (name && name.startsWith('photo-intake.upload.')) old.push(name.slice('photo-intake.'.length));
        }
      } catch (e) { return; }
      if (!old.length) return;
      const list = unfinished.all();
      for (const name of old) {
        const key = name.slice('upload.'.length);
        const entry = [key, remembered(name)];
        if (unfinished.valid(entry) && !list.some((e) => e[0] === key)) list.push(entry);
        remember(name, '');
      }
      keepList('unfinished', list, MAX_UNFINISHED);
    },
  };

  // The files stored from this browser, by name, size and time of change.
  const sentBefore = {
    key: (file) => JSON.stringify([file.name, file.size, file.lastModified]),
    all: () => keptList('sent', (e) => typeof e === 'string' && e.length <= 1000, MAX_SENT),
    has: (file) => sentBefore.all().includes(sentBefore.key(file)),
    add(file) {
      const key = sentBefore.key(file);
      const list = sentBefore.all().filter((e) => e !== key);
      list.push(key);
      keepList('sent', list, MAX_SENT);
    },
  };

  function deviceId() {
    let id = remembered('device');
    if (!id) {
      const bytes = crypto.getRandomValues(new Uint8Array(8));
      id = 'browser-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      remember('device', id);
    }
    return id;
  }

  // A refusal: shown as it is, never retried by itself. A final one (the
  // file is too large) cannot pass with any retry.
  class Refused extends Error {
    constructor(message, final) {
      super(message);
      this.final = Boolean(final);
    }
  }
  // Anything that may go away by itself: retried.
  class Passing extends Error {}

  function request(method, url, headers, body, onProgress, timeout) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open(method, url);
      if (timeout) xhr.timeout = timeout;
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

  // "about 3 min left", or '' when the rate says nothing sensible.
  function timeLeft(bytes, rate) {
    if (!(bytes > 0) || !(rate > 0) || !Number.isFinite(bytes / rate)) return '';
    const seconds = bytes / rate;
    if (seconds < 60) return 'less than a minute left';
    const minutes = Math.ceil(seconds / 60);
    if (minutes < 60) return 'about ' + minutes + ' min left';
    const hours = Math.floor(minutes / 60);
    if (hours >= 100) return '';
    return 'about ' + hours + ' h' + (minutes % 60 ? ' ' + (minutes % 60) + ' min' : '') + ' left';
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
    if (reply.status === 413)
      return new Refused(errorText(reply), true);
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
    const reply = await request('POST', 'upload', authorization(), form, (sent) => item.progress(sent, true));
    if (reply.status !== 200) throw failure(reply);
    const answer = JSON.parse(reply.text);
    return answer.path || answer.saved_as;
  }

  function tusHeaders(more) {
    return Object.assign({ 'Tus-Resumable': '1.0.0' }, authorization(), more || {});
  }

  // The upload's URL is kept under the file's fingerprint, so a reloaded page
  // given the same file again goes on where the last one stopped.
  function fingerprint(project, file) {
    return [project, file.name, file.size, file.lastModified].join('/');
  }

  async function sendResumable(item) {
    const kept = item.kept;
    let url = unfinished.url(kept) || '';
    let offset = 0;
    if (url) {
      const reply = await request('HEAD', url, tusHeaders());
      if (reply.status === 200) {
        if (storedPath(reply))
          return storedPath(reply);
        offset = Number(reply.header('Upload-Offset'));
      } else if (reply.status === 404 || reply.status === 410) {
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
      unfinished.put(kept, url);
    }
    item.progress(offset);
    for (;;) {
      const end = Math.min(offset + CHUNK, item.file.size);
      const from = offset;
      const reply = await request('PATCH', url, tusHeaders({
        'Upload-Offset': String(offset),
        'Content-Type': 'application/offset+octet-stream',
      }), item.file.slice(offset, end), (sent) => item.progress(from + sent, true));
      if (reply.status !== 204) {
        if (reply.status === 404) unfinished.put(kept, '');
        throw failure(reply);
      }
      offset = Number(reply.header('Upload-Offset'));
      item.progress(offset, true);
      const saved = storedPath(reply);
      if (saved)
        return saved;
    }
  }

  // Waits before another try, saying how long, until the delay is over,
  // the browser is back online or "Try now" is pressed.
  function nextTry(item, why, delay) {
    return new Promise((resolve) => {
      const until = Date.now() + delay;
      let timer = null;
      let shown = false, over = false;
      const done = () => {
        if (over) return;  // pressed and back online at once
        over = true;
        clearInterval(timer);
        window.removeEventListener('online', done);
        item.retrying = true;
        item.show('sending', 'trying again');  // until bytes flow
        resolve();
      };
      const tell = () => {
        const left = Math.ceil((until - Date.now()) / 1000);
        if (left <= 0) return done();
        const text = 'retrying: ' + why + ' – next try in ' + left + ' s';
        if (shown) item.say(text);  // "Try now" stays where it is, and keeps the focus
        else item.show('sending', text, '', done);
        shown = true;
      };
      window.addEventListener('online', done);
      timer = setInterval(tell, 1000);
      tell();
    });
  }

  async function send(item) {
    if (MAX_BYTES > 0 && item.file.size > MAX_BYTES)
      throw new Refused('too large: the service takes files up to ' + megabytes(MAX_BYTES), true);
    if (unfinished.url(item.kept) === null) unfinished.put(item.kept, '');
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

  // The rate of the bytes that flow (not those a resumed upload had sent
  // before): [time, bytes flowed so far] over the last RATE_WINDOW.
  let flowed = 0;
  let samples = [];
  let ticker = null;
  function sample() {
    const now = Date.now();
    samples.push([now, flowed]);
    while (samples.length > 2 && (now - samples[0][0] > RATE_WINDOW || samples.length > 500)) samples.shift();
  }
  function rate() {
    if (samples.length < 2) return 0;
    const [t0, b0] = samples[0];
    const [t1, b1] = samples[samples.length - 1];
    return t1 - t0 >= 1500 ? (b1 - b0) * 1000 / (t1 - t0) : 0;
  }

  const busy = (item) => item.state === 'queued' || item.state === 'sending';
  const retryable = (item) => item.state === 'failed' && !item.final;

  function setText(element, text) {  // untouched when the same, so that nothing is read out again
    if (element.textContent !== text) element.textContent = text;
  }

  function showTotal() {
    let size = 0, sent = 0, stored = 0, failed = 0, held = 0, canRetry = 0;
    for (const item of items) {
      if (item.state === 'failed') {  // left out of the total
        ++failed;
        if (retryable(item)) ++canRetry;
        continue;
      }
      if (item.state === 'held') {
        ++held;
        continue;
      }
      size += item.file.size;
      sent += item.sent;
      if (item.state === 'stored') ++stored;
    }
    $('total').max = Math.max(size, 1);
    $('total').value = sent;
    const going = items.length - stored - failed - held;
    const more = (failed ? ', ' + failed + ' refused' : '') + (held ? ', ' + held + ' already sent' : '');
    setText($('summary'), !items.length ? ''
      : going ? stored + ' of ' + (items.length - held) + ' stored' + more
        : 'All done: ' + stored + ' stored' + more);
    const left = going ? timeLeft(size - sent, rate()) : '';
    setText($('amount'), size ? (sent / MB).toFixed(1) + ' of ' + (size / MB).toFixed(1) + ' MB' +
                                (left ? ', ' + left : '') : '');
    $('retry-all').hidden = canRetry === 0;
    if (going && !ticker) {  // the time left moves on when no byte does
      samples = [];
      ticker = setInterval(() => { sample(); showTotal(); }, 1000);
    } else if (!going && ticker) {
      clearInterval(ticker);
      ticker = null;
    }
  }

  // How far each unfinished upload got, as the service said on load:
  // fingerprint -> { url, offset, length }.
  const reached = new Map();

  // "N unfinished": the files this browser started and did not store, less
  // those on the page now; the newest few named, with how far they got.
  function showUnfinished() {
    const here = new Set(items.filter((item) => item.kept).map((item) => item.kept));
    const left = unfinished.all().filter((e) => !here.has(e[0]));
    const count = left.length;
    $('unfinished').textContent = count ? count + ' unfinished – choose the same files to continue' : '';
    $('unfinished').hidden = count === 0;
    const list = $('unfinished-files');
    list.replaceChildren();
    for (const [key, url] of left.slice(-NAMES_SHOWN).reverse()) {
      const file = unfinished.fileOf(key);
      if (!file) continue;
      const li = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = file.name;
      li.append(name, ' (' + file.project + ')');
      const got = reached.get(key);
      if (got && got.url === url) {
        const bar = document.createElement('progress');
        bar.max = Math.max(got.length, 1);
        bar.value = got.offset;
        bar.setAttribute('aria-label', file.name);
        const amount = document.createElement('div');
        amount.className = 'amount';
        amount.textContent = (got.offset / MB).toFixed(1) + ' of ' + (got.length / MB).toFixed(1) + ' MB sent';
        li.append(bar, amount);
      }
      list.append(li);
    }
    if (count > NAMES_SHOWN) {
      const li = document.createElement('li');
      li.textContent = 'and ' + (count - NAMES_SHOWN) + ' more';
      list.append(li);
    }
    list.hidden = !list.children.length;
  }

  function namesText(names) {
    const shownNames = names.slice(0, NAMES_SHOWN).join(', ');
    return names.length > NAMES_SHOWN ? shownNames + ' and ' + (names.length - NAMES_SHOWN) + ' more' : shownNames;
  }

  // A header that is a whole number, else NaN.
  function headerNumber(reply, name) {
    const text = reply.header(name);
    return text && /^\d{1,16}$/.test(text) ? Number(text) : NaN;
  }

  // Asks the service after each unfinished upload this page's origin holds,
  // a few at a time. An answer that comes once the file is on the page again
  // is left to the sending, as is one for a record that changed meanwhile.
  async function checkUnfinished() {
    const list = unfinished.all().filter((e) => {
      try { return e[1] && new URL(e[1], window.location.href).origin === window.location.origin; } catch (x) { return false; }
    });
    let forgotten = [], stored = [];
    const onPage = (key) => items.some((item) => item.kept === key);
    let next = 0;
    async function checker() {
      while (next < list.length) {
        const at = next++;
        const [key, url] = list[at];
        let reply;
        try {
          reply = await request('HEAD', url, tusHeaders(), undefined, null, CHECK_TIMEOUT);
        } catch (e) {
          continue;  // offline, or no answer: kept as it is
        }
        if (onPage(key) || unfinished.url(key) !== url) continue;
        const file = unfinished.fileOf(key);
        if (reply.status === 404 || reply.status === 410) {
          unfinished.dropWhere((e) => e[0] === key && e[1] === url);
          forgotten[at] = file ? file.name : key;
        } else if (reply.status === 200) {
          const offset = headerNumber(reply, 'Upload-Offset');
          const length = headerNumber(reply, 'Upload-Length');
          if (storedPath(reply) && offset === length) {
            if (file) {
              unfinished.dropFile(file);
              sentBefore.add(file);
            } else {
              unfinished.drop(key);
            }
            stored[at] = file ? file.name : key;
          } else if (offset <= length) {
            reached.set(key, { url, offset, length });
          }
        }
        showUnfinished();
      }
    }
    await Promise.all(Array.from({ length: Math.min(CHECKS_AT_ONCE, list.length) }, checker));
    const said = [];
    forgotten = forgotten.filter((name) => name !== undefined);  // in the records' order, oldest first
    stored = stored.filter((name) => name !== undefined);
    if (forgotten.length === 1)
      said.push('1 unfinished upload had expired on the server and was forgotten; send that file again: ' +
                forgotten[0] + '.');
    else if (forgotten.length)
      said.push(forgotten.length + ' unfinished uploads had expired on the server and were forgotten; ' +
                'send those files again: ' + namesText(forgotten) + '.');
    if (stored.length === 1)
      said.push('1 unfinished upload had been stored after all: ' + stored[0] + '.');
    else if (stored.length)
      said.push(stored.length + ' unfinished uploads had been stored after all: ' + namesText(stored) + '.');
    $('checked').textContent = said.join(' ');
    $('checked').hidden = !said.length;
  }

  function button(text, label, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'retry';
    b.textContent = text;
    b.setAttribute('aria-label', label);
    b.addEventListener('click', onClick);
    return b;
  }

  const SHOWN = { held: 'already sent' };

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

    const item = { file, sent: 0, state: 'new', fields: null, kept: '', final: false };
    item.progress = (sent, flowing) => {
      if (item.retrying && item.state === 'sending') {  // bytes flow again
        item.retrying = false;
        item.show('sending');
      }
      sent = Math.min(sent, file.size);
      if (flowing && sent > item.sent) {
        flowed += sent - item.sent;
        sample();
      }
      item.sent = sent;
      bar.value = item.sent;
      showTotal();
    };
    item.say = (text) => { state.textContent = text; };
    item.show = (to, text, saved, tryNow) => {
      if (to === 'failed' || to === 'held') {  // the bar starts again with a retry
        item.sent = 0;
        bar.value = 0;
      }
      item.state = to;
      li.dataset.state = to;
      state.textContent = to === 'sending' && text ? text : SHOWN[to] || to;
      detail.replaceChildren();
      if (tryNow) detail.append(button('Try now', 'Try ' + file.name + ' now', tryNow));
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
        detail.append(error);
        if (!item.final) detail.append(button('Retry', 'Retry ' + file.name, () => enqueue(item)));
      }
      if (to === 'held') {
        const note = document.createElement('div');
        note.className = 'saved';
        note.textContent = 'This browser sent this file before.';
        detail.append(note, button('Send again', 'Send ' + file.name + ' again', () => enqueue(item)));
      }
      showTotal();
    };
    items.push(item);
    return item;
  }

  function enqueue(item) {
    if (busy(item)) return;
    item.fields = fields();  // as they are when it is sent
    item.kept = fingerprint(item.fields.project, item.file);
    item.final = false;
    item.show('queued');
    waiting.push(item);
    showUnfinished();
    pump();
  }

  function pump() {
    while (running < AT_ONCE && waiting.length) {
      const item = waiting.shift();
      ++running;
      item.show('sending');
      send(item).then((saved) => {
        unfinished.dropFile(item.file);
        sentBefore.add(item.file);
        item.progress(item.file.size);
        item.show('stored', '', saved);
      }, (error) => {
        item.final = error instanceof Refused && error.final;
        if (item.final) unfinished.drop(item.kept);
        item.show('failed', error.message);
      }).finally(() => {
        --running;
        showUnfinished();
        pump();
      });
    }
  }

  // ------------------------------------------------------------ the form

  function start() {
    $('device-id').textContent = deviceId();
    unfinished.takeOverOld();
    showUnfinished();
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
    $('retry-all').addEventListener('click', () => items.filter(retryable).forEach(enqueue));
    if (RESUMABLE) checkUnfinished();
    // Leaving or reloading the page stops what is being sent: the browser asks first.
    window.addEventListener('beforeunload', (event) => {
      if (!items.some(busy)) return;
      event.preventDefault();
      event.returnValue = '';
    });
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
      const project = $('project').value.trim();
      for (const file of files) {
        const item = row(file);
        // Held back when stored before, unless it is unfinished for this project.
        if (sentBefore.has(file) && unfinished.url(fingerprint(project, file)) === null) item.show('held');
        else enqueue(item);
      }
      $('files').value = '';
    });
  }

  start();
})();
