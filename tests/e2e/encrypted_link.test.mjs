// End to end on the wire: a phone page in Chromium types through the real
// web service into a recorder window on a private X display, while tcpdump
// records the loopback traffic. What arrives must be exact, and the capture
// must hold neither the key, nor the typed text, nor the rules' texts in any
// encoding. A reload without the key in the address and a second phone at
// the same time are part of the run.
//
// Needs QUILLBOX_WEB_HARNESS_BIN, QUILLBOX_RECORDER_BIN and a tcpdump that
// may capture (root or the capture capabilities); skipped without.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { JsonProcess, startXvfb } from './lib/json_process.mjs';

const HARNESS_BIN = process.env.QUILLBOX_WEB_HARNESS_BIN;
const RECORDER_BIN = process.env.QUILLBOX_RECORDER_BIN;

// Whether tcpdump can capture on loopback here: a short capture must start.
function captureProblem() {
  const probe = spawnSync('tcpdump', ['-i', 'lo', '-c', '1', '-w', '/dev/null', 'tcp port 9'],
    { timeout: 1500, encoding: 'utf8' });
  if (probe.error && probe.error.code === 'ENOENT') return 'tcpdump is not installed (scripts/setup.sh installs it)';
  const said = `${probe.stderr ?? ''}`;
  if (/listening on/.test(said)) return null;
  return `tcpdump cannot capture on loopback (needs root or CAP_NET_RAW): ${said.trim().split('\n').pop()}`;
}

const SKIP = !HARNESS_BIN || !RECORDER_BIN
  ? 'QUILLBOX_WEB_HARNESS_BIN or QUILLBOX_RECORDER_BIN is not set'
  : (captureProblem() ?? false);
if (SKIP) console.log(`# encrypted link capture skipped: ${SKIP}`);

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const DEBOUNCE_MS = 40;

const MARKER = 'Qx7 marker 秘密の文字 🔐🦜 end';
const SECOND_MARKER = ' 第二 📱 Zk9';
const RULE_TRIGGER = 'zqtrig';
const RULE_REPLACEMENT = 'Rv4 replacement 规则文本 🧩';
const PAD_NAME = 'Pn8 pad 快捷名';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every form a text could take on the wire: UTF-8, UTF-16 both ways, and
// JSON's \u escapes of everything past ASCII (both cases of hex digits).
function encodings(text) {
  const escaped = [...text].map((ch) => {
    const code = ch.codePointAt(0);
    if (code < 0x80) return ch;
    const units = code > 0xffff
      ? [0xd800 + ((code - 0x10000) >> 10), 0xdc00 + ((code - 0x10000) & 0x3ff)] : [code];
    return units.map((u) => `\\u${u.toString(16).padStart(4, '0')}`).join('');
  }).join('');
  const utf16be = Buffer.from(text, 'utf16le');
  utf16be.swap16();
  return [
    ['UTF-8', Buffer.from(text, 'utf8')],
    ['UTF-16LE', Buffer.from(text, 'utf16le')],
    ['UTF-16BE', utf16be],
    ['JSON-escaped', Buffer.from(escaped, 'utf8')],
    ['JSON-escaped upper', Buffer.from(escaped.replace(/\\u([0-9a-f]{4})/g, (_, h) => `\\u${h.toUpperCase()}`), 'utf8')],
  ];
}

// The key's forms: its text (base64url), standard base64, hex, raw bytes.
function keyEncodings(keyText) {
  const raw = Buffer.from(keyText, 'base64url');
  return [
    ['base64url', Buffer.from(keyText, 'utf8')],
    ['base64', Buffer.from(raw.toString('base64').replace(/=+$/, ''), 'utf8')],
    ['hex', Buffer.from(raw.toString('hex'), 'utf8')],
    ['HEX', Buffer.from(raw.toString('hex').toUpperCase(), 'utf8')],
    ['raw', raw],
    ['raw first half', raw.subarray(0, 16)],
  ];
}

