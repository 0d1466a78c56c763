// The installed program, as a user of the .deb meets it: `cmake --install`
// into a temporary root, and that executable run from the very path the
// build compiled in (QUILLBOX_INSTALLED_EXECUTABLE), which a private mount
// namespace lays over the real bin folder. Nothing outside the namespace
// sees the overlay; the program's settings go to a temporary
// XDG_CONFIG_HOME.
//
// Needs QUILLBOX_BUILD_DIR, QUILLBOX_INSTALLED_EXECUTABLE and
// QUILLBOX_VERSION; skipped without, or where this user cannot make a mount
// namespace (it needs root or unprivileged user namespaces). The update
// check's answer is read off the screen by tesseract.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import jsQR from 'jsqr';
import { startXvfb } from './lib/json_process.mjs';
import {
  INSTANCE_SOCKET, clickElement, freePort, httpGet, instanceSocketHeld, openPage, pinFonts, run, settleWindow, sleep,
  waitUntil, windowGeometry,
} from './lib/program_session.mjs';
import { distinctColors, readScreen, writePng } from './lib/xwd.mjs';

const BUILD_DIR = process.env.QUILLBOX_BUILD_DIR;
const INSTALLED = process.env.QUILLBOX_INSTALLED_EXECUTABLE;
const VERSION = process.env.QUILLBOX_VERSION;
const TEST_TIMEOUT = 120_000;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(HERE, '../../assets');
const EN = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/en-US.json'), 'utf8'));
const ARTIFACTS = process.env.QUILLBOX_ARTIFACTS_DIR || path.join(tmpdir(), 'quillbox-installed-test-artifacts');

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
const OVERLAY_SH = 'mount -t overlay overlay -o "lowerdir=$1:$2" "$2" && shift 2 && exec "$@"';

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

// The words of a text, lower case, for comparing what OCR read.
const words = (text) => text.toLowerCase().replace(/[^a-z]+/g, ' ').trim().split(' ').filter(Boolean);

// An RGBA image enlarged `factor` times: tesseract reads screen-sized
// text poorly.
function enlarge({ width, height, data }, factor) {
  const out = new Uint8ClampedArray(width * factor * height * factor * 4);
  for (let y = 0; y < height * factor; y++) {
    for (let x = 0; x < width * factor; x++) {
      const source = (Math.floor(y / factor) * width + Math.floor(x / factor)) * 4;
      out.set(data.subarray(source, source + 4), (y * width * factor + x) * 4);
    }
  }
  return { width: width * factor, height: height * factor, data: out };
}

// The words tesseract reads in a screenshot.
function readWords(image, scratch) {
  writePng(scratch, enlarge(image, 3));
  const result = spawnSync('tesseract', [scratch, '-', '--psm', '11'], { encoding: 'utf8', timeout: 30_000 });
  if (result.error || result.status !== 0) {
    throw new Error(`tesseract failed: ${result.error?.message ?? result.stderr}`);
  }
  return words(result.stdout);
}

