// The whole program, as a user meets it: the real quillbox executable on a
// private Xvfb screen, looked at through screenshots of the frame buffer,
// driven with xdotool, and reached from a phone page in Chromium.
//
// Every run copies the executable into a fresh directory (its config.json
// lives beside it) and points HOME and the XDG directories at that
// directory too. Screenshots are kept in $QUILLBOX_ARTIFACTS_DIR, or else
// in <tmpdir>/quillbox-program-test-artifacts.
//
// Needs QUILLBOX_BIN and QUILLBOX_RECORDER_BIN; skipped without.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os, { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JsonProcess } from './lib/json_process.mjs';
import {
  GiveUp, freePort, httpGet, inSession as inProgramSession, launchBrowser, run, waitUntil,
} from './lib/program_session.mjs';
import { distinctColors, pixelAt } from './lib/xwd.mjs';

const PROGRAM_BIN = process.env.QUILLBOX_BIN;
const RECORDER_BIN = process.env.QUILLBOX_RECORDER_BIN;
const SKIP = PROGRAM_BIN && RECORDER_BIN ? false : 'QUILLBOX_BIN or QUILLBOX_RECORDER_BIN is not set';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(HERE, '../../assets');
const EN = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/en-US.json'), 'utf8'));

const MAIN_TITLE = 'Quillbox v1.33';
const FAILURE_TITLE = 'Quillbox startup failed';
const SETTINGS_TITLE = 'Settings';
const PICKER_TITLE = EN.uiText.pickerTitle;
const PICKER_SIZE = { width: 800, height: 530 };
const DEFAULT_PORT = 9999;
const TEST_TIMEOUT = 90_000;
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
// http://<IPv4>:<port>/#k=<43 base64url characters>
const PHONE_URL = /^http:\/\/(\d{1,3}(?:\.\d{1,3}){3}):(\d{1,5})\/#k=([A-Za-z0-9_-]{43})$/;

// One copy of the executable for the whole file, so that a rebuild while
// the tests run cannot mix two versions.
let programSnapshot;
const inSession = (name, body) => inProgramSession(name, { executable: programSnapshot, mainTitle: MAIN_TITLE }, body);

function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)));
  });
}

// Asks a window to close the way a window manager does (a WM_DELETE_WINDOW
// client message), through libX11 from Python's ctypes.
const CLOSE_REQUEST_PY = `
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
window = int(sys.argv[1])
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.send_event = 1
event.xclient.display = display
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
if not x.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
    sys.exit("XSendEvent failed")
x.XSync(display, 0)
x.XCloseDisplay(display)
`;

async function requestClose(session, window) {
  const result = await run('python3', ['-c', CLOSE_REQUEST_PY, window], { env: session.env() });
  assert.equal(result.code, 0, `close request failed: ${result.stderr}`);
}

// The top-level windows from the bottom of the stack to its top, as the X
// server keeps them (there is no window manager on the test screen).
const STACKING_ORDER_PY = `
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
root, parent, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
children = ctypes.POINTER(ctypes.c_ulong)()
if not x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                    ctypes.byref(children), ctypes.byref(count)):
    sys.exit("XQueryTree failed")
print(" ".join(str(children[i]) for i in range(count.value)))
`;

async function stackingOrder(session) {
  const result = await run('python3', ['-c', STACKING_ORDER_PY], { env: session.env() });
  assert.equal(result.code, 0, `stacking order not read: ${result.stderr}`);
  return result.stdout.trim().split(/\s+/);
}

// The ways a window can be hidden behind the program's back.
const HIDE_METHODS = [
  ['a close request', requestClose],
  ['an unmap', (session, window) => session.xdotool('windowunmap', window)],
];

// Whether a settings tab is the one shown.
const tabShown = (page, tab) => () => page.evaluate(
  `document.querySelector('[data-tab="${tab}"]')?.classList.contains('active') === true`);
// Whether an element is in a page.
const present = (page, selector) => () => page.evaluate(`document.querySelector(${JSON.stringify(selector)}) !== null`);
const absent = (page, selector) => async () => !(await present(page, selector)());

