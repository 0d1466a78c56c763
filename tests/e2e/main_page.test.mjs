// Browser tests of the main window page.
//
// The page is opened from its file with a fake `window.ipc` installed before
// its scripts run; the tests play the host by evaluating the same script
// lines the host evaluates, and read back the envelopes the page posted.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import jsQR from 'jsqr';
import { chromium } from 'playwright-core';
import { readPng } from './lib/png.mjs';
import { LANGUAGES, layoutFaults } from './lib/layout.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(HERE, '../../assets');
const PAGE_URL = pathToFileURL(path.join(ASSETS, 'main/index.html')).href;
const EN = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/en-US.json'), 'utf8'));
const ZH = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/zh-CN.json'), 'utf8'));

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const WINDOW = { width: 880, height: 1165 };
const TEST_TIMEOUT = 20_000;
const SITE_URL = 'https://example.org';
const CLOCK_START = Date.UTC(2025, 0, 1);

// The keys the page shows, with their zh-CN fallbacks.
const PAGE_KEYS = ['desktopDocumentTitle', 'desktopSubtitle', 'copyUrlTitle', 'serviceRunning', 'serviceStopped',
  'settings', 'fullExit', 'locked', 'inputting', 'logFullscreen', 'exitLogFullscreen', 'copy', 'clear', 'copied',
  'mainUpdateFound', 'mainUpdateInstalling'];

// The texts the host writes into the page of a program running in zh-CN.
const PAGE_TEXT_ZH = {
  language: 'zh-CN', htmlLang: 'zh-CN', appTitle: '羽笺 Quillbox', uiText: { ...EN.uiText, ...ZH.uiText },
  statusMessage: ZH.singleTexts.statusStopped, logText: ZH.singleTexts.logInitial,
  foregroundWindow: ZH.singleTexts.foregroundDetecting, protectionLocked: true,
};

const QR_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="70" height="70" viewBox="0 0 70 70">'
  + '<rect width="100%" height="100%" fill="#fff"/><rect x="10" y="10" width="10" height="10" fill="#000"/></svg>';
const LOGO = 'data:image/png;base64,'
  + readFileSync(path.join(ASSETS, 'icon/quillbox-16.png')).toString('base64');
const PICTURE = 'data:image/png;base64,'
  + readFileSync(path.join(ASSETS, 'icon/quillbox-32.png')).toString('base64');

const envelope = (cmd) => JSON.stringify({ cmd, payload: {} });
const READY = envelope('ready');

function rgb(hex) {
  const digits = hex.length === 4 ? hex.slice(1).split('').map((d) => d + d) : hex.slice(1).match(/../g);
  const [r, g, b] = digits.map((d) => parseInt(d, 16));
  return `rgb(${r}, ${g}, ${b})`;
}

// A complete English state, as the host builds it.
function uiState(overrides = {}) {
  return {
    appTitle: 'Quillbox',
    config: { ShowStatusBar: false, HomeBackgroundOverlayOpacity: 67 },
    defaults: {},
    autoStart: false,
    url: 'http://127.0.0.1:9999/?k=abc',
    qrSvg: QR_SVG,
    serviceRunning: false,
    connectionCount: 0,
    statusMessage: EN.singleTexts.statusStopped,
    logText: EN.singleTexts.logInitial,
    protectionLocked: true,
    foregroundWindow: EN.singleTexts.foregroundDetecting,
    themeColors: [],
    logoDataUri: LOGO,
    languageMode: 'en-US',
    language: 'en-US',
    htmlLang: 'en',
    languageOptions: [],
    uiText: EN.uiText,
    fixLanGuideUrl: `${SITE_URL}/en/tutorials/fix-lan-connection/`,
    currentVersion: '1.33',
    updateBaseUrl: SITE_URL,
    updateInfoUrl: `${SITE_URL}/update/`,
    updateCheckIntervalDays: 7,
    availableUpdateVersion: null,
    updateActionPending: false,
    updateInstalling: false,
    manualUpdateChecking: false,
    ...overrides,
  };
}

// Runs before the page's own scripts: the host bridge, and a clipboard the
// test controls ('ok', 'reject', or 'none' for a page without the API).
function installFakes({ clipboard, execCommand }) {
  window.__sent = [];
  window.ipc = { postMessage: (text) => window.__sent.push(text) };
  window.__copied = [];
  window.__execCopies = [];
  const api = clipboard === 'none' ? undefined : {
    writeText(text) {
      if (clipboard === 'reject') return Promise.reject(new DOMException('denied', 'NotAllowedError'));
      window.__copied.push(text);
      return Promise.resolve();
    },
  };
  Object.defineProperty(Navigator.prototype, 'clipboard', { configurable: true, get: () => api });
  if (execCommand !== undefined) {
    Document.prototype.execCommand = function (command) {
      const area = document.querySelector('textarea');
      window.__execCopies.push({
        command,
        selected: area ? area.value.slice(area.selectionStart, area.selectionEnd) : null,
      });
      if (execCommand === 'throw') throw new Error('copy refused');
      return execCommand;
    };
  }
}

let browser;

async function withPage(options, body) {
  const { clipboard = 'ok', execCommand, clock = false, viewport = WINDOW } = options;
  const context = await browser.newContext({ viewport });
  try {
    await context.addInitScript(installFakes, { clipboard, execCommand });
    // What the host writes into the page it loads (a zh-CN program here).
    await context.addInitScript((texts) => { window.QUILLBOX_PAGE_TEXT = texts; }, PAGE_TEXT_ZH);
    const page = await context.newPage();
    // A fake clock flows with real time until paused; paused once the page
    // has loaded, it moves only when a test runs it.
    if (clock) await page.clock.install({ time: CLOCK_START });
    await page.goto(PAGE_URL);
    if (clock) await page.clock.pauseAt(CLOCK_START + 60_000);
    await body(page);
  } finally {
    await context.close();
  }
}

