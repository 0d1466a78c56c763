// The real program on a private Xvfb screen, for the whole-program tests:
// a fresh directory per run (HOME and the XDG folders point into it), the
// program in its own process group, screenshots of the frame buffer,
// xdotool, and pages laid out by Chromium to find where to click.
// Screenshots are kept in $QUILLBOX_ARTIFACTS_DIR, or else in
// <tmpdir>/quillbox-program-test-artifacts.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import jsQR from 'jsqr';
import { startXvfb } from './json_process.mjs';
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

// A fresh place to run the program in, with its own screen; everything it
// starts is stopped by `close`.
export class Session {
  // `executable` is copied in as bin/quillbox; `mainTitle` is its main
  // window's title.
  static async open(name, { executable, mainTitle }) {
    const session = new Session(name, executable, mainTitle);
    try {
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
    this.programs.push(program);
    return program;
  }

  // Starts the program as the one instance on the machine and waits for
  // its main window to be shown.
  async launch() {
    await waitUntil(`no other Quillbox instance on this machine (${INSTANCE_SOCKET} is held)`,
      () => !instanceSocketHeld(), { timeout: 60_000, interval: 250 });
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

  // What is on the screen, for failure messages.
  async describeScreen(program) {
    const tree = await run('xwininfo', ['-root', '-children'], { env: this.env() });
    const shot = this.saveArtifact('screen', this.screenshot({ x: 0, y: 0, width: 1920, height: 1400 }));
    return `windows:\n${tree.stdout}${tree.stderr}\nscreenshot: ${shot}\nprogram running: ${program.running}`
      + `\nprogram stdout: ${program.stdout.slice(-2000)}\nprogram stderr: ${program.stderr.slice(-2000)}`;
  }

  async xdotool(...args) {
    const result = await run('xdotool', args, { env: this.env() });
    if (result.code !== 0 && args[0] !== 'search') {
      throw new Error(`xdotool ${args.join(' ')} failed (${result.code}): ${result.stderr}`);
    }
    return result;
  }

  // Ids of the mapped windows with exactly this title.
  async visibleWindows(title) {
    const pattern = '^' + title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$';
    const { stdout } = await this.xdotool('search', '--onlyvisible', '--name', pattern);
    return stdout.split('\n').filter(Boolean);
  }

  async geometry(window) {
    const { stdout } = await this.xdotool('getwindowgeometry', '--shell', window);
    const value = (name) => Number(stdout.match(new RegExp(`^${name}=(-?\\d+)$`, 'm'))?.[1]);
    return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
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

  // A click at the middle of `box`, a page box inside the window at `g`.
  async clickAt(g, box, count = 1) {
    const x = Math.round(g.x + box.x + box.width / 2);
    const y = Math.round(g.y + box.y + box.height / 2);
    await this.xdotool('mousemove', String(x), String(y));
    await sleep(150);
    await this.xdotool('click', '--repeat', String(count), '--delay', '80', '1');
    await sleep(250);
  }

  // Replaces the text of the focused input field.
  async replaceText(text) {
    await this.xdotool('key', 'ctrl+a');
    await this.xdotool('type', '--delay', '30', text);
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

// Where things are: a page laid out by Chromium at a window's size, with
// the state the program pushes through `setter`; `steps` reads the boxes.
export async function layoutPage(browser, url, viewport, state, steps, setter = '__QUILLBOX_SET_STATE__') {
  const context = await browser.newContext({ viewport });
  try {
    await context.addInitScript(() => { window.ipc = { postMessage() {} }; });
    const page = await context.newPage();
    await page.goto(url);
    await page.evaluate(`window.${setter}(${JSON.stringify(state)});`);
    return await steps(page);
  } finally {
    await context.close();
  }
}
