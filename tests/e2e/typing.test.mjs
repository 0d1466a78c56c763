// End to end: a phone page in Chromium types through the real web service,
// the input engine and XTest into a recorder window on a private X display,
// and the recorder's text is compared exactly.
//
// Needs QUILLBOX_WEB_HARNESS_BIN and QUILLBOX_RECORDER_BIN; skipped without.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { JsonProcess, startXvfb } from './lib/json_process.mjs';

const HARNESS_BIN = process.env.QUILLBOX_WEB_HARNESS_BIN;
const RECORDER_BIN = process.env.QUILLBOX_RECORDER_BIN;
const SKIP = HARNESS_BIN && RECORDER_BIN ? false : 'QUILLBOX_WEB_HARNESS_BIN or QUILLBOX_RECORDER_BIN is not set';

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const DEBOUNCE_MS = 40;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('typing from a phone into a desktop window', { skip: SKIP }, () => {
  let xvfb;
  let recorder;
  let harness;
  let browser;
  let dir;
  let url;
  const env = () => ({ ...process.env, DISPLAY: xvfb.display });

  before(async () => {
    xvfb = await startXvfb();
    recorder = new JsonProcess(RECORDER_BIN, [], { env: env(), name: 'recorder' });
    await recorder.waitFor((e) => e.event === 'ready');
    dir = mkdtempSync(path.join(tmpdir(), 'quillbox-e2e-'));
    const settings = {
      Language: 'en-US',
      DebounceMs: DEBOUNCE_MS,
      ShortcutPadEnabled: true,
      ShortcutPadRows: 1,
      ShortcutPadCols: 2,
      ShortcutPadSlots: [{ Name: 'Find', Shortcut: 'Ctrl+F' }, { Name: 'Tab', Shortcut: 'Tab' }],
    };
    writeFileSync(path.join(dir, 'config.json'), JSON.stringify(settings));
    for (let attempt = 0; attempt < 5 && !url; attempt++) {
      const port = 20000 + Math.floor(Math.random() * 20000);
      harness = new JsonProcess(HARNESS_BIN, ['--port', String(port), '--dir', dir, '--keyboard', 'x11'],
        { env: env(), name: 'harness' });
      const first = await harness.waitFor((e) => e.event === 'started' || e.event === 'error');
      if (first.event === 'started') url = first.url;
      else await harness.stop();
    }
    assert.ok(url, 'the web service started');
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
  });

  after(async () => {
    await browser?.close();
    await harness?.stop();
    await recorder?.stop();
    await xvfb?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function openPhone() {
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => typeof linkOpen !== 'undefined' && linkOpen
      && !document.getElementById('inputBox').disabled);
    return page;
  }

  // The recorder's whole text, once it has stopped changing.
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

  async function clearRecorder() {
    recorder.send('clear');
    assert.equal(await recorded(''), '');
  }

  // Inserts text at the caret of the phone's box, as a keyboard or dictation would.
  async function insert(page, text) {
    await page.locator('#inputBox').focus();
    await page.keyboard.insertText(text);
  }

  async function settle() {
    await sleep(DEBOUNCE_MS * 4 + 200);
  }

  it('types, deletes, breaks lines and applies the default rules exactly', async () => {
    await clearRecorder();
    const page = await openPhone();

    await insert(page, 'Hello, wörld! Привет 你好 😀');
    assert.equal(await recorded('Hello, wörld! Привет 你好 😀'), 'Hello, wörld! Привет 你好 😀');

    // Deleting from the end, an emoji included, leaves exactly what the box holds.
    await page.locator('#inputBox').focus();
    for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
    await settle();
    const remaining = await page.locator('#inputBox').inputValue();
    assert.equal(remaining, 'Hello, wörld! Привет 你');
    assert.equal(await recorded(remaining), remaining);

    // A dictated sentence with CJK punctuation arrives at once.
    const sentence = '今天天气很好，我们去公园吧？';
    await insert(page, sentence);
    assert.equal(await recorded(remaining + sentence), remaining + sentence);

    // A line break presses Enter and swallows the full stop that follows.
    await insert(page, '\n。next');
    assert.equal(await recorded(remaining + sentence + '\nnext'), remaining + sentence + '\nnext');

    // The rule deletes its trigger and presses Ctrl+S in the recorder.
    const since = recorder.mark();
    await insert(page, '立刻保存。');
    const key = await recorder.waitFor((e) => e.event === 'key' && e.keyval === 's', { since });
    assert.deepEqual(key.state, ['ctrl']);
    assert.equal(await recorded(remaining + sentence + '\nnext'), remaining + sentence + '\nnext');
    await page.context().close();
  });

  it('presses a shortcut pad chord', async () => {
    const page = await openPhone();
    await page.click('#btnShortcutOpen');
    const since = recorder.mark();
    await page.locator('#shortcutGrid button[data-shortcut-index="0"]').click();
    const key = await recorder.waitFor((e) => e.event === 'key' && e.keyval === 'f', { since });
    assert.deepEqual(key.state, ['ctrl']);
    await page.context().close();
  });

  it('deletes only what reached the PC of a fired rule and a dropped punctuation mark', async () => {
    await clearRecorder();
    const page = await openPhone();
    // The default rule 回车键 presses Enter and drops the comma after it.
    const steps = [
      ['a回车键，x', 'a\nx'],
      ['a回车键', 'a\n'], // x goes; the comma never reached the PC
      ['a回车y', 'a\ny'], // deleting into the fired trigger deletes nothing
      ['a回', 'a\n'], // y goes, the rest of the trigger costs nothing
    ];
    for (const [box, pc] of steps) {
      await page.fill('#inputBox', box);
      assert.equal(await recorded(pc), pc, `after the box became ${JSON.stringify(box)}`);
    }
    await page.context().close();
  });

  it('takes two phones at once', async () => {
    await clearRecorder();
    const first = await openPhone();
    const second = await openPhone();
    await insert(first, 'one ');
    assert.equal(await recorded('one '), 'one ');
    await insert(second, 'two');
    assert.equal(await recorded('one two'), 'one two');
    await first.context().close();
    await second.context().close();
  });
});

// What deleting from the phone leaves in two kinds of text field: the GTK
// recorder and a textarea in a real Chromium window. Each case types its
// first text from the phone, turns it into the second, then empties the box.
const CLUSTER_CASES = [
  ['ahello', 'ahe'],
  ['a👍🏽', 'a'], // emoji with a skin tone
  ['a👍🏽', 'a👍'], // only the skin tone
  ['a👨‍👩‍👧', 'a'], // family joined with ZWJ
  ['a👨‍👩‍👧', 'a👨‍👩'], // its last member
  ['a🇫🇷', 'a'], // flag
  ['a1️⃣', 'a'], // keycap
  ['ae\u0301', 'a'], // e and a combining acute
  ['ae\u0301', 'ae'], // only the acute
  ['a\u00e9', 'a'], // precomposed é
  ['aกี่', 'a'], // Thai consonant, vowel and tone mark
  ['aกี่', 'aกี'], // only the tone mark
  ['aनमस्ते', 'a'], // Devanagari
  ['aनमस्ते', 'aनमस्त'], // its last vowel sign
  ['ae\u0301\u0323', 'ae\u0301'], // the last of two marks
  ['a🇫🇷🇩🇪', 'a🇫🇷'], // the second of two flags
  ['a❤️', 'a'], // heart and variation selector
];
const CHROMIUM_TARGET = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'tools',
  'chromium_target.mjs');

