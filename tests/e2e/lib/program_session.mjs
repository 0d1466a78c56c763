// The real program on a private Xvfb screen, for the whole-program tests:
// a fresh directory per run (HOME and the XDG folders point into it), the
// program in its own process group, screenshots of the frame buffer,
// xdotool, the fonts pinned, and the program's own pages read through its
// web engine's inspector to find where to click and whether a click took.
// Screenshots are kept in $QUILLBOX_ARTIFACTS_DIR, or else in
// <tmpdir>/quillbox-program-test-artifacts.
import { execFile, execFileSync, spawn } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync,
  writeFileSync,
} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import jsQR from 'jsqr';
import { chromium } from 'playwright-core';
import { startXvfb } from './json_process.mjs';
import { PAGE_MARKS, PageProbe, inspectorTargets } from './page_probe.mjs';
import { readScreen, writePng } from './xwd.mjs';

export const ARTIFACTS = process.env.QUILLBOX_ARTIFACTS_DIR || path.join(tmpdir(), 'quillbox-program-test-artifacts');
export const INSTANCE_SOCKET = '@quillbox-single-instance';
export const SCREEN = '1920x1400x24';
export const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// en_US.UTF-8 where it is installed; otherwise C.UTF-8, which the program
// also shows in English, without GTK complaining about a missing locale.
export const LOCALE = (() => {
  try {
    const names = execFileSync('locale', ['-a'], { encoding: 'utf8' }).split('\n');
    if (names.some((name) => /^en_US\.utf-?8$/i.test(name))) return 'en_US.UTF-8';
  } catch {
    // No locale tool: fall through.
  }
  return 'C.UTF-8';
})();

// The only fonts the program and Chromium see, from packages scripts/setup.sh
// installs. A machine's own fonts and aliases (fonts-urw-base35 makes
// WebKitGTK take Nimbus Sans for Arial, say) would change how text wraps
// and reads; and a directory holds whatever else a package put beside
// these files (fonts-dejavu-extra shares DejaVu's).
const PINNED_FONTS = [
  ['fonts-dejavu-core', '/usr/share/fonts/truetype/dejavu', ['DejaVuSans.ttf', 'DejaVuSans-Bold.ttf',
    'DejaVuSansMono.ttf', 'DejaVuSansMono-Bold.ttf', 'DejaVuSerif.ttf', 'DejaVuSerif-Bold.ttf']],
  ['fonts-noto-cjk', '/usr/share/fonts/opentype/noto', ['NotoSansCJK-Regular.ttc', 'NotoSansCJK-Bold.ttc']],
];
const GENERIC_FAMILIES = [
  [['sans-serif', 'sans'], 'DejaVu Sans', 'Noto Sans CJK SC'],
  [['serif'], 'DejaVu Serif', 'Noto Sans CJK SC'],
  [['monospace'], 'DejaVu Sans Mono', 'Noto Sans Mono CJK SC'],
];

// Writes a fontconfig file of its own (no system file or alias) naming only
// the pinned fonts; returns the environment that makes a process use it.
// The fonts and the file go to `dataHome`/fonts and the cache to
// `cacheHome`/fontconfig, the places WebKitGTK's sandbox lets its web
// processes read.
export function pinFonts(dataHome, cacheHome) {
  const fontsDir = path.join(dataHome, 'fonts');
  const cacheDir = path.join(cacheHome, 'fontconfig');
  mkdirSync(fontsDir, { recursive: true });
  mkdirSync(cacheDir, { recursive: true });
  for (const [pkg, dir, files] of PINNED_FONTS) {
    for (const file of files) {
      const font = path.join(dir, file);
      if (!existsSync(font)) throw new Error(`${font} is missing: scripts/setup.sh installs ${pkg}`);
      symlinkSync(font, path.join(fontsDir, file));
    }
  }
  const families = (names) => names.map((name) => `<family>${name}</family>`).join('');
  const aliases = GENERIC_FAMILIES.flatMap(([generics, ...prefer]) => generics.map((generic) =>
    `  <alias binding="same"><family>${generic}</family><prefer>${families(prefer)}</prefer></alias>`));
  const file = path.join(fontsDir, 'fonts.conf');
  writeFileSync(file, `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>${fontsDir}</dir>
  <cachedir>${cacheDir}</cachedir>
${aliases.join('\n')}
  <match target="font">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="hinting" mode="assign"><bool>true</bool></edit>
    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>
    <edit name="rgba" mode="assign"><const>none</const></edit>
  </match>
</fontconfig>
`);
  const env = { FONTCONFIG_FILE: file };
  // Builds the cache once, and shows the file works before anything uses it.
  const match = execFileSync('fc-match', ['-f', '%{family}', 'sans-serif'],
    { env: { ...process.env, ...env }, encoding: 'utf8' });
  if (!match.split(',').includes('DejaVu Sans')) {
    throw new Error(`the pinned fonts do not resolve: sans-serif is ${JSON.stringify(match)}`);
  }
  return env;
}

