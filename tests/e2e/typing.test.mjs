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
    await page.waitForFunction(() => typeof ws !== 'undefined' && ws && ws.readyState === 1);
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
