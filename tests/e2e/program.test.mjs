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
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os, { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { JsonProcess } from './lib/json_process.mjs';
import {
  BROWSER_ARGS, GiveUp, freePort, httpGet, inSession as inProgramSession, layoutPage, run, sleep, waitUntil,
} from './lib/program_session.mjs';
import { distinctColors, pixelAt } from './lib/xwd.mjs';

const PROGRAM_BIN = process.env.QUILLBOX_BIN;
const RECORDER_BIN = process.env.QUILLBOX_RECORDER_BIN;
const SKIP = PROGRAM_BIN && RECORDER_BIN ? false : 'QUILLBOX_BIN or QUILLBOX_RECORDER_BIN is not set';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(HERE, '../../assets');
const MAIN_PAGE_URL = pathToFileURL(path.join(ASSETS, 'main/index.html')).href;
const SETTINGS_PAGE_URL = pathToFileURL(path.join(ASSETS, 'settings/index.html')).href;
const PICKER_PAGE_URL = pathToFileURL(path.join(ASSETS, 'picker/index.html')).href;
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

// The main page's state as the program pushes it, for laying the page out.
const mainPageState = (port) => ({
  appTitle: 'Quillbox', config: {}, url: `http://192.0.2.2:${port}/?k=AAAAAAAAAAAAAAAAAAAAAA`,
  qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" width="310" height="310"></svg>',
  serviceRunning: true, statusMessage: 'Running', logText: EN.singleTexts.logInitial,
  protectionLocked: true, language: 'en-US', htmlLang: 'en', uiText: EN.uiText, currentVersion: '1.33',
  availableUpdateVersion: null,
});

const settingsPageState = (config) => ({ config, defaults: {}, language: 'en-US', htmlLang: 'en',
  uiText: EN.uiText, fixLanGuideUrl: '', currentVersion: '1.33' });


// Opens the settings window from the main window's button and waits for
// its page to be painted.
async function openSettings(session, browser, mainWindow, port) {
  const mainGeometry = await session.geometry(mainWindow);
  const settingsButton = await layoutPage(browser, MAIN_PAGE_URL,
    { width: mainGeometry.width, height: mainGeometry.height }, mainPageState(port),
    (page) => page.locator('#btnSettings').boundingBox());
  await session.clickAt(mainGeometry, settingsButton);
  const settingsWindow = await waitUntil('the settings window',
    async () => (await session.visibleWindows(SETTINGS_TITLE))[0], { timeout: 15_000 });
  const g = await session.geometry(settingsWindow);
  const painted = await waitUntil('the settings page painted', () => {
    const shot = session.screenshot(g);
    return distinctColors(shot) > 40 ? shot : null;
  }, { timeout: 15_000, interval: 250 });
  return { settingsWindow, g, painted };
}

const rgbDistance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

describe('the quillbox program on a private X screen', { skip: SKIP }, () => {
  let browser;
  let snapshotDir;

  before(async () => {
    snapshotDir = mkdtempSync(path.join(tmpdir(), 'quillbox-program-bin-'));
    programSnapshot = path.join(snapshotDir, 'quillbox');
    copyFileSync(PROGRAM_BIN, programSnapshot);
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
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
          await sleep(300);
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

      // Nothing fell over: the program runs and its window still shows the address.
      await sleep(500);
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

      // Where the button is: the same page laid out by Chromium at the
      // window's size, with the state the program pushes.
      const context = await browser.newContext({ viewport: { width: geometry.width, height: geometry.height } });
      let button;
      try {
        await context.addInitScript(() => { window.ipc = { postMessage() {} }; });
        const page = await context.newPage();
        await page.goto(MAIN_PAGE_URL);
        const state = {
          appTitle: 'Quillbox', config: {}, url: `http://192.0.2.2:${port}/?k=AAAAAAAAAAAAAAAAAAAAAA`,
          qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" width="310" height="310"></svg>',
          serviceRunning: true, statusMessage: 'Running', logText: EN.singleTexts.logInitial,
          protectionLocked: true, language: 'en-US', htmlLang: 'en', uiText: EN.uiText, currentVersion: '1.33',
          availableUpdateVersion: null,
        };
        await page.evaluate(`window.__QUILLBOX_SET_STATE__(${JSON.stringify(state)});`);
        assert.equal(await page.locator('#btnExit').textContent(), EN.uiText.fullExit);
        button = await page.locator('#btnExit').boundingBox();
      } finally {
        await context.close();
      }

      // The screenshot must agree: the button's own colour just inside its
      // left edge, once the page has followed the new size.
      const inside = { x: Math.round(button.x + 6), y: Math.round(button.y + button.height / 2) };
      const buttonColor = [0x2d, 0x2d, 0x44];
      await waitUntil('the "Exit fully" button where the layout puts it', () => {
        const shot = session.screenshot(geometry);
        return rgbDistance(pixelAt(shot, inside.x, inside.y), buttonColor) <= 12;
      }, { timeout: 10_000, interval: 200 }).catch((err) => {
        t.diagnostic(`screenshot: ${session.saveArtifact('exit-button-missing', session.screenshot(geometry))}`);
        throw err;
      });

      const x = Math.round(geometry.x + button.x + button.width / 2);
      const y = Math.round(geometry.y + button.y + button.height / 2);
      await session.xdotool('mousemove', String(x), String(y));
      await sleep(200);
      await session.xdotool('click', '1');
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

      const { g, painted } = await openSettings(session, browser, window, port);
      const click = (geometry, box, count) => session.clickAt(geometry, box, count);
      const replaceText = (text) => session.replaceText(text);
      const layout = (url, viewport, state, steps) => layoutPage(browser, url, viewport, state, steps);

      const settingsState = settingsPageState(session.readConfig());
      const boxes = await layout(SETTINGS_PAGE_URL, { width: g.width, height: g.height }, settingsState, async (page) => {
        const found = { port: await page.locator('[data-field="Port"]').boundingBox(),
          rulesTab: await page.locator('[data-tab="rules"]').boundingBox() };
        await page.click('[data-tab="rules"]');
        found.rule = await page.locator('tr.rule td').nth(1).boundingBox();
        await page.dblclick('tr.rule td >> nth=1');
        found.replacement = await page.locator('[data-rule-edit="Replacement"]').boundingBox();
        found.saveRule = await page.locator('[data-action="saveRule"]').boundingBox();
        found.save = await page.locator('#btnSave').boundingBox();
        return found;
      });

      // The page is painted, not blank.
      t.diagnostic(`screenshot: ${session.saveArtifact('settings-window', painted)}`);

      await click(g, boxes.port, 1);
      await replaceText(String(newPort));
      await click(g, boxes.rulesTab);
      await click(g, boxes.rule, 2);
      await click(g, boxes.replacement);
      await replaceText('back soon');
      await click(g, boxes.saveRule);
      t.diagnostic(`screenshot: ${session.saveArtifact('settings-rules', session.screenshot(g))}`);
      await click(g, boxes.save);

      const saved = await waitUntil('config.json with the new port and rule', () => {
        const config = session.readConfig();
        return config.Port === newPort && config.Rules?.[0]?.Replacement === 'back soon' ? config : null;
      }, { timeout: 10_000 });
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
        const chosen = '#C00000'; // the theme palette's row 6, column 1
        const chosenRgb = [0xC0, 0x00, 0x00];

        // The picker page's boxes do not depend on the colors it shows.
        const pickerBoxes = await layoutPage(browser, PICKER_PAGE_URL, PICKER_SIZE, {
          field: 'WindowBackground', label: EN.uiText.windowBackground, currentColor: '#1A1A2E',
          defaultColor: '#1A1A2E', themeColors: Array(120).fill('#000000'), customColors: [],
          language: 'en-US', htmlLang: 'en', uiText: EN.uiText,
        }, async (page) => ({
          hex: await page.locator('#hexInput').boundingBox(),
          add: await page.locator('#addCustomButton').boundingBox(),
          ok: await page.locator('#okButton').boundingBox(),
          cancel: await page.locator('#cancelButton').boundingBox(),
          chosen: await page.locator('#themeGrid .cell').nth(6 * 10 + 1).boundingBox(),
          firstCustom: await page.locator('#customGrid .cell').nth(0).boundingBox(),
        }), '__QUILLBOX_SET_PICKER_STATE__');

        const settingsBoxes = async (g, steps) => layoutPage(browser, SETTINGS_PAGE_URL,
          { width: g.width, height: g.height }, settingsPageState(session.readConfig()), steps);
        const colorAt = (g, box) => pixelAt(session.screenshot(g), Math.round(box.x + box.width / 2),
          Math.round(box.y + box.height / 2));
        const waitColor = (what, g, box, rgb) => waitUntil(what, () => rgbDistance(colorAt(g, box), rgb) <= 8,
          { timeout: 10_000, interval: 200 }).catch((err) => {
          throw new Error(`${err.message}; it shows ${colorAt(g, box)}`);
        });
        const pcTab = (g) => settingsBoxes(g, async (page) => {
          const found = { pcTab: await page.locator('[data-tab="pc"]').boundingBox() };
          await page.click('[data-tab="pc"]');
          found.swatch = await page.locator('[data-swatch="WindowBackground"]').boundingBox();
          found.save = await page.locator('#btnSave').boundingBox();
          return found;
        });
        const pickerWindows = () => session.visibleWindows(PICKER_TITLE);

        // The picker opens from a swatch, on top of the settings window.
        const openPicker = async (settingsWindow, g, swatch) => {
          await session.clickAt(g, swatch);
          const picker = await waitUntil('the picker window', async () => (await pickerWindows())[0],
            { timeout: 15_000 });
          const pg = await session.geometry(picker);
          assert.deepEqual([pg.width, pg.height], [PICKER_SIZE.width, PICKER_SIZE.height]);
          assert.ok(pg.x < g.x + g.width && g.x < pg.x + pg.width && pg.y < g.y + g.height && g.y < pg.y + pg.height,
            `the picker ${JSON.stringify(pg)} lies over the settings window ${JSON.stringify(g)}`);
          const order = await stackingOrder(session);
          assert.ok(order.indexOf(String(picker)) > order.indexOf(String(settingsWindow)),
            `the picker ${picker} is stacked above the settings window ${settingsWindow}: ${order.join(' ')}`);
          const state = await run('xprop', ['-id', picker, '_NET_WM_STATE'], { env: session.env() });
          assert.match(state.stdout, /_NET_WM_STATE_ABOVE/, 'the picker asks to be kept on top');
          await waitUntil('the picker page painted', () => distinctColors(session.screenshot(pg)) > 100,
            { timeout: 15_000, interval: 250 });
          return { picker, pg };
        };
        const closedPicker = () => waitUntil('the picker closed', async () => (await pickerWindows()).length === 0);

        // From the settings window's "PC" tab: a custom color is added, a
        // theme color chosen and returned into the page, then saved.
        let { settingsWindow, g } = await openSettings(session, browser, window, port);
        let boxes = await pcTab(g);
        await session.clickAt(g, boxes.pcTab);
        let { pg } = await openPicker(settingsWindow, g, boxes.swatch);
        const screen = { x: 0, y: 0, width: Math.max(g.x + g.width, pg.x + pg.width),
          height: Math.max(g.y + g.height, pg.y + pg.height) };
        t.diagnostic(`screenshot: ${session.saveArtifact('picker-over-settings', session.screenshot(screen))}`);

        await session.clickAt(pg, pickerBoxes.hex);
        await session.replaceText(custom);
        // Tab takes the hex color; Enter would take it and close the picker.
        await session.xdotool('key', 'Tab');
        await session.clickAt(pg, pickerBoxes.add);
        await waitUntil('config.json with the new custom color', () => session.readConfig().CustomColors?.[0] === custom);
        await waitColor('the custom color shown in the picker', pg, pickerBoxes.firstCustom, [0x33, 0x66, 0xCC]);
        await session.clickAt(pg, pickerBoxes.chosen);
        await session.clickAt(pg, pickerBoxes.ok);
        await closedPicker();
        await waitColor('the chosen color on the settings swatch', g, boxes.swatch, chosenRgb);
        assert.notEqual(session.readConfig().WindowBackground, chosen, 'nothing is saved before "Save and apply"');
        await session.clickAt(g, boxes.save);
        await waitUntil('config.json with the chosen window background',
          () => session.readConfig().WindowBackground === chosen);
        await waitUntil('the settings window closed', async () => (await session.visibleWindows(SETTINGS_TITLE)).length === 0);

        // From a shortcut-pad slot editor: the text color of slot 0.
        ({ settingsWindow, g } = await openSettings(session, browser, window, port));
        boxes = await settingsBoxes(g, async (page) => {
          const found = { padTab: await page.locator('[data-tab="shortcutPad"]').boundingBox() };
          await page.click('[data-tab="shortcutPad"]');
          found.slot = await page.locator('[data-slot-index="0"]').boundingBox();
          await page.dblclick('[data-slot-index="0"]');
          found.swatch = await page.locator('[data-slot-swatch="TextColor"]').boundingBox();
          found.saveSlot = await page.locator('[data-action="saveSlot"]').boundingBox();
          found.save = await page.locator('#btnSave').boundingBox();
          return found;
        });
        await session.clickAt(g, boxes.padTab);
        await session.clickAt(g, boxes.slot, 2);
        ({ pg } = await openPicker(settingsWindow, g, boxes.swatch));
        await session.clickAt(pg, pickerBoxes.chosen);
        await session.clickAt(pg, pickerBoxes.ok);
        await closedPicker();
        await waitColor('the chosen color on the slot editor swatch', g, boxes.swatch, chosenRgb);
        t.diagnostic(`screenshot: ${session.saveArtifact('slot-editor', session.screenshot(g))}`);
        await session.clickAt(g, boxes.saveSlot);
        await session.clickAt(g, boxes.save);
        await waitUntil('config.json with the slot text color',
          () => session.readConfig().ShortcutPadSlots?.[0]?.TextColor === chosen);
        await waitUntil('the settings window closed', async () => (await session.visibleWindows(SETTINGS_TITLE)).length === 0);
        assert.ok(program.running, `the program still runs; stderr: ${program.stderr.slice(-2000)}`);

        // After a restart the picker still offers the custom color.
        await program.stop();
        ({ program, window } = await session.launch());
        await session.qrText(window);
        const saved = session.readConfig();
        assert.equal(saved.CustomColors[0], custom);
        assert.equal(saved.WindowBackground, chosen);
        ({ settingsWindow, g } = await openSettings(session, browser, window, port));
        const again = await pcTab(g);
        await session.clickAt(g, again.pcTab);
        ({ pg } = await openPicker(settingsWindow, g, again.swatch));
        await waitColor('the custom color in the reopened picker', pg, pickerBoxes.firstCustom, [0x33, 0x66, 0xCC]);
        t.diagnostic(`screenshot: ${session.saveArtifact('picker-after-restart', session.screenshot(pg))}`);
        await session.clickAt(pg, pickerBoxes.cancel);
        await closedPicker();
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
      await sleep(300);
      assert.ok(shown.running, 'the program waits for the dialog');
      const g = await session.geometry(dialog);
      session.saveArtifact('startup-failed', session.screenshot(g));
      // OK spans the bottom of the dialog.
      await session.xdotool('mousemove', String(g.x + Math.round(g.width / 2)), String(g.y + g.height - 12));
      await sleep(100);
      await session.xdotool('click', '1');
      assert.equal((await shown.exit(5000)).code, 1);
      assert.ok(shown.stderr.endsWith('Error: missing update target exe path\n'), shown.stderr);
    });
  });
});
