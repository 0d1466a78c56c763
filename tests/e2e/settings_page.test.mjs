// Browser tests of the settings window page.
//
// The page is opened from its file with a fake `window.ipc` installed before
// its scripts run; the tests play the host by evaluating the same script
// lines the host evaluates, and read back the commands the page posted.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { LANGUAGES, layoutFaults } from './lib/layout.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(HERE, '../../assets');
const PAGE_URL = pathToFileURL(path.join(ASSETS, 'settings/index.html')).href;
const EN = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/en-US.json'), 'utf8')).uiText;
const ZH = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/zh-CN.json'), 'utf8')).uiText;

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const WINDOW = { width: 800, height: 800 };
const TEST_TIMEOUT = 30_000;

const slot = (name, shortcut, extra = {}) => ({
  Name: name, Shortcut: shortcut, SlotType: 'Shortcut', SystemAction: '', BackgroundColor: '', TextColor: '', ...extra,
});
const TWENTY_SLOTS = Array.from({ length: 20 }, (_, i) => slot(`Key ${i}`, `Ctrl+F${i + 1}`));
const RULES = [
  { Trigger: 'addr', Type: 0, Replacement: '1 Main Street', IsEnabled: true, SuppressPunctuation: false, Description: 'home' },
  { Trigger: 'save', Type: 1, Replacement: 'Ctrl+S', IsEnabled: true, SuppressPunctuation: true, Description: '' },
  { Trigger: 'bye', Type: 0, Replacement: 'Goodbye', IsEnabled: false, SuppressPunctuation: false, Description: '' },
];

// A settings record as the host sends it (the members the page edits).
function savedConfig(overrides = {}) {
  return {
    Port: 9999, WebTitle: 'Quillbox', AutoHideOnStart: false, ScanInterval: 500, Language: 'en-US',
    WebClearText: 'Clear', ShowWebClearIcon: false, DebounceMs: 150, ShortcutPadEnabled: true,
    ShortcutPadRows: 5, ShortcutPadCols: 4, ShortcutPadSlots: TWENTY_SLOTS, CustomColors: ['#112233'],
    WindowBackground: '#1a1a2e', TitleGradientStart: '#00d9ff', TitleGradientEnd: '#00ff88',
    BtnStartBg: '#E1A900', BtnStartText: '#000000', BtnStopBg: '#00B050', BtnStopText: '#FFFFFF',
    LogBackground: '#16213e', LogText: '#00ff88', LinkColor: '#666666', StatusBg: '#44444D', StatusText: '#BFBFBF',
    ShowStatusBar: false, HomeBackgroundMode: 'DefaultImage', HomeBackgroundImagePath: '',
    HomeBackgroundOverlayOpacity: 67, WebBgGradientStart: '#1a1a2e', WebBgGradientEnd: '#0f3460',
    WebTitleGradientStart: '#00d9ff', WebTitleGradientEnd: '#00ff88', WebTitleBarColor: '#A5A5A5',
    WebInputHeight: '100px', InputBg: 'rgba(255,255,255,0.05)', InputText: '#ffffff', InputBorderFocus: '#00d9ff',
    BtnClearBgStart: '#FFC000', BtnClearBgEnd: '#FFB000', BtnClearText: '#000000',
    BtnClearShadow: 'rgba(255,192,0,0.4)', GlobalSuppressedChars: ',.?', UseClientSideRules: true, Rules: RULES,
    ...overrides,
  };
}

function uiState(overrides = {}) {
  const { config, ...rest } = overrides;
  return {
    config: savedConfig(config),
    defaults: savedConfig({ Port: 1, Language: 'System', Rules: [], WindowBackground: '#010101', LogText: '#020202',
      BtnClearShadow: '#030303', HomeBackgroundOverlayOpacity: 50, WebInputHeight: '90px',
      ShortcutPadRows: 3, ShortcutPadCols: 3, ShortcutPadSlots: [slot('Copy', 'Ctrl+C')] }),
    autoStart: false,
    languageMode: 'en-US', language: 'en-US', htmlLang: 'en',
    languageOptions: [{ mode: 'en-US', label: 'English' }, { mode: 'de-DE', label: 'Deutsch' }],
    uiText: EN,
    fixLanGuideUrl: 'https://example.org/en/tutorials/fix-lan-connection/',
    currentVersion: '1.2.3', updateBaseUrl: 'https://example.org', updateCheckIntervalDays: 7,
    ...rest,
  };
}

let browser;

async function withPage(body, { viewport = WINDOW, state = uiState() } = {}) {
  const context = await browser.newContext({ viewport });
  try {
    await context.addInitScript(() => {
      window.__sent = [];
      window.ipc = { postMessage: (text) => window.__sent.push(JSON.parse(text)) };
    });
    await context.addInitScript((texts) => { window.QUILLBOX_PAGE_TEXT = texts; },
      { language: 'zh-CN', htmlLang: 'zh-CN', uiText: ZH });
    const page = await context.newPage();
    page.setDefaultTimeout(10_000);
    await page.goto(PAGE_URL);
    if (state) await pushState(page, state);
    await body(page);
  } finally {
    await context.close();
  }
}

// Exactly the script lines the host evaluates.
const pushState = (page, state) => page.evaluate(`window.__QUILLBOX_SET_STATE__(${JSON.stringify(state)});`);
const resetPage = (page) => page.evaluate('window.__QUILLBOX_RESET_SETTINGS__?.();');
const callHost = (page, name, argument) => page.evaluate(`window.${name}(${JSON.stringify(argument)});`);

const sent = (page) => page.evaluate(() => window.__sent.slice());
const clearSent = (page) => page.evaluate(() => { window.__sent.length = 0; });
const commands = async (page) => (await sent(page)).map((m) => m.cmd);

async function savedPayload(page) {
  await clearSent(page);
  await page.click('#btnSave');
  const all = await sent(page);
  assert.deepEqual(all.map((m) => m.cmd), ['save_settings']);
  return all[0].payload;
}

const openTab = (page, id) => page.click(`[data-tab="${id}"]`);
const field = (name) => `.tab-page:not([hidden]) [data-field="${name}"]`;
const toastText = (page) => page.$eval('#toast', (t) => (t.classList.contains('visible') ? t.textContent : ''));
const confirmYes = (page) => page.click('#confirm [data-confirm="ok"]');

async function typeInto(page, selector, text) {
  await page.fill(selector, text);
  await page.$eval(selector, (input) => input.blur());
}

