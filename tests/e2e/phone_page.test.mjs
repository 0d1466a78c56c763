// Browser tests of the phone page, driven through the real web service.
//
// QUILLBOX_WEB_HARNESS_BIN names the web harness binary, which runs the web
// service on a port and reports every WebSocket frame a phone sends as one
// JSON line on stdout. Without it every test is skipped.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';
import { startXvfb } from './lib/json_process.mjs';

const HARNESS_BIN = process.env.QUILLBOX_WEB_HARNESS_BIN;
const SKIP = HARNESS_BIN ? false : 'QUILLBOX_WEB_HARNESS_BIN is not set';

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const TEST_TIMEOUT = 30_000;

// English texts of the page (the en-US text table).
const EN = {
  connectedPlaceholder: 'Type here. Text is sent to the PC as you type...',
  statusConnected: 'Connected',
  statusReconnecting: 'Disconnected, reconnecting...',
  reconnectingPlaceholder: 'Connection lost, reconnecting...',
};

const BASE_SETTINGS = { Language: 'en-US', DebounceMs: 30 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const randomPort = () => 20000 + Math.floor(Math.random() * 20000);

// One running web harness: its own folder, port and event stream.
class Harness {
  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
    this.events = [];
    this.waiters = new Set();
    this.stderr = '';
    this.exited = false;
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        event = { event: 'unparsed', line };
      }
      if (event.event === 'client_text') {
        try {
          event.message = JSON.parse(event.text);
        } catch {
          event.message = null;
        }
      }
      this.events.push(event);
      this.notify();
    });
    child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      this.notify();
    });
    child.on('exit', () => {
      this.exited = true;
      this.notify();
    });
    child.stdin.on('error', () => {}); // a harness that already ended
    child.on('error', (err) => {
      this.stderr += String(err);
      this.exited = true;
      this.notify();
    });
  }

  static async start(settings) {
    let lastError;
    for (let attempt = 0; attempt < 6; attempt++) {
      const port = randomPort();
      const dir = mkdtempSync(path.join(tmpdir(), 'quillbox-phone-'));
      writeFileSync(path.join(dir, 'config.json'), JSON.stringify(settings, null, 2));
      const child = spawn(HARNESS_BIN, ['--port', String(port), '--dir', dir], { stdio: ['pipe', 'pipe', 'pipe'] });
      const harness = new Harness(child, dir);
      try {
        const started = await harness.waitFor(() => {
          const bindFailed = harness.events.some((e) => e.event === 'error' && /failed to bind/.test(e.message))
            || /failed to bind/.test(harness.stderr);
          if (bindFailed || harness.exited) {
            const err = new Error(`harness did not start on port ${port}: ${harness.stderr.trim()}`);
            err.bindFailed = bindFailed;
            throw err;
          }
          return harness.events.find((e) => e.event === 'started');
        }, 10_000, 'harness start');
        harness.url = started.url;
        harness.origin = new URL(started.url).origin;
        harness.host = new URL(started.url).host;
        return harness;
      } catch (err) {
        lastError = err;
        await harness.close();
        if (!err.bindFailed) break; // only a taken port is worth another try
      }
    }
    throw lastError;
  }

  notify() {
    for (const waiter of this.waiters) waiter();
  }

  // Resolves with the first truthy value of check(), re-evaluated on every
  // event; check() may throw to fail at once.
  waitFor(check, timeoutMs, what) {
    return new Promise((resolve, reject) => {
      let timer;
      const waiter = () => {
        let value;
        try {
          value = check();
        } catch (err) {
          finish();
          reject(err);
          return;
        }
        if (value) {
          finish();
          resolve(value);
        }
      };
      const finish = () => {
        clearTimeout(timer);
        this.waiters.delete(waiter);
      };
      timer = setTimeout(() => {
        finish();
        reject(new Error(`timed out waiting for ${what}; frames: ${JSON.stringify(this.messages())}`));
      }, timeoutMs);
      this.waiters.add(waiter);
      waiter();
    });
  }

  // Position in the event stream, to look only at later frames.
  mark() {
    return this.events.length;
  }

  messages(since = 0, type = undefined) {
    return this.events.slice(since)
      .filter((e) => e.event === 'client_text')
      .map((e) => e.message)
      .filter((m) => type === undefined || (m && m.type === type));
  }

  async nextMessage(since, type, timeoutMs = 3000) {
    return this.waitFor(() => this.messages(since, type)[0], timeoutMs, `a "${type}" frame`);
  }

  async command(line) {
    const since = this.mark();
    const name = line.split(' ')[0];
    this.child.stdin.write(line + '\n');
    const answer = await this.waitFor(() => this.events.slice(since)
      .find((e) => (e.event === 'ok' && e.command === name) || e.event === 'error'), 10_000, `answer to ${name}`);
    if (answer.event === 'error') throw new Error(`harness ${name}: ${answer.message}`);
  }

  // Gives the running service a new settings record (as a settings save does).
  configure(settings) {
    return this.command('config ' + JSON.stringify(settings));
  }

  async close() {
    if (!this.exited) {
      try {
        this.child.stdin.write('quit\n');
      } catch {
        // stdin already gone; the kill below ends it
      }
      const deadline = Date.now() + 3000;
      while (!this.exited && Date.now() < deadline) await sleep(25);
      if (!this.exited) this.child.kill('SIGKILL');
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

let browser;

async function openPhone(harness, { cookies = [], initScript } = {}) {
  const context = await browser.newContext(PHONE);
  if (cookies.length) await context.addCookies(cookies.map((c) => ({ url: harness.origin, ...c })));
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  await page.goto(harness.url);
  await waitConnected(page);
  return { context, page };
}

function waitConnected(page) {
  return page.waitForFunction(() => document.getElementById('statusDot').classList.contains('connected')
    && !document.getElementById('inputBox').disabled, null, { timeout: 8000 });
}

// Starts a harness with the given settings, opens the page on a phone-sized
// browser and always cleans both up.
async function withPhone(settings, body, options) {
  const harness = await Harness.start({ ...BASE_SETTINGS, ...settings });
  let context;
  try {
    const opened = await openPhone(harness, options);
    context = opened.context;
    await body({ harness, page: opened.page, context });
  } finally {
    if (context) await context.close();
    await harness.close();
  }
}

// Types text as one edit (one input event), as a paste or dictation does.
async function edit(page, text) {
  await page.fill('#inputBox', text);
}

// Sets the box the way an input method does behind the page's back, then
// fires the input event it would fire.
async function imeSet(page, text) {
  await page.evaluate((value) => {
    const box = document.getElementById('inputBox');
    box.value = value;
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
}

async function sendsInput(harness, page, text, expected) {
  const since = harness.mark();
  await edit(page, text);
  const message = await harness.nextMessage(since, 'input');
  assert.deepEqual(message, { type: 'input', ...expected }, `after typing ${JSON.stringify(text)}`);
}

async function assertNoFrame(harness, since, type, ms) {
  await sleep(ms);
  assert.deepEqual(harness.messages(since, type), [], `no "${type}" frame expected`);
}

// What the PC holds after the input frames since `since`, from an empty text.
function pcText(harness, since) {
  let text = '';
  for (const m of harness.messages(since, 'input')) text = text.slice(0, text.length - m.backspace) + m.text;
  return text;
}

// The box and the PC both hold `text`.
async function arrives(harness, page, since, text, what) {
  await harness.waitFor(() => pcText(harness, since) === text, 3000, `${JSON.stringify(text)} on the PC (${what})`)
    .catch((err) => {
      throw new Error(`${what}: the PC holds ${JSON.stringify(pcText(harness, since))}; ${err.message}`);
    });
  assert.equal(await page.inputValue('#inputBox'), text, what);
}

async function clearBox(harness, page) {
  const since = harness.mark();
  await page.click('#btnClear');
  await harness.nextMessage(since, 'reset');
}

// The ways text reaches the box: as one insertion (a keyboard's word, or
// dictation committed at once), as a composition growing word by word (how
// dictation shows its words) and committed, and as a paste.
const INSERTIONS = {
  insertText: (page, text) => page.keyboard.insertText(text),
  composition: async (page, text, cdp) => {
    const words = text.split(/(?<= )/);
    for (let i = 1; i <= words.length; i++) {
      const shown = words.slice(0, i).join('');
      await cdp.send('Input.imeSetComposition', { text: shown, selectionStart: shown.length, selectionEnd: shown.length });
    }
    await cdp.send('Input.insertText', { text });
  },
  paste: async (page, text) => {
    await page.evaluate((value) => navigator.clipboard.writeText(value), text);
    await page.keyboard.press('Control+V');
  },
};

// An input method that kept the box's old text puts it back without an
// event of its own; its next keystroke then fires the input event.
async function imePutsBack(page, text) {
  await page.evaluate((value) => {
    const box = document.getElementById('inputBox');
    box.value = value;
    box.setSelectionRange(value.length, value.length);
  }, text);
}

// A plain web server without WebSocket, as another server handing out the
// page's bytes would be: it answers a WebSocket handshake with the page (as
// nginx does) and notes every request and every handshake.
class PlainServer {
  constructor(routes) {
    this.routes = routes;
    this.requests = [];
    this.upgrades = [];
    this.waiters = new Set();
    this.server = http.createServer((request, response) => {
      this.note(this.requests, request.url);
      const route = this.routes[new URL(request.url, 'http://x').pathname];
      if (!route) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'Content-Type': route.type, 'Content-Length': route.body.length }).end(route.body);
    });
    this.server.on('upgrade', (request, socket) => {
      this.note(this.upgrades, request.url);
      const page = this.routes['/'].body;
      socket.on('error', () => {});
      socket.end(Buffer.concat([Buffer.from(`HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ${page.length}\r\n\r\n`), page]));
    });
  }

  note(list, url) {
    list.push({ url, at: performance.now() });
    for (const waiter of this.waiters) waiter();
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  waitFor(check, timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const waiter = () => {
        const value = check();
        if (value) {
          clearTimeout(timer);
          this.waiters.delete(waiter);
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(new Error(`timed out waiting for ${what}; requests ${JSON.stringify(this.requests.map((r) => r.url))}, ` +
          `${this.upgrades.length} handshakes`));
      }, timeoutMs);
      this.waiters.add(waiter);
      waiter();
    });
  }

  // Resolves at the n-th handshake (1 is the first) with its time.
  nthUpgrade(n, timeoutMs) {
    return this.waitFor(() => this.upgrades[n - 1], timeoutMs, `handshake ${n}`);
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// The harness's answers as bytes and content type, to serve elsewhere.
async function fetchRoutes(harness, paths) {
  const routes = {};
  for (const p of paths) {
    const response = await fetch(harness.origin + p);
    assert.equal(response.status, 200, p);
    routes[p] = { type: response.headers.get('content-type'), body: Buffer.from(await response.arrayBuffer()) };
  }
  return routes;
}

// Every retry waits out the reconnect delay (2000 ms) after the close
// before it; a slow machine only makes the gaps longer.
function assertRetriesWait(upgrades, what) {
  for (let i = 1; i < upgrades.length; i++) {
    const gap = upgrades[i].at - upgrades[i - 1].at;
    assert.ok(gap >= 1900, `${what}: handshake ${i + 1} came ${gap.toFixed(0)} ms after the one before`);
  }
}

// Processor seconds used so far by a process and all its descendants.
function treeCpuSeconds(rootPid) {
  const children = new Map();
  const times = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      // Fields after the command's closing parenthesis: state, ppid, ... utime, stime.
      const fields = readFileSync(`/proc/${name}/stat`, 'utf8').split(') ').pop().split(' ');
      const ppid = Number(fields[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
      times.set(Number(name), Number(fields[11]) + Number(fields[12]));
    } catch {
      // the process ended meanwhile
    }
  }
  let ticks = 0;
  const walk = (pid) => {
    ticks += times.get(pid) || 0;
    for (const child of children.get(pid) || []) walk(child);
  };
  walk(rootPid);
  return ticks / 100; // USER_HZ
}

// WebKitGTK's own small browser, shipped with the library the program uses.
function findMiniBrowser() {
  for (const dir of ['/usr/lib', ...readdirSync('/usr/lib').map((d) => path.join('/usr/lib', d))]) {
    const candidate = path.join(dir, 'webkit2gtk-4.1', 'MiniBrowser');
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

// Screenshots of the layouts the tests look at go to this folder when set.
const SCREENSHOT_DIR = process.env.QUILLBOX_SCREENSHOT_DIR;

// A computed CSS colour ("rgb(...)", "rgba(...)" or "color(srgb ...)") as
// 0-255 channels and an alpha.
function parseColor(text) {
  let match = /^rgba?\(([^)]*)\)$/.exec(text);
  if (match) {
    const [r, g, b, a = 1] = match[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  }
  match = /^color\(srgb ([^)]*)\)$/.exec(text);
  if (match) {
    const [r, g, b, a = 1] = match[1].split(/[\s/]+/).filter(Boolean).map(Number);
    return { r: r * 255, g: g * 255, b: b * 255, a };
  }
  match = /^#([0-9a-f]{6})$/i.exec(text);
  if (match) {
    const [r, g, b] = match[1].match(/../g).map((d) => parseInt(d, 16));
    return { r, g, b, a: 1 };
  }
  throw new Error(`unreadable colour ${text}`);
}

// The contrast ratio of a colour drawn over an opaque background.
function contrastOver(foreground, background) {
  const fg = parseColor(foreground);
  const bg = parseColor(background);
  const shown = ['r', 'g', 'b'].map((c) => fg[c] * fg.a + bg[c] * (1 - fg.a));
  const luminance = (channels) => {
    const [r, g, b] = channels.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const a = luminance(shown);
  const b = luminance(['r', 'g', 'b'].map((c) => bg[c]));
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

describe('phone page', { skip: SKIP }, () => {
  before(async () => {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
  });

  after(async () => {
    if (browser) await browser.close();
  });

  it('asks for the QR code without a key, forgets a key the PC refuses and takes the key from the address', { timeout: TEST_TIMEOUT }, async () => {
    const harness = await Harness.start({ ...BASE_SETTINGS });
    const context = await browser.newContext(PHONE);
    try {
      const page = await context.newPage();
      const shown = () => page.evaluate(() => ({
        noKey: document.body.getAttribute('data-no-key'),
        status: document.getElementById('statusText').textContent,
        disabled: document.getElementById('inputBox').disabled,
        stored: localStorage.getItem('quillboxAccessKey'),
        // Nothing to type into or clear without the key.
        visible: ['inputBox', 'btnClear', 'btnShortcutOpen', 'statusText', 'noKeyMessage']
          .filter((id) => document.getElementById(id)?.checkVisibility()),
      }));
      const noKey = {
        noKey: 'true', status: 'Scan the QR code on your PC', disabled: true, stored: null,
        visible: ['statusText', 'noKeyMessage'],
      };

      // No key anywhere: the page asks for the QR code and opens no socket.
      await page.goto(`${harness.origin}/`);
      await page.waitForFunction(() => document.body.getAttribute('data-no-key') === 'true');
      assert.deepEqual(await shown(), noKey);
      assert.equal(await page.evaluate(() => ws), null);

      // A stored key of the right form that is not the PC's: refused once,
      // then forgotten, and the page asks for the QR code again.
      const since = harness.mark();
      await page.evaluate(() => localStorage.setItem('quillboxAccessKey',
        'ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210_-ZyXwU'));
      await page.reload();
      await page.waitForFunction(() => document.body.getAttribute('data-no-key') === 'true'
        && localStorage.getItem('quillboxAccessKey') === null, null, { timeout: 8000 });
      assert.deepEqual(await shown(), noKey);
      const refusals = await harness.waitFor(() => {
        const lines = harness.events.slice(since).filter((e) => e.event === 'log' && / closed: /.test(e.text));
        return lines.length ? lines : null;
      }, 5000, 'the refusal log line');
      assert.match(refusals[0].text, /closed: wrong access key/);
      await sleep(2500);
      assert.equal(harness.events.slice(since).filter((e) => e.event === 'log' && / closed: /.test(e.text)).length, 1,
        'the page does not retry with a refused key');

      // The address with the key: linked, the key kept and gone from the address bar.
      await page.goto(harness.url);
      await waitConnected(page);
      assert.deepEqual((await shown()).visible, ['inputBox', 'btnClear', 'statusText']);
      const key = new URL(harness.url).hash.slice('#k='.length);
      assert.deepEqual(await page.evaluate(() => [location.href, localStorage.getItem('quillboxAccessKey')]),
        [`${harness.origin}/`, key]);
    } finally {
      await context.close();
      await harness.close();
    }
  });

  it('keeps the key in the address when the browser cannot store it', { timeout: 60_000 }, async () => {
    const storages = [
      {
        name: 'a full quota',
        init: () => {
          Storage.prototype.setItem = function () {
            throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
          };
        },
      },
      {
        name: 'storage denied',
        init: () => {
          Object.defineProperty(window, 'localStorage', {
            get() { throw new DOMException('Access is denied for this document.', 'SecurityError'); },
          });
        },
      },
      { name: 'writes that keep nothing', init: () => { Storage.prototype.setItem = function () {}; } },
    ];
    const harness = await Harness.start({ ...BASE_SETTINGS });
    try {
      for (const storage of storages) {
        const context = await browser.newContext(PHONE);
        try {
          await context.addInitScript(storage.init);
          const page = await context.newPage();
          await page.goto(harness.url);
          await waitConnected(page);
          assert.equal(await page.evaluate(() => location.href), harness.url, `${storage.name}: the address keeps the key`);
          // A reload (or a tab the browser discarded) finds the key again.
          await page.reload();
          await waitConnected(page);
          assert.equal(await page.evaluate(() => location.href), harness.url, `${storage.name}: after a reload`);
        } finally {
          await context.close();
        }
      }
    } finally {
      await harness.close();
    }
  });

  it('names a small PNG icon, which the browser fetches instead of the icon file', { timeout: TEST_TIMEOUT }, async () => {
    const harness = await Harness.start({ ...BASE_SETTINGS });
    let server;
    const context = await browser.newContext(PHONE);
    try {
      // The service's own answers, served where every request can be seen.
      server = await new PlainServer(await fetchRoutes(harness, ['/', '/icon.png', '/favicon.ico'])).listen();
      assert.equal(server.routes['/icon.png'].type, 'image/png');
      assert.ok(server.routes['/icon.png'].body.length <= 8192, `${server.routes['/icon.png'].body.length} bytes`);
      const page = await context.newPage();
      await page.goto(`${server.origin}/`);
      await server.waitFor(() => server.requests.some((r) => r.url !== '/'), 10_000, 'an icon request');
      assert.deepEqual(server.requests.map((r) => r.url), ['/', '/icon.png']);
      const size = await page.evaluate(() => new Promise((resolve, reject) => {
        const image = new Image();
        image.onload = () => resolve([image.naturalWidth, image.naturalHeight]);
        image.onerror = reject;
        image.src = document.querySelector('link[rel="icon"]').href;
      }));
      assert.equal(size[0], size[1]);
      assert.ok(size[0] >= 32 && size[0] <= 192, `the icon is ${size[0]} px`);
      assert.equal(await page.getAttribute('link[rel="icon"]', 'sizes'), `${size[0]}x${size[1]}`);
    } finally {
      await context.close();
      if (server) await server.close();
      await harness.close();
    }
  });

  it('waits between attempts and stops animating while no PC answers', { timeout: 60_000 }, async () => {
    const harness = await Harness.start({ ...BASE_SETTINGS });
    let server;
    const context = await browser.newContext(PHONE);
    try {
      // The page's bytes from a server without WebSocket: every handshake fails.
      server = await new PlainServer(await fetchRoutes(harness, ['/'])).listen();
      const page = await context.newPage();
      await page.goto(`${server.origin}/${new URL(harness.url).hash}`);
      const endless = () => page.evaluate(() => document.getAnimations()
        .filter((a) => a.effect.getComputedTiming().iterations === Infinity).map((a) => a.animationName));
      assert.deepEqual(await endless(), [], 'an endless animation redraws the page for as long as the PC is away');
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null,
        { timeout: 15_000 });
      await server.nthUpgrade(5, 20_000);
      assertRetriesWait(server.upgrades, 'Chromium');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('statusText').textContent,
        document.getElementById('inputBox').disabled]), [EN.statusReconnecting, true]);
    } finally {
      await context.close();
      if (server) await server.close();
      await harness.close();
    }
  });

  it('sends each change once the debounce delay has passed, as Backspace count and text', { timeout: TEST_TIMEOUT }, async () => {
    await withPhone({ DebounceMs: 400 }, async ({ harness, page }) => {
      assert.equal(await page.evaluate(() => currentDebounceMs), 400);

      let since = harness.mark();
      await edit(page, 'abc');
      await assertNoFrame(harness, since, undefined, 150);
      const log = await harness.nextMessage(since, 'log');
      assert.equal(log.message, "Debounced(400ms): PC='' Target='abc' -> BS=0 Text='abc'");
      const input = await harness.nextMessage(since, 'input');
      assert.deepEqual(input, { type: 'input', text: 'abc', backspace: 0 });
      assert.deepEqual(harness.messages(since).map((m) => m.type), ['log', 'input'], 'the log line comes first');

      await sendsInput(harness, page, 'abd', { text: 'd', backspace: 1 });
      await sendsInput(harness, page, '', { text: '', backspace: 3 });

      // Keystrokes closer together than the delay make one send.
      since = harness.mark();
      await page.locator('#inputBox').pressSequentially('hello', { delay: 40 });
      assert.deepEqual(await harness.nextMessage(since, 'input'), { type: 'input', text: 'hello', backspace: 0 });
      await sleep(600);
      assert.equal(harness.messages(since, 'input').length, 1);

      // A sync that changes nothing sends the log line but no input.
      since = harness.mark();
      await page.evaluate(() => {
        const box = document.getElementById('inputBox');
        for (const value of ['hello ', 'hello']) {
          box.value = value;
          box.dispatchEvent(new Event('input', { bubbles: true }));
        }
      });
      await harness.nextMessage(since, 'log');
      await assertNoFrame(harness, since, 'input', 300);
    });
  });

  it('counts Backspaces and common prefixes in UTF-16 code units', { timeout: TEST_TIMEOUT }, async () => {
    const cases = [
      { name: 'deleting an emoji', from: 'a😀', to: 'a', expected: { text: '', backspace: 2 } },
      { name: 'replacing a middle character', from: 'abc', to: 'aXc', expected: { text: 'Xc', backspace: 2 } },
      { name: 'deleting an emoji in the middle', from: 'x😀y', to: 'xy', expected: { text: 'y', backspace: 3 } },
      { name: 'appending after an emoji', from: '你好😀', to: '你好😀!', expected: { text: '!', backspace: 0 } },
      { name: 'replacing a CJK character', from: '中文', to: '中国', expected: { text: '国', backspace: 1 } },
      // The two emoji share their first UTF-16 unit; no lone half may be sent.
      { name: 'replacing an emoji by a neighbour', from: 'a😀', to: 'a😁', expected: { text: '😁', backspace: 2 } },
    ];
    await withPhone({}, async ({ harness, page }) => {
      for (const c of cases) {
        await sendsInput(harness, page, c.from, { text: c.from, backspace: 0 });
        const since = harness.mark();
        await edit(page, c.to);
        assert.deepEqual(await harness.nextMessage(since, 'input'), { type: 'input', ...c.expected }, c.name);
        await sendsInput(harness, page, '', { text: '', backspace: c.to.length });
      }
    });
  });

  it('normalizes the debounce delay', { timeout: TEST_TIMEOUT }, async () => {
    const cases = [
      [5000, 1000], ['5000', 1000], [1000, 1000], [0, 0], [-20, 0], ['250', 250], ['75.9', 75],
      ['abc', 150], [null, 150], [undefined, 150], [true, 150],
    ];
    await withPhone({ DebounceMs: 250 }, async ({ page }) => {
      assert.deepEqual(await page.evaluate(() => [window.DEBOUNCE_MS, currentDebounceMs]), [250, 250]);
      for (const [value, expected] of cases) {
        const got = await page.evaluate((v) => normalizeDebounceMs(v), value);
        assert.equal(got, expected, `normalizeDebounceMs(${JSON.stringify(value)})`);
      }
    });
  });

  it('applies the client-side text rules to what is sent, never to the text box', { timeout: TEST_TIMEOUT }, async () => {
    const settings = {
      UseClientSideRules: true,
      Rules: [
        { Trigger: 'qq', Type: 0, Replacement: 'foo' },
        { Trigger: 'foo', Type: 0, Replacement: 'bar' },
        { Trigger: 'a.c', Type: 0, Replacement: '[$&]' },
        { Trigger: 'usd', Type: 0, Replacement: '$$' },
        { Trigger: 'zz', Type: 0, Replacement: 'NO', IsEnabled: false },
        { Trigger: 'ss', Type: 1, Replacement: 'Ctrl+S' },
      ],
    };
    const cases = [
      { typed: 'xfoo', sent: 'xbar' },
      { typed: 'FOO', sent: 'bar' }, // case-insensitive
      { typed: 'qq', sent: 'bar' }, // later rules see the output of earlier ones
      { typed: 'abc a.c', sent: 'abc [a.c]' }, // the trigger is literal text; $& is the match
      { typed: 'usd zz ss', sent: '$ zz ss' }, // $$ is one dollar; disabled and shortcut rules do nothing here
    ];
    await withPhone(settings, async ({ harness, page }) => {
      assert.equal(await page.evaluate(() => window.TEXT_RULES.length), 4);
      for (const c of cases) {
        await sendsInput(harness, page, c.typed, { text: c.sent, backspace: 0 });
        assert.equal(await page.inputValue('#inputBox'), c.typed);
        // The PC holds the rewritten text, so that is what gets deleted.
        await sendsInput(harness, page, '', { text: '', backspace: c.sent.length });
      }

      // The diff is taken against the rewritten text the PC holds.
      await sendsInput(harness, page, 'fo', { text: 'fo', backspace: 0 });
      await sendsInput(harness, page, 'foo', { text: 'bar', backspace: 2 });
      await sendsInput(harness, page, '', { text: '', backspace: 3 });

      // Turning client-side rules off reaches the open page at once.
      await harness.configure({ ...BASE_SETTINGS, ...settings, UseClientSideRules: false });
      await page.waitForFunction(() => window.TEXT_RULES.length === 0);
      await sendsInput(harness, page, 'foo', { text: 'foo', backspace: 0 });
    });
  });

  it('reconnects after the service is stopped and started, and continues from what the PC holds', { timeout: TEST_TIMEOUT }, async () => {
    await withPhone({}, async ({ harness, page }) => {
      const status = () => page.evaluate(() => ({
        dot: document.getElementById('statusDot').classList.contains('connected'),
        disabled: document.getElementById('inputBox').disabled,
        text: document.getElementById('statusText').textContent,
        placeholder: document.getElementById('inputBox').placeholder,
      }));
      assert.deepEqual(await status(), {
        dot: true, disabled: false, text: `${EN.statusConnected} ${harness.host}`, placeholder: EN.connectedPlaceholder,
      });
      await sendsInput(harness, page, 'hi', { text: 'hi', backspace: 0 });

      await harness.command('stop');
      await page.waitForFunction(() => document.getElementById('inputBox').disabled);
      assert.deepEqual(await status(), {
        dot: false, disabled: true, text: EN.statusReconnecting, placeholder: EN.reconnectingPlaceholder,
      });

      // A change made while offline is not sent and not recorded as sent.
      await imeSet(page, 'hi!');
      await sleep(200);
      assert.equal(await page.evaluate(() => pcContent), 'hi');

      // The page keeps retrying until the service is back.
      await sleep(2500);
      const since = harness.mark();
      await harness.command('start');
      await waitConnected(page);
      assert.deepEqual(await status(), {
        dot: true, disabled: false, text: `${EN.statusConnected} ${harness.host}`, placeholder: EN.connectedPlaceholder,
      });
      await assertNoFrame(harness, since, 'input', 300);

      await sendsInput(harness, page, 'hi!?', { text: '!?', backspace: 0 });
    });
  });

  it('takes over text the browser restores on reload instead of sending it again', { timeout: TEST_TIMEOUT }, async () => {
    await withPhone({}, async ({ harness, page }) => {
      await sendsInput(harness, page, 'hello', { text: 'hello', backspace: 0 });

      // Chromium keeps no form state for this box, so put the text back the
      // way a restoring browser does: while the page is parsed.
      await page.addInitScript(() => {
        new MutationObserver((_, observer) => {
          const box = document.getElementById('inputBox');
          if (box) {
            box.value = 'hello';
            observer.disconnect();
          }
        }).observe(document, { childList: true, subtree: true });
      });
      const since = harness.mark();
      await page.reload();
      await waitConnected(page);
      assert.equal(await page.inputValue('#inputBox'), 'hello');
      assert.equal(await page.evaluate(() => pcContent), 'hello');
      await assertNoFrame(harness, since, undefined, 300);

      await sendsInput(harness, page, 'hello world', { text: ' world', backspace: 0 });
    });
  });

  it('clears the box with a reset and drops the old text an input method puts back', { timeout: TEST_TIMEOUT }, async () => {
    await withPhone({}, async ({ harness, page }) => {
      await sendsInput(harness, page, 'hello', { text: 'hello', backspace: 0 });

      let since = harness.mark();
      await page.click('#btnClear');
      assert.deepEqual(await harness.nextMessage(since, 'reset'), { type: 'reset' });
      assert.equal(await page.inputValue('#inputBox'), '');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'inputBox');

      // The input method re-inserts the cleared text before its next keystroke.
      since = harness.mark();
      await imePutsBack(page, 'hello');
      await page.keyboard.insertText(' world');
      assert.deepEqual(await harness.nextMessage(since, 'input'), { type: 'input', text: ' world', backspace: 0 });
      assert.equal(await page.inputValue('#inputBox'), ' world');

      // Only the first sync after a clear looks for the old text.
      since = harness.mark();
      await page.click('#btnClear');
      await harness.nextMessage(since, 'reset');
      await sendsInput(harness, page, 'new', { text: 'new', backspace: 0 });
      await sendsInput(harness, page, ' world again', { text: ' world again', backspace: 3 });
      assert.equal(await page.inputValue('#inputBox'), ' world again');

      // An empty box still tells the PC to start afresh.
      await sendsInput(harness, page, '', { text: '', backspace: 12 });
      since = harness.mark();
      await page.click('#btnClear');
      assert.deepEqual(await harness.nextMessage(since, 'reset'), { type: 'reset' });
    });
  });

  it('keeps new words that begin like the cleared text, and drops only what an input method puts back', { timeout: 60_000 }, async () => {
    await withPhone({}, async ({ harness, page, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
      const cdp = await context.newCDPSession(page);
      await page.focus('#inputBox');

      // Dictate "OK.", Clear, dictate "OK. See you at 5.": every word arrives.
      for (const [way, insert] of Object.entries(INSERTIONS)) {
        let since = harness.mark();
        await insert(page, 'OK.', cdp);
        await arrives(harness, page, since, 'OK.', `${way}: first words`);
        await clearBox(harness, page);
        since = harness.mark();
        await insert(page, 'OK. See you at 5.', cdp);
        await arrives(harness, page, since, 'OK. See you at 5.', `${way}: new words after Clear`);
        // The same words again after Clear are the user's too.
        await clearBox(harness, page);
        since = harness.mark();
        await insert(page, 'OK. See you at 5.', cdp);
        await arrives(harness, page, since, 'OK. See you at 5.', `${way}: the same words again after Clear`);
        await clearBox(harness, page);
      }

      // An input method that puts the cleared text back with its next
      // keystroke or composition: only the new text is kept and sent.
      const keystrokes = [
        { way: 'a keystroke', type: (text) => page.keyboard.insertText(text), typed: ' world' },
        {
          way: 'a composition',
          type: async (text) => {
            for (let i = 1; i <= text.length; i++) {
              await cdp.send('Input.imeSetComposition', { text: text.slice(0, i), selectionStart: i, selectionEnd: i });
            }
            await cdp.send('Input.insertText', { text });
          },
          typed: 'wo',
        },
      ];
      for (const { way, type, typed } of keystrokes) {
        let since = harness.mark();
        await page.keyboard.insertText('hello');
        await arrives(harness, page, since, 'hello', way);
        await clearBox(harness, page);
        since = harness.mark();
        await imePutsBack(page, 'hello');
        await type(typed);
        await arrives(harness, page, since, typed, `${way} after the old text came back`);
        assert.ok(harness.messages(since, 'input').every((m) => !m.text.includes('hello')), `${way}: the old text is never sent`);
        await clearBox(harness, page);
      }
    });
  });

  it('shows the shortcut pad as rows x cols cells and sends the pressed cell index', { timeout: TEST_TIMEOUT }, async () => {
    const slots = [
      { Name: 'Save', Shortcut: 'Ctrl+S', BackgroundColor: '#ff0000', TextColor: 'rgb(1, 2, 3)' },
      { Name: '', Shortcut: '', BackgroundColor: '#00ff00' },
      { Name: 'Reboot', SlotType: 'System', SystemAction: 'Restart' },
      { Name: 'Off', SlotType: 'System', SystemAction: 'Shutdown' },
      { Name: 'Odd', SlotType: 'System', SystemAction: '' },
      { Name: '<b>&"\'', Shortcut: 'Ctrl+B' },
      { Name: 'Beyond the grid', Shortcut: 'F1' },
      { Name: 'Also beyond', Shortcut: 'F2' },
    ];
    const expectedCells = [
      { index: '0', type: 'Shortcut', action: '', name: 'Save', label: 'Ctrl+S', disabled: false,
        custom: true, style: 'background:#ff0000;color:rgb(1, 2, 3)' },
      { index: '1', type: 'Shortcut', action: '', name: 'Empty', label: 'Empty', disabled: true, custom: false, style: null },
      { index: '2', type: 'System', action: 'Restart', name: 'Reboot', label: 'Restart', disabled: false, custom: false, style: null },
      { index: '3', type: 'System', action: 'Shutdown', name: 'Off', label: 'Shutdown', disabled: false, custom: false, style: null },
      { index: '4', type: 'System', action: '', name: 'Odd', label: 'Empty', disabled: true, custom: false, style: null },
      { index: '5', type: 'Shortcut', action: '', name: '<b>&"\'', label: 'Ctrl+B', disabled: false, custom: false, style: null },
    ];
    const settings = { ShortcutPadEnabled: true, ShortcutPadRows: 3, ShortcutPadCols: 2, ShortcutPadSlots: slots };
    await withPhone(settings, async ({ harness, page }) => {
      assert.equal(await page.textContent('#btnShortcutOpen'), 'Open shortcut pad');
      await page.click('#btnShortcutOpen');
      assert.equal(await page.isVisible('#inputView'), false);
      assert.equal(await page.isVisible('#shortcutView'), true);
      assert.equal(await page.isVisible('#shortcutTopControls'), true);
      assert.equal(await page.textContent('#btnShortcutBack'), 'Back');

      const grid = await page.evaluate(() => {
        const el = document.getElementById('shortcutGrid');
        return {
          columns: getComputedStyle(el).gridTemplateColumns.split(' ').length,
          cells: [...el.querySelectorAll('button')].map((b) => ({
            index: b.dataset.shortcutIndex,
            type: b.dataset.slotType,
            action: b.dataset.systemAction,
            name: b.querySelector('strong').textContent,
            label: b.querySelector('span').textContent,
            disabled: b.disabled,
            custom: b.classList.contains('custom-colored'),
            style: b.getAttribute('style'),
          })),
          markup: el.innerHTML,
        };
      });
      assert.equal(grid.columns, 2);
      assert.deepEqual(grid.cells, expectedCells);
      assert.ok(!grid.markup.includes('<b>'), 'names are escaped');

      const dialogs = [];
      const answerNextDialog = (accept) => page.once('dialog', async (dialog) => {
        dialogs.push(dialog.message());
        await (accept ? dialog.accept() : dialog.dismiss());
      });
      const cell = (i) => page.locator(`#shortcutGrid button[data-shortcut-index="${i}"]`);

      let since = harness.mark();
      await cell(0).click();
      assert.deepEqual(await harness.nextMessage(since, 'shortcut_pad'), { type: 'shortcut_pad', index: 0 });

      since = harness.mark();
      answerNextDialog(false);
      await cell(2).click();
      await assertNoFrame(harness, since, 'shortcut_pad', 300);
      answerNextDialog(true);
      await cell(2).click();
      assert.deepEqual(await harness.nextMessage(since, 'shortcut_pad'), { type: 'shortcut_pad', index: 2 });

      since = harness.mark();
      answerNextDialog(true);
      await cell(3).click();
      assert.deepEqual(await harness.nextMessage(since, 'shortcut_pad'), { type: 'shortcut_pad', index: 3 });
      assert.deepEqual(dialogs, ['Restart this PC?', 'Restart this PC?', 'Shut down this PC?']);

      since = harness.mark();
      await cell(1).click({ force: true });
      await cell(4).click({ force: true });
      await assertNoFrame(harness, since, 'shortcut_pad', 300);

      await page.click('#btnShortcutBack');
      assert.equal(await page.isVisible('#inputView'), true);
      assert.equal(await page.isVisible('#shortcutView'), false);
      assert.equal(await page.isVisible('#shortcutTopControls'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'inputBox');
    });
  });

  it('puts only safe colors into a cell and reads slots in either key case', { timeout: TEST_TIMEOUT }, async () => {
    const colors = [
      ['#abc', '#abc'], [' #A1B2C3D4 ', '#A1B2C3D4'], ['#abcd', '#abcd'], ['#abcde', ''], ['red', ''],
      ['RGB(1, 2, 3)', 'RGB(1, 2, 3)'], ['rgba( 10%, 20%, 30%, 0.5 )', 'rgba( 10%, 20%, 30%, 0.5 )'],
      ['rgb(1,2)', ''], ['rgb(1000,2,3)', ''], ['rgb(1,2,3);background:url(x)', ''], ['hsl(1, 2%, 3%)', ''], ['', ''],
    ];
    await withPhone({ ShortcutPadEnabled: true }, async ({ page }) => {
      for (const [value, expected] of colors) {
        assert.equal(await page.evaluate((v) => safeCssColor(v), value), expected, `safeCssColor(${JSON.stringify(value)})`);
      }
      const cells = await page.evaluate(() => {
        window.SHORTCUT_PAD = {
          enabled: true, rows: '1', cols: 'x',
          Slots: [
            { Name: 'Red', Shortcut: 'Ctrl+R', BackgroundColor: 'red', TextColor: 'blue' },
            { name: 'Mixed', Shortcut: 'F5', textColor: '#123' },
          ],
        };
        renderShortcutGrid();
        return [...document.querySelectorAll('#shortcutGrid button')].map((b) => [
          b.querySelector('strong').textContent, b.querySelector('span').textContent,
          b.classList.contains('custom-colored'), b.getAttribute('style')]);
      });
      // rows "1" and an unreadable cols (the default 4) give 4 cells.
      assert.deepEqual(cells, [
        ['Red', 'Ctrl+R', false, null],
        ['Mixed', 'F5', true, 'color:#123'],
        ['Empty', 'Empty', false, null],
        ['Empty', 'Empty', false, null],
      ]);
    });
  });

  it('keeps the pad font scale in a cookie across reloads', { timeout: TEST_TIMEOUT }, async () => {
    const scaleOf = (page) => page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return {
        font: root.getPropertyValue('--shortcut-font-scale').trim(),
        size: root.getPropertyValue('--shortcut-size-scale').trim(),
        downDisabled: document.getElementById('btnShortcutFontDown').disabled,
        upDisabled: document.getElementById('btnShortcutFontUp').disabled,
      };
    });
    const harness = await Harness.start({ ...BASE_SETTINGS, ShortcutPadEnabled: true });
    try {
      const { context, page } = await openPhone(harness);
      try {
        assert.equal(await page.getAttribute('#btnShortcutFontUp', 'aria-label'), 'Larger text');
        assert.equal(await page.getAttribute('#btnShortcutFontDown', 'title'), 'Smaller text');
        await page.click('#btnShortcutOpen');
        await page.click('#btnShortcutFontUp');
        await page.click('#btnShortcutFontUp');
        assert.deepEqual(await scaleOf(page), { font: '1.1', size: '1.1', downDisabled: false, upDisabled: false });

        const cookie = (await context.cookies()).find((c) => c.name === 'quillboxShortcutPadFontScale');
        assert.equal(cookie.value, '110');
        assert.equal(cookie.path, '/');
        assert.equal(cookie.sameSite, 'Lax');
        const days = (cookie.expires * 1000 - Date.now()) / 86_400_000;
        assert.ok(days > 364 && days <= 365.1, `cookie lives ${days} days`);

        await page.reload();
        await waitConnected(page);
        assert.deepEqual(await scaleOf(page), { font: '1.1', size: '1.1', downDisabled: false, upDisabled: false });
        await page.click('#btnShortcutOpen');
        const nameSize = await page.evaluate(() => parseFloat(getComputedStyle(
          document.querySelector('#shortcutGrid button strong')).fontSize));
        assert.ok(Math.abs(nameSize - 16 * 1.1) < 0.05, `name font size ${nameSize}`);
      } finally {
        await context.close();
      }

      const stored = [
        { value: '500', scale: '1.8', downDisabled: false, upDisabled: true },
        { value: '10', scale: '0.4', downDisabled: true, upDisabled: false },
        { value: 'abc', scale: '1', downDisabled: false, upDisabled: false },
      ];
      for (const c of stored) {
        const opened = await openPhone(harness, { cookies: [{ name: 'quillboxShortcutPadFontScale', value: c.value }] });
        try {
          assert.deepEqual(await scaleOf(opened.page),
            { font: c.scale, size: c.scale, downDisabled: c.downDisabled, upDisabled: c.upDisabled }, `cookie ${c.value}`);
          // However small the text, a cell stays a 44 px tap target in height.
          await opened.page.click('#btnShortcutOpen');
          const heights = await opened.page.$$eval('#shortcutGrid button', (cells) => cells.map((b) => b.getBoundingClientRect().height));
          assert.ok(heights.length > 0 && heights.every((h) => h >= 43.5), `cookie ${c.value}: cell heights ${heights}`);
        } finally {
          await opened.context.close();
        }
      }
    } finally {
      await harness.close();
    }
  });

  it('applies a settings change pushed by the PC without reloading', { timeout: TEST_TIMEOUT }, async () => {
    await withPhone({ DebounceMs: 30 }, async ({ harness, page }) => {
      const look = () => page.evaluate(() => ({
        title: document.title,
        h1: document.querySelector('.header h1').textContent,
        lang: document.documentElement.lang,
        clear: document.getElementById('btnClearLabel').textContent,
        iconPaths: document.querySelectorAll('#btnClearIcon svg path').length,
        status: document.getElementById('statusText').textContent,
        placeholder: document.getElementById('inputBox').placeholder,
        toggle: getComputedStyle(document.querySelector('.shortcut-toggle')).display,
        toggleText: document.getElementById('btnShortcutOpen').textContent,
        debounce: currentDebounceMs,
      }));
      assert.deepEqual(await look(), {
        title: 'Quillbox', h1: 'Quillbox', lang: 'en', clear: 'Clear input', iconPaths: 0,
        status: `${EN.statusConnected} ${harness.host}`, placeholder: EN.connectedPlaceholder,
        toggle: 'none', toggleText: 'Open shortcut pad', debounce: 30,
      });
      await page.evaluate(() => { window.notReloaded = true; });

      const changed = {
        ...BASE_SETTINGS, Language: 'zh-CN', WebTitle: 'R&D <Team>', WebClearText: 'Go', ShowWebClearIcon: true,
        DebounceMs: 600, ShortcutPadEnabled: true, WebBgGradientStart: '#123456',
      };
      await harness.configure(changed);
      await page.waitForFunction(() => document.title === 'R&D <Team>');
      assert.deepEqual(await look(), {
        title: 'R&D <Team>', h1: 'R&D <Team>', lang: 'zh-CN', clear: 'Go', iconPaths: 3,
        status: `已连接 ${harness.host}`, placeholder: '在这里输入文字，会实时发送到电脑...',
        toggle: 'flex', toggleText: '进入快捷键9宫格', debounce: 600,
      });
      assert.equal(await page.evaluate(() => window.notReloaded), true);
      assert.ok((await page.textContent('#quillbox-runtime-style')).includes('#123456'));
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('btnClear')).columnGap), '8px');

      // The new delay is in force for the next change.
      const since = harness.mark();
      await edit(page, 'x');
      await assertNoFrame(harness, since, 'input', 350);
      assert.deepEqual(await harness.nextMessage(since, 'input'), { type: 'input', text: 'x', backspace: 0 });

      // Turning the pad off while it is open brings back the text box.
      await page.click('#btnShortcutOpen');
      assert.equal(await page.isVisible('#shortcutView'), true);
      await harness.configure({ ...changed, ShortcutPadEnabled: false });
      await page.waitForFunction(() => getComputedStyle(document.querySelector('.shortcut-toggle')).display === 'none');
      assert.equal(await page.isVisible('#inputView'), true);
      assert.equal(await page.isVisible('#shortcutView'), false);
      assert.equal(await page.isVisible('#shortcutTopControls'), false);
      assert.equal(await page.textContent('#shortcutGrid'), '快捷键9宫格已关闭');

      // A press that slips through while the pad is off only explains why.
      const alerted = new Promise((resolve) => page.once('dialog', async (dialog) => {
        resolve([dialog.type(), dialog.message()]);
        await dialog.accept();
      }));
      await page.evaluate(() => document.getElementById('btnShortcutOpen').click());
      assert.deepEqual(await alerted, ['alert', '快捷键9宫格已关闭']);
      assert.equal(await page.isVisible('#shortcutView'), false);
    });
  });

  it('shows settings holding "</script>" as plain text and keeps working', { timeout: TEST_TIMEOUT }, async () => {
    const hostile = '</script><script>window.injected = 1</script><!--';
    const settings = {
      WebTitle: `T ${hostile}`,
      WebClearText: `C ${hostile}`,
      UseClientSideRules: true,
      Rules: [{ Trigger: 'xx', Type: 0, Replacement: `R ${hostile}` }],
      ShortcutPadEnabled: true,
      ShortcutPadRows: 1,
      ShortcutPadCols: 2,
      ShortcutPadSlots: [{ Name: `N ${hostile}`, Shortcut: 'Ctrl+S' }, { Name: 'Two', Shortcut: `S ${hostile}` }],
    };
    await withPhone(settings, async ({ harness, page }) => {
      assert.deepEqual(await page.evaluate(() => ({
        injected: window.injected === undefined ? null : window.injected,
        title: document.title,
        h1: document.querySelector('.header h1').textContent,
        clear: document.getElementById('btnClearLabel').textContent,
        trigger: window.TEXT_RULES[0].trigger,
      })), { injected: null, title: `T ${hostile}`, h1: `T ${hostile}`, clear: `C ${hostile}`, trigger: 'xx' });
      await sendsInput(harness, page, 'a xx', { text: `a R ${hostile}`, backspace: 0 });
      await page.click('#btnShortcutOpen');
      assert.deepEqual(await page.$$eval('#shortcutGrid button', (cells) => cells.map((b) => [
        b.querySelector('strong').textContent, b.querySelector('span').textContent])),
      [[`N ${hostile}`, 'Ctrl+S'], ['Two', `S ${hostile}`]]);
    });
  });

  it('keeps the status text and the placeholder readable on any theme', { timeout: TEST_TIMEOUT }, async () => {
    const themes = [
      { name: 'dark', WebBgGradientStart: '#1a1a2e', WebBgGradientEnd: '#0f3460', InputBg: '#16213e', InputText: '#ffffff' },
      { name: 'light', WebBgGradientStart: '#f5f5f5', WebBgGradientEnd: '#dfe6ee', InputBg: '#ffffff', InputText: '#222222' },
      { name: 'yellow', WebBgGradientStart: '#ffd54f', WebBgGradientEnd: '#ffb300', InputBg: '#fff8e1', InputText: '#3e2723' },
      { name: 'blue', WebBgGradientStart: '#0d47a1', WebBgGradientEnd: '#1976d2', InputBg: '#e3f2fd', InputText: '#0d47a1' },
    ];
    const look = (page) => page.evaluate(() => ({
      status: getComputedStyle(document.getElementById('statusText')).color,
      placeholder: getComputedStyle(document.getElementById('inputBox'), '::placeholder').color,
      toggle: getComputedStyle(document.getElementById('btnShortcutOpen')).color,
    }));
    await withPhone({ ShortcutPadEnabled: true }, async ({ harness, page }) => {
      // Each theme reaches the open page as a settings push.
      for (const { name, ...colors } of themes) {
        await harness.configure({ ...BASE_SETTINGS, ShortcutPadEnabled: true, ...colors });
        await page.waitForFunction((bg) => document.getElementById('quillbox-runtime-style')?.textContent.includes(bg),
          colors.WebBgGradientStart);
        const seen = await look(page);
        for (const stop of [colors.WebBgGradientStart, colors.WebBgGradientEnd]) {
          const status = contrastOver(seen.status, stop);
          assert.ok(status >= 4.5, `${name}: status text contrast ${status.toFixed(2)} on ${stop}`);
          const toggle = contrastOver(seen.toggle, stop);
          assert.ok(toggle >= 4.5, `${name}: pad button text contrast ${toggle.toFixed(2)} on ${stop}`);
        }
        const placeholder = contrastOver(seen.placeholder, colors.InputBg);
        assert.ok(placeholder >= 3, `${name}: placeholder contrast ${placeholder.toFixed(2)}`);
        if (SCREENSHOT_DIR) await page.screenshot({ path: path.join(SCREENSHOT_DIR, `phone-theme-${name}.png`) });
      }
    });
  });

  it('lays the shortcut pad out at phone widths without overlaps or words broken apart', { timeout: 120_000 }, async () => {
    const slots = [
      ['Enter', 'Enter'], ['Select All', 'Ctrl+A'], ['Page Down', 'PageDown'], ['Close Window', 'Alt+F4'],
      ['Backspace', 'Backspace'], ['Save As', 'Ctrl+Shift+S'], ['复制全部', 'Ctrl+C'], ['关闭窗口', 'Ctrl+W'],
      ['Screenshot', 'Print'], ['Volume Up', 'VolumeUp'], ['Undo', 'Ctrl+Z'], ['Extraordinarily', 'Ctrl+Alt+Delete'],
      ['上一页', 'PageUp'], ['Find', 'Ctrl+F'], ['Task Manager', 'Ctrl+Shift+Esc'], ['Tab', 'Tab'],
    ].map(([Name, Shortcut]) => ({ Name, Shortcut }));
    const settingsFor = (language, cols) => ({
      ...BASE_SETTINGS, Language: language, WebTitle: 'Living Room Media Center PC', ShortcutPadEnabled: true,
      ShortcutPadRows: 2, ShortcutPadCols: cols, ShortcutPadSlots: slots,
    });
    const measure = (page) => page.evaluate(() => {
      const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5
        && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
      const textRects = (node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      };
      const title = textRects(document.querySelector('.header h1'));
      const controls = ['btnShortcutBack', 'btnShortcutFontDown', 'btnShortcutFontUp']
        .map((id) => document.getElementById(id).getBoundingClientRect());
      const problems = [];
      if (title.length === 0) problems.push('no title text');
      for (const line of title) {
        if (controls.some((c) => overlaps(line, c))) problems.push('the title runs under a button');
        if (line.left < 0 || line.right > innerWidth) problems.push('the title leaves the screen');
      }
      const han = /\p{Script=Han}/u;
      // Cells are at least the usual 44 px tap size, in width wherever the
      // columns leave room for it.
      const grid = document.getElementById('shortcutGrid');
      const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
      const roomFor44 = grid.clientWidth >= cols * 44 + (cols - 1) * parseFloat(getComputedStyle(grid).columnGap);
      for (const button of grid.querySelectorAll('button')) {
        const r = button.getBoundingClientRect();
        if (r.height < 43.5 || (roomFor44 && r.width < 43.5)) {
          problems.push(`cell ${button.dataset.shortcutIndex} is ${r.width.toFixed(1)} x ${r.height.toFixed(1)} px`);
        }
      }
      const emptyWord = t('shortcutPadEmpty');
      for (const el of grid.querySelectorAll('button strong, button span')) {
        const text = el.firstChild;
        const button = el.closest('button').getBoundingClientRect();
        const box = el.getBoundingClientRect();
        if (box.left < button.left - 0.5 || box.right > button.right + 0.5) problems.push(`"${text.data}" leaves its button`);
        const shown = el.checkVisibility({ visibilityProperty: true });
        if (shown && el.scrollWidth > el.clientWidth && !el.classList.contains('shortcut-ellipsis')) {
          problems.push(`"${text.data}" is cut without an ellipsis`);
        }
        // An empty slot's word is shown whole or not at all: cut, it reads
        // as a name ("Em...").
        if (text.data === emptyWord && shown && (el.scrollWidth > el.clientWidth || el.classList.contains('shortcut-ellipsis'))) {
          problems.push(`"${text.data}" of an empty slot is cut`);
        }
        let lastTop = null;
        for (let i = 0; i < text.length; i++) {
          const range = document.createRange();
          range.setStart(text, i);
          range.setEnd(text, i + 1);
          const r = range.getBoundingClientRect();
          if (r.width === 0 && r.height === 0) continue;
          if (lastTop !== null && r.top > lastTop + 2) {
            const before = text.data[i - 1];
            const after = text.data[i];
            if (!/\s/.test(before) && !/\s/.test(after) && !han.test(before) && !han.test(after)) {
              problems.push(`"${text.data.slice(0, i)}|${text.data.slice(i)}" breaks inside a word`);
            }
          }
          lastTop = r.top;
        }
      }
      return {
        problems,
        columns: getComputedStyle(document.getElementById('shortcutGrid')).gridTemplateColumns.split(' ').length,
      };
    });
    for (const language of ['en-US', 'zh-CN']) {
      const harness = await Harness.start(settingsFor(language, 1));
      let context;
      try {
        const opened = await openPhone(harness);
        context = opened.context;
        const { page } = opened;
        await page.click('#btnShortcutOpen');
        for (const cols of [1, 3, 6, 7, 9]) {
          await harness.configure(settingsFor(language, cols));
          await page.waitForFunction((n) => document.querySelectorAll('#shortcutGrid button').length === n, 2 * cols);
          for (const width of [360, 390]) {
            await page.setViewportSize({ width, height: 844 });
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
            const seen = await measure(page);
            const where = `${language}, ${cols} columns, ${width} px`;
            assert.equal(seen.columns, cols, where);
            assert.deepEqual(seen.problems, [], where);
            if (SCREENSHOT_DIR) {
              await page.screenshot({ path: path.join(SCREENSHOT_DIR, `phone-pad-${language}-${cols}col-${width}px.png`) });
            }
          }
        }
      } finally {
        if (context) await context.close();
        await harness.close();
      }
    }
  });
});