// Exactly the script lines the host evaluates.
const pushState = (page, state) => page.evaluate(`window.__QUILLBOX_SET_STATE__(${JSON.stringify(state)});`);
const pushUpdate = (page, changes) => page.evaluate(`window.__QUILLBOX_UPDATE_STATE__(${JSON.stringify(changes)});`);
const pushBackground = (page, background) =>
  page.evaluate(`window.__QUILLBOX_SET_HOME_BACKGROUND__(${JSON.stringify(background)});`);
const pushUpdateResult = (page, result) =>
  page.evaluate(`window.__QUILLBOX_UPDATE_RESULT__(${JSON.stringify(result)});`);

const sent = (page) => page.evaluate(() => window.__sent.slice());
// Lets promise callbacks started by a click run (microtasks only, so it
// also works under the fake clock).
const settle = (page) => page.evaluate(() => Promise.resolve().then(() => Promise.resolve()));

// What a person sees, in one read.
function siteLink(page) {
  return page.$eval('#brandLink', (a) => ({
    shown: getComputedStyle(a).display !== 'none' && a.getBoundingClientRect().width > 0,
    text: a.textContent,
    href: a.getAttribute('href'),
  }));
}

function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const css = (id) => getComputedStyle($(id));
    const shown = (id) => css(id).display !== 'none';
    return {
      lang: document.documentElement.lang,
      title: document.title,
      heading: $('appTitle').textContent,
      subtitle: $('subtitle').textContent,
      logoSrc: $('logo').getAttribute('src'),
      logoShown: shown('logo'),
      qrHtml: $('qrFrame').innerHTML,
      address: $('address').textContent,
      addressTitle: $('address').title,
      service: $('btnService').textContent,
      serviceBg: css('btnService').backgroundColor,
      serviceFg: css('btnService').color,
      status: $('statusText').textContent,
      dot: css('statusDot').backgroundColor,
      fgBarShown: shown('fgBar'),
      protection: $('protectionLabel').textContent,
      protectionColor: css('protectionLabel').color,
      foreground: $('foregroundText').textContent,
      log: $('logText').textContent,
      updateShown: shown('updateBar'),
      updateText: $('btnUpdate').textContent,
      updateDisabled: $('btnUpdate').disabled,
      settings: $('btnSettings').textContent,
      exit: $('btnExit').textContent,
      fullscreen: $('btnLogFullscreen').textContent,
      copy: $('btnLogCopy').textContent,
      clear: $('btnLogClear').textContent,
      toast: $('toast').textContent,
      toastShown: $('toast').classList.contains('visible'),
    };
  });
}

const rect = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom };
});