// The TCP payload of each direction of each connection in a pcap file
// (Ethernet framing, as tcpdump writes loopback), in sequence order.
function tcpStreams(pcap) {
  const little = pcap.readUInt32LE(0) === 0xa1b2c3d4;
  const u32 = (at) => (little ? pcap.readUInt32LE(at) : pcap.readUInt32BE(at));
  const linkType = u32(20);
  const streams = new Map();
  for (let at = 24; at + 16 <= pcap.length;) {
    const captured = u32(at + 8);
    const packet = pcap.subarray(at + 16, at + 16 + captured);
    at += 16 + captured;
    const ip = linkType === 1 ? 14 : linkType === 113 ? 16 : 0; // Ethernet, Linux cooked
    if (packet.length < ip + 20 || (packet[ip] >> 4) !== 4 || packet[ip + 9] !== 6) continue;
    const tcp = ip + (packet[ip] & 15) * 4;
    const data = tcp + (packet[tcp + 12] >> 4) * 4;
    const payload = packet.subarray(data, ip + packet.readUInt16BE(ip + 2));
    if (payload.length === 0) continue;
    const id = `${packet.readUInt16BE(tcp)}>${packet.readUInt16BE(tcp + 2)}`;
    if (!streams.has(id)) streams.set(id, new Map());
    streams.get(id).set(packet.readUInt32BE(tcp + 4), payload);
  }
  return [...streams].map(([id, parts]) => ({
    id,
    bytes: Buffer.concat([...parts].sort((a, b) => (a[0] - b[0])).map(([, payload]) => payload)),
  }));
}

// The payloads of the WebSocket frames after an HTTP upgrade, unmasked (a
// phone masks what it sends, so its frames are never readable as sent).
function webSocketPayloads(stream) {
  const end = stream.indexOf('\r\n\r\n');
  if (end < 0 || !/upgrade: websocket/i.test(stream.subarray(0, end).toString('latin1'))) return [];
  const payloads = [];
  for (let at = end + 4; at + 2 <= stream.length;) {
    let length = stream[at + 1] & 127;
    let offset = at + 2;
    if (length === 126) {
      length = stream.readUInt16BE(offset);
      offset += 2;
    } else if (length === 127) {
      length = Number(stream.readBigUInt64BE(offset));
      offset += 8;
    }
    let mask = null;
    if (stream[at + 1] & 128) {
      mask = stream.subarray(offset, offset + 4);
      offset += 4;
    }
    const payload = Buffer.from(stream.subarray(offset, offset + length));
    if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
    payloads.push(payload);
    at = offset + length;
  }
  return payloads;
}