// Chromium for the tests, with the pinned fonts.
let browserFonts;
export function launchBrowser() {
  if (!browserFonts) {
    const dir = mkdtempSync(path.join(tmpdir(), 'quillbox-browser-fonts-'));
    process.once('exit', () => rmSync(dir, { recursive: true, force: true }));
    browserFonts = pinFonts(path.join(dir, 'data'), path.join(dir, 'cache'));
  }
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS,
    env: { ...process.env, ...browserFonts } });
}

// Thrown by a probe to end the wait at once.
export class GiveUp extends Error {}

// Polls `probe` until it returns something truthy; fails after `timeout`.
export async function waitUntil(what, probe, { timeout = 10_000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      if (err instanceof GiveUp) throw new Error(`${what}: ${err.message}`);
      lastError = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
}

export function run(command, args, { env, timeout = 10_000 } = {}) {
  return new Promise((resolve) => {
    execFile(command, args, { env, timeout, encoding: 'utf8', killSignal: 'SIGKILL' }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr });
    });
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '0.0.0.0', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A GET on loopback: its status and body.
export function httpGet(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { timeout: 5000 }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('timeout', () => request.destroy(new Error('HTTP request timed out')));
    request.on('error', reject);
  });
}

export const instanceSocketHeld = () => readFileSync('/proc/net/unix', 'utf8').split('\n')
  .some((line) => line.trim().endsWith(` ${INSTANCE_SOCKET}`));

// The processes of a process group, read from /proc.
export function groupMembers(pgid) {
  const members = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') members.push(Number(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  return members;
}