for (const kind of ['gtk', 'chromium']) {
  describe(`deleting from the phone in a ${kind} text field`, { skip: SKIP }, () => {
    let xvfb;
    let target;
    let harness;
    let browser;
    let dir;
    let url;

    before(async () => {
      xvfb = await startXvfb();
      const env = { ...process.env, DISPLAY: xvfb.display };
      target = kind === 'gtk'
        ? new JsonProcess(RECORDER_BIN, [], { env, name: 'recorder' })
        : new JsonProcess(process.execPath, [CHROMIUM_TARGET], { env, name: 'chromium textarea' });
      await target.waitFor((e) => e.event === 'ready', { timeout: 30_000 });
      dir = mkdtempSync(path.join(tmpdir(), 'quillbox-e2e-'));
      writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ Language: 'en-US', DebounceMs: DEBOUNCE_MS }));
      for (let attempt = 0; attempt < 5 && !url; attempt++) {
        const port = 20000 + Math.floor(Math.random() * 20000);
        harness = new JsonProcess(HARNESS_BIN, ['--port', String(port), '--dir', dir, '--keyboard', 'x11'],
          { env, name: 'harness' });
        const first = await harness.waitFor((e) => e.event === 'started' || e.event === 'error');
        if (first.event === 'started') url = first.url;
        else await harness.stop();
      }
      assert.ok(url, 'the web service started');
      browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
    });

    after(async () => {
      await browser?.close();
      await harness?.stop();
      await target?.stop();
      await xvfb?.stop();
      if (dir) rmSync(dir, { recursive: true, force: true });
    });

    // The target's whole text once it equals `expected` or has stopped changing.
    async function shown(expected) {
      let last;
      for (let i = 0; i < 100; i++) {
        const since = target.mark();
        target.send('dump');
        const { text } = await target.waitFor((e) => e.event === 'text', { since });
        if (text === expected) return text;
        if (text === last && i > 20) return text;
        last = text;
        await sleep(50);
      }
      return last;
    }

    it('leaves exactly what the phone holds', async () => {
      const context = await browser.newContext(PHONE);
      const page = await context.newPage();
      await page.goto(url);
      await page.waitForFunction(() => typeof linkOpen !== 'undefined' && linkOpen
        && !document.getElementById('inputBox').disabled);
      const wrong = [];
      for (const [typed, kept] of CLUSTER_CASES) {
        target.send('clear');
        assert.equal(await shown(''), '');
        await page.fill('#inputBox', typed);
        const arrived = await shown(typed);
        await page.fill('#inputBox', kept);
        const left = await shown(kept);
        if (arrived !== typed || left !== kept) wrong.push({ typed, kept, arrived, left });
        await page.fill('#inputBox', '');
        await sleep(DEBOUNCE_MS * 4 + 200);
      }
      await context.close();
      assert.deepEqual(wrong, []);
    });
  });
}