describe('the encrypted phone link on the wire', { skip: SKIP }, () => {
  let xvfb;
  let recorder;
  let harness;
  let browser;
  let dir;
  let url;
  let capture;
  let captureFile;
  const env = () => ({ ...process.env, DISPLAY: xvfb.display });

  before(async () => {
    xvfb = await startXvfb();
    recorder = new JsonProcess(RECORDER_BIN, [], { env: env(), name: 'recorder' });
    await recorder.waitFor((e) => e.event === 'ready');
    dir = mkdtempSync(path.join(tmpdir(), 'quillbox-wire-'));
    writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
      Language: 'en-US',
      DebounceMs: DEBOUNCE_MS,
      UseClientSideRules: true,
      Rules: [{ Trigger: RULE_TRIGGER, Type: 0, Replacement: RULE_REPLACEMENT }],
      ShortcutPadEnabled: true,
      ShortcutPadRows: 1,
      ShortcutPadCols: 1,
      ShortcutPadSlots: [{ Name: PAD_NAME, Shortcut: 'Ctrl+F' }],
    }));
    for (let attempt = 0; attempt < 5 && !url; attempt++) {
      const port = 20000 + Math.floor(Math.random() * 20000);
      harness = new JsonProcess(HARNESS_BIN, ['--port', String(port), '--dir', dir, '--keyboard', 'x11'],
        { env: env(), name: 'harness' });
      const first = await harness.waitFor((e) => e.event === 'started' || e.event === 'error');
      if (first.event === 'started') url = first.url;
      else await harness.stop();
    }
    assert.ok(url, 'the web service started');
    captureFile = path.join(dir, 'loopback.pcap');
    capture = spawn('tcpdump', ['-i', 'lo', '-U', '-s', '0', '-w', captureFile, `tcp port ${new URL(url).port}`],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let said = '';
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`tcpdump did not start: ${said}`)), 5000);
      capture.stderr.on('data', (chunk) => {
        said += chunk;
        if (/listening on/.test(said)) {
          clearTimeout(timer);
          resolve();
        }
      });
      capture.on('exit', () => reject(new Error(`tcpdump ended: ${said}`)));
    });
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
  });

  after(async () => {
    await browser?.close();
    if (capture && capture.exitCode === null) capture.kill('SIGKILL');
    await harness?.stop();
    await recorder?.stop();
    await xvfb?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function waitLinked(page) {
    await page.waitForFunction(() => typeof linkOpen !== 'undefined' && linkOpen
      && !document.getElementById('inputBox').disabled, null, { timeout: 10_000 });
  }

  async function recorded(expected) {
    let last;
    for (let i = 0; i < 100; i++) {
      const since = recorder.mark();
      recorder.send('dump');
      const { text } = await recorder.waitFor((e) => e.event === 'text', { since });
      if (text === expected) return text;
      if (text === last && i > 20) return text;
      last = text;
      await sleep(50);
    }
    return last;
  }

  async function insert(page, text) {
    await page.locator('#inputBox').focus();
    await page.keyboard.insertText(text);
  }

  it('carries typing exactly and shows nothing of it, of the key or of the rules', { timeout: 120_000 }, async () => {
    recorder.send('clear');
    assert.equal(await recorded(''), '');
    const key = new URL(url).hash.replace(/^#k=/, '');
    assert.equal(key.length, 43);

    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    await page.goto(url);
    await waitLinked(page);
    // The key left the address bar and stays for this origin only.
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillboxAccessKey')), key);
    // The rules and the pad arrived over the link.
    assert.equal(await page.evaluate(() => window.TEXT_RULES[0].replacement), RULE_REPLACEMENT);
    assert.equal(await page.evaluate(() => window.SHORTCUT_PAD.slots[0].name), PAD_NAME);

    await insert(page, MARKER);
    assert.equal(await recorded(MARKER), MARKER);
    await insert(page, ` ${RULE_TRIGGER}`);
    assert.equal(await recorded(`${MARKER} ${RULE_REPLACEMENT}`), `${MARKER} ${RULE_REPLACEMENT}`);
    let expected = `${MARKER} ${RULE_REPLACEMENT}`;

    // A reload without the fragment opens the link with the stored key.
    await page.goto(new URL('/', url).href);
    await waitLinked(page);
    await page.evaluate(() => {
      const box = document.getElementById('inputBox');
      box.value = '';
      pcContent = '';
    });
    await insert(page, MARKER);
    expected += MARKER;
    assert.equal(await recorded(expected), expected);

    // A second phone at the same time.
    const second = await (await browser.newContext(PHONE)).newPage();
    await second.goto(url);
    await waitLinked(second);
    await insert(second, SECOND_MARKER);
    expected += SECOND_MARKER;
    assert.equal(await recorded(expected), expected);
    await insert(page, '!');
    expected += '!';
    assert.equal(await recorded(expected), expected);

    await second.context().close();
    await context.close();
    await sleep(300);
    capture.kill('SIGINT');
    await new Promise((resolve) => (capture.exitCode === null ? capture.on('exit', resolve) : resolve()));
    // Everything on the wire: the raw capture, each connection's bytes in
    // order, and every WebSocket frame unmasked.
    const capturedFile = readFileSync(captureFile);
    const streams = tcpStreams(capturedFile);
    const frames = streams.flatMap((stream) => webSocketPayloads(stream.bytes));
    const wire = Buffer.concat([capturedFile, ...streams.map((stream) => stream.bytes), ...frames]);
    assert.ok(frames.length >= 10, `the capture holds the links' frames (${frames.length})`);

    // The capture did see the link: its one clear frame and the page.
    assert.ok(wire.includes(Buffer.from('"type":"hello"')), 'the hello is in the capture');
    assert.ok(wire.includes(Buffer.from('"type":"auth"')), 'the auth is in the capture');
    assert.ok(wire.includes(Buffer.from('var QuillboxLink')), 'the page is in the capture');

    const found = [];
    for (const [form, bytes] of keyEncodings(key)) if (wire.includes(bytes)) found.push(`key as ${form}`);
    for (const [name, text] of [['marker', MARKER.trim()], ['second marker', SECOND_MARKER.trim()],
      ['rule replacement', RULE_REPLACEMENT], ['pad name', PAD_NAME]]) {
      for (const [form, bytes] of encodings(text)) if (wire.includes(bytes)) found.push(`${name} as ${form}`);
    }
    assert.ok(!wire.includes(Buffer.from(RULE_TRIGGER)), 'the rule trigger is not in the capture');
    assert.deepEqual(found, []);
  });
});
