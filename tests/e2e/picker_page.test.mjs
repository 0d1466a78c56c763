// Browser tests of the color picker page.
//
// The page is opened from its file with a fake `window.ipc` installed before
// its scripts run; the tests play the host by calling the function the host
// calls, and read back the envelopes the page posted.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { LANGUAGES, layoutFaults } from './lib/layout.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(HERE, '../../assets');
const PAGE_URL = pathToFileURL(path.join(ASSETS, 'picker/index.html')).href;
const EN = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/en-US.json'), 'utf8'));
const ZH = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/zh-CN.json'), 'utf8'));

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const WINDOW = { width: 800, height: 530 };
const TEST_TIMEOUT = 20_000;

const THEME = Array.from({ length: 120 }, (_, i) => `#${(i * 0x020305).toString(16).toUpperCase().padStart(6, '0')}`);

function pickerState(overrides = {}) {
  return {
    field: 'LinkColor',
    label: 'Link color',
    currentColor: '#336699',
    defaultColor: '#666666',
    themeColors: THEME,
    customColors: ['#112233', '#445566'],
    language: 'en-US',
    htmlLang: 'en',
    uiText: EN.uiText,
    ...overrides,
  };
}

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

const hydrate = (page, state) => page.evaluate((s) => window.__QUILLBOX_SET_PICKER_STATE__(s), state);
const sent = (page) => page.evaluate(() => window.__sent.map((text) => JSON.parse(text)));
const clearSent = (page) => page.evaluate(() => { window.__sent.length = 0; });
const hex = (page) => page.inputValue('#hexInput');
const rgbInputs = (page) => Promise.all(['#redInput', '#greenInput', '#blueInput'].map((id) => page.inputValue(id)));
const sliders = (page) => Promise.all(['hue', 'saturation', 'brightness'].map(
  (name) => page.textContent(`#${name}Value`)));
const cellColors = (page, grid) => page.$$eval(`#${grid} .cell`, (cells) => cells.map((cell) => cell.dataset.color));