// The page as WebKitGTK shows it, through the library's own small browser on
// a private X screen.
const MINI_BROWSER = findMiniBrowser();

describe('phone page in WebKitGTK', { skip: SKIP || (MINI_BROWSER ? false : 'WebKitGTK\'s MiniBrowser is not installed') }, () => {
  it('waits between attempts and uses next to no processor time while no PC answers', { timeout: 90_000 }, async (t) => {
    const harness = await Harness.start({ ...BASE_SETTINGS });
    const dir = mkdtempSync(path.join(tmpdir(), 'quillbox-webkit-'));
    let server;
    let screen;
    let browserProcess;
    try {
      server = await new PlainServer(await fetchRoutes(harness, ['/'])).listen();
      screen = await startXvfb({ screen: '480x900x24' });
      browserProcess = spawn(MINI_BROWSER, ['--private', `${server.origin}/${new URL(harness.url).hash}`], {
        stdio: 'ignore',
        env: {
          ...process.env, DISPLAY: screen.display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', GTK_A11Y: 'none',
          HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_HOME: path.join(dir, 'data'),
          XDG_CACHE_HOME: path.join(dir, 'cache'),
        },
      });
      // The first pulses of the status dot are over long before the fifth
      // attempt (8 s after the first); from there on the page only waits.
      const from = await server.nthUpgrade(5, 40_000);
      const cpuFrom = treeCpuSeconds(browserProcess.pid);
      const to = await server.nthUpgrade(8, 30_000);
      const cpuTo = treeCpuSeconds(browserProcess.pid);
      assertRetriesWait(server.upgrades, 'WebKitGTK');
      // A page that only waits costs about 1 % of a core; one that redraws
      // every frame cost 170-220 %.
      const share = (cpuTo - cpuFrom) / ((to.at - from.at) / 1000);
      t.diagnostic(`WebKitGTK used ${(share * 100).toFixed(1)} % of a core over ${((to.at - from.at) / 1000).toFixed(1)} s`);
      assert.ok(share < 0.3, `the browser used ${(share * 100).toFixed(0)} % of a core while the page waited`);
    } finally {
      if (browserProcess && browserProcess.exitCode === null) {
        const ended = new Promise((resolve) => browserProcess.once('exit', resolve));
        browserProcess.kill('SIGTERM');
        const timer = setTimeout(() => browserProcess.kill('SIGKILL'), 5000);
        await ended;
        clearTimeout(timer);
      }
      if (screen) await screen.stop();
      if (server) await server.close();
      await harness.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