// Opens the settings window from the main window's button and waits until
// its page is painted and the program has saved the window's place.
async function openSettings(session, program, mainWindow) {
  const settingsWindows = () => session.visibleWindows(SETTINGS_TITLE);
  const main = await session.page(program, 'main');
  await session.click(mainWindow, main, '#btnSettings',
    { took: async () => (await settingsWindows()).length > 0, retry: true });
  const [settingsWindow] = await settingsWindows();
  const g = await session.settleWindow(settingsWindow, 'SettingsWindow');
  const painted = await waitUntil('the settings page painted', () => {
    const shot = session.screenshot(g);
    return distinctColors(shot) > 40 ? shot : null;
  }, { timeout: 15_000, interval: 250 });
  const page = await session.page(program, 'settings');
  return { settingsWindow, g, painted, page };
}

// The files and folders under `dir`, leaving out the names in `skip`.
function treeOf(dir, skip) {
  return readdirSync(dir, { recursive: true }).filter((entry) => !skip.includes(entry.split(path.sep)[0])).sort();
}

// System calls of a start, in strace's words: any socket (the display, the
// single instance, the server) and any file made, written, moved or removed.
const STARTING_CALL = new RegExp(String.raw`^\d+ +(?:(?:socket|socketpair|connect|bind|listen|creat|mkdir|mkdirat`
  + String.raw`|rename|renameat|renameat2|unlink|unlinkat|rmdir|link|linkat|symlink|symlinkat|truncate)\(`
  + String.raw`|open(?:at)?\(.*\bO_(?:WRONLY|RDWR|CREAT)\b)`);

const rgbDistance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