async function setSlider(page, id, value) {
  await page.$eval(id, (element, v) => {
    element.value = String(v);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

async function center(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { box, x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

describe('color picker page', { timeout: 120_000 }, () => {
  before(async () => {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
  });

  after(async () => {
    if (browser) await browser.close();
  });

  it('announces itself and shows a pushed state', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      assert.deepEqual(await sent(page), [{ cmd: 'picker_ready', payload: {} }]);
      await hydrate(page, pickerState({ language: 'zh-CN', htmlLang: 'zh-CN', uiText: { ...EN.uiText, ...ZH.uiText } }));
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
      assert.deepEqual(await cellColors(page, 'themeGrid'), THEME);
      const custom = await cellColors(page, 'customGrid');
      assert.deepEqual(custom, ['#112233', '#445566', ...Array(28).fill('#FFFFFF')]);
      assert.equal(await hex(page), '#336699');
      assert.deepEqual(await rgbInputs(page), ['51', '102', '153']);
      assert.deepEqual(await sliders(page), ['210', '67', '60']);
      assert.equal(await page.textContent('#okButton'), ZH.uiText.ok);
      assert.equal(await page.textContent('#cancelButton'), ZH.uiText.cancel);
      assert.equal(await page.textContent('[data-text="themeColors"]'), ZH.uiText.themeColors);
      assert.equal(await page.textContent('#fieldLabel'), 'Link color');

      // Colors as the settings page may hold them; too many custom colors are cut.
      const cases = [
        ['abc', '#AABBCC'], ['#80FF8000', '#FF8000'], ['rgb(1, 2, 255)', '#0102FF'], ['RGBA(300,0,0,0.5)', '#FF0000'],
        ['nonsense', '#000000'], ['', '#000000'], [undefined, '#000000'],
      ];
      for (const [currentColor, expected] of cases) {
        await hydrate(page, pickerState({ currentColor, customColors: Array(40).fill('#010101'), htmlLang: '' }));
        assert.equal(await hex(page), expected, String(currentColor));
        assert.equal((await cellColors(page, 'customGrid')).length, 30);
      }
      assert.equal(await page.getAttribute('html', 'lang'), 'en-US', 'the language when htmlLang is empty');
      await hydrate(page, pickerState({ language: '', htmlLang: '' }));
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    });
  });

  it('falls back to its English texts', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      const expected = {
        pickerTitle: 'Color Picker', pickerAuto: 'Auto color', themeColors: 'Theme Colors',
        customColors: 'Custom Colors', hue: 'Hue', saturation: 'Saturation', brightness: 'Brightness',
        addCustomColor: 'Add to Custom Colors', ok: 'OK', cancel: 'Cancel',
      };
      const shown = () => page.$$eval('[data-text]', (all) => Object.fromEntries(
        all.map((element) => [element.dataset.text, element.textContent])));
      assert.deepEqual(await shown(), expected, 'before any state');
      await hydrate(page, pickerState({ uiText: { ok: 'Fine', hue: '' } }));
      assert.deepEqual(await shown(), { ...expected, ok: 'Fine' });
      await page.click('#addCustomButton');
      assert.equal(await page.textContent('#toast'), 'Custom color saved');
    });
  });

  it('shows the field\'s whole name and every text whole in every language', { timeout: 60_000 }, async () => {
    const LABELS = ['windowBackground', 'stoppedButtonBg', 'runningButtonText', 'inputBorderFocus', 'clearBgStart',
      'shortcutPadBackgroundColor'];
    const faults = [];
    for (const { language, uiText } of LANGUAGES) {
      const label = LABELS.map((key) => uiText[key]).sort((a, b) => b.length - a.length)[0];
      await withPage(async (page) => {
        await hydrate(page, pickerState({ label, language, htmlLang: language, uiText }));
        const found = await layoutFaults(page, { whole: '#hexInput, #numbers input', noSideScroll: 'html, body, #content' });
        const tall = await page.evaluate(() => document.documentElement.scrollHeight - innerHeight);
        if (tall > 0) found.push(`${tall} px taller than the window`);
        faults.push(...found.map((fault) => `${language}: ${fault}`));
      });
    }
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  it('takes colors from the palettes, the auto button, sliders and inputs', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      await hydrate(page, pickerState({ themeColors: ['#C00000', '#FFC000'] }));
      await page.click('#themeGrid .cell:nth-child(2)');
      assert.equal(await hex(page), '#FFC000');
      await page.click('#customGrid .cell:nth-child(2)');
      assert.equal(await hex(page), '#445566');
      await page.click('#autoButton');
      assert.equal(await hex(page), '#666666');

      await setSlider(page, '#hueSlider', 120);
      await setSlider(page, '#saturationSlider', 100);
      await setSlider(page, '#brightnessSlider', 100);
      assert.equal(await hex(page), '#00FF00');
      assert.deepEqual(await sliders(page), ['120', '100', '100']);
      await setSlider(page, '#brightnessSlider', 50);
      assert.equal(await hex(page), '#008000');
      assert.deepEqual(await rgbInputs(page), ['0', '128', '0']);

      const rgbCases = [
        [['255', '128', '0'], '#FF8000'],
        [['300', '-5', '16'], '#FF0010'],
        [['', '1', '2'], '#000102'],
      ];
      for (const [values, expected] of rgbCases) {
        await page.fill('#redInput', values[0]);
        await page.fill('#greenInput', values[1]);
        await page.fill('#blueInput', values[2]);
        await page.press('#blueInput', 'Tab');
        assert.equal(await hex(page), expected, values.join(','));
      }
      const hexCases = [
        ['abc', '#AABBCC'], ['#80112233', '#112233'], ['rgb(10,20,30)', '#0A141E'], ['zzz', '#000000'],
        ['  #ff00ff ', '#FF00FF'], ['#12345', '#000000'],
      ];
      for (const [typed, expected] of hexCases) {
        await page.fill('#hexInput', typed);
        await page.press('#hexInput', 'Enter');
        assert.equal(await hex(page), expected, typed);
      }
      assert.deepEqual(await rgbInputs(page), ['0', '0', '0']);
    });
  });

  it('follows the pointer on the field and the bar, also outside them', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      await hydrate(page, pickerState({ currentColor: '#000000' }));
      const field = await center(page, '#field');
      await page.mouse.move(field.x, field.y);
      await page.mouse.down();
      assert.deepEqual(await sliders(page), ['180', '50', '100'], 'brightness 0 is raised to 100');
      // Held and moved past the corner: the captured pointer keeps the values at their limits.
      await page.mouse.move(field.box.x + field.box.width + 200, field.box.y + field.box.height + 200, { steps: 4 });
      assert.deepEqual(await sliders(page), ['360', '100', '100']);
      assert.equal(await hex(page), '#FF0000');
      await page.mouse.move(field.box.x - 50, field.box.y - 50, { steps: 4 });
      assert.deepEqual(await sliders(page), ['0', '0', '100']);
      assert.equal(await hex(page), '#FFFFFF');
      await page.mouse.up();
      await page.mouse.move(field.x, field.y);
      assert.deepEqual(await sliders(page), ['0', '0', '100'], 'no change once released');

      await setSlider(page, '#saturationSlider', 100);
      const bar = await center(page, '#bar');
      await page.mouse.move(bar.x, bar.box.y + bar.box.height * 0.75);
      await page.mouse.down();
      assert.equal((await sliders(page))[2], '25');
      await page.mouse.move(bar.x + 300, bar.box.y - 100, { steps: 4 });
      assert.equal((await sliders(page))[2], '100');
      await page.mouse.move(bar.x, bar.box.y + bar.box.height + 100, { steps: 4 });
      assert.equal((await sliders(page))[2], '0');
      assert.equal(await hex(page), '#000000');
      await page.mouse.up();
      assert.deepEqual(await sent(page), [{ cmd: 'picker_ready', payload: {} }], 'dragging sends nothing');
    });
  });

  it('takes the color with Enter and cancels with Escape, wherever the focus is', { timeout: TEST_TIMEOUT }, async () => {
    const ok = (color) => ({ cmd: 'picker_ok', payload: { field: 'LinkColor', color } });
    const cancel = { cmd: 'picker_cancel', payload: {} };
    const cases = [
      // what the user did before the key, the key, what the page sends
      ['typed a hex color', (page) => page.fill('#hexInput', '#12ab34'), 'Enter', [ok('#12AB34')]],
      ['typed a red value', (page) => page.fill('#redInput', '255'), 'Enter', [ok('#FF6699')]],
      ['clicked a palette color', (page) => page.click('#themeGrid .cell:nth-child(2)'), 'Enter', [ok('#FFC000')]],
      ['clicked the auto color', (page) => page.click('#autoButton'), 'Enter', [ok('#666666')]],
      ['moved a slider', (page) => page.focus('#hueSlider'), 'Enter', [ok('#336699')]],
      ['went to the cancel button', (page) => page.focus('#cancelButton'), 'Enter', [cancel]],
      ['went to the add button', (page) => page.focus('#addCustomButton'), 'Enter',
        [{ cmd: 'picker_add_custom', payload: { color: '#336699' } }]],
      ['typed a hex color', (page) => page.fill('#hexInput', '#12ab34'), 'Escape', [cancel]],
      ['clicked a palette color', (page) => page.click('#themeGrid .cell:nth-child(2)'), 'Escape', [cancel]],
      ['did nothing', async () => {}, 'Escape', [cancel]],
    ];
    for (const [what, before, key, expected] of cases) {
      await withPage(async (page) => {
        await hydrate(page, pickerState({ themeColors: ['#C00000', '#FFC000'] }));
        await before(page);
        await clearSent(page);
        await page.keyboard.down(key);
        await page.keyboard.down(key); // held: the key repeats
        await page.keyboard.up(key);
        assert.deepEqual(await sent(page), expected, `${what}, then ${key}`);
      });
    }
  });

  it('sends OK, cancel, close, drag and a new custom color', { timeout: TEST_TIMEOUT }, async () => {
    await withPage(async (page) => {
      const colors = Array.from({ length: 30 }, (_, i) => `#0000${i.toString(16).toUpperCase().padStart(2, '0')}`);
      await hydrate(page, pickerState({ currentColor: 'abc', customColors: colors }));
      await clearSent(page);
      await page.click('#okButton');
      await page.click('#cancelButton');
      await page.click('#closeButton');
      await page.mouse.click(200, 20);
      const raw = await page.evaluate(() => window.__sent.slice());
      assert.deepEqual(raw, [
        '{"cmd":"picker_ok","payload":{"field":"LinkColor","color":"#AABBCC"}}',
        '{"cmd":"picker_cancel","payload":{}}',
        '{"cmd":"picker_cancel","payload":{}}',
        '{"cmd":"picker_drag","payload":{}}',
      ]);

      await clearSent(page);
      await page.fill('#hexInput', '#123abc');
      await page.press('#hexInput', 'Tab');
      await page.click('#addCustomButton');
      assert.deepEqual(await sent(page), [{ cmd: 'picker_add_custom', payload: { color: '#123ABC' } }]);
      assert.deepEqual(await cellColors(page, 'customGrid'), ['#123ABC', ...colors.slice(0, 29)]);
      assert.equal(await page.textContent('#toast'), EN.uiText.customColorSaved);
      assert.ok(await page.$eval('#toast', (toast) => toast.classList.contains('shown')));
      await page.waitForFunction(() => !document.getElementById('toast').classList.contains('shown'),
        null, { timeout: 3000 });
    });
  });
});
