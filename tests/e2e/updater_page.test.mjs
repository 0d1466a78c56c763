// Browser tests of the updater window page.
//
// The page is opened from its file with a fake `window.ipc`; the tests play
// the host by evaluating the script lines the host evaluates, and read back
// what the page shows and the envelopes it posted.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { LANGUAGES, layoutFaults } from './lib/layout.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(HERE, '../../assets');
const PAGE_URL = pathToFileURL(path.join(ASSETS, 'updater/index.html')).href;
const EN = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/en-US.json'), 'utf8'));
const ZH = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/zh-CN.json'), 'utf8'));

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const WINDOW = { width: 620, height: 480 };
const TEST_TIMEOUT = 20_000;
const SCREENSHOTS = process.env.QUILLBOX_SCREENSHOT_DIR;

const envelope = (cmd, payload = {}) => JSON.stringify({ cmd, payload });
const fill = (text, values) => Object.entries(values).reduce((t, [k, v]) => t.split(`{${k}}`).join(String(v)), text);

// A complete English state, as the host builds it.
function updaterState(overrides = {}) {
  return {
    hasUpdate: false,
    availableVersion: null,
    currentVersion: '1.33',
    changesText: null,
    downloadProgress: null,
    updateActionPending: false,
    updateInstalling: false,
    manualUpdateChecking: false,
    latestConfirmed: false,
    language: 'en-US',
    htmlLang: 'en',
    uiText: EN.uiText,
    ...overrides,
  };
}

const OFFER = { hasUpdate: true, availableVersion: '1.40', changesText: 'Faster typing\n- fewer dropped keys' };

let browser;

async function withPage(body, { pageText } = {}) {
  const context = await browser.newContext({ viewport: WINDOW });
  try {
    await context.addInitScript(() => {
      window.__sent = [];
      window.ipc = { postMessage: (text) => window.__sent.push(text) };
    });
    if (pageText) await context.addInitScript((texts) => { window.QUILLBOX_PAGE_TEXT = texts; }, pageText);
    const page = await context.newPage();
    await page.goto(PAGE_URL);
    await body(page);
  } finally {
    await context.close();
  }
}

const pushState = (page, state) =>
  page.evaluate(`window.__QUILLBOX_SET_UPDATER_STATE__(${JSON.stringify(state)});`);
const pushResult = (page, result) =>
  page.evaluate(`window.__QUILLBOX_UPDATER_RESULT__?.(${JSON.stringify(result)});`);
const sent = (page) => page.evaluate(() => window.__sent.slice());

// What a person sees, in one read; hidden parts are null.
function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const seen = (id) => {
      const el = $(id);
      return getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().height > 0;
    };
    const text = (id) => (seen(id) ? $(id).textContent : null);
    return {
      lang: document.documentElement.lang,
      newLabel: text('newLabel'),
      headline: text('headline'),
      current: text('currentLabel'),
      progress: seen('progressRow') ? { label: $('progressLabel').textContent, width: $('progressFill').style.width } : null,
      download: seen('btnDownload') ? { text: $('btnDownload').textContent, disabled: $('btnDownload').disabled } : null,
      status: text('status'),
      notes: seen('notes') ? { title: $('notesTitle').textContent, body: $('notesBody').textContent } : null,
      ignore: seen('ignoreRow')
        ? ['btnIgnoreVersion', 'btnSnooze7', 'btnSnooze30', 'btnSnooze180'].map((id) => $(id).textContent)
        : null,
    };
  });
}

const T = EN.uiText;
const IGNORE_ROW = [fill(T.mainUpdateIgnoreVersion, { version: '1.40' }), T.mainUpdateSnooze7, T.mainUpdateSnooze30,
  T.mainUpdateSnooze180];
const progress = (percent) => ({ label: fill(T.updaterProgressLabel, { percent }), width: `${percent}%` });

before(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
});
after(async () => {
  await browser?.close();
});