describe('the quillbox program on a private X screen', { skip: SKIP }, () => {
  let browser;
  let snapshotDir;

  before(async () => {
    snapshotDir = mkdtempSync(path.join(tmpdir(), 'quillbox-program-bin-'));
    programSnapshot = path.join(snapshotDir, 'quillbox');
    copyFileSync(PROGRAM_BIN, programSnapshot);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (snapshotDir) rmSync(snapshotDir, { recursive: true, force: true });
  });

  it('creates config.json on a first run and shows its phone address as a QR code', { timeout: TEST_TIMEOUT },
    async (t) => {
      await inSession('first-run', async (session) => {
        assert.equal(existsSync(session.configPath), false);
        const defaultPortFree = await portIsFree(DEFAULT_PORT);
        if (!defaultPortFree) t.diagnostic(`port ${DEFAULT_PORT} is busy here; the phone service is not checked`);

        const { program, window } = await session.launch();
        const config = await waitUntil('config.json beside the executable', () => session.readConfig());
        assert.equal(config.Port, DEFAULT_PORT);

        const geometry = await session.geometry(window);
        assert.ok(geometry.width >= 400 && geometry.height >= 400, `window size ${JSON.stringify(geometry)}`);
        const text = await session.qrText(window);
        const shot = session.screenshot(geometry);
        t.diagnostic(`screenshot: ${session.saveArtifact('main-window', shot)}`);
        const colors = distinctColors(shot);
        assert.ok(colors > 500, `the window shows only ${colors} colours`);

        const match = text.match(PHONE_URL);
        assert.ok(match, `unexpected QR code text: ${text}`);
        const [, host, port, key] = match;
        assert.equal(Number(port), config.Port);
        assert.equal(key, readFileSync(session.keyPath, 'utf8').trim(), 'the QR code carries the stored access key');
        const ownAddresses = Object.values(os.networkInterfaces()).flat()
          .filter((a) => a.family === 'IPv4' || a.family === 4).map((a) => a.address);
        assert.ok(ownAddresses.includes(host), `${host} is not an address of this machine (${ownAddresses})`);

        if (defaultPortFree) {
          const page = await httpGet(`http://127.0.0.1:${port}/`);
          assert.equal(page.status, 200);
          assert.match(page.body, /inputBox/);
          assert.ok(!page.body.includes(key), 'the page holds no key');
        }
        assert.ok(program.running, 'the program still runs');
      });
    });

  it('hands a second start over to the running instance, which shows its window', { timeout: TEST_TIMEOUT },
    async () => {
      await inSession('handover', async (session) => {
        session.writeConfig({ Port: await freePort() });
        const { program, window } = await session.launch();

        const visibleStart = session.start();
        assert.equal((await visibleStart.exit(10_000)).code, 0, visibleStart.stderr);
        assert.ok(program.running, 'the first instance still runs');
        assert.deepEqual(await session.visibleWindows(MAIN_TITLE), [window]);

        for (const [how, hide] of HIDE_METHODS) {
          await hide(session, window);
          await waitUntil(`the main window hidden by ${how}`,
            async () => (await session.visibleWindows(MAIN_TITLE)).length === 0, { timeout: 5000 });
          assert.ok(program.running, `the program still runs after ${how}`);

          const second = session.start();
          const { code } = await second.exit(10_000);
          assert.equal(code, 0, `second start after ${how}: ${second.stderr}`);
          await waitUntil(`the main window shown again after ${how}`,
            async () => (await session.visibleWindows(MAIN_TITLE)).join() === window, { timeout: 5000 });
          assert.ok(program.running, `the first instance still runs after ${how}`);
        }
      });
    });

  it('types what a phone sends into the focused window', { timeout: TEST_TIMEOUT }, async () => {
    await inSession('phone-typing', async (session) => {
      session.writeConfig({ Port: await freePort() });
      const { program, window } = await session.launch();
      const phoneUrl = new URL(await session.qrText(window));
      phoneUrl.hostname = '127.0.0.1';

      // The recorder takes the keyboard focus when it is mapped; it is moved
      // off the main window so that both can be seen.
      const recorder = new JsonProcess(RECORDER_BIN, [], { env: session.env(), name: 'recorder' });
      session.closers.push(() => recorder.stop());
      await recorder.waitFor((e) => e.event === 'ready');
      const recorderWindow = await waitUntil('the recorder window',
        async () => (await session.visibleWindows('Quillbox recorder'))[0]);
      await session.xdotool('windowmove', recorderWindow, '1000', '100');

      const context = await browser.newContext(PHONE);
      session.closers.push(() => context.close());
      const page = await context.newPage();
      await page.goto(phoneUrl.href);
      await page.waitForFunction(() => typeof linkOpen !== 'undefined' && linkOpen
        && !document.getElementById('inputBox').disabled, null, { timeout: 10_000 });

      const expected = 'Hello, Quillbox é😀';
      await page.locator('#inputBox').focus();
      await page.keyboard.insertText(expected);
      const text = await waitUntil('the recorder to hold the typed text', async () => {
        const since = recorder.mark();
        recorder.send('dump');
        const { text: current } = await recorder.waitFor((e) => e.event === 'text', { since, timeout: 2000 });
        return current === expected ? current : null;
      }, { timeout: 15_000, interval: 200 }).catch(async (err) => {
        const since = recorder.mark();
        recorder.send('dump');
        const last = await recorder.waitFor((e) => e.event === 'text', { since, timeout: 2000 });
        throw new Error(`${err.message}; the recorder holds ${JSON.stringify(last.text)}`);
      });
      assert.equal(text, expected);

      // Nothing fell over: the program took in what it typed (its log shows
      // it), runs, and its window still shows the address.
      const main = await session.page(program, 'main');
      await waitUntil('the typed text in the main window\'s log',
        async () => (await main.evaluate('document.getElementById("logText").textContent')).includes(expected));
      assert.ok(program.running, `the program still runs; stderr: ${program.stderr.slice(-2000)}`);
      assert.deepEqual(await session.visibleWindows(MAIN_TITLE), [window]);
      const again = new URL(await session.qrText(window));
      assert.equal(again.port, phoneUrl.port);
      session.saveArtifact('after-typing', session.screenshot(await session.geometry(window)));
    });
  });

  it('exits fully from the main window and saves the window geometry', { timeout: TEST_TIMEOUT }, async (t) => {
    await inSession('exit', async (session) => {
      const port = await freePort();
      session.writeConfig({ Port: port });
      const { program, window } = await session.launch();

      // A place and size of our own, so the saved values show they were tracked.
      const target = { x: 40, y: 30, width: 900, height: 1100 };
      await session.xdotool('windowmove', window, String(target.x), String(target.y));
      await session.xdotool('windowsize', window, String(target.width), String(target.height));
      const geometry = await waitUntil('the window at its new place', async () => {
        const g = await session.geometry(window);
        return JSON.stringify(g) === JSON.stringify(target) ? g : null;
      });

      // Where the button is: the program's page, once it has followed the
      // new size.
      const main = await session.page(program, 'main');
      await waitUntil('the main page at the window\'s new size',
        async () => (await main.evaluate('[innerWidth, innerHeight].join()')) === `${target.width},${target.height}`);
      assert.equal(await main.evaluate('document.getElementById("btnExit").textContent'), EN.uiText.fullExit);
      const button = await waitUntil('the "Exit fully" button shown', () => main.box('#btnExit'));

      // The screenshot must agree: the button's own colour just inside its
      // left edge.
      const inside = { x: Math.round(button.x + 6), y: Math.round(button.y + button.height / 2) };
      const buttonColor = [0x2d, 0x2d, 0x44];
      await waitUntil('the "Exit fully" button where the page puts it', () => {
        const shot = session.screenshot(geometry);
        return rgbDistance(pixelAt(shot, inside.x, inside.y), buttonColor) <= 12;
      }, { timeout: 10_000, interval: 200 }).catch((err) => {
        t.diagnostic(`screenshot: ${session.saveArtifact('exit-button-missing', session.screenshot(geometry))}`);
        throw err;
      });

      await session.click(window, main, '#btnExit', { took: () => !program.running });
      const { code, signal } = await program.exit(5000);
      assert.deepEqual({ code, signal }, { code: 0, signal: null });

      const config = session.readConfig();
      assert.equal(config.Port, port);
      assert.deepEqual(
        [config.MainWindowX, config.MainWindowY, config.MainWindowWidth, config.MainWindowHeight].map(Number),
        [target.x, target.y, target.width, target.height]);
    });
  });

  it('saves a new port and a changed rule from the settings window', { timeout: TEST_TIMEOUT * 2 }, async (t) => {
    await inSession('settings', async (session) => {
      const [port, newPort] = [await freePort(), await freePort()];
      const rule = { Trigger: 'brb', Type: 0, Replacement: 'be right back', IsEnabled: true,
        SuppressPunctuation: false, Description: '' };
      session.writeConfig({ Port: port, Language: 'en-US', UseClientSideRules: true, Rules: [rule] });
      const { program, window } = await session.launch();
      await session.qrText(window);

      const { settingsWindow, g, painted, page } = await openSettings(session, program, window);
      // The page is painted, not blank.
      t.diagnostic(`screenshot: ${session.saveArtifact('settings-window', painted)}`);
      const click = (selector, options) => session.click(settingsWindow, page, selector, options);
      const portField = '[data-field="Port"]';
      const replacement = '[data-rule-edit="Replacement"]';

      await click(portField, { took: () => page.focused(portField), retry: true });
      await session.replaceText(page, portField, String(newPort));
      await click('[data-tab="rules"]', { took: tabShown(page, 'rules'), retry: true });
      await click('tr.rule td', { index: 1, count: 2, took: present(page, replacement), retry: true });
      await click(replacement, { took: () => page.focused(replacement), retry: true });
      await session.replaceText(page, replacement, 'back soon');
      await click('[data-action="saveRule"]', { took: async () => await absent(page, replacement)()
        && page.evaluate('document.querySelector("tr.rule").textContent.includes("back soon")') });
      t.diagnostic(`screenshot: ${session.saveArtifact('settings-rules', session.screenshot(g))}`);

      const savedConfig = () => {
        const config = session.readConfig();
        return config.Port === newPort && config.Rules?.[0]?.Replacement === 'back soon' ? config : null;
      };
      await click('#btnSave', { took: savedConfig });
      const saved = await waitUntil('config.json with the new port and rule', savedConfig, { timeout: 10_000 });
      assert.deepEqual(saved.Rules, [{ ...rule, Replacement: 'back soon' }]);
      await waitUntil('the settings window closed', async () => (await session.visibleWindows(SETTINGS_TITLE)).length === 0);

      const key = readFileSync(session.keyPath, 'utf8').trim();
      const answer = await waitUntil('the service on the new port', async () => {
        const reply = await httpGet(`http://127.0.0.1:${newPort}/?k=${key}`).catch(() => null);
        return reply && reply.status === 200 ? reply : null;
      }, { timeout: 15_000, interval: 250 });
      assert.match(answer.body, /inputBox/);
      assert.ok(await portIsFree(port), 'the old port is let go');

      const context = await browser.newContext(PHONE);
      session.closers.push(() => context.close());
      const phone = await context.newPage();
      await phone.goto(`http://127.0.0.1:${newPort}/#k=${key}`);
      await phone.waitForFunction(() => Array.isArray(window.TEXT_RULES)
        && window.TEXT_RULES.some((r) => JSON.stringify(r).includes('back soon')), null, { timeout: 10_000 });
      assert.ok(program.running, `the program still runs; stderr: ${program.stderr.slice(-2000)}`);
    });
  });

  it('picks colors through the picker window and keeps a custom color across a restart',
    { timeout: TEST_TIMEOUT * 4 }, async (t) => {
      await inSession('picker', async (session) => {
        const port = await freePort();
        session.writeConfig({ Port: port, Language: 'en-US' });
        let { program, window } = await session.launch();
        await session.qrText(window);
        const custom = '#3366CC';
        const customRgb = [0x33, 0x66, 0xCC];
        const chosen = '#C00000'; // the theme palette's row 6, column 1
        const chosenCell = 6 * 10 + 1;
        const chosenRgb = [0xC0, 0x00, 0x00];
        const swatch = '[data-swatch="WindowBackground"]';
        const slotSwatch = '[data-slot-swatch="TextColor"]';

        const colorAt = (g, box) => pixelAt(session.screenshot(g), Math.round(box.x + box.width / 2),
          Math.round(box.y + box.height / 2));
        // The colour a page's element shows on the screen.
        const waitColor = async (what, g, page, selector, rgb) => {
          const box = await waitUntil(`${selector} shown`, () => page.box(selector));
          await waitUntil(what, () => rgbDistance(colorAt(g, box), rgb) <= 8, { timeout: 10_000, interval: 200 })
            .catch((err) => {
              throw new Error(`${err.message}; it shows ${colorAt(g, box)}`);
            });
        };
        const pickerWindows = () => session.visibleWindows(PICKER_TITLE);
        const pickerClosed = async () => (await pickerWindows()).length === 0;
        const settingsClosed = async () => (await session.visibleWindows(SETTINGS_TITLE)).length === 0;
        const pickerColor = (picker, hex) => async () => (await picker.evaluate('currentHex()')) === hex;

        // The picker opens from a swatch, on top of the settings window.
        const openPicker = async ({ settingsWindow, g, page }, from) => {
          await session.click(settingsWindow, page, from, { took: async () => (await pickerWindows()).length > 0 });
          const [pickerWindow] = await pickerWindows();
          const pg = await session.geometry(pickerWindow);
          assert.deepEqual([pg.width, pg.height], [PICKER_SIZE.width, PICKER_SIZE.height]);
          assert.ok(pg.x < g.x + g.width && g.x < pg.x + pg.width && pg.y < g.y + g.height && g.y < pg.y + pg.height,
            `the picker ${JSON.stringify(pg)} lies over the settings window ${JSON.stringify(g)}`);
          const order = await stackingOrder(session);
          assert.ok(order.indexOf(String(pickerWindow)) > order.indexOf(String(settingsWindow)),
            `the picker ${pickerWindow} is stacked above the settings window ${settingsWindow}: ${order.join(' ')}`);
          const state = await run('xprop', ['-id', pickerWindow, '_NET_WM_STATE'], { env: session.env() });
          assert.match(state.stdout, /_NET_WM_STATE_ABOVE/, 'the picker asks to be kept on top');
          await waitUntil('the picker page painted', () => distinctColors(session.screenshot(pg)) > 100,
            { timeout: 15_000, interval: 250 });
          const picker = await session.page(program, 'picker');
          const click = (selector, options) => session.click(pickerWindow, picker, selector, options);
          return { picker, pg, click };
        };
        const choosePc = ({ settingsWindow, page }) => session.click(settingsWindow, page, '[data-tab="pc"]',
          { took: tabShown(page, 'pc'), retry: true });

        // From the settings window's "PC" tab: a custom color is added, a
        // theme color chosen and returned into the page, then saved.
        let settings = await openSettings(session, program, window);
        await choosePc(settings);
        let { picker, pg, click } = await openPicker(settings, swatch);
        const { g } = settings;
        const screen = { x: 0, y: 0, width: Math.max(g.x + g.width, pg.x + pg.width),
          height: Math.max(g.y + g.height, pg.y + pg.height) };
        t.diagnostic(`screenshot: ${session.saveArtifact('picker-over-settings', session.screenshot(screen))}`);

        await click('#hexInput', { took: () => picker.focused('#hexInput'), retry: true });
        await session.replaceText(picker, '#hexInput', custom);
        // Tab takes the hex color; Enter would take it and close the picker.
        await session.xdotool('key', 'Tab');
        await waitUntil('the typed color taken by the picker', pickerColor(picker, custom));
        await click('#addCustomButton', { took: () => session.readConfig().CustomColors?.[0] === custom });
        await waitColor('the custom color shown in the picker', pg, picker, '#customGrid .cell', customRgb);
        await click('#themeGrid .cell', { index: chosenCell, took: pickerColor(picker, chosen), retry: true });
        await click('#okButton', { took: pickerClosed });
        await waitColor('the chosen color on the settings swatch', g, settings.page, swatch, chosenRgb);
        assert.notEqual(session.readConfig().WindowBackground, chosen, 'nothing is saved before "Save and apply"');
        await session.click(settings.settingsWindow, settings.page, '#btnSave',
          { took: () => session.readConfig().WindowBackground === chosen });
        await waitUntil('the settings window closed', settingsClosed);

        // From a shortcut-pad slot editor: the text color of slot 0.
        settings = await openSettings(session, program, window);
        const settingsClick = (selector, options) => session.click(settings.settingsWindow, settings.page, selector,
          options);
        await settingsClick('[data-tab="shortcutPad"]', { took: tabShown(settings.page, 'shortcutPad'), retry: true });
        await settingsClick('[data-slot-index="0"]', { count: 2, took: present(settings.page, slotSwatch), retry: true });
        ({ picker, pg, click } = await openPicker(settings, slotSwatch));
        await click('#themeGrid .cell', { index: chosenCell, took: pickerColor(picker, chosen), retry: true });
        await click('#okButton', { took: pickerClosed });
        await waitColor('the chosen color on the slot editor swatch', settings.g, settings.page, slotSwatch, chosenRgb);
        t.diagnostic(`screenshot: ${session.saveArtifact('slot-editor', session.screenshot(settings.g))}`);
        await settingsClick('[data-action="saveSlot"]', { took: absent(settings.page, slotSwatch) });
        await settingsClick('#btnSave', { took: () => session.readConfig().ShortcutPadSlots?.[0]?.TextColor === chosen });
        await waitUntil('the settings window closed', settingsClosed);
        assert.ok(program.running, `the program still runs; stderr: ${program.stderr.slice(-2000)}`);

        // After a restart the picker still offers the custom color.
        await program.stop();
        ({ program, window } = await session.launch());
        await session.qrText(window);
        const saved = session.readConfig();
        assert.equal(saved.CustomColors[0], custom);
        assert.equal(saved.WindowBackground, chosen);
        settings = await openSettings(session, program, window);
        await choosePc(settings);
        ({ picker, pg, click } = await openPicker(settings, swatch));
        await waitColor('the custom color in the reopened picker', pg, picker, '#customGrid .cell', customRgb);
        t.diagnostic(`screenshot: ${session.saveArtifact('picker-after-restart', session.screenshot(pg))}`);
        await click('#cancelButton', { took: pickerClosed });
        assert.ok(program.running, `the program still runs; stderr: ${program.stderr.slice(-2000)}`);
      });
    });

  it('fails to start as an update helper without its target', { timeout: TEST_TIMEOUT }, async () => {
    await inSession('startup-failure', async (session) => {
      // Without a display the reason goes to stderr only.
      const headless = session.start(['--quillbox-apply-update'], { display: false });
      const quiet = await headless.exit(10_000);
      assert.equal(quiet.code, 1);
      assert.equal(headless.stderr, 'Error: missing update target exe path\n');

      // With one, a dialog tells the user; the program ends once it is closed.
      const shown = session.start(['--quillbox-apply-update']);
      const dialog = await waitUntil(`the "${FAILURE_TITLE}" dialog`, async () => {
        if (!shown.running) throw new GiveUp(`the program exited first: ${shown.describeExit()}`);
        return (await session.visibleWindows(FAILURE_TITLE))[0];
      }, { timeout: 15_000 });
      const g = await session.geometry(dialog);
      const shot = await waitUntil('the dialog painted', () => {
        const image = session.screenshot(g);
        return distinctColors(image) > 10 ? image : null;
      }, { timeout: 10_000, interval: 200 });
      session.saveArtifact('startup-failed', shot);
      assert.ok(shown.running, 'the program waits for the dialog');
      // OK spans the bottom of the dialog.
      await session.clickPoint(g.x + Math.round(g.width / 2), g.y + g.height - 12);
      assert.equal((await shown.exit(5000)).code, 1);
      assert.ok(shown.stderr.endsWith('Error: missing update target exe path\n'), shown.stderr);
    });
  });

  it('answers --help and --version without starting, and starts despite an unknown argument', { timeout: TEST_TIMEOUT },
    async () => {
      await inSession('command-line', async (session) => {
        // With the display there, a program that went on to start would
        // connect to it and keep running.
        const trace = path.join(session.dir, 'trace');
        const skip = ['fb', 'trace'];
        const before = treeOf(session.dir, skip);
        const traced = async (args) => {
          const result = await run('strace', ['-f', '-qq', '-e', 'trace=%network,%file', '-o', trace, '--',
            session.bin, ...args], { env: session.env() });
          assert.notEqual(result.code, -1, `strace ${args} did not end: ${JSON.stringify(result)}`);
          const calls = readFileSync(trace, 'utf8').split('\n').filter((line) => STARTING_CALL.test(line));
          assert.deepEqual(calls, [], `quillbox ${args.join(' ')} opened sockets or wrote files`);
          assert.deepEqual(treeOf(session.dir, skip), before, `quillbox ${args.join(' ')} left files`);
          return result;
        };

        const help = await traced(['--help']);
        assert.deepEqual([help.code, help.stderr], [0, '']);
        assert.match(help.stdout, /^Usage: quillbox \[OPTION\]\n/);
        const options = help.stdout.split('\n').filter((line) => /^ +-/.test(line)).map((line) => line.trim().split(/ {2,}/)[0]);
        assert.deepEqual(options, ['-h, --help', '--version'], help.stdout);

        assert.deepEqual(await traced(['--version']), { code: 0, stdout: 'Quillbox 1.33\n', stderr: '' });
        assert.equal(existsSync(session.configPath), false, 'no config.json');

        // Any other argument is ignored, and the program says so as it starts.
        const program = session.start(['--bogus']);
        await waitUntil('the main window of a start with an unknown argument', async () => {
          if (!program.running) throw new GiveUp(`the program exited: ${program.describeExit()}`);
          return (await session.visibleWindows(session.mainTitle)).length > 0;
        }, { timeout: 30_000, interval: 200 });
        assert.ok(program.stderr.startsWith('quillbox: ignoring the argument --bogus (quillbox --help lists the options)\n'),
          program.stderr);
      });
    });
});