// One start of the installed program, in its own process group.
class Program {
  constructor(root, env, args = []) {
    const binDir = path.dirname(INSTALLED);
    this.stderr = '';
    this.result = null;
    this.child = spawn('unshare', [...NAMESPACE_ARGS, 'sh', '-c', OVERLAY_SH, 'sh', path.join(root, binDir), binDir,
      INSTALLED, ...args], { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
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
  let fonts;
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
      ...fonts,
    });
  };
  const start = () => {
    const program = new Program(root, env());
    programs.push(program);
    return program;
  };
  const visibleWindows = async (title) => {
    const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', pattern], { env: env() });
    return stdout.split('\n').filter(Boolean);
  };
  const mainWindows = () => visibleWindows(`Quillbox v${VERSION}`);
  const geometry = (window) => windowGeometry(env(), window);
  const screenshot = ({ x, y, width, height }) => readScreen(path.join(dir, 'fb', 'Xvfb_screen0'))
    .region(x, y, width, height);
  const saveArtifact = (label, image) => {
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `installed-${label}.png`);
    writePng(file, image);
    return file;
  };
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'quillbox-installed-'));
    root = path.join(dir, 'root');
    for (const sub of ['home', 'config', 'data', 'cache', 'runtime', 'fb']) mkdirSync(path.join(dir, sub));
    chmodSync(path.join(dir, 'runtime'), 0o700);
    fonts = pinFonts(path.join(dir, 'data'), path.join(dir, 'cache'));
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
      // folder; nothing lands beside the executable. A window that only
      // appeared writes nothing: a move does.
      await run('xdotool', ['windowmove', window, '40', '30'], { env: env() });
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
      await run('xdotool', ['windowunmap', window], { env: env() });
      await waitUntil('the main window hidden', async () => (await mainWindows()).length === 0, { timeout: 5000 });
      const second = start();
      assert.equal((await second.exit(15_000)).code, 0, second.stderr);
      await waitUntil('the main window shown again', async () => (await mainWindows()).join() === window,
        { timeout: 5000 });
      assert.ok(first.running, 'the first instance still runs');
    });

  it('refuses to replace a file as the update helper', { timeout: TEST_TIMEOUT }, async () => {
    const target = path.join(dir, 'target');
    const source = path.join(dir, 'source');
    writeFileSync(target, 'the program');
    writeFileSync(source, 'an update');
    const helper = new Program(root, env(), ['--quillbox-apply-update', target, source]);
    programs.push(helper);
    const { code } = await helper.exit(15_000);
    assert.notEqual(code, 0, helper.stderr);
    assert.match(helper.stderr, /--quillbox-apply-update refused: .*a package-managed program does not update itself/);
    assert.equal(readFileSync(target, 'utf8'), 'the program');
    assert.equal(existsSync(source), true);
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

  it('answers a manual update check from the settings window with the package manager\'s text',
    { timeout: TEST_TIMEOUT * 2 }, async (t) => {
      for (const program of programs) await program.stop();
      const config = path.join(dir, 'config-update');
      const settingsFile = path.join(config, 'Quillbox', 'config.json');
      const port = await freePort();
      mkdirSync(path.dirname(settingsFile), { recursive: true });
      writeFileSync(settingsFile, JSON.stringify({ Port: port, Language: 'en-US' }));
      await waitUntil(`no other Quillbox instance on this machine (${INSTANCE_SOCKET} is held)`,
        () => !instanceSocketHeld(), { timeout: 60_000, interval: 250 });
      // The pages are read through WebKitGTK's inspector.
      const inspectorPort = await freePort();
      const program = new Program(root, { ...env(), XDG_CONFIG_HOME: config,
        WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` });
      programs.push(program);
      const page = (name) => openPage(inspectorPort, name, { running: () => program.running });
      const click = (window, on, selector, options) => clickElement(env(), window, on, selector, options);
      const [mainWindow] = await waitUntil('the main window', async () => {
        if (!program.running) throw new Error(`the program exited: ${JSON.stringify(program.result)} ${program.stderr}`);
        const ids = await mainWindows();
        return ids.length ? ids : null;
      }, { timeout: 40_000, interval: 250 });
      const mainGeometry = await geometry(mainWindow);
      await waitUntil('a readable QR code in the main window', () => {
        const shot = screenshot(mainGeometry);
        return jsQR(shot.data, shot.width, shot.height)?.data;
      }, { timeout: 20_000, interval: 250 });

      // Settings, About tab, "Check for updates", as a user clicks them.
      const settingsWindows = () => visibleWindows(EN.uiText.settingsTitle);
      const updaterWindows = () => visibleWindows(EN.uiText.updaterWindowTitle);
      const main = await page('main');
      await click(mainWindow, main, '#btnSettings', { took: async () => (await settingsWindows()).length > 0, retry: true });
      const [settingsWindow] = await settingsWindows();
      const g = await settleWindow(env(), settingsWindow, 'SettingsWindow',
        () => JSON.parse(readFileSync(settingsFile, 'utf8')));
      await waitUntil('the settings page painted', () => distinctColors(screenshot(g)) > 40,
        { timeout: 15_000, interval: 250 });
      const settings = await page('settings');
      await click(settingsWindow, settings, '[data-tab="about"]', { retry: true,
        took: () => settings.evaluate('document.querySelector(\'[data-tab="about"]\').classList.contains("active")') });
      // The About tab says where updates come from, not that it checks for
      // them every few days.
      const about = await settings.evaluate('document.body.innerText');
      assert.ok(about.includes(EN.uiText.updateFromPackageManager), about);
      assert.ok(!about.includes(EN.uiText.autoCheckInterval.trim()), about);
      await click(settingsWindow, settings, '[data-action="checkUpdate"]',
        { took: async () => (await updaterWindows()).length > 0 });
      main.close();
      settings.close();

      // The updater window opens and says where updates come from. The
      // answer shows for a few seconds: the window is shot every 100 ms
      // until the page has shown it and let it go, and the distinct shots
      // are read afterwards (reading one takes longer than the answer stays).
      const [updater] = await updaterWindows();
      const ug = await geometry(updater);
      const shots = new Map();
      const shoot = () => {
        const shot = screenshot(ug);
        const key = createHash('sha256').update(shot.data).digest('hex');
        if (!shots.has(key)) shots.set(key, shot);
      };
      const shooting = setInterval(shoot, 100);
      try {
        shoot();
        const updaterPage = await page('updater');
        await waitUntil('the answer shown in the updater page and gone again', () => updaterPage.evaluate(
          `toast.textContent === ${JSON.stringify(EN.uiText.updateFromPackageManager)}`
          + ' && !toast.checkVisibility()'),
        { timeout: 20_000, interval: 100 });
        updaterPage.close();
      } finally {
        clearInterval(shooting);
      }
      const expected = words(EN.uiText.updateFromPackageManager);
      const scratch = path.join(dir, 'ocr.png');
      const reads = [];
      const answer = [...shots.values()].find((shot) => {
        const seen = readWords(shot, scratch);
        reads.push(seen.join(' '));
        return expected.every((word) => seen.includes(word));
      });
      const last = [...shots.values()].pop();
      assert.ok(answer, `no shot of the updater window shows "${EN.uiText.updateFromPackageManager}"; read: `
        + `${reads.map((read) => `"${read}"`).join(', ')}; last shot: ${saveArtifact('updater', last)}`);
      t.diagnostic(`${shots.size} distinct shots, read ${reads.length}; screenshot: ${saveArtifact('updater', answer)}`);

      // No update state, download or pending program anywhere.
      assert.deepEqual(readdirSync(path.join(root, path.dirname(INSTALLED))), [path.basename(INSTALLED)]);
      for (const name of ['quillbox.update', 'quillbox.update.download.tmp']) {
        assert.equal(existsSync(path.join(path.dirname(INSTALLED), name)), false, name);
      }
      assert.equal(existsSync(path.join(dir, 'data', 'Quillbox', 'update_state.json')), false);
      assert.ok(program.running, 'the program still runs');
    });
});