describe('updater page', () => {
  it('renders every state', { timeout: TEST_TIMEOUT }, async () => {
    const current = `${T.updaterCurrentVersionLabel} v1.33`;
    const cases = [
      {
        name: 'no offer, nothing checked',
        state: {},
        expect: { newLabel: null, headline: 'v1.33', current, progress: null, download: null,
          status: T.updaterInitialHint, notes: null, ignore: null },
      },
      {
        name: 'a check running',
        state: { manualUpdateChecking: true },
        expect: { headline: 'v1.33', download: null, status: T.checkingUpdate, notes: null, ignore: null },
      },
      {
        name: 'latest confirmed',
        state: { latestConfirmed: true },
        expect: { headline: 'v1.33', download: null, status: T.updaterLatest, notes: null, ignore: null },
      },
      {
        name: 'an offer with notes',
        state: OFFER,
        expect: { newLabel: T.updaterNewVersionLabel, headline: 'v1.40', current, progress: null,
          download: { text: T.updaterDownloadButton, disabled: false }, status: null,
          notes: { title: T.updaterChangesLabel, body: OFFER.changesText }, ignore: IGNORE_ROW },
      },
      {
        name: 'an offer without notes, version padded',
        state: { hasUpdate: true, availableVersion: ' 1.40 ', changesText: null },
        expect: { headline: 'v1.40', download: { text: T.updaterDownloadButton, disabled: false },
          notes: { title: T.updaterChangesLabel, body: T.updaterChangesUnavailable }, ignore: IGNORE_ROW },
      },
      {
        name: 'an offer with empty notes',
        state: { ...OFFER, changesText: '' },
        expect: { notes: { title: T.updaterChangesLabel, body: T.updaterChangesUnavailable } },
      },
      {
        name: 'the download button pressed, no progress yet',
        state: { ...OFFER, updateActionPending: true, updateInstalling: true },
        expect: { headline: 'v1.40', progress: progress(0), download: null, status: null,
          notes: { title: T.updaterChangesLabel, body: OFFER.changesText }, ignore: null },
      },
      {
        name: 'downloading',
        state: { ...OFFER, updateActionPending: true, updateInstalling: true,
          downloadProgress: { downloaded: 1_234_567, total: 4_000_000 } },
        expect: { progress: progress(31), download: null, status: null, ignore: null },
      },
      {
        name: 'downloaded, restarting',
        state: { ...OFFER, updateActionPending: true, updateInstalling: true,
          downloadProgress: { downloaded: 4_000_000, total: 4_000_000 } },
        expect: { progress: progress(100), status: T.updaterReadyRestartHint, ignore: null },
      },
      {
        name: 'progress beyond the total is clamped',
        state: { ...OFFER, updateActionPending: true, updateInstalling: true,
          downloadProgress: { downloaded: 9_000, total: 4_000 } },
        expect: { progress: progress(100) },
      },
      {
        name: 'a total of zero',
        state: { ...OFFER, updateActionPending: true, updateInstalling: true,
          downloadProgress: { downloaded: 10, total: 0 } },
        expect: { progress: progress(0), status: null },
      },
      {
        name: 'progress left from a finished download is not shown',
        state: { ...OFFER, downloadProgress: { downloaded: 10, total: 20 } },
        expect: { progress: null, download: { text: T.updaterDownloadButton, disabled: false } },
      },
      {
        name: 'a reminder being saved',
        state: { ...OFFER, updateActionPending: true },
        expect: { download: { text: T.updaterDownloadButton, disabled: true }, status: null, ignore: null },
      },
      {
        name: 'an action pending with no offer counts as checking',
        state: { updateActionPending: true },
        expect: { status: T.checkingUpdate, download: null },
      },
    ];
    await withPage(async (page) => {
      for (const c of cases) {
        await pushState(page, updaterState(c.state));
        const v = await view(page);
        assert.equal(v.lang, 'en', c.name);
        for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(v[key], value, `${c.name}: ${key}`);
      }
    });
  });

  it('falls back to the built-in texts, then to the key', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      await pushState(page, updaterState({ ...OFFER, uiText: { updaterDownloadButton: 'Get it' }, language: 'xx',
        htmlLang: '' }));
      const v = await view(page);
      assert.equal(v.lang, 'xx');
      assert.deepEqual(v.download, { text: 'Get it', disabled: false });
      assert.equal(v.newLabel, '最新版本：');
      assert.deepEqual(v.ignore, ['忽略此版本（v1.40）', '7天内不再提醒', '30天内不再提醒', '半年内不再提醒']);
      await pushState(page, updaterState({ uiText: { updaterInitialHint: 7 } }));
      assert.equal((await view(page)).status, '暂无检测结果');
      await pushState(page, { hasUpdate: true, availableVersion: '2.0', uiText: null });
      const bare = await view(page);
      assert.equal(bare.lang, 'zh-CN');
      assert.equal(bare.headline, 'v2.0');
    });
  });

  it('uses the texts the host wrote into the page before and beside the state', { timeout: TEST_TIMEOUT }, async () => {
    const pageText = { language: 'zh-CN', htmlLang: 'zh-CN', uiText: { ...EN.uiText, ...ZH.uiText } };
    await withPage(async (page) => {
      const first = await view(page);
      assert.equal(first.lang, 'zh-CN');
      assert.equal(first.status, ZH.uiText.updaterInitialHint);
      await pushState(page, updaterState({ uiText: {} }));
      assert.equal((await view(page)).status, ZH.uiText.updaterInitialHint);
    }, { pageText });
  });

  it('posts its commands', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      await pushState(page, updaterState(OFFER));
      await page.click('#btnDownload');
      await page.click('#btnDownload');
      await page.click('#btnIgnoreVersion');
      await page.click('#btnSnooze7');
      await page.click('#btnSnooze30');
      await page.click('#btnSnooze180');
      assert.deepEqual(await sent(page), [
        envelope('updater_ready'),
        envelope('start_update_download'),
        envelope('start_update_download'),
        envelope('suppress_update', { kind: 'version' }),
        envelope('suppress_update', { kind: 'days', days: 7 }),
        envelope('suppress_update', { kind: 'days', days: 30 }),
        envelope('suppress_update', { kind: 'days', days: 180 }),
      ]);
      // Once the host says an action runs, the button no longer answers.
      await pushState(page, updaterState({ ...OFFER, updateActionPending: true }));
      await page.click('#btnDownload', { force: true });
      assert.equal((await sent(page)).length, 7);
    });
  });

  it('shows results as a toast for five seconds', { timeout: TEST_TIMEOUT }, async () => {
    const context = await browser.newContext({ viewport: WINDOW });
    try {
      const page = await context.newPage();
      await page.clock.install({ time: Date.UTC(2025, 0, 1) });
      await page.goto(PAGE_URL);
      await page.clock.pauseAt(Date.UTC(2025, 0, 1, 0, 1));
      const toast = () => page.$eval('#toast', (t) => ({ text: t.textContent, shown: t.classList.contains('visible') }));
      await pushResult(page, { message: 'Update failed: size mismatch' });
      assert.deepEqual(await toast(), { text: 'Update failed: size mismatch', shown: true });
      await page.clock.runFor(4_900);
      assert.equal((await toast()).shown, true);
      await pushResult(page, {});
      assert.deepEqual(await toast(), { text: '', shown: true }, 'a result without a message');
      await page.clock.runFor(4_900);
      assert.equal((await toast()).shown, true, 'a new result starts its own five seconds');
      await page.clock.runFor(200);
      assert.equal((await toast()).shown, false);
    } finally {
      await context.close();
    }
  });

  // A failure while the offer's buttons are shown: the message must leave
  // them in view and free to click, in every language at both window sizes.
  it('shows a result without covering a button, every text whole', { timeout: 120_000 }, async () => {
    const faults = [];
    for (const { language, uiText } of LANGUAGES) {
      for (const viewport of [WINDOW, { width: 480, height: 400 }]) {
        const context = await browser.newContext({ viewport });
        try {
          const page = await context.newPage();
          await page.goto(PAGE_URL);
          await pushState(page, updaterState({ ...OFFER, language, htmlLang: language, uiText }));
          await pushResult(page, { message: `${uiText.mainUpdateIgnoreFailedPrefix}cannot write /home/user/.config/x` });
          const where = `${language} ${viewport.width}x${viewport.height}`;
          const covered = await page.evaluate(() => {
            const toast = document.getElementById('toast').getBoundingClientRect();
            return [...document.querySelectorAll('button')].filter((b) => b.getClientRects().length).flatMap((button) => {
              const r = button.getBoundingClientRect();
              const overlaps = r.left < toast.right && r.right > toast.left && r.top < toast.bottom && r.bottom > toast.top;
              const outside = r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth;
              return overlaps || outside ? [`${button.id} ${overlaps ? 'under the result' : 'out of the window'}`] : [];
            }).concat([...document.body.children].filter((part) => part.getClientRects().length).flatMap((part, i, all) => {
              // The page's parts lie one under the other.
              const next = all[i + 1];
              const bottom = Math.max(...[part, ...part.querySelectorAll('*')].map((e) => e.getBoundingClientRect().bottom));
              return next && next.getBoundingClientRect().top < bottom - 0.5
                ? [`${next.id || next.className} overlaps ${part.id || part.className}`] : [];
            }));
          });
          for (const fault of [...covered, ...await layoutFaults(page, { skip: '#notesBody', noSideScroll: 'html, body' })]) {
            faults.push(`${where}: ${fault}`);
          }
        } finally {
          await context.close();
        }
      }
    }
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  // Pictures of each state for a person to look at, when asked for.
  it('draws each state', { timeout: 60_000, skip: !SCREENSHOTS }, async () => {
    const shots = [
      ['no-offer', {}], ['checking', { manualUpdateChecking: true }], ['latest', { latestConfirmed: true }],
      ['offer', OFFER], ['offer-no-notes', { ...OFFER, changesText: null }],
      ['progress', { ...OFFER, updateActionPending: true, updateInstalling: true,
        downloadProgress: { downloaded: 1_234_567, total: 4_000_000 } }],
      ['installing', { ...OFFER, updateActionPending: true, updateInstalling: true,
        downloadProgress: { downloaded: 4_000_000, total: 4_000_000 } }],
    ];
    for (const [language, htmlLang, table, notes] of [['en-US', 'en', EN.uiText, OFFER.changesText],
      ['zh-CN', 'zh-CN', { ...EN.uiText, ...ZH.uiText }, '输入更快\n- 更少丢键']]) {
      await withPage(async (page) => {
        for (const [name, state] of shots) {
          const withNotes = state.changesText ? { ...state, changesText: notes } : state;
          await pushState(page, updaterState({ ...withNotes, language, htmlLang, uiText: table }));
          await page.screenshot({ path: path.join(SCREENSHOTS, `updater-${language}-${name}.png`) });
        }
      });
    }
  });
});