const ruleRows = (page) => page.$$eval('tr.rule', (rows) => rows.map((row) => ({
  trigger: row.children[1].textContent,
  selected: row.classList.contains('selected'),
})));
const cellNames = (page, root = '.pad-wrap > .pad') =>
  page.$$eval(`${root} [data-slot-index]`, (cells) => cells.map((c) => c.querySelector('.name').textContent));

describe('settings page', () => {
  before(async () => {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
  });
  after(async () => {
    if (browser) await browser.close();
  });

  describe('layout and texts', () => {
    it('paints the host texts before any state, posts "settings_ready" once, then follows the pushed language',
      { timeout: TEST_TIMEOUT }, async () => {
        await withPage(async (page) => {
          assert.equal(await page.title(), ZH.settingsTitle);
          assert.equal(await page.textContent('#btnSave'), ZH.saveApply);
          assert.deepEqual(await commands(page), ['settings_ready']);
          await pushState(page, uiState());
          const tabs = await page.$$eval('[data-tab]', (all) => all.map((t) => [t.dataset.tab, t.textContent]));
          assert.deepEqual(tabs, [['parameters', EN.tabParameters], ['pc', EN.tabPc], ['web', EN.tabWeb],
            ['rules', EN.tabRules], ['shortcutPad', EN.tabShortcutPad], ['about', EN.tabAbout]]);
          assert.deepEqual(await page.$$eval('#footer button', (b) => b.map((x) => x.textContent)),
            [EN.defaults, EN.saveApply, EN.cancel]);
          assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
          assert.equal(await page.isVisible('[data-page="parameters"]'), true);
          assert.equal(await page.isVisible('[data-page="pc"]'), false);
          assert.deepEqual(await commands(page), ['settings_ready']);
        }, { state: null });
      });

    it('writes every value as text, never as markup', { timeout: TEST_TIMEOUT }, async () => {
      const hostile = '<img src=x onerror="window.__owned=1">\'&"';
      const state = uiState({ config: { WebTitle: hostile, Rules: [{ ...RULES[0], Trigger: hostile, Description: hostile }],
        ShortcutPadSlots: [slot(hostile, hostile), ...TWENTY_SLOTS.slice(1)] } });
      await withPage(async (page) => {
        for (const tab of ['web', 'rules', 'shortcutPad']) await openTab(page, tab);
        assert.equal(await page.$eval('[data-field="WebTitle"]', (i) => i.value), hostile);
        assert.equal(await page.$eval('tr.rule td:nth-child(2)', (c) => c.textContent), hostile);
        assert.equal(await page.$eval('[data-slot-index="0"] .name', (c) => c.textContent), hostile);
        assert.equal(await page.evaluate(() => window.__owned), undefined);
        assert.equal(await page.$$eval('#panel img', (all) => all.length), 0);
      }, { state });
    });

    it('keeps long German and Russian labels inside the window', { timeout: TEST_TIMEOUT }, async () => {
      for (const code of ['de-DE', 'ru-RU']) {
        const table = JSON.parse(readFileSync(path.join(ASSETS, `i18n/${code}.json`), 'utf8')).uiText;
        await withPage(async (page) => {
          for (const tab of ['parameters', 'pc', 'web', 'rules', 'shortcutPad', 'about']) {
            await openTab(page, tab);
            const overflow = await page.evaluate(() => {
              const panel = document.getElementById('panel');
              const tabs = document.getElementById('tabs');
              return { panel: panel.scrollWidth - panel.clientWidth, tabs: tabs.scrollWidth - tabs.clientWidth,
                body: document.body.scrollWidth - document.body.clientWidth };
            });
            assert.deepEqual(overflow, { panel: 0, tabs: 0, body: 0 }, `${code} ${tab}`);
          }
        }, { viewport: { width: 720, height: 560 }, state: uiState({ uiText: table, htmlLang: code }) });
      }
    });

    // Every tab and dialog in every language, at the default and the
    // smallest window size, measured as laid out.
    it('breaks no word, cuts no text or color, keeps labels with their boxes and the tabs on one row',
      { timeout: 300_000 }, async () => {
        const LAYOUT = {
          skip: 'td.text',
          whole: '[data-color-field], [data-slot-color], [data-field="Port"], [data-field="ScanInterval"]',
          pairs: [
            { within: '.color', label: '.label', box: 'input' },
            { within: '.row', label: '.label', box: 'input:not([type="checkbox"]), select' },
            { within: '.toolbar', label: 'span', box: '[data-field="GlobalSuppressedChars"]' },
          ],
          oneRow: '#tabs',
          noSideScroll: 'body, #panel, #tabs, .dialog, .table-wrap, .pad-wrap',
        };
        const SIZES = [{ width: 800, height: 800 }, { width: 720, height: 560 }];
        const faults = [];
        for (const { language, uiText, shortcutPadNames } of LANGUAGES) {
          const state = uiState({ uiText, htmlLang: language, languageMode: language, language, languageOptions: [],
            config: { Language: language, HomeBackgroundMode: 'CustomImage', HomeBackgroundImagePath: '/home/me/sky.png',
              ShortcutPadSlots: shortcutPadNames.map((name, i) => slot(name, `Ctrl+Alt+F${i + 1}`)) } });
          for (const viewport of SIZES) {
            await withPage(async (page) => {
              const where = `${language} ${viewport.width}x${viewport.height}`;
              const measure = async (what, root) => {
                for (const fault of await layoutFaults(page, { ...LAYOUT, root })) faults.push(`${where} ${what}: ${fault}`);
              };
              for (const tab of ['parameters', 'pc', 'web', 'rules', 'about', 'shortcutPad']) {
                await openTab(page, tab);
                await measure(tab);
              }
              await page.dblclick('[data-slot-index="0"]');
              await measure('slot editor', '#dialog');
              await page.keyboard.press('Escape');
              await page.click('[data-slot-index="1"]', { button: 'right' });
              await measure('slot menu', '#menu');
              await page.keyboard.press('Escape');
              await openTab(page, 'rules');
              await page.dblclick('tr.rule >> nth=1 >> td >> nth=1');
              await measure('rule editor', '#dialog');
              await page.keyboard.press('Escape');
              await page.click('#btnDefaults');
              await measure('confirmation', '#confirm');
            }, { viewport, state });
          }
        }
        assert.deepEqual(faults, [], faults.join('\n'));
      });
  });

  describe('fields', () => {
    it('clamps number boxes and stores the input height with "px"', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [
        // tab, field, typed, stored, shown afterwards
        ['parameters', 'Port', '80', 1024, '1024'],
        ['parameters', 'Port', 'abc', 9999, '9999'],
        ['parameters', 'Port', '70000', 65535, '65535'],
        ['parameters', 'Port', ' +8080 tcp', 8080, '8080'],
        ['parameters', 'ScanInterval', '20', 100, '100'],
        ['parameters', 'ScanInterval', '', 500, '500'],
        ['web', 'WebInputHeight', '25', '30px', '30'],
        ['web', 'WebInputHeight', '900', '500px', '500'],
        ['pc', 'HomeBackgroundOverlayOpacity', '-5', 0, '0'],
      ];
      await withPage(async (page) => {
        for (const [tab, name, typed, stored, shown] of cases) {
          await resetPage(page);
          await openTab(page, tab);
          await typeInto(page, `${field(name)}[data-number]`, typed);
          assert.equal(await page.$eval(`${field(name)}[data-number]`, (i) => i.value), shown, `${name} ${typed}`);
          assert.equal((await savedPayload(page)).config[name], stored, `${name} ${typed}`);
        }
      });
    });

    it('shows a stored input height without its unit, in any letter case', { timeout: TEST_TIMEOUT }, async () => {
      for (const [stored, shown] of [['120PX', '120'], ['45px', '45'], ['tall', '100']]) {
        await withPage(async (page) => {
          await openTab(page, 'web');
          assert.equal(await page.$eval(field('WebInputHeight'), (i) => i.value), shown);
        }, { state: uiState({ config: { WebInputHeight: stored } }) });
      }
    });

    it('checks color texts when the box is left', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [
        // typed, stored, marked invalid, toast
        ['#12', '#000000', true, EN.colorInvalid],
        ['red', '#000000', true, EN.colorInvalid],
        ['rgb(10, 20, 30)', 'rgb(10, 20, 30)', false, ''],
        ['RGBA( 10%,20 , 30, 0.5 )', 'RGBA( 10%,20 , 30, 0.5 )', false, ''],
        ['#abcd', '#abcd', false, ''],
        ['  #A1B2C3  ', '  #A1B2C3  ', false, ''],
      ];
      for (const [typed, stored, invalid, toast] of cases) {
        await withPage(async (page) => {
          await openTab(page, 'pc');
          const box = '[data-color-field="LogText"]';
          await typeInto(page, box, typed);
          assert.equal(await page.$eval(box, (i) => i.value), stored, typed);
          assert.equal(await page.$eval(box, (i) => i.classList.contains('invalid')), invalid, typed);
          assert.equal(await toastText(page), toast, typed);
          assert.equal((await savedPayload(page)).config.LogText, stored, typed);
        });
      }
    });

    it('paints swatches as the text is typed and opens the picker with the field\'s colors', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'pc');
        await page.fill('[data-color-field="BtnStopBg"]', '#0000ff');
        assert.equal(await page.$eval('[data-swatch="BtnStopBg"]', (s) => getComputedStyle(s).backgroundColor),
          'rgb(0, 0, 255)');
        await clearSent(page);
        await page.click('[data-swatch="BtnStopBg"]');
        assert.deepEqual(await sent(page), [{ cmd: 'open_color_picker', payload: { field: 'BtnStopBg',
          label: EN.runningButtonBg, currentColor: '#0000ff', defaultColor: '#00B050', customColors: ['#112233'] } }]);
        await callHost(page, '__QUILLBOX_PICK_COLOR_RESULT__', { field: 'BtnStopBg', color: '#ABCDEF' });
        assert.equal(await page.$eval('[data-color-field="BtnStopBg"]', (i) => i.value), '#ABCDEF');
        await callHost(page, '__QUILLBOX_PICK_COLOR_RESULT__', { field: 'LinkColor', color: '' });
        await callHost(page, '__QUILLBOX_PICK_COLOR_RESULT__', { field: 7, color: '#ffffff' });
        const config = (await savedPayload(page)).config;
        assert.deepEqual([config.BtnStopBg, config.LinkColor], ['#ABCDEF', '#000000']);
      });
    });

    it('shows the background rows that the mode needs', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [['DefaultImage', true, false], ['SolidColor', false, false], ['CustomImage', true, true]];
      await withPage(async (page) => {
        await openTab(page, 'pc');
        for (const [mode, overlay, image] of cases) {
          await page.selectOption(field('HomeBackgroundMode'), mode);
          assert.deepEqual([await page.isVisible('[data-row="overlay"]'), await page.isVisible('[data-row="image"]')],
            [overlay, image], mode);
        }
        await page.fill('[data-row="overlay"] [data-number]', '40');
        assert.equal(await page.$eval('[data-row="overlay"] input[type="range"]', (r) => r.value), '40');
        await page.click('[data-action="browse"]');
        assert.equal((await sent(page)).at(-1).cmd, 'browse_background');
        await page.click('[data-action="restoreBackground"]');
        assert.equal(await page.isVisible('[data-row="image"]'), false);
        await callHost(page, '__QUILLBOX_SET_BACKGROUND_PATH__', '/home/me/<sky>.png');
        assert.equal(await page.$eval(field('HomeBackgroundImagePath'), (i) => i.value), '/home/me/<sky>.png');
        const config = (await savedPayload(page)).config;
        assert.deepEqual([config.HomeBackgroundMode, config.HomeBackgroundImagePath, config.HomeBackgroundOverlayOpacity],
          ['CustomImage', '/home/me/<sky>.png', 40]);
      });
    });

    it('sends only the language at once and keeps the other edits pending', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await typeInto(page, field('Port'), '8123');
        await clearSent(page);
        await page.selectOption('#language', 'de-DE');
        assert.deepEqual(await sent(page), [{ cmd: 'set_language', payload: { languageMode: 'de-DE' } }]);
        // The host saves the language and pushes the state again in it.
        const de = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/de-DE.json'), 'utf8')).uiText;
        await pushState(page, uiState({ uiText: de, config: { Language: 'de-DE' } }));
        assert.equal(await page.textContent('#btnSave'), de.saveApply);
        assert.equal(await page.$eval(field('Port'), (i) => i.value), '8123');
        const config = (await savedPayload(page)).config;
        assert.deepEqual([config.Port, config.Language], [8123, 'de-DE']);
      });
    });

    it('starts from the saved settings again after a cancel', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await typeInto(page, field('Port'), '8123');
        await page.check('[data-autostart]');
        await openTab(page, 'rules');
        await page.click('tr.rule >> nth=0');
        await clearSent(page);
        await page.click('#btnCancel');
        assert.deepEqual(await commands(page), ['cancel_settings']);
        await resetPage(page);
        await pushState(page, uiState());
        assert.equal(await page.isVisible('[data-page="parameters"]'), true);
        assert.equal(await page.$eval(field('Port'), (i) => i.value), '9999');
        assert.equal(await page.isChecked('[data-autostart]'), false);
        await openTab(page, 'rules');
        assert.deepEqual((await ruleRows(page)).map((r) => r.selected), [false, false, false]);
      });
    });

    it('restores the colors only, after confirming', { timeout: TEST_TIMEOUT }, async () => {
      const state = uiState({ config: { Port: 8123, LogText: '#abcdef', HomeBackgroundMode: 'CustomImage',
        HomeBackgroundImagePath: '/p.png', WebInputHeight: '200px' } });
      await withPage(async (page) => {
        await page.click('#btnDefaults');
        assert.equal(await page.textContent('#confirm .message'), EN.resetColorsConfirm);
        await page.click('#confirm [data-confirm="cancel"]');
        assert.equal((await savedPayload(page)).config.LogText, '#abcdef', 'refused: nothing changes');
        await page.click('#btnDefaults');
        await confirmYes(page);
        const config = (await savedPayload(page)).config;
        const expected = { ...state.config, WindowBackground: '#010101', LogText: '#020202', BtnClearShadow: '#030303',
          HomeBackgroundMode: 'DefaultImage', HomeBackgroundImagePath: '', HomeBackgroundOverlayOpacity: 50,
          WebInputHeight: '90px' };
        assert.deepEqual(config, expected);
        assert.deepEqual((await sent(page)).map((m) => m.cmd), ['save_settings'], 'nothing else went to the host');
      }, { state });
    });

    it('asks for a new access key only after confirming', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await clearSent(page);
        await page.click('[data-action="newAccessKey"]');
        assert.equal(await page.textContent('#confirm .message'), EN.newAccessKeyConfirm);
        await page.click('#confirm [data-confirm="cancel"]');
        assert.deepEqual(await sent(page), [], 'refused: nothing goes to the host');
        await page.click('[data-action="newAccessKey"]');
        await confirmYes(page);
        assert.deepEqual(await sent(page), [{ cmd: 'new_access_key', payload: {} }]);
      });
    });

    it('sends the links and the update check as commands', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await clearSent(page);
        await page.click('[data-action="fixLanGuide"]');
        await openTab(page, 'about');
        assert.equal(await page.textContent('[data-about="version"]'), EN.currentVersion + '1.2.3');
        assert.equal(await page.textContent('[data-about="interval"]'), `${EN.autoCheckInterval}7${EN.days}`);
        await page.click('[data-action="brand"]');
        await page.click('[data-action="checkUpdate"]');
        assert.deepEqual(await sent(page), [{ cmd: 'open_fix_lan_guide', payload: {} },
          { cmd: 'open_brand_url', payload: {} }, { cmd: 'open_updater', payload: { autoCheck: true } }]);
        assert.equal(page.url(), PAGE_URL, 'no link navigates');
        await callHost(page, '__QUILLBOX_UPDATE_RESULT__', {});
        assert.equal(await toastText(page), EN.updateFinished);
      });
    });
  });

  describe('about', () => {
    // The installed program is updated by the package manager and never
    // checks by itself, so it must not promise a check every few days.
    it('says how updates come, for the portable and the installed program', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [
        ['portable', {}, [['interval', `${EN.autoCheckInterval}7${EN.days}`]]],
        ['installed', { packageManaged: true }, [['packageManager', EN.updateFromPackageManager]]],
        ['installed, in Chinese', { packageManaged: true, uiText: ZH, language: 'zh-CN', htmlLang: 'zh-CN' },
          [['packageManager', ZH.updateFromPackageManager]]],
        ['portable again', { packageManaged: false }, [['interval', `${EN.autoCheckInterval}7${EN.days}`]]],
      ];
      await withPage(async (page) => {
        await openTab(page, 'about');
        for (const [name, state, expected] of cases) {
          await pushState(page, uiState(state));
          const lines = await page.$$eval('.tab-page:not([hidden]) [data-about]',
            (all) => all.map((line) => [line.dataset.about, line.textContent]));
          assert.deepEqual(lines.filter(([what]) => what !== 'version' && what !== 'site'), expected, name);
          const text = await page.textContent('.tab-page:not([hidden])');
          assert.equal(text.includes(EN.autoCheckInterval) || text.includes(ZH.autoCheckInterval),
            expected[0][0] === 'interval', `${name}: ${text}`);
        }
      });
    });
  });

  describe('rules', () => {
    it('moves rules with the arrows, previewing only real moves', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'rules');
        await clearSent(page);
        await page.click('tr.rule >> nth=0 >> [data-rule-move="-1"]');
        await page.click('tr.rule >> nth=2 >> [data-rule-move="1"]');
        assert.deepEqual(await sent(page), [], 'the ends do not move');
        await page.click('tr.rule >> nth=0 >> [data-rule-move="1"]');
        const previews = await sent(page);
        assert.equal(previews.length, 1);
        assert.equal(previews[0].cmd, 'preview_rules_update');
        assert.deepEqual(previews[0].payload.config.Rules, [RULES[1], RULES[0], RULES[2]], 'no page identities leave');
        assert.deepEqual(await ruleRows(page), [{ trigger: 'save', selected: false },
          { trigger: 'addr', selected: true }, { trigger: 'bye', selected: false }]);
      });
    });

    it('drags a rule onto another row with the pointer, and onto itself changes nothing', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'rules');
        await clearSent(page);
        const drag = async (from, to) => {
          const a = await page.locator('tr.rule').nth(from).locator('td').nth(1).boundingBox();
          const b = await page.locator('tr.rule').nth(to).locator('td').nth(1).boundingBox();
          await page.mouse.move(a.x + 5, a.y + a.height / 2);
          await page.mouse.down();
          await page.mouse.move(b.x + 10, b.y + b.height / 2, { steps: 6 });
          await page.mouse.up();
        };
        await drag(1, 1);
        assert.deepEqual(await sent(page), []);
        await drag(0, 2);
        assert.deepEqual(await ruleRows(page), [{ trigger: 'save', selected: false },
          { trigger: 'bye', selected: false }, { trigger: 'addr', selected: true }]);
        assert.deepEqual((await sent(page)).map((m) => m.cmd), ['preview_rules_update']);
      });
    });

    it('previews check boxes and toolbar fields without selecting the row', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'rules');
        await clearSent(page);
        await page.click('tr.rule >> nth=2 >> [data-rule-flag="IsEnabled"]');
        await page.uncheck(field('UseClientSideRules'));
        const previews = await sent(page);
        assert.deepEqual(previews.map((m) => m.cmd), ['preview_rules_update', 'preview_rules_update']);
        assert.equal(previews[0].payload.config.Rules[2].IsEnabled, true);
        assert.equal(previews[1].payload.config.UseClientSideRules, false);
        assert.deepEqual((await ruleRows(page)).map((r) => r.selected), [false, false, false]);
      });
    });

    it('deletes the selected rule after confirming and leaves no selection after the last', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'rules');
        await page.click('[data-action="deleteRule"]');
        assert.equal(await toastText(page), EN.selectRuleFirst);
        await page.click('tr.rule >> nth=0');
        await page.click('[data-action="deleteRule"]');
        assert.equal(await page.textContent('#confirm .message'),
          EN.deleteRuleConfirmPrefix + 'addr' + EN.deleteRuleConfirmSuffix);
        await clearSent(page);
        await confirmYes(page);
        assert.deepEqual((await sent(page)).map((m) => m.cmd), ['preview_rules_update']);
        assert.equal(await page.evaluate(() => document.querySelectorAll('tr.rule').length), 0);
        assert.deepEqual((await savedPayload(page)).config.Rules, []);
      }, { state: uiState({ config: { Rules: [RULES[0]] } }) });
    });

    it('adds and edits rules in the editor, recording shortcuts', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'rules');
        await page.click('[data-action="addRule"]');
        assert.equal(await page.textContent('#dialog h3'), EN.newRule);
        await page.fill('[data-rule-edit="Trigger"]', '   ');
        await page.click('[data-action="saveRule"]');
        assert.equal(await toastText(page), EN.triggerRequired);
        assert.equal(await page.isVisible('#dialog [data-dialog="rule"]'), true, 'the editor stays open');

        await page.fill('[data-rule-edit="Trigger"]', '  sig  ');
        await page.selectOption('[data-rule-edit="Type"]', '1');
        const box = '[data-rule-edit="Replacement"]';
        assert.equal(await page.$eval(box, (i) => i.value), EN.pressShortcut);
        const cases = [['Control+Shift+KeyA', 'Ctrl+Shift+A'], ['Shift', 'Ctrl+Shift+A'], ['ArrowUp', 'Up'],
          ['Enter', 'Return'], ['Alt+Space', 'Alt+Space'], ['F11', 'F11'], ['Meta+KeyE', 'Win+E']];
        await page.focus(box);
        for (const [keys, shown] of cases) {
          await page.keyboard.press(keys);
          assert.equal(await page.$eval(box, (i) => i.value), shown, keys);
        }
        await page.click('[data-action="saveRule"]');
        assert.equal(await page.isVisible('#dialog'), false);
        assert.deepEqual((await ruleRows(page)).at(-1), { trigger: 'sig', selected: true });

        await page.dblclick('tr.rule >> nth=1 >> td >> nth=1');
        assert.equal(await page.textContent('#dialog h3'), EN.editRule);
        await page.fill('[data-rule-edit="Description"]', 'Save file');
        await page.click('[data-action="saveRule"]');

        await page.click('[data-action="addRule"]');
        await page.fill('[data-rule-edit="Trigger"]', 'empty');
        await page.selectOption('[data-rule-edit="Type"]', '1');
        await page.click('[data-action="saveRule"]');

        const saved = (await savedPayload(page)).config.Rules;
        assert.deepEqual(saved, [RULES[0], { ...RULES[1], Description: 'Save file' }, RULES[2],
          { Trigger: 'sig', Type: 1, Replacement: 'Win+E', IsEnabled: true, SuppressPunctuation: false, Description: '' },
          { Trigger: 'empty', Type: 1, Replacement: '', IsEnabled: true, SuppressPunctuation: false, Description: '' }]);
      });
    });

    it('clears the shortcut prompt when the type goes back to text', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'rules');
        await page.click('[data-action="addRule"]');
        await page.selectOption('[data-rule-edit="Type"]', '1');
        await page.selectOption('[data-rule-edit="Type"]', '0');
        const box = '[data-rule-edit="Replacement"]';
        assert.deepEqual(await page.$eval(box, (i) => [i.value, i.readOnly]), ['', false]);
        await page.fill(box, 'typed text');
        assert.equal(await page.$eval(box, (i) => i.value), 'typed text');
      });
    });
  });

  describe('shortcut pad', () => {
    it('keeps slots beyond a smaller grid as unused, shows them and saves them', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'shortcutPad');
        await typeInto(page, field('ShortcutPadRows'), '2');
        assert.deepEqual(await cellNames(page), TWENTY_SLOTS.slice(0, 8).map((s) => s.Name));
        assert.equal(await page.textContent('.unused h2'), EN.shortcutPadUnusedTitle);
        assert.deepEqual(await cellNames(page, '.unused'), TWENTY_SLOTS.slice(8).map((s) => s.Name));
        const config = (await savedPayload(page)).config;
        assert.equal(config.ShortcutPadRows, 2);
        assert.deepEqual(config.ShortcutPadSlots, TWENTY_SLOTS);
      });
    });

    it('normalizes slots as they arrive', { timeout: TEST_TIMEOUT }, async () => {
      const incoming = [
        { SlotType: ' System ', Shortcut: 'Ctrl+S', Name: ' Off ', SystemAction: 'Shutdown' },
        { name: 'camel', shortcut: 'Ctrl+C', backgroundColor: 'red', textColor: ' #fff ' },
        { Name: 'Odd', SlotType: 'system', Shortcut: ' Alt+X ', SystemAction: 'Restart', BackgroundColor: '#12345' },
      ];
      await withPage(async (page) => {
        await openTab(page, 'shortcutPad');
        const config = (await savedPayload(page)).config;
        assert.deepEqual(config.ShortcutPadSlots, [
          slot('Off', '', { SlotType: 'System', SystemAction: 'Shutdown' }),
          slot('camel', 'Ctrl+C', { TextColor: '#fff' }),
          slot('Odd', 'Alt+X'),
          slot('', ''),
        ]);
        assert.deepEqual([config.ShortcutPadRows, config.ShortcutPadCols, config.ShortcutPadEnabled], [2, 2, false]);
        assert.equal(await page.textContent('[data-slot-index="0"] .sub'), EN.shortcutPadShutdown);
        assert.equal(await page.textContent('[data-slot-index="3"] .name'), EN.shortcutPadEmpty);
      }, { state: uiState({ config: { ShortcutPadSlots: undefined, shortcutPadSlots: incoming, ShortcutPadRows: 2,
        ShortcutPadCols: 2, ShortcutPadEnabled: 'yes' } }) });
    });

    it('enables only the moves a slot can make, and opens the menu inside the page', { timeout: TEST_TIMEOUT }, async () => {
      const cases = [
        // slot, enabled [up, down, left, right]
        [0, [false, true, false, true]],
        [3, [false, true, true, false]],
        [17, [true, false, true, true]],
        [19, [true, false, true, false]],
      ];
      await withPage(async (page) => {
        await openTab(page, 'shortcutPad');
        for (const [index, moves] of cases) {
          await page.click(`[data-slot-index="${index}"]`, { button: 'right' });
          const enabled = await page.$$eval('#menu [data-menu]', (all) => all.map((b) => !b.disabled));
          assert.deepEqual(enabled, [true, true, ...moves], `slot ${index}`);
          await page.mouse.click(5, 5);
          assert.equal(await page.isVisible('#menu'), false, 'any click closes the menu');
        }
        await typeInto(page, field('ShortcutPadRows'), '1');
        await page.click('.unused [data-slot-index="5"]', { button: 'right' });
        assert.deepEqual(await page.$$eval('#menu [data-menu]', (all) => all.map((b) => !b.disabled)),
          [true, true, false, false, false, false], 'an unused slot cannot move');
        await page.mouse.click(5, 5);

        await page.$eval('[data-slot-index="0"]', (cell) => cell.dispatchEvent(
          new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 790, clientY: 790 })));
        const box = await page.$eval('#menu', (m) => [m.style.left, m.style.top]);
        assert.deepEqual(box, [`${800 - 170}px`, `${800 - 180}px`]);
        await page.click('#menu [data-menu="move:1"]');
        await page.click('[data-slot-index="1"]', { button: 'right' });
        await page.click('#menu [data-menu="clear"]');
        const slots = (await savedPayload(page)).config.ShortcutPadSlots;
        assert.deepEqual(slots.slice(0, 2), [TWENTY_SLOTS[1], slot('', '')]);
      });
    });

    it('swaps two cells dragged with the pointer', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'shortcutPad');
        const a = await page.locator('[data-slot-index="0"]').boundingBox();
        const b = await page.locator('[data-slot-index="6"]').boundingBox();
        await page.mouse.move(a.x + 10, a.y + 10);
        await page.mouse.down();
        await page.mouse.move(b.x + 20, b.y + 20, { steps: 8 });
        await page.mouse.up();
        const names = await cellNames(page);
        assert.deepEqual([names[0], names[6], names[1]], ['Key 6', 'Key 0', 'Key 1'], 'a swap, nothing shifts');
        assert.equal(await page.$eval('[data-slot-index="6"]', (c) => c.classList.contains('selected')), true);
      });
    });

    it('edits a slot with optional colors, a system action and a recorded shortcut', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'shortcutPad');
        await page.dblclick('[data-slot-index="2"]');
        const color = '[data-slot-color="BackgroundColor"]';
        await typeInto(page, color, 'red');
        assert.equal(await page.$eval(color, (i) => [i.value, i.classList.contains('invalid')].join()), ',true');
        assert.equal(await toastText(page), EN.slotColorInvalid, 'the toast says the box was emptied');
        assert.doesNotMatch(EN.slotColorInvalid, /#000000/);
        assert.equal(await page.getAttribute('[data-slot-swatch="BackgroundColor"]', 'title'),
          `${EN.shortcutPadBackgroundColor}: ${EN.shortcutPadEmpty}`);
        await clearSent(page);
        await page.click('[data-slot-swatch="TextColor"]');
        assert.deepEqual((await sent(page))[0].payload, { field: 'ShortcutPadSlots.2.TextColor',
          label: EN.shortcutPadTextColor, currentColor: '#111111', defaultColor: '#111111', customColors: ['#112233'] });
        await callHost(page, '__QUILLBOX_PICK_COLOR_RESULT__', { field: 'ShortcutPadSlots.2.TextColor', color: '#00ff00' });
        assert.equal(await page.$eval('[data-slot-color="TextColor"]', (i) => i.value), '#00ff00');
        await page.focus('[data-slot-edit="Shortcut"]');
        await page.keyboard.press('Control+Alt+Delete');
        await page.fill('[data-slot-edit="Name"]', '  Task  ');
        await page.click('[data-action="saveSlot"]');
        assert.deepEqual((await savedPayload(page)).config.ShortcutPadSlots[2],
          slot('Task', 'Ctrl+Alt+Delete', { TextColor: '#00ff00' }));

        await page.dblclick('[data-slot-index="3"]');
        await page.selectOption('[data-slot-edit="SlotType"]', 'System');
        await page.selectOption('[data-slot-edit="SystemAction"]', 'Restart');
        await page.click('[data-action="saveSlot"]');
        assert.equal(await page.textContent('[data-slot-index="3"] .sub'), EN.shortcutPadRestart);
        await callHost(page, '__QUILLBOX_PICK_COLOR_RESULT__', { field: 'ShortcutPadSlots.4.BackgroundColor', color: '#222222' });
        const slots = (await savedPayload(page)).config.ShortcutPadSlots;
        assert.deepEqual(slots[3], slot('Key 3', '', { SlotType: 'System', SystemAction: 'Restart' }));
        assert.deepEqual(slots[4], { ...TWENTY_SLOTS[4], BackgroundColor: '#222222' }, 'no editor open: written at once');
      });
    });

    it('shows only the row of the slot type chosen in the editor', { timeout: TEST_TIMEOUT }, async () => {
      // [slot type chosen, row shown, row hidden]
      const cases = [['System', 'SystemAction', 'Shortcut'], ['Shortcut', 'Shortcut', 'SystemAction']];
      await withPage(async (page) => {
        await openTab(page, 'shortcutPad');
        await page.dblclick('[data-slot-index="0"]');
        for (const [type, shown, hidden] of cases) {
          await page.selectOption('[data-slot-edit="SlotType"]', type);
          assert.equal(await page.isVisible(`[data-slot-row="${shown}"]`), true, `${shown} row for ${type}`);
          assert.equal(await page.isVisible(`[data-slot-row="${hidden}"]`), false, `${hidden} row for ${type}`);
        }
      });
    });

    it('restores the default pad after confirming', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'shortcutPad');
        await page.click('[data-action="resetPad"]');
        assert.equal(await page.textContent('#confirm .message'), EN.shortcutPadResetConfirm);
        await confirmYes(page);
        assert.deepEqual(await cellNames(page), ['Copy', ...Array(8).fill(EN.shortcutPadEmpty)]);
      });
    });
  });

  describe('keyboard', () => {
    // Each dialog: how it opens, the box to press the key in, and what its
    // Enter (or Escape) leaves in the saved settings.
    const DIALOGS = [
      {
        name: 'the new rule editor', tab: 'rules', open: (page) => page.click('[data-action="addRule"]'),
        box: '[data-rule-edit="Trigger"]', type: 'hi',
        saved: (config) => config.Rules.map((r) => r.Trigger), entered: ['addr', 'save', 'bye', 'hi'],
        escaped: ['addr', 'save', 'bye'],
      },
      {
        name: 'the rule editor, in its description box', tab: 'rules',
        open: (page) => page.dblclick('tr.rule >> nth=0 >> td >> nth=1'), box: '[data-rule-edit="Description"]',
        type: ' town', saved: (config) => config.Rules[0].Description, entered: 'home town', escaped: 'home',
      },
      {
        name: 'the slot editor', tab: 'shortcutPad', open: (page) => page.dblclick('[data-slot-index="1"]'),
        box: '[data-slot-edit="Name"]', type: '!', saved: (config) => config.ShortcutPadSlots[1].Name,
        entered: 'Key 1!', escaped: 'Key 1',
      },
      {
        name: 'the delete confirmation', tab: 'rules',
        open: async (page) => { await page.click('tr.rule >> nth=1'); await page.click('[data-action="deleteRule"]'); },
        box: null, type: '', saved: (config) => config.Rules.length, entered: 2, escaped: 3,
      },
      {
        name: 'the default colors confirmation', tab: 'pc', open: (page) => page.click('#btnDefaults'),
        box: null, type: '', saved: (config) => config.WindowBackground, entered: '#010101', escaped: '#1a1a2e',
      },
    ];
    const nothingOpen = (page) => page.evaluate(() =>
      ['dialog', 'confirm', 'menu'].every((id) => document.getElementById(id).hidden));

    it('confirms every dialog with Enter and cancels it with Escape, a second Escape keeping the window',
      { timeout: 60_000 }, async () => {
        for (const dialog of DIALOGS) {
          for (const key of ['Enter', 'Escape']) {
            await withPage(async (page) => {
              await openTab(page, dialog.tab);
              await dialog.open(page);
              assert.equal(await nothingOpen(page), false, `${dialog.name} opened`);
              if (dialog.box) {
                await page.focus(dialog.box);
                await page.press(dialog.box, 'End');
                await page.keyboard.type(dialog.type);
              }
              await clearSent(page);
              await page.keyboard.press(key);
              assert.equal(await nothingOpen(page), true, `${key} closes ${dialog.name}`);
              await page.keyboard.press('Escape');
              assert.ok(!(await commands(page)).includes('cancel_settings'), `the Escape after ${key} in ${dialog.name}`);
              assert.deepEqual(dialog.saved((await savedPayload(page)).config), key === 'Enter' ? dialog.entered : dialog.escaped,
                `${key} in ${dialog.name}`);
            });
          }
        }
      });

    it('records Enter and Escape in a shortcut box, and leaves an input method its Enter', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'rules');
        await page.click('[data-action="addRule"]');
        await page.fill('[data-rule-edit="Trigger"]', 'go');
        await page.selectOption('[data-rule-edit="Type"]', '1');
        await page.focus('[data-rule-edit="Replacement"]');
        for (const [key, chord] of [['Enter', 'Return'], ['Escape', 'Escape'], ['Control+Enter', 'Ctrl+Return']]) {
          await page.keyboard.press(key);
          assert.equal(await page.inputValue('[data-rule-edit="Replacement"]'), chord, key);
          assert.equal(await page.isVisible('#dialog [data-dialog="rule"]'), true, `${key} is recorded, the editor stays`);
        }
        // The Enter that ends a composition belongs to the input method.
        await page.focus('[data-rule-edit="Trigger"]');
        await page.$eval('[data-rule-edit="Trigger"]', (box) => box.dispatchEvent(new KeyboardEvent('keydown',
          { key: 'Enter', keyCode: 229, isComposing: true, bubbles: true, cancelable: true })));
        assert.equal(await page.isVisible('#dialog [data-dialog="rule"]'), true);
        await page.keyboard.press('Enter');
        assert.equal(await page.isVisible('#dialog'), false);
        assert.deepEqual((await savedPayload(page)).config.Rules.at(-1),
          { Trigger: 'go', Type: 1, Replacement: 'Ctrl+Return', IsEnabled: true, SuppressPunctuation: false, Description: '' });
      });
    });

    it('cancels the window with one fresh Escape when nothing is open', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'shortcutPad');
        await page.click('[data-slot-index="0"]', { button: 'right' });
        await clearSent(page);
        await page.keyboard.press('Escape');
        assert.equal(await page.isVisible('#menu'), false, 'the first Escape closes the menu');
        await page.keyboard.press('Escape');
        assert.deepEqual(await commands(page), [], 'the second one keeps the window');
        await page.click('[data-slot-index="2"]');
        await page.keyboard.press('Escape');
        assert.deepEqual(await commands(page), ['cancel_settings'], 'after a click, Escape is Cancel again');
        await clearSent(page);
        // A held key repeats; only its first press counts.
        await page.keyboard.down('Escape');
        await page.keyboard.down('Escape');
        await page.keyboard.up('Escape');
        assert.deepEqual(await commands(page), ['cancel_settings']);
      });
    });
  });

  describe('state pushes while a box is being typed in', () => {
    // What the host pushes at any moment: the whole state, on every change.
    const PUSHES = [
      ['a log line', (page) => pushState(page, uiState({ logText: 'phone 192.168.1.7 connected' }))],
      ['a phone count', (page) => pushState(page, uiState({ connectionCount: 1, statusMessage: 'Running: 1 phone' }))],
      ['the input status and foreground line', (page) => pushState(page, uiState({ statusMessage: 'Receiving input',
        foregroundWindow: 'xterm (xterm, pid 42)' }))],
      ['the window geometry just saved', (page) => pushState(page, uiState({ config: { SettingsWindowX: 40,
        SettingsWindowY: 30, SettingsWindowWidth: 812, SettingsWindowHeight: 790 } }))],
      ['an update result', (page) => callHost(page, '__QUILLBOX_UPDATE_RESULT__', { message: 'Up to date' })],
    ];
    const BOXES = [
      // tab, box, keys typed, saved member, saved value
      ['parameters', field('Port'), '8081', 'Port', 8081],
      ['parameters', field('ScanInterval'), '750', 'ScanInterval', 750],
      ['pc', '[data-color-field="LogText"]', '#a1b2c3', 'LogText', '#a1b2c3'],
      ['web', field('WebTitle'), 'My desk', 'WebTitle', 'My desk'],
      ['web', field('WebInputHeight'), '120', 'WebInputHeight', '120px'],
      ['rules', field('GlobalSuppressedChars'), ';:', 'GlobalSuppressedChars', ';:'],
      ['shortcutPad', field('ShortcutPadCols'), '3', 'ShortcutPadCols', 3],
    ];
    const boxState = (page, selector) => page.$eval(selector, (box) => ({
      value: box.value, focused: document.activeElement === box, caret: box.selectionStart,
    }));

    it('keeps the text, the caret and the focus through every kind of push, and saves what was typed',
      { timeout: 60_000 }, async () => {
        for (const [tab, selector, keys, member, saved] of BOXES) {
          await withPage(async (page) => {
            await openTab(page, tab);
            await page.click(selector);
            await page.keyboard.press('Control+A');
            // The first push comes right after the click, before any key.
            await PUSHES[3][1](page);
            let typed = '';
            for (const [i, key] of [...keys].entries()) {
              await page.keyboard.type(key);
              typed += key;
              const [what, push] = PUSHES[i % PUSHES.length];
              await push(page);
              assert.deepEqual(await boxState(page, selector), { value: typed, focused: true, caret: typed.length },
                `${member}: after "${typed}" and ${what}`);
            }
            for (const [what, push] of PUSHES) {
              await push(page);
              assert.deepEqual(await boxState(page, selector), { value: typed, focused: true, caret: typed.length },
                `${member}: ${what} after typing`);
            }
            await page.$eval(selector, (box) => box.blur());
            assert.equal((await savedPayload(page)).config[member], saved, member);
          });
        }
      });

    it('updates what changed around the box, and rebuilds a tab once its box is left', { timeout: TEST_TIMEOUT }, async () => {
      const de = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/de-DE.json'), 'utf8')).uiText;
      await withPage(async (page) => {
        await page.click(field('Port'));
        await page.keyboard.press('Control+A');
        await page.keyboard.type('80');
        const pad = [slot('Saved elsewhere', 'Ctrl+Q')];
        await pushState(page, uiState({ uiText: de, config: { ShortcutPadRows: 1, ShortcutPadCols: 1, ShortcutPadSlots: pad } }));
        assert.equal(await page.textContent('[data-tab="parameters"]'), de.tabParameters, 'the texts are new');
        assert.equal(await page.textContent('#btnSave'), de.saveApply);
        assert.deepEqual(await boxState(page, field('Port')), { value: '80', focused: true, caret: 2 });
        await page.keyboard.type('82');
        await openTab(page, 'shortcutPad');
        assert.deepEqual(await cellNames(page), ['Saved elsewhere'], 'the other tab took the pad saved elsewhere');
        assert.equal((await savedPayload(page)).config.Port, 8082);
      });

      // Rows above the box go away while it has the focus: the tab waits.
      await withPage(async (page) => {
        await openTab(page, 'pc');
        const box = '[data-color-field="TitleGradientStart"]';
        await page.click(box);
        await pushState(page, uiState({ config: { HomeBackgroundMode: 'SolidColor' } }));
        await page.keyboard.press('Control+A');
        await page.keyboard.type('#0000ff');
        assert.deepEqual(await boxState(page, box), { value: '#0000ff', focused: true, caret: 7 });
        await page.keyboard.press('Tab');
        await page.waitForSelector('[data-row="overlay"]', { state: 'detached' });
        assert.equal(await page.$eval(box, (input) => input.value), '#0000ff');
        const config = (await savedPayload(page)).config;
        assert.deepEqual([config.HomeBackgroundMode, config.TitleGradientStart], ['SolidColor', '#0000ff']);
      });

      // Closed while a box has the caret: opened again, it shows the saved value.
      await withPage(async (page) => {
        await page.click(field('Port'));
        await page.keyboard.press('Control+A');
        await page.keyboard.type('8080');
        await resetPage(page);
        await pushState(page, uiState());
        assert.equal(await page.$eval(field('Port'), (box) => box.value), '9999');
        assert.equal((await savedPayload(page)).config.Port, 9999);
      });
    });

    it('keeps the composition of an input method through a push', { timeout: TEST_TIMEOUT }, async () => {
      await withPage(async (page) => {
        await openTab(page, 'web');
        await page.click(field('WebTitle'));
        await page.keyboard.press('Control+A');
        const ime = await page.context().newCDPSession(page);
        await ime.send('Input.imeSetComposition', { text: 'ni', selectionStart: 2, selectionEnd: 2 });
        await PUSHES[0][1](page);
        await ime.send('Input.imeSetComposition', { text: 'nih', selectionStart: 3, selectionEnd: 3 });
        await PUSHES[1][1](page);
        await ime.send('Input.insertText', { text: '你好' });
        assert.deepEqual(await boxState(page, field('WebTitle')), { value: '你好', focused: true, caret: 2 });
        assert.equal((await savedPayload(page)).config.WebTitle, '你好');
      });
    });
  });

  it('keeps unsaved pad edits through pushes that change other things, and takes a newly saved pad', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      await openTab(page, 'shortcutPad');
      await typeInto(page, field('ShortcutPadCols'), '3');
      await pushState(page, uiState({ serviceRunning: true, logText: 'a phone connected' }));
      assert.equal(await page.$eval(field('ShortcutPadCols'), (i) => i.value), '3', 'an unrelated push keeps the edit');
      const pad = [slot('Saved elsewhere', 'Ctrl+Q')];
      await pushState(page, uiState({ config: { ShortcutPadRows: 1, ShortcutPadCols: 1, ShortcutPadSlots: pad } }));
      const config = (await savedPayload(page)).config;
      assert.deepEqual([config.ShortcutPadRows, config.ShortcutPadCols, config.ShortcutPadSlots], [1, 1, pad]);
    });
  });

  it('saves the whole working copy and the login choice in one command', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      await typeInto(page, field('Port'), '8080');
      await page.check('[data-autostart]');
      await openTab(page, 'web');
      await page.fill(field('WebTitle'), 'My PC');
      await page.dispatchEvent(field('WebTitle'), 'change');
      await typeInto(page, '[data-color-field="InputText"]', '#12');
      const payload = await savedPayload(page);
      assert.deepEqual(payload, { config: savedConfig({ Port: 8080, WebTitle: 'My PC', InputText: '#000000' }), autoStart: true });
    });
  });
});
