// The installed program, as a user of the .deb meets it: `cmake --install`
// into a temporary root, and that executable run from the very path the
// build compiled in (QUILLBOX_INSTALLED_EXECUTABLE), which a private mount
// namespace lays over the real bin folder. Nothing outside the namespace
// sees the overlay; the program's settings go to a temporary
// XDG_CONFIG_HOME.
//
// Needs QUILLBOX_BUILD_DIR, QUILLBOX_INSTALLED_EXECUTABLE and
// QUILLBOX_VERSION; skipped without, or where this user cannot make a mount
// namespace (it needs root or unprivileged user namespaces).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startXvfb } from './lib/json_process.mjs';

const BUILD_DIR = process.env.QUILLBOX_BUILD_DIR;
const INSTALLED = process.env.QUILLBOX_INSTALLED_EXECUTABLE;
const VERSION = process.env.QUILLBOX_VERSION;
const INSTANCE_SOCKET = '@quillbox-single-instance';
const TEST_TIMEOUT = 120_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// As root the namespace is a plain one; otherwise a user namespace maps
// this user to root inside it.
const NAMESPACE_ARGS = process.getuid() === 0
  ? ['--mount', '--propagation', 'private']
  : ['--user', '--map-root-user', '--mount', '--propagation', 'private'];