describe('main window page', () => {
  before(async () => {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
  });

  after(async () => {
    if (browser) await browser.close();
  });

  describe('first paint and texts', () => {
    it('paints the zh-CN texts before any state and posts "ready" once', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        const v = await view(page);
        const zh = ZH.uiText;
        assert.equal(v.lang, 'zh-CN');
        assert.equal(v.title, zh.desktopDocumentTitle);
        assert.equal(v.heading, '羽笺 Quillbox');
        assert.equal(v.subtitle, zh.desktopSubtitle);
        assert.equal(v.addressTitle, zh.copyUrlTitle);
        assert.equal(v.qrHtml, '');
        assert.equal(v.address, '', 'no address before the host names one');
        assert.equal(v.service, zh.serviceStopped);
        assert.equal(v.status, ZH.singleTexts.statusStopped);
        assert.equal(v.protection, zh.locked);
        assert.equal(v.foreground, ZH.singleTexts.foregroundDetecting);
        assert.equal(v.log, ZH.singleTexts.logInitial);
        assert.deepEqual([v.settings, v.exit, v.fullscreen, v.copy, v.clear],
          [zh.settings, zh.fullExit, zh.logFullscreen, zh.copy, zh.clear]);
        assert.equal(v.fgBarShown, false);
        assert.equal(v.updateShown, false);
        assert.equal(v.toastShown, false);
        assert.deepEqual(await siteLink(page), { shown: false, text: '', href: null }, 'no address before the host names one');
        assert.deepEqual(await sent(page), [READY]);
      });
    });

    it('shows the pushed web-site address and hides the link without one', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [
        [SITE_URL, { shown: true, text: SITE_URL, href: SITE_URL }],
        ['', { shown: false, text: '', href: null }],
        ['http://192.0.2.7/q', { shown: true, text: 'http://192.0.2.7/q', href: 'http://192.0.2.7/q' }],
        [undefined, { shown: false, text: '', href: null }],
        [42, { shown: false, text: '', href: null }],
      ];
      await withPage({}, async (page) => {
        for (const [updateBaseUrl, expected] of cases) {
          await pushState(page, uiState({ updateBaseUrl }));
          assert.deepEqual(await siteLink(page), expected, String(updateBaseUrl));
        }
        assert.deepEqual(await sent(page), [READY]);
      });
    });

    it('falls back to the zh-CN table, key by key, and to the key itself', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        // No uiText at all: every text the page uses comes from its own table,
        // which must agree with the zh-CN text table.
        await pushState(page, uiState({ uiText: undefined, appTitle: '', htmlLang: '', language: 'ja-JP' }));
        const own = await page.evaluate((keys) => keys.map((key) => formatText(key)), PAGE_KEYS);
        assert.deepEqual(own, PAGE_KEYS.map((key) => ZH.uiText[key]));
        let v = await view(page);
        assert.equal(v.title, ZH.uiText.desktopDocumentTitle);
        assert.equal(v.heading, '羽笺 Quillbox');
        assert.equal(v.lang, 'ja-JP');
        assert.equal(v.service, ZH.uiText.serviceStopped);
        assert.equal(v.exit, ZH.uiText.fullExit);
        assert.equal(await page.evaluate(() => formatText('noSuchKey')), 'noSuchKey');

        // A partial table: strings win, anything else falls back.
        await pushState(page, uiState({
          uiText: { settings: 'Preferences', copy: 42, clear: null, mainUpdateFound: 'v{version} / {version} $&' },
          htmlLang: undefined, language: undefined,
        }));
        v = await view(page);
        assert.equal(v.lang, 'zh-CN');
        assert.deepEqual([v.settings, v.copy, v.clear, v.exit], ['Preferences', ZH.uiText.copy, ZH.uiText.clear,
          ZH.uiText.fullExit]);
        assert.equal(await page.evaluate(() => formatText('mainUpdateFound', { version: '2.0' })), 'v2.0 / 2.0 $&');
      });
    });
  });

  describe('state application', () => {
    it('shows the address, QR code, service state, status and log of a state', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        const colors = { BtnStartBg: '#112233', BtnStartText: '#445566', BtnStopBg: '#778899', BtnStopText: '#aabbcc' };
        await pushState(page, uiState({
          config: colors, serviceRunning: true, statusMessage: 'Running · 2 device(s) connected',
          logText: 'hello\nworld\n',
        }));
        let v = await view(page);
        assert.equal(v.lang, 'en');
        assert.equal(v.title, EN.uiText.desktopDocumentTitle);
        assert.equal(v.heading, 'Quillbox');
        assert.equal(v.subtitle, EN.uiText.desktopSubtitle);
        assert.equal(v.logoSrc, LOGO);
        assert.equal(v.logoShown, true);
        assert.equal(v.address, 'http://127.0.0.1:9999/?k=abc');
        assert.equal(v.addressTitle, EN.uiText.copyUrlTitle);
        assert.equal(v.service, EN.uiText.serviceRunning);
        assert.deepEqual([v.serviceBg, v.serviceFg], [rgb(colors.BtnStopBg), rgb(colors.BtnStopText)]);
        assert.equal(v.status, 'Running · 2 device(s) connected');
        assert.equal(v.dot, rgb('#00ff88'));
        assert.equal(v.log, 'hello\nworld\n');
        assert.deepEqual([v.settings, v.exit, v.fullscreen, v.copy, v.clear],
          [EN.uiText.settings, EN.uiText.fullExit, EN.uiText.logFullscreen, EN.uiText.copy, EN.uiText.clear]);
        const svg = await rect(page, '#qrFrame svg');
        assert.deepEqual([svg.width, svg.height], [250, 250]);
        const frame = await rect(page, '#qrFrame');
        assert.deepEqual([frame.width, frame.height], [290, 290]);

        // Stopped, with an empty status and no logo, URL, QR code or log.
        await pushState(page, uiState({
          config: colors, serviceRunning: false, statusMessage: '', logoDataUri: undefined, url: undefined,
          qrSvg: '', logText: undefined,
        }));
        v = await view(page);
        assert.equal(v.service, EN.uiText.serviceStopped);
        assert.deepEqual([v.serviceBg, v.serviceFg], [rgb(colors.BtnStartBg), rgb(colors.BtnStartText)]);
        assert.equal(v.status, '已停止');
        assert.equal(v.dot, rgb('#ff4757'));
        assert.equal(v.logoShown, false);
        assert.equal(v.logoSrc, null);
        assert.equal(v.address, '');
        assert.equal(v.qrHtml, '');
        assert.equal(v.log, '');
      });
    });

    it('shows the protection label and the foreground bar as the state says', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [
        { showStatusBar: true, locked: true, foreground: 'gedit - notes.txt', bar: true, label: 'Locked', color: '#ff4757' },
        { showStatusBar: true, locked: false, foreground: 'xterm', bar: true, label: 'Inputting', color: '#00b050' },
        { showStatusBar: false, locked: false, foreground: 'xterm', bar: false, label: 'Inputting', color: '#00b050' },
        { showStatusBar: 'true', locked: 'true', foreground: undefined, bar: false, label: 'Inputting', color: '#00b050' },
        { showStatusBar: undefined, locked: true, foreground: 'x', bar: false, label: 'Locked', color: '#ff4757' },
      ];
      await withPage({}, async (page) => {
        for (const c of cases) {
          await pushState(page, uiState({
            config: { ShowStatusBar: c.showStatusBar }, protectionLocked: c.locked, foregroundWindow: c.foreground,
          }));
          const v = await view(page);
          const what = JSON.stringify(c);
          assert.equal(v.fgBarShown, c.bar, what);
          assert.equal(v.protection, c.label, what);
          assert.equal(v.protectionColor, rgb(c.color), what);
          assert.equal(v.foreground, c.foreground ?? '', what);
        }
      });
    });

    it('keeps the foreground line clear of the log toolbar', { timeout: TEST_TIMEOUT }, async () => {
      const padding = (page) => page.evaluate(() => ({
        padding: parseFloat(document.getElementById('fgBar').style.paddingRight),
        toolbar: document.getElementById('logToolbar').offsetWidth,
      }));
      await withPage({}, async (page) => {
        await pushState(page, uiState({ config: { ShowStatusBar: true }, foregroundWindow: 'w'.repeat(400) }));
        let p = await padding(page);
        assert.equal(p.padding, p.toolbar + 20);
        const before = p.toolbar;

        // Longer labels widen the toolbar; the padding follows.
        await pushState(page, uiState({
          config: { ShowStatusBar: true }, foregroundWindow: 'w'.repeat(400),
          uiText: { ...EN.uiText, copy: 'Copy the whole log', clear: 'Clear the whole log' },
        }));
        p = await padding(page);
        assert.ok(p.toolbar > before, 'longer labels make a wider toolbar');
        assert.equal(p.padding, p.toolbar + 20);

        await page.click('#btnLogFullscreen');
        p = await padding(page);
        assert.equal(p.padding, p.toolbar + 20);

        // The text is cut with an ellipsis before reaching the toolbar.
        const layout = await page.evaluate(() => {
          const bar = document.getElementById('fgBar');
          const style = getComputedStyle(bar);
          return {
            overflow: style.textOverflow, wrap: style.whiteSpace,
            contentRight: bar.getBoundingClientRect().right - parseFloat(style.paddingRight),
            toolbarLeft: document.getElementById('logToolbar').getBoundingClientRect().left,
          };
        });
        assert.deepEqual([layout.overflow, layout.wrap], ['ellipsis', 'nowrap']);
        assert.ok(layout.contentRight <= layout.toolbarLeft, JSON.stringify(layout));
      });
    });

    it('shows the log as plain text and follows its end', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        const markup = '<b>bold</b><img src="x" onerror="window.__injected = true">\n';
        await pushState(page, uiState({ logText: markup }));
        assert.equal((await view(page)).log, markup);
        assert.equal(await page.$$eval('#logText b, #logText img', (nodes) => nodes.length), 0);
        assert.equal(await page.evaluate(() => window.__injected), undefined);

        const scroll = () => page.$eval('#logText', (el) => ({
          top: el.scrollTop, max: el.scrollHeight - el.clientHeight,
        }));
        let log = Array.from({ length: 200 }, (_, i) => `line ${i}`).join('\n') + '\n';
        await pushState(page, uiState({ logText: log }));
        let s = await scroll();
        assert.ok(s.max > 0 && s.top >= s.max - 1, `scrolled to the end: ${JSON.stringify(s)}`);
        log += 'one more\n';
        await pushState(page, uiState({ logText: log }));
        s = await scroll();
        assert.ok(s.top >= s.max - 1, `still at the end: ${JSON.stringify(s)}`);

        // A reader who scrolled up is not pulled down, neither by a new line
        // nor by a state that repeats the log.
        await page.$eval('#logText', (el) => { el.scrollTop = 0; });
        await pushState(page, uiState({ logText: log, statusMessage: 'other' }));
        await pushState(page, uiState({ logText: log + 'and another\n' }));
        assert.equal((await scroll()).top, 0);
      });
    });
  });

  describe('settings colors', () => {
    const SETTINGS = [
      ['--window-bg', 'WindowBackground', '#101010', '#1a1a2e'],
      ['--title-start', 'TitleGradientStart', '#202020', '#00d9ff'],
      ['--title-end', 'TitleGradientEnd', '#303030', '#00ff88'],
      ['--start-bg', 'BtnStartBg', '#404040', '#e1a900'],
      ['--start-text', 'BtnStartText', '#505050', '#000'],
      ['--stop-bg', 'BtnStopBg', '#606060', '#00b050'],
      ['--stop-text', 'BtnStopText', '#707070', '#fff'],
      ['--log-bg', 'LogBackground', '#808080', '#16213e'],
      ['--log-text', 'LogText', '#909090', '#00ff88'],
      ['--link-color', 'LinkColor', '#a0a0a0', '#666'],
      ['--status-bg', 'StatusBg', '#b0b0b0', '#44444d'],
      ['--status-text', 'StatusText', '#c0c0c0', '#bfbfbf'],
    ];
    // Where a person sees each color.
    const painted = (page) => page.evaluate(() => {
      const css = (id) => getComputedStyle(document.getElementById(id));
      return {
        '--window-bg': getComputedStyle(document.body).backgroundColor,
        '--start-bg': css('btnService').backgroundColor,
        '--start-text': css('btnService').color,
        '--log-bg': css('logPanel').backgroundColor,
        '--log-text': css('logPanel').color,
        '--link-color': css('brandLink').color,
        '--status-bg': css('fgBar').backgroundColor,
        '--status-text': css('fgBar').color,
      };
    });
    const variables = (page) => page.evaluate((names) => {
      const style = getComputedStyle(document.body);
      return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name).trim()]));
    }, SETTINGS.map(([name]) => name));

    it('sets the page colors from the settings and falls back to the defaults', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        const config = Object.fromEntries(SETTINGS.map(([, field, value]) => [field, value]));
        await pushState(page, uiState({ config: { ...config, ShowStatusBar: true } }));
        assert.deepEqual(await variables(page), Object.fromEntries(SETTINGS.map(([name, , value]) => [name, value])));
        for (const [name, color] of Object.entries(await painted(page))) {
          assert.equal(color, rgb(SETTINGS.find(([n]) => n === name)[2]), name);
        }

        // Empty, blank and missing settings all give back the defaults.
        const cleared = Object.fromEntries(SETTINGS.map(([, field], i) => [field, ['', '  ', undefined][i % 3]]));
        await pushState(page, uiState({ config: { ...cleared, ShowStatusBar: true } }));
        assert.deepEqual(await variables(page), Object.fromEntries(SETTINGS.map(([name, , , def]) => [name, def])));
        for (const [name, color] of Object.entries(await painted(page))) {
          assert.equal(color, rgb(SETTINGS.find(([n]) => n === name)[3]), name);
        }
        assert.equal(await page.evaluate(() => document.body.style.cssText), '', 'no variable left on the body');
      });
    });

    it('reads the overlay opacity as a whole percentage, clamped to 0..100', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [
        [150, '1'], ['-5', '0'], ['abc', '.67'], [40, '0.4'], [0, '0'], ['55%', '0.55'], [' 12.9 ', '0.12'],
        [true, '.67'], [undefined, '.67'], ['', '.67'],
      ];
      await withPage({}, async (page) => {
        await pushBackground(page, { kind: 'image', url: PICTURE });
        for (const [setting, expected] of cases) {
          await pushState(page, uiState({ config: { HomeBackgroundOverlayOpacity: setting } }));
          // The variable itself: the painted opacity alone would hide an
          // unclamped value, since CSS clamps it too.
          const seen = await page.$eval('#homeBgOverlay', (el) => ({
            variable: getComputedStyle(document.body).getPropertyValue('--home-bg-overlay-opacity').trim(),
            opacity: getComputedStyle(el).opacity,
          }));
          const what = `setting ${JSON.stringify(setting)}`;
          assert.equal(seen.variable, expected, what);
          assert.equal(seen.opacity, String(Number(expected)), what);
        }
      });
    });
  });

  describe('update notice', () => {
    it('shows the update bar only for an offered version, with the right text and state', { timeout: TEST_TIMEOUT }, async () => {
      const found = (version) => EN.uiText.mainUpdateFound.split('{version}').join(version);
      const cases = [
        { state: { availableUpdateVersion: null }, shown: false },
        { state: { availableUpdateVersion: '   ' }, shown: false },
        { state: { availableUpdateVersion: 1.34 }, shown: false },
        { state: { availableUpdateVersion: ' 1.34 ' }, shown: true, text: found('1.34'), disabled: false },
        { state: { availableUpdateVersion: '1.34', updateActionPending: true }, shown: true, text: found('1.34'), disabled: true },
        { state: { availableUpdateVersion: '1.34', updateInstalling: true }, shown: true,
          text: EN.uiText.mainUpdateInstalling, disabled: true },
        { state: { availableUpdateVersion: '1.35', uiText: {} }, shown: true, text: '发现新版本 v1.35，点击查看', disabled: false },
        { state: { availableUpdateVersion: '1.35', uiText: {}, updateInstalling: true }, shown: true,
          text: '正在下载并升级...', disabled: true },
      ];
      await withPage({}, async (page) => {
        for (const c of cases) {
          await pushState(page, uiState(c.state));
          const v = await view(page);
          const what = JSON.stringify(c.state);
          assert.equal(v.updateShown, c.shown, what);
          assert.equal(await page.evaluate(() => document.body.classList.contains('has-update')), c.shown, what);
          if (!c.shown) continue;
          assert.equal(v.updateText, c.text, what);
          assert.equal(v.updateDisabled, c.disabled, what);
        }
      });
    });

    it('follows an offer through the partial state pushes of a download', { timeout: TEST_TIMEOUT }, async () => {
      const found = (version) => EN.uiText.mainUpdateFound.split('{version}').join(version);
      // The members the host sends as the offer is found, downloaded and withdrawn.
      const steps = [
        { changes: { availableUpdateVersion: '1.40' }, shown: true, text: found('1.40'), disabled: false },
        { changes: { updateActionPending: true, updateInstalling: true }, shown: true,
          text: EN.uiText.mainUpdateInstalling, disabled: true },
        { changes: { logAppend: 'typed' }, shown: true, text: EN.uiText.mainUpdateInstalling, disabled: true },
        { changes: { updateActionPending: false, updateInstalling: false }, shown: true, text: found('1.40'),
          disabled: false },
        { changes: { uiText: ZH.uiText }, shown: true, text: ZH.uiText.mainUpdateFound.split('{version}').join('1.40'),
          disabled: false },
        { changes: { availableUpdateVersion: null }, shown: false },
      ];
      await withPage({}, async (page) => {
        await pushState(page, uiState());
        for (const s of steps) {
          await pushUpdate(page, s.changes);
          const v = await view(page);
          const what = JSON.stringify(s.changes);
          assert.equal(v.updateShown, s.shown, what);
          if (!s.shown) continue;
          assert.equal(v.updateText, s.text, what);
          assert.equal(v.updateDisabled, s.disabled, what);
        }
      });
    });

    it('opens the updater when clicked, and not while disabled', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        await pushState(page, uiState({ availableUpdateVersion: '1.34', updateActionPending: true }));
        const box = await rect(page, '#btnUpdate');
        await page.mouse.click(box.left + box.width / 2, box.top + box.height / 2);
        await pushState(page, uiState({ availableUpdateVersion: '1.34' }));
        await page.click('#btnUpdate');
        assert.deepEqual(await sent(page), [READY, envelope('open_updater')]);
      });
    });
  });

  describe('background', () => {
    const layer = (page) => page.$eval('#homeBg', (el) => {
      const style = getComputedStyle(el);
      return { shown: style.display !== 'none', image: style.backgroundImage };
    });

    it('shows a picture only for an image with a URL, pushed alone or with a state', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        assert.equal((await layer(page)).shown, false, 'no picture before the host sends one');
        const cases = [
          [{ kind: 'image', url: PICTURE }, true],
          [{ kind: 'solid', url: '' }, false],
          [{ kind: 'image', url: PICTURE }, true],
          [{ kind: 'image', url: '' }, false],
          [{ kind: 'solid', url: PICTURE }, false],
        ];
        for (const [background, shown] of cases) {
          await pushBackground(page, background);
          const l = await layer(page);
          assert.equal(l.shown, shown, JSON.stringify(background).slice(0, 60));
          assert.equal(l.image, shown ? `url("${PICTURE}")` : 'none');
        }

        // A state carries the background only when it has the member.
        await pushState(page, { ...uiState(), homeBackground: { kind: 'image', url: PICTURE } });
        assert.equal((await layer(page)).shown, true);
        await pushState(page, uiState());
        assert.equal((await layer(page)).shown, true, 'a state without the member leaves it alone');
        await pushState(page, { ...uiState(), homeBackground: { kind: 'solid', url: '' } });
        assert.deepEqual(await layer(page), { shown: false, image: 'none' });
      });
    });

    it('covers the window above the log panel and never takes clicks', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        await pushState(page, uiState());
        await pushBackground(page, { kind: 'image', url: PICTURE });
        const r = await rect(page, '#homeBg');
        assert.deepEqual([r.left, r.top, r.width, r.bottom], [0, 0, WINDOW.width, WINDOW.height - 250]);
        assert.equal(await page.$eval('#homeBgOverlay', (el) => getComputedStyle(el).backgroundColor),
          'rgb(10, 11, 26)');
        const hit = await page.evaluate(() => document.elementFromPoint(20, 300).id);
        assert.notEqual(hit, 'homeBg');
        assert.notEqual(hit, 'homeBgOverlay');
        await page.click('#btnService');
        assert.deepEqual(await sent(page), [READY, envelope('toggle_service')]);
      });
    });
  });

  describe('copying and toast', () => {
    it('copies the address and the log through the clipboard API', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        await pushState(page, uiState({ logText: 'typed <text>\n' }));
        await page.click('#address');
        await page.click('#btnLogCopy');
        await settle(page);
        await pushState(page, uiState({ logText: undefined }));
        await page.click('#btnLogCopy');
        await settle(page);
        assert.deepEqual(await page.evaluate(() => window.__copied),
          ['http://127.0.0.1:9999/?k=abc', 'typed <text>\n', '']);
        const v = await view(page);
        assert.equal(v.toast, EN.uiText.copied);
        assert.equal(v.toastShown, true);
        assert.deepEqual(await sent(page), [READY]);
      });
    });

    it('reports a failed copy to the host and shows no toast', { timeout: TEST_TIMEOUT }, async () => {
      // clipboard: the page's clipboard API; execCommand: what the copy command
      // answers when the page has to fall back to a selected text area.
      const cases = [
        { clipboard: 'reject', execCommand: true, copied: false, viaTextArea: false },
        { clipboard: 'none', execCommand: true, copied: true, viaTextArea: true },
        { clipboard: 'none', execCommand: false, copied: false, viaTextArea: true },
        { clipboard: 'none', execCommand: 'throw', copied: false, viaTextArea: true },
      ];
      for (const c of cases) {
        await withPage(c, async (page) => {
          await pushState(page, uiState());
          await page.click('#address');
          await settle(page);
          const what = JSON.stringify(c);
          const v = await view(page);
          assert.equal(v.toastShown, c.copied, what);
          if (c.copied) assert.equal(v.toast, EN.uiText.copied, what);
          assert.deepEqual(await sent(page), c.copied ? [READY] : [READY, envelope('copy_failed')], what);
          const exec = await page.evaluate(() => window.__execCopies);
          assert.deepEqual(exec, c.viaTextArea ? [{ command: 'copy', selected: 'http://127.0.0.1:9999/?k=abc' }] : [],
            what);
          assert.equal(await page.$$eval('textarea', (areas) => areas.length), 0, `text area removed: ${what}`);
        });
      }
    });

    it('shows toasts for their duration, the newest replacing the last', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({ clock: true }, async (page) => {
        await pushState(page, uiState());
        await page.click('#address');
        await settle(page);
        await page.clock.runFor(1400);
        assert.equal((await view(page)).toastShown, true);
        await page.clock.runFor(150);
        assert.equal((await view(page)).toastShown, false, 'a copy toast lasts 1.5 s');

        await pushUpdateResult(page, { message: 'You are already on the latest version' });
        await page.clock.runFor(5900);
        let v = await view(page);
        assert.deepEqual([v.toast, v.toastShown], ['You are already on the latest version', true]);
        await page.clock.runFor(150);
        assert.equal((await view(page)).toastShown, false, 'an update result lasts 6 s');

        // An update result replaces a copy toast at once and keeps its own 6 s.
        await page.click('#btnLogCopy');
        await settle(page);
        await page.clock.runFor(1000);
        await pushUpdateResult(page, { message: 'Update check failed: timeout' });
        v = await view(page);
        assert.deepEqual([v.toast, v.toastShown], ['Update check failed: timeout', true]);
        await page.clock.runFor(1000);
        assert.equal((await view(page)).toastShown, true, 'the copy toast timer was cancelled');

        await pushUpdateResult(page, {});
        v = await view(page);
        assert.deepEqual([v.toast, v.toastShown], ['', true]);
        assert.equal(await page.$eval('#toast', (el) => getComputedStyle(el).pointerEvents), 'none');
      });
    });
  });

  describe('full-screen log', () => {
    it('toggles with its button, leaves with Escape, and tells nobody', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        await pushState(page, uiState());
        const button = () => page.$eval('#btnLogFullscreen', (b) => ({
          text: b.textContent, title: b.title, label: b.getAttribute('aria-label'), pressed: b.getAttribute('aria-pressed'),
        }));
        const normal = { text: EN.uiText.logFullscreen, title: EN.uiText.logFullscreen,
          label: EN.uiText.logFullscreen, pressed: 'false' };
        const full = { text: EN.uiText.exitLogFullscreen, title: EN.uiText.exitLogFullscreen,
          label: EN.uiText.exitLogFullscreen, pressed: 'true' };

        // Escape outside full-screen mode changes nothing.
        await page.keyboard.press('Escape');
        assert.deepEqual(await button(), normal);
        assert.equal((await rect(page, '#logPanel')).height, 250);

        await page.click('#btnLogFullscreen');
        assert.deepEqual(await button(), full);
        const r = await rect(page, '#logPanel');
        assert.deepEqual([r.left, r.top, r.width, r.height], [0, 0, WINDOW.width, WINDOW.height]);
        const z = await page.evaluate(() => ['logPanel', 'toast'].map((id) =>
          Number(getComputedStyle(document.getElementById(id)).zIndex)));
        assert.ok(z[1] > z[0], 'the toast stays above the full-screen log');

        // A state keeps the mode and labels it in the new language.
        await pushState(page, uiState({ uiText: undefined }));
        assert.equal((await button()).text, ZH.uiText.exitLogFullscreen);
        await pushState(page, uiState());

        await page.keyboard.press('Escape');
        assert.deepEqual(await button(), normal);
        const back = await rect(page, '#logPanel');
        assert.deepEqual([back.top, back.height], [WINDOW.height - 250, 250]);

        await page.click('#btnLogFullscreen');
        await page.click('#btnLogFullscreen');
        assert.deepEqual(await button(), normal);
        assert.deepEqual(await sent(page), [READY]);
      });
    });
  });

  describe('commands', () => {
    it('posts one envelope per button', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [
        ['#btnService', 'toggle_service'],
        ['#btnSettings', 'open_settings'],
        ['#btnExit', 'exit'],
        ['#btnUpdate', 'open_updater'],
        ['#btnLogClear', 'clear_log'],
        ['#brandLink', 'open_brand_url'],
      ];
      await withPage({}, async (page) => {
        await pushState(page, uiState({ availableUpdateVersion: '1.34' }));
        for (const [selector, cmd] of cases) {
          const before = (await sent(page)).length;
          await page.click(selector);
          assert.deepEqual((await sent(page)).slice(before), [envelope(cmd)], selector);
        }
        assert.equal(page.url(), PAGE_URL, 'the web-site link does not navigate the page');
      });
    });
  });

  describe('log changes', () => {
    const logShown = (page) => page.$eval('#logText', (el) => el.textContent);
    const copied = async (page) => {
      await page.click('#btnLogCopy');
      await settle(page);
      return page.evaluate(() => window.__copied.at(-1));
    };

    it('follows appends and cuts at both ends, and copies the whole log', { timeout: TEST_TIMEOUT }, async () => {
      const line = (n, length) => `${n}`.padEnd(length - 1, '-') + '\n';
      const long = line(1, 3000) + line(2, 5000) + 'x'.repeat(20000);
      // Each update, and the text the page must then hold.
      const steps = [
        [{ logAppend: 'abc' }, 'Ready\nabc'],
        [{ logCutEnd: 1, logAppend: 'Z😀' }, 'Ready\nabZ😀'],
        [{ logCutEnd: 2 }, 'Ready\nabZ'],
        [{ logCutStart: 6 }, 'abZ'],
        [{ logAppend: long }, 'abZ' + long],
        [{ logCutStart: 4000, logAppend: '\nend' }, ('abZ' + long).slice(4000) + '\nend'],
        [{ logCutStart: 4000, logCutEnd: 20001 }, '--\nxxx'],
        [{ statusMessage: 'other' }, '--\nxxx'],
        [{ logText: 'cleared\n' }, 'cleared\n'],
        [{ logAppend: '<b>x</b>' }, 'cleared\n<b>x</b>'],
      ];
      await withPage({}, async (page) => {
        await pushState(page, uiState({ logText: 'Ready\n' }));
        for (const [changes, expected] of steps) {
          const what = JSON.stringify(changes).slice(0, 80);
          await pushUpdate(page, changes);
          assert.equal(await logShown(page), expected, what);
          assert.equal(await copied(page), expected, what);
        }
        assert.equal(await page.$$eval('#logText b', (nodes) => nodes.length), 0);
        assert.equal((await view(page)).status, 'other');
        assert.deepEqual(await sent(page), [READY]);
      });
    });

    it('changes only the end of a long log and leaves a reader where they are', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        const log = Array.from({ length: 1200 }, (_, i) => `line ${i} `.padEnd(99, '.')).join('\n') + '\n';
        await pushState(page, uiState({ logText: log }));
        const scroll = () => page.$eval('#logText', (el) => ({ top: el.scrollTop, max: el.scrollHeight - el.clientHeight }));
        let s = await scroll();
        assert.ok(s.max > 0 && s.top >= s.max - 1, `at the end: ${JSON.stringify(s)}`);

        // Typing touches the end: the text before it stays as it was, node
        // for node, instead of the whole log being put in again.
        const touched = await page.evaluate(() => {
          const changed = new Set();
          const observer = new MutationObserver((records) => records.forEach((r) => changed.add(r.target)));
          observer.observe(document.getElementById('logText'), { childList: true, characterData: true, subtree: true });
          window.__QUILLBOX_UPDATE_STATE__({ logAppend: 'typed' });
          const records = observer.takeRecords();
          records.forEach((r) => changed.add(r.target));
          observer.disconnect();
          return [...changed].map((node) => (node.textContent ?? '').length);
        });
        assert.ok(touched.length > 0 && touched.every((length) => length < 20000), `touched: ${touched}`);
        s = await scroll();
        assert.ok(s.top >= s.max - 1, `still at the end: ${JSON.stringify(s)}`);

        await page.$eval('#logText', (el) => { el.scrollTop = 0; });
        await pushUpdate(page, { logAppend: 'more\n'.repeat(50) });
        assert.equal((await scroll()).top, 0, 'a reader who scrolled up stays');
        await pushUpdate(page, { logCutStart: 5000 });
        assert.equal(await logShown(page), (log + 'typed' + 'more\n'.repeat(50)).slice(5000));
      });
    });

    it('asks the host to clear and shows the cleared log it sends back', { timeout: TEST_TIMEOUT }, async () => {
      await withPage({}, async (page) => {
        await pushState(page, uiState({ logText: 'x'.repeat(100000) }));
        for (let i = 0; i < 20; i++) await pushUpdate(page, { logCutStart: 5000, logAppend: 'y'.repeat(5000) });
        await page.click('#btnLogClear');
        assert.deepEqual(await sent(page), [READY, envelope('clear_log')]);
        await pushUpdate(page, { logText: EN.singleTexts.logCleared });
        assert.equal(await logShown(page), EN.singleTexts.logCleared);
        assert.equal(await copied(page), EN.singleTexts.logCleared);
      });
    });
  });

  describe('window sizes', () => {
    // The window's size limits, and the heights of 768- and 800-pixel
    // screens once panels and title bars have taken their share.
    const HEIGHTS = [560, 700, 760, 850, 1165];
    const WIDTHS = [760, 880];
    const KEY = ['#qrFrame', '#address', '#btnService', '#statusPill'];
    const url = 'http://192.168.100.123:9999/?k=AbCdEfGhIjKlMnOpQrStUv';
    const bin = process.env.QUILLBOX_QR_SVG_BIN;

    it('keeps the QR code, the address, the service button and the status in view at every size',
      { timeout: 120_000, skip: bin ? false : 'QUILLBOX_QR_SVG_BIN is not set' }, async () => {
        const qrSvg = execFileSync(bin, [url], { encoding: 'utf8' });
        await withPage({}, async (page) => {
          for (const [texts, language] of [[EN, 'en'], [ZH, 'zh-CN']]) {
            for (const update of [null, '1.34']) {
              await pushState(page, uiState({ uiText: texts.uiText, htmlLang: language, url, qrSvg,
                statusMessage: texts.singleTexts.statusStopped, availableUpdateVersion: update,
                config: { ShowStatusBar: true } }));
              for (const width of WIDTHS) {
                for (const height of HEIGHTS) {
                  const what = `${language} ${width} x ${height}${update ? ' with an update' : ''}`;
                  await page.setViewportSize({ width, height });
                  const seen = await page.evaluate((selectors) => {
                    const hero = document.getElementById('hero').getBoundingClientRect();
                    return {
                      scrolls: document.documentElement.scrollHeight > innerHeight
                        || document.getElementById('hero').scrollHeight > document.getElementById('hero').clientHeight + 1,
                      boxes: selectors.map((selector) => {
                        const el = document.querySelector(selector);
                        const r = el.getBoundingClientRect();
                        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                        return {
                          selector, inHero: r.width > 0 && r.height > 0 && r.left >= hero.left && r.right <= hero.right
                            && r.top >= hero.top && r.bottom <= hero.bottom,
                          uncovered: el.contains(hit),
                        };
                      }),
                      qr: (() => {
                        const r = document.getElementById('qrFrame').getBoundingClientRect();
                        return { x: r.left, y: r.top, width: r.width, height: r.height };
                      })(),
                    };
                  }, KEY);
                  assert.equal(seen.scrolls, false, `${what}: nothing to scroll`);
                  for (const box of seen.boxes) {
                    assert.ok(box.inHero && box.uncovered, `${what}: ${box.selector} ${JSON.stringify(box)}`);
                  }
                  const shot = readPng(await page.screenshot({ clip: seen.qr }));
                  const code = jsQR(shot.data, shot.width, shot.height);
                  assert.equal(code?.data, url, `${what}: the QR code (${Math.round(seen.qr.width)} px) decodes`);
                }
              }
            }
          }
        });
      });

    it('breaks no word and cuts no text in any language, at the default and the smallest size', { timeout: 120_000 }, async () => {
      const faults = [];
      await withPage({}, async (page) => {
        for (const { language, uiText, singleTexts } of LANGUAGES) {
          for (const update of [null, '1.34']) {
            await pushState(page, uiState({ uiText, htmlLang: language, language, serviceRunning: true,
              statusMessage: singleTexts.statusReceiving, logText: singleTexts.logInitial,
              foregroundWindow: singleTexts.foregroundDetecting, availableUpdateVersion: update,
              config: { ShowStatusBar: true } }));
            for (const viewport of [WINDOW, { width: 760, height: 560 }]) {
              await page.setViewportSize(viewport);
              const found = await layoutFaults(page, { skip: '#address, #logText, #foregroundText',
                noSideScroll: 'html, body' });
              // The service button says what it does on one line.
              const lines = await page.$eval('#btnService', (b) => {
                const range = document.createRange();
                range.selectNodeContents(b);
                return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
              });
              if (lines > 1) found.push(`the service button takes ${lines} lines`);
              const where = `${language} ${viewport.width}x${viewport.height}${update ? ' with an update' : ''}`;
              faults.push(...found.map((fault) => `${where}: ${fault}`));
            }
          }
        }
      });
      assert.deepEqual(faults, [], faults.join('\n'));
    });

    it('gives the log 250 px, 150 px in low windows, and the QR code its full size when there is room', { timeout: TEST_TIMEOUT }, async () => {
      const measure = (page) => page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const svg = document.querySelector('#qrFrame svg').getBoundingClientRect();
        return {
          log: box('logPanel').height, qr: box('qrFrame').width, qrHeight: box('qrFrame').height, svg: svg.width,
          title: parseFloat(getComputedStyle(document.getElementById('appTitle')).fontSize),
          bgBottom: box('homeBg').bottom,
        };
      });
      await withPage({}, async (page) => {
        await pushState(page, uiState());
        await pushBackground(page, { kind: 'image', url: PICTURE });
        let m = await measure(page);
        assert.deepEqual([m.log, m.qr, m.qrHeight, m.svg, m.bgBottom], [250, 290, 290, 250, 1165 - 250]);
        assert.ok(m.title >= 30 && m.title <= 38, `title size ${m.title}`);

        await page.setViewportSize({ width: 760, height: 850 });
        m = await measure(page);
        assert.deepEqual([m.log, m.qr, m.qrHeight, m.bgBottom], [250, 290, 290, 850 - 250], 'beside the texts');

        await page.setViewportSize({ width: 760, height: 700 });
        m = await measure(page);
        assert.deepEqual([m.log, m.bgBottom, m.title], [150, 700 - 150, 31.92]);
        assert.equal(m.qr, m.qrHeight, 'square');

        await pushState(page, uiState({ availableUpdateVersion: '1.34' }));
        m = await measure(page);
        assert.deepEqual([m.log, m.title], [150, 26]);
        assert.equal(m.qr, m.qrHeight, 'square');

        await page.setViewportSize({ width: 760, height: 701 });
        assert.equal((await measure(page)).log, 250);
      });
    });
  });
});