// One start of the program, in its own process group so that its web
// processes end with it.
export class Program {
  constructor(bin, args, env) {
    this.stdout = '';
    this.stderr = '';
    this.result = null;
    this.startedAt = Date.now();
    this.endedAt = null;
    this.child = spawn(bin, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.child.stdout.setEncoding('utf8').on('data', (chunk) => { this.stdout += chunk; });
    this.child.stderr.setEncoding('utf8').on('data', (chunk) => { this.stderr += chunk; });
    this.ended = new Promise((resolve) => {
      this.child.once('error', (err) => {
        this.stderr += String(err);
        this.result ??= { code: null, signal: null, error: err };
        this.endedAt ??= Date.now();
        resolve(this.result);
      });
      this.child.once('exit', (code, signal) => {
        this.result ??= { code, signal };
        this.endedAt ??= Date.now();
        resolve(this.result);
      });
    });
  }

  get running() {
    return this.result === null;
  }

  describeExit() {
    const { code, signal } = this.result ?? {};
    return `code ${code}, signal ${signal}, after ${this.endedAt - this.startedAt} ms; `
      + `stdout: ${JSON.stringify(this.stdout.slice(-2000))}; stderr: ${JSON.stringify(this.stderr.slice(-2000))}`;
  }

  // The exit status, or a failure if the program is still running after `timeout`.
  async exit(timeout) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(
        `the program did not exit within ${timeout} ms; stderr: ${this.stderr.slice(-2000)}`)), timeout);
    });
    try {
      return await Promise.race([this.ended, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async stop() {
    if (this.pid === undefined) return;
    const signalGroup = (signal) => {
      if (groupMembers(this.pid).length === 0) return;
      try {
        process.kill(-this.pid, signal);
      } catch {
        // Already gone.
      }
    };
    signalGroup('SIGTERM');
    const deadline = Date.now() + 3000;
    while (Date.now() < deadline && (this.running || groupMembers(this.pid).length > 0)) await sleep(50);
    signalGroup('SIGKILL');
    if (this.running) await this.exit(3000).catch(() => {});
  }
}

// A private X server whose frame buffer is a file, for screenshots.
// -noreset: the server must not restart whenever its last client (such as
// one xdotool call) leaves, or a client connecting then can be refused.
export function startScreen(fbdir) {
  return startXvfb({ screen: SCREEN, fbdir, extraArgs: ['-noreset'] });
}

export async function xdotool(env, ...args) {
  const result = await run('xdotool', args, { env });
  if (result.code !== 0 && args[0] !== 'search') {
    throw new Error(`xdotool ${args.join(' ')} failed (${result.code}): ${result.stderr}`);
  }
  return result;
}

export async function windowGeometry(env, window) {
  const { stdout } = await xdotool(env, 'getwindowgeometry', '--shell', window);
  const value = (name) => Number(stdout.match(new RegExp(`^${name}=(-?\\d+)$`, 'm'))?.[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

// `count` clicks of the left button at a screen point; the pointer moves
// there first, in the same call, so the clicks land where it stands.
export async function clickPoint(env, x, y, count = 1) {
  await xdotool(env, 'mousemove', String(Math.round(x)), String(Math.round(y)),
    'click', '--repeat', String(count), '--delay', '80', '1');
}

// The page `name` (one of PAGE_MARKS) in a shown window of the program that
// serves its inspector on `port`; the newest such page.
export function openPage(port, name, { running = () => true, timeout = 30_000 } = {}) {
  const shown = `document.visibilityState === 'visible' && document.querySelector(${JSON.stringify(PAGE_MARKS[name])}) !== null`;
  return waitUntil(`the ${name} page through the program's inspector (port ${port})`, async () => {
    if (!running()) throw new GiveUp('the program exited');
    for (const target of await inspectorTargets(port)) {
      const page = await PageProbe.connect(port, target).catch(() => null);
      if (page && await page.evaluate(shown).catch(() => false)) return page;
    }
    return null;
  }, { timeout, interval: 200 });
}

// Clicks the middle of the `index`th element matching `selector` in `page`,
// the page of `window`, as a user does (`count` clicks in a row), and waits
// until `took` says the click took. Where clicking again does no harm
// (`retry`: focusing a field, choosing a tab) a click that did not take is
// repeated.
export async function clickElement(env, window, page, selector, { index = 0, count = 1, took, retry = false } = {}) {
  const what = `${count === 2 ? 'the double click' : 'the click'} on ${selector}${index ? ` (#${index})` : ''}`;
  const attempts = retry ? 3 : 1;
  for (let attempt = 1; ; attempt++) {
    // A click is repeated only while the element still waits for it.
    const box = await waitUntil(`${selector} shown where a click reaches it`, async () => {
      if (attempt > 1 && await took()) return 'took';
      return page.box(selector, index);
    }, { timeout: 20_000 });
    if (box === 'took') return;
    const g = await windowGeometry(env, window);
    await clickPoint(env, g.x + box.x + box.width / 2, g.y + box.y + box.height / 2, count);
    try {
      await waitUntil(`${what} to take`, took, { timeout: attempt < attempts ? 3000 : 20_000 });
      return;
    } catch (err) {
      if (attempt === attempts) throw err;
    }
  }
}

// Replaces the text of the focused input field, the one matching `selector`
// in `page`, and waits until the field holds it.
export async function replaceText(env, page, selector, text) {
  await xdotool(env, 'key', 'ctrl+a');
  await xdotool(env, 'type', '--delay', '30', text);
  await waitUntil(`${selector} to hold ${JSON.stringify(text)}`, async () => (await page.value(selector)) === text,
    { timeout: 20_000 });
}

// Moves `window` a little and waits until the settings (`readConfig`) hold
// its new place and size under `prefix` ("SettingsWindow" and so on);
// returns its geometry. The program saves a window's geometry a little
// after the window last moved and then sends its pages a new state, which
// they render anew. A window just opened may have such a save pending or
// not (as its first configure event came before or after it was mapped):
// moving it makes the save certain, and once it is done none is pending.
// The program takes a window's first place as the system's choice, not as
// a move, so a move that came before the program saw the window is not
// saved; moving again is harmless, and then it is.
export async function settleWindow(env, window, prefix, readConfig) {
  let shown;
  let saved;
  for (let attempt = 1; ; attempt++) {
    const { x, y } = await windowGeometry(env, window);
    await xdotool(env, 'windowmove', window, String(x + 10), String(y + 10));
    try {
      await waitUntil(`the ${prefix} geometry in the settings file`, async () => {
        shown = await windowGeometry(env, window);
        const config = readConfig();
        saved = ['X', 'Y', 'Width', 'Height'].map((name) => config[`${prefix}${name}`] ?? null);
        return shown.x === x + 10 && shown.y === y + 10
          && saved.every((value, i) => value !== null && Number(value) === [shown.x, shown.y, shown.width, shown.height][i]);
      }, { timeout: attempt < 3 ? 5_000 : 30_000, interval: 200 });
      return shown;
    } catch (err) {
      if (attempt >= 3) throw new Error(`${err.message}: the window is at ${JSON.stringify(shown)}, the file holds ${saved}`);
    }
  }
}

// A fresh place to run the program in, with its own screen; everything it
// starts is stopped by `close`.
export class Session {
  // `executable` is copied in as bin/quillbox; `mainTitle` is its main
  // window's title.
  static async open(name, { executable, mainTitle }) {
    const session = new Session(name, executable, mainTitle);
    try {
      session.inspectorPort = await freePort();
      session.screen = await startScreen(session.fbdir);
    } catch (err) {
      await session.close();
      throw err;
    }
    return session;
  }

  constructor(name, executable, mainTitle) {
    this.name = name;
    this.mainTitle = mainTitle;
    this.dir = mkdtempSync(path.join(tmpdir(), 'quillbox-program-'));
    for (const sub of ['bin', 'home', 'data', 'config', 'cache', 'runtime', 'fb']) mkdirSync(path.join(this.dir, sub));
    chmodSync(path.join(this.dir, 'runtime'), 0o700);
    this.fbdir = path.join(this.dir, 'fb');
    this.bin = path.join(this.dir, 'bin', 'quillbox');
    copyFileSync(executable, this.bin);
    chmodSync(this.bin, 0o755);
    this.configPath = path.join(this.dir, 'bin', 'config.json');
    this.keyPath = path.join(this.dir, 'data', 'Quillbox', 'access_key');
    this.fonts = pinFonts(path.join(this.dir, 'data'), path.join(this.dir, 'cache'));
    this.programs = [];
    this.closers = [];
    // Added to every start's environment.
    this.extraEnv = {};
  }

  get display() {
    return this.screen.display;
  }

  env({ display = true } = {}) {
    const env = { ...process.env };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'LANGUAGE', 'LC_MESSAGES',
      'XDG_CURRENT_DESKTOP', 'XDG_SESSION_TYPE', 'GDK_BACKEND']) delete env[name];
    Object.assign(env, {
      HOME: path.join(this.dir, 'home'),
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      XDG_RUNTIME_DIR: path.join(this.dir, 'runtime'),
      LANG: LOCALE,
      LC_ALL: LOCALE,
      NO_AT_BRIDGE: '1',
      // WebKitGTK's own remote inspector, which `page` reads the pages through.
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${this.inspectorPort}`,
      ...this.fonts,
    });
    if (display) env.DISPLAY = this.display;
    return Object.assign(env, this.extraEnv);
  }

  writeConfig(settings) {
    writeFileSync(this.configPath, JSON.stringify(settings, null, 2));
  }

  readConfig() {
    return JSON.parse(readFileSync(this.configPath, 'utf8'));
  }

  start(args = [], options = {}) {
    const program = new Program(this.bin, args, this.env(options));
    program.inspectorPort = this.inspectorPort;
    this.programs.push(program);
    return program;
  }

  // Starts the program as the one instance on the machine and waits for
  // its main window to be shown. Each launch has an inspector port of its
  // own, so that the last one's closing connections cannot hold it.
  async launch() {
    await waitUntil(`no other Quillbox instance on this machine (${INSTANCE_SOCKET} is held)`,
      () => !instanceSocketHeld(), { timeout: 60_000, interval: 250 });
    this.inspectorPort = await freePort();
    const program = this.start();
    try {
      const window = await waitUntil('the main window', async () => {
        if (!program.running) {
          throw new GiveUp(`the program exited: ${program.describeExit()}`);
        }
        const [id] = await this.visibleWindows(this.mainTitle);
        return id;
      }, { timeout: 30_000, interval: 200 });
      return { program, window };
    } catch (err) {
      const screen = await this.describeScreen(program).catch((why) => `(screen not described: ${why.message})`);
      throw new Error(`${err.message}\n${screen}`);
    }
  }

  // The page `name` (main, settings, updater, picker) of `program`, read
  // through its inspector; closed with the session.
  async page(program, name) {
    const page = await openPage(program.inspectorPort, name, { running: () => program.running });
    this.closers.push(async () => page.close());
    return page;
  }

  // What is on the screen, for failure messages.
  async describeScreen(program) {
    const tree = await run('xwininfo', ['-root', '-children'], { env: this.env() });
    const shot = this.saveArtifact('screen', this.screenshot({ x: 0, y: 0, width: 1920, height: 1400 }));
    return `windows:\n${tree.stdout}${tree.stderr}\nscreenshot: ${shot}\nprogram running: ${program.running}`
      + `\nprogram stdout: ${program.stdout.slice(-2000)}\nprogram stderr: ${program.stderr.slice(-2000)}`;
  }

  xdotool(...args) {
    return xdotool(this.env(), ...args);
  }

  // Ids of the mapped windows with exactly this title.
  async visibleWindows(title) {
    const pattern = '^' + title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$';
    const { stdout } = await this.xdotool('search', '--onlyvisible', '--name', pattern);
    return stdout.split('\n').filter(Boolean);
  }

  geometry(window) {
    return windowGeometry(this.env(), window);
  }

  screenshot({ x, y, width, height }) {
    return readScreen(path.join(this.fbdir, 'Xvfb_screen0')).region(x, y, width, height);
  }

  // The text of the QR code shown in the window, once it is painted.
  async qrText(window) {
    return waitUntil('a readable QR code in the main window', async () => {
      const shot = this.screenshot(await this.geometry(window));
      return jsQR(shot.data, shot.width, shot.height)?.data;
    }, { timeout: 20_000, interval: 250 });
  }

  click(window, page, selector, options) {
    return clickElement(this.env(), window, page, selector, options);
  }

  clickPoint(x, y, count) {
    return clickPoint(this.env(), x, y, count);
  }

  replaceText(page, selector, text) {
    return replaceText(this.env(), page, selector, text);
  }

  settleWindow(window, prefix) {
    return settleWindow(this.env(), window, prefix, () => this.readConfig());
  }

  saveArtifact(label, image) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${this.name}-${label}.png`);
    writePng(file, image);
    return file;
  }

  async close() {
    for (const closer of this.closers.reverse()) await closer().catch(() => {});
    for (const program of this.programs) await program.stop();
    await this.screen?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function inSession(name, program, body) {
  const session = await Session.open(name, program);
  try {
    await body(session);
  } finally {
    await session.close();
  }
}