function namespaceProblem() {
  if (!BUILD_DIR || !INSTALLED || !VERSION) return 'QUILLBOX_BUILD_DIR, QUILLBOX_INSTALLED_EXECUTABLE or QUILLBOX_VERSION is not set';
  const probe = spawnSync('unshare', [...NAMESPACE_ARGS, 'true'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    return `no private mount namespace here: ${probe.error?.message ?? probe.stderr.trim()}`;
  }
  return false;
}
const SKIP = namespaceProblem();

// Lays `upper` (the install tree's bin folder) over `binDir` and runs the
// program from its installed path; exec keeps the process id.
const OVERLAY_SH = 'mount -t overlay overlay -o "lowerdir=$1:$2" "$2" && exec "$3"';

async function waitUntil(what, probe, { timeout = 10_000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
}

function run(command, args, env) {
  return new Promise((resolve) => {
    execFile(command, args, { env, timeout: 10_000, encoding: 'utf8' }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr });
    });
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '0.0.0.0', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function httpGet(url) {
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

const instanceSocketHeld = () => readFileSync('/proc/net/unix', 'utf8').split('\n')
  .some((line) => line.trim().endsWith(` ${INSTANCE_SOCKET}`));

function groupAlive(pgid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') return true;
    } catch {
      // Gone meanwhile.
    }
  }
  return false;
}

// One start of the installed program, in its own process group.
class Program {
  constructor(root, env) {
    const binDir = path.dirname(INSTALLED);
    this.stderr = '';
    this.result = null;
    this.child = spawn('unshare', [...NAMESPACE_ARGS, 'sh', '-c', OVERLAY_SH, 'sh', path.join(root, binDir), binDir,
      INSTALLED], { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
    this.pid = this.child.pid;
    this.child.stderr.setEncoding('utf8').on('data', (chunk) => { this.stderr += chunk; });
    this.ended = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        this.result = { code, signal };
        resolve(this.result);
      });
    });
  }

  get running() {
    return this.result === null;
  }

  async exit(timeout) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`still running after ${timeout} ms: ${this.stderr}`)), timeout);
    });
    try {
      return await Promise.race([this.ended, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async stop() {
    const signal = (name) => {
      try {
        process.kill(-this.pid, name);
      } catch {
        // Already gone.
      }
    };
    signal('SIGTERM');
    const deadline = Date.now() + 3000;
    while (Date.now() < deadline && groupAlive(this.pid)) await sleep(50);
    signal('SIGKILL');
    await this.exit(3000).catch(() => {});
  }
}

describe('the installed quillbox program', { skip: SKIP }, () => {
  let dir;
  let root;
  let screen;
  const programs = [];

  const env = () => {
    const result = { ...process.env };
    for (const name of ['WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'LANGUAGE', 'LC_MESSAGES',
      'XDG_CURRENT_DESKTOP', 'XDG_SESSION_TYPE', 'GDK_BACKEND']) delete result[name];
    return Object.assign(result, {
      DISPLAY: screen.display,
      HOME: path.join(dir, 'home'),
      XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_DATA_HOME: path.join(dir, 'data'),
      XDG_CACHE_HOME: path.join(dir, 'cache'),
      XDG_RUNTIME_DIR: path.join(dir, 'runtime'),
      LANG: 'C.UTF-8',
      LC_ALL: 'C.UTF-8',
      NO_AT_BRIDGE: '1',
    });
  };
  const start = () => {
    const program = new Program(root, env());
    programs.push(program);
    return program;
  };
  const mainWindows = async () => {
    const title = `^Quillbox v${VERSION.replace(/\./g, '\\.')}$`;
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', title], env());
    return stdout.split('\n').filter(Boolean);
  };

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'quillbox-installed-'));
    root = path.join(dir, 'root');
    for (const sub of ['home', 'config', 'data', 'cache', 'runtime', 'fb']) mkdirSync(path.join(dir, sub));
    chmodSync(path.join(dir, 'runtime'), 0o700);
    execFileSync('cmake', ['--install', BUILD_DIR], { env: { ...process.env, DESTDIR: root }, stdio: 'ignore' });
    screen = await startXvfb({ screen: '1280x1024x24', fbdir: path.join(dir, 'fb'), extraArgs: ['-noreset'] });
  });

  after(async () => {
    for (const program of programs) await program.stop();
    await screen?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('keeps its settings and page override in the user\'s config folder and hands a second start over',
    { timeout: TEST_TIMEOUT }, async () => {
      const settingsDir = path.join(dir, 'config', 'Quillbox');
      const settingsFile = path.join(settingsDir, 'config.json');
      const port = await freePort();
      // A first run finds no settings: it writes them. This run's port is
      // chosen here, so the settings folder is made with the file in it.
      mkdirSync(path.join(settingsDir, 'wwwroot'), { recursive: true });
      writeFileSync(settingsFile, JSON.stringify({ Port: port }));
      writeFileSync(path.join(settingsDir, 'wwwroot', 'index.html'),
        '<!doctype html><title>override</title><p id="installed-override">installed</p>');

      await waitUntil(`no other Quillbox instance on this machine (${INSTANCE_SOCKET} is held)`,
        () => !instanceSocketHeld(), { timeout: 60_000, interval: 250 });
      const first = start();
      const [window] = await waitUntil('the main window', async () => {
        if (!first.running) throw new Error(`the program exited: ${JSON.stringify(first.result)} ${first.stderr}`);
        const ids = await mainWindows();
        return ids.length ? ids : null;
      }, { timeout: 40_000, interval: 250 });

      // The settings were read from, and are written back to, the config
      // folder; nothing lands beside the executable.
      const settings = await waitUntil('settings written back with the defaults',
        () => {
          const parsed = JSON.parse(readFileSync(settingsFile, 'utf8'));
          return Object.keys(parsed).length > 1 ? parsed : null;
        }, { timeout: 10_000 });
      assert.equal(settings.Port, port);
      for (const beside of [path.join(root, path.dirname(INSTALLED)), path.dirname(INSTALLED)]) {
        assert.equal(existsSync(path.join(beside, 'config.json')), false, `config.json in ${beside}`);
      }

      // Phones get the override page from the config folder.
      const key = readFileSync(path.join(dir, 'data', 'Quillbox', 'access_key'), 'utf8').trim();
      const page = await waitUntil('the phone page', async () => {
        const answer = await httpGet(`http://127.0.0.1:${port}/?k=${key}`);
        return answer.status === 200 ? answer : null;
      });
      assert.match(page.body, /installed-override/);

      // A second start of the installed program hands over and leaves.
      await run('xdotool', ['windowunmap', window], env());
      await waitUntil('the main window hidden', async () => (await mainWindows()).length === 0, { timeout: 5000 });
      const second = start();
      assert.equal((await second.exit(15_000)).code, 0, second.stderr);
      await waitUntil('the main window shown again', async () => (await mainWindows()).join() === window,
        { timeout: 5000 });
      assert.ok(first.running, 'the first instance still runs');
    });

  it('writes the settings file on a first run into a config folder that does not exist yet',
    { timeout: TEST_TIMEOUT }, async () => {
      for (const program of programs) await program.stop();
      const config = path.join(dir, 'config-fresh');
      const settingsFile = path.join(config, 'Quillbox', 'config.json');
      await waitUntil(`no other Quillbox instance on this machine (${INSTANCE_SOCKET} is held)`,
        () => !instanceSocketHeld(), { timeout: 60_000, interval: 250 });
      const program = new Program(root, { ...env(), XDG_CONFIG_HOME: config });
      programs.push(program);
      const settings = await waitUntil('config.json in the fresh config folder', () => {
        if (!program.running) throw new Error(`the program exited: ${program.stderr}`);
        return JSON.parse(readFileSync(settingsFile, 'utf8'));
      }, { timeout: 40_000, interval: 250 });
      assert.equal(typeof settings.Port, 'number');
    });
});
