// Self-update of the whole program, as a user meets it: the test-only
// "old" build (the project's version) runs on a private Xvfb screen and
// learns from a loopback HTTPS server of the "new" build (a higher
// version); the user opens the updater from the main window's notice and
// downloads, ignores, snoozes, or meets a tampered download.
//
// The server's authority and certificate are made by openssl at test time;
// the program trusts that authority alone, through the test build's
// environment settings (the shipped program has none). Nothing leaves
// 127.0.0.1. What the windows say is read back with tesseract.
//
// Needs QUILLBOX_UPDATE_OLD_BIN, QUILLBOX_UPDATE_NEW_BIN, QUILLBOX_OLD_VERSION
// and QUILLBOX_NEW_VERSION; skipped without.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync,
  writeFileSync,
} from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  GiveUp, freePort, httpGet, inSession, run, sleep, waitUntil,
} from './lib/program_session.mjs';
import { distinctColors, writePng } from './lib/xwd.mjs';

const OLD_BIN = process.env.QUILLBOX_UPDATE_OLD_BIN;
const NEW_BIN = process.env.QUILLBOX_UPDATE_NEW_BIN;
const OLD_VERSION = process.env.QUILLBOX_OLD_VERSION;
const NEW_VERSION = process.env.QUILLBOX_NEW_VERSION;
const SKIP = OLD_BIN && NEW_BIN && OLD_VERSION && NEW_VERSION ? false
  : 'QUILLBOX_UPDATE_OLD_BIN, QUILLBOX_UPDATE_NEW_BIN, QUILLBOX_OLD_VERSION or QUILLBOX_NEW_VERSION is not set';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(HERE, '../../assets');
const EN = JSON.parse(readFileSync(path.join(ASSETS, 'i18n/en-US.json'), 'utf8'));
const UPDATER_TITLE = EN.uiText.updaterWindowTitle;
const TEST_TIMEOUT = 180_000;
const NOTES = {
  'en-US': 'Faster typing from the phone. Fixes the tray menu.',
  'zh-CN': '手机输入更快。修复托盘菜单。',
};
// The retries' 0, 1 and 3 s pauses, a tenth as long.
const WAIT_DIVISOR = '10';

const mainTitle = (version) => `Quillbox v${version}`;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Copies of both builds for the whole file, so that a rebuild while the
// tests run cannot mix versions.
let oldSnapshot;
let newBytes;

// `image` twice as large, each pixel a 2x2 block.
function doubled({ width, height, data }) {
  const out = new Uint8ClampedArray(width * height * 16);
  for (let y = 0; y < height * 2; y++) {
    for (let x = 0; x < width * 2; x++) {
      const from = ((y >> 1) * width + (x >> 1)) * 4;
      out.set(data.subarray(from, from + 4), (y * width * 2 + x) * 4);
    }
  }
  return { width: width * 2, height: height * 2, data: out };
}

// The text tesseract reads in `image` (a screen region), on one line.
async function ocr(image, label) {
  const dir = mkdtempSync(path.join(tmpdir(), 'quillbox-ocr-'));
  try {
    const file = path.join(dir, `${label}.png`);
    // Small window text reads better twice as large.
    writePng(file, doubled(image));
    const read = await run('tesseract', [file, 'stdout', '-l', 'eng'], { timeout: 30_000 });
    assert.equal(read.code, 0, `tesseract failed: ${read.stderr}`);
    return read.stdout.replace(/\s+/g, ' ').trim();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Whether `read` holds the words of `text` in their order: the toast breaks
// its lines anywhere, over whatever lies beneath it, and tesseract may hang
// a stray mark on a word at a line's end ("got}"), so words are compared
// without the punctuation around them.
function wordsInOrder(read, text) {
  const bare = (word) => word.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, '');
  const words = read.split(' ').map(bare);
  let at = 0;
  for (const word of text.split(' ').map(bare)) {
    at = words.indexOf(word, at);
    if (at < 0) return false;
    at += 1;
  }
  return true;
}

// A certificate authority and a certificate for 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const curve = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...curve, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Quillbox update test authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', ...curve, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext');
  return {
    caFile: path.join(dir, 'ca.pem'),
    key: readFileSync(path.join(dir, 'server.key')),
    cert: readFileSync(path.join(dir, 'server.pem')),
  };
}

// The update site on 127.0.0.1: the manifest at /update/ and the executable
// at /quillbox. Each test sets what it serves.
class UpdateServer {
  static async start(dir) {
    const server = new UpdateServer(makeCertificates(dir));
    await new Promise((resolve, reject) => {
      server.https.once('error', reject);
      server.https.listen(0, '127.0.0.1', resolve);
    });
    server.serve({ body: newBytes });
    return server;
  }

  constructor({ caFile, key, cert }) {
    this.caFile = caFile;
    this.requests = [];
    this.sockets = new Set();
    this.https = https.createServer({ key, cert }, (request, response) => this.handle(request, response));
    this.https.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
  }

  get origin() {
    return `https://127.0.0.1:${this.https.address().port}`;
  }

  // The program's settings for this server.
  env() {
    return {
      QUILLBOX_TEST_UPDATE_BASE_URL: `${this.origin}/update/`,
      QUILLBOX_TEST_UPDATE_EXE_URL: `${this.origin}/quillbox`,
      QUILLBOX_TEST_UPDATE_CA_FILE: this.caFile,
      QUILLBOX_TEST_UPDATE_WAIT_DIVISOR: WAIT_DIVISOR,
    };
  }

  // Offers `body`; the manifest states `manifestBytes`' size and digest.
  // `announceLength: false` sends the body without a length; `hold`, a
  // promise, keeps the second half back until it settles.
  serve({ body, manifestBytes = body, announceLength = true, hold = null }) {
    this.body = body;
    this.announceLength = announceLength;
    this.hold = hold;
    this.manifest = {
      app: 'Quillbox',
      LatestVersion: NEW_VERSION,
      Linux: { DownloadUrl: `${this.origin}/quillbox`, SHA256: sha256(manifestBytes), SizeBytes: manifestBytes.length },
      Changes: NOTES,
    };
  }

  count(urlPath) {
    return this.requests.filter((r) => r.url === urlPath).length;
  }

  async handle(request, response) {
    this.requests.push({ url: request.url, userAgent: request.headers['user-agent'] });
    if (request.method !== 'GET') {
      response.writeHead(405).end();
    } else if (request.url === '/update/') {
      response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(this.manifest));
    } else if (request.url === '/quillbox') {
      const headers = { 'Content-Type': 'application/octet-stream' };
      if (this.announceLength) headers['Content-Length'] = String(this.body.length);
      response.writeHead(200, headers);
      const half = Math.floor(this.body.length / 2);
      response.write(this.body.subarray(0, half));
      if (this.hold) await this.hold;
      response.end(this.body.subarray(half));
    } else {
      response.writeHead(404).end();
    }
  }

  async close() {
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.https.close(resolve));
  }
}

// The processes whose executable is `file`, or was before it was replaced.
function processesOf(file) {
  return processesWhere((exe) => exe === file || exe === `${file} (deleted)`);
}

function processesWhere(test) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (test(readlinkSync(`/proc/${entry}/exe`))) found.push(Number(entry));
    } catch {
      // Gone meanwhile, or not ours to look at.
    }
  }
  return found;
}

function processGroup(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

// The replacement helper and the restarted program run in sessions of their
// own, outside the group the test started; they are found by their files
// in `dir`, and stopped with their groups (their web processes).
async function stopProgramsIn(dir) {
  const inDir = (exe) => exe.startsWith(`${dir}/`);
  const own = processGroup(process.pid);
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    for (const pid of processesWhere(inDir)) {
      try {
        const group = processGroup(pid);
        if (group !== own) process.kill(-group, signal);
      } catch {
        // Already gone.
      }
    }
    const deadline = Date.now() + 3000;
    while (Date.now() < deadline && processesWhere(inDir).length > 0) await sleep(50);
  }
}

// The files beside the program that an update may leave behind.
const leftovers = (dir) => readdirSync(dir).filter((name) => /^quillbox\.(update|replace)|\.tmp$/.test(name));

// The names of a process's threads.
function threadNames(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).map((task) => {
      try {
        return readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
      } catch {
        return ''; // Ended meanwhile.
      }
    });
  } catch {
    return [];
  }
}

// Linux keeps 15 characters of a thread's name: all of the update threads
// go by this one.
const UPDATE_THREAD = 'quillbox-update';

const UPDATER_BUTTONS = ['btnDownload', 'btnIgnoreVersion', 'btnSnooze7', 'btnSnooze30', 'btnSnooze180'];

describe('self-update of the whole program against a loopback HTTPS server', { skip: SKIP }, () => {
  let workDir;
  let server;

  before(async () => {
    workDir = mkdtempSync(path.join(tmpdir(), 'quillbox-update-test-'));
    oldSnapshot = path.join(workDir, 'quillbox-old');
    copyFileSync(OLD_BIN, oldSnapshot);
    newBytes = readFileSync(NEW_BIN);
    server = await UpdateServer.start(workDir);
  });

  after(async () => {
    await server?.close();
    if (workDir) rmSync(workDir, { recursive: true, force: true });
  });

  // A fresh place for the old build, pointed at the server.
  async function inUpdateSession(name, body) {
    await inSession(name, { executable: oldSnapshot, mainTitle: mainTitle(OLD_VERSION) }, async (session) => {
      Object.assign(session.extraEnv, server.env());
      session.closers.push(() => stopProgramsIn(path.dirname(session.bin)));
      await body(session);
    });
  }

  // The program named in the instance socket is one per machine: another
  // test run may take it between the wait for it and this start, and this
  // program then hands over and leaves. Such a start is tried again.
  async function launchAlone(session) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await session.launch();
      } catch (err) {
        if (attempt === 3 || !/the program exited: code 0,/.test(err.message)) throw err;
      }
    }
  }

  // Starts the old build and waits for its window; with `offered` until the
  // notice names the new version, else until the program has finished its
  // check for updates and shows no offer.
  async function launch(session, { offered }) {
    const { program, window } = await launchAlone(session);
    const g = await session.geometry(window);
    const main = await session.page(program, 'main');
    if (offered) {
      const notice = await waitUntil(`the notice of v${NEW_VERSION} in the main page`, async () => {
        if (!program.running) throw new GiveUp(`the program exited: ${program.describeExit()}`);
        return main.box('#btnUpdate');
      }, { timeout: 30_000, interval: 300 });
      const noticeArea = { x: g.x + notice.x, y: g.y + notice.y, width: notice.width, height: notice.height };
      await waitUntil(`the notice of v${NEW_VERSION} in the main window`, async () => {
        if (!program.running) throw new GiveUp(`the program exited: ${program.describeExit()}`);
        return (await ocr(session.screenshot(noticeArea), 'notice')).includes(NEW_VERSION);
      }, { timeout: 30_000, interval: 300 });
    } else {
      await waitUntil('the main window painted', () => distinctColors(session.screenshot(g)) > 500,
        { timeout: 20_000, interval: 250 });
      // The check's thread starts before the main loop runs, and the loop
      // handles what it reported on a later tick. A window's place is
      // saved on a tick (after that tick has handled what the other
      // threads sent): the main window is moved and its place waited for,
      // once to know the check has started, once after it has ended.
      await session.settleWindow(window, 'MainWindow');
      await waitUntil('the check for updates finished',
        () => !threadNames(program.pid).includes(UPDATE_THREAD), { timeout: 30_000, interval: 100 });
      await session.settleWindow(window, 'MainWindow');
      assert.equal(session.readConfig().AvailableUpdate ?? null, null, 'no offer is kept in config.json');
      assert.equal(await main.evaluate('currentState.availableUpdateVersion ?? null'), null, 'the main page has no offer');
      assert.equal(await main.box('#btnUpdate'), null, 'the main page shows no notice');
      const text = await ocr(session.screenshot(await session.geometry(window)), 'main');
      assert.ok(!text.includes(NEW_VERSION), `the main window offers v${NEW_VERSION}: ${text}`);
    }
    session.saveArtifact(offered ? 'main-offer' : 'main-quiet', session.screenshot(await session.geometry(window)));
    return { program, window, main };
  }

  // Clicks the notice and waits for the updater window to show the offer.
  async function openUpdater(session, { program, window, main }) {
    const updaterWindows = () => session.visibleWindows(UPDATER_TITLE);
    await session.click(window, main, '#btnUpdate', { took: async () => (await updaterWindows()).length > 0 });
    const [updaterWindow] = await updaterWindows();
    const ug = await session.geometry(updaterWindow);
    const text = await waitUntil('the offer and its notes in the updater window', async () => {
      const read = await ocr(session.screenshot(ug), 'updater');
      return read.includes(`v${NEW_VERSION}`) && read.includes('Fixes the tray menu') ? read : null;
    }, { timeout: 20_000, interval: 300 });
    assert.ok(text.includes(`v${OLD_VERSION}`), `the current version is shown: ${text}`);
    session.saveArtifact('updater-offer', session.screenshot(ug));
    const updater = await session.page(program, 'updater');
    for (const id of UPDATER_BUTTONS) assert.ok(await updater.box(`#${id}`), `#${id} is shown`);
    const click = (id, took) => session.click(updaterWindow, updater, `#${id}`, { took });
    return { updater, ug, click };
  }

  it('downloads, verifies and installs the new version, which then runs in place of the old', { timeout: TEST_TIMEOUT },
    async (t) => {
      await inUpdateSession('update-install', async (session) => {
        const port = await freePort();
        session.writeConfig({ Port: port });
        // The mode a user gave the file must survive the replacement.
        chmodSync(session.bin, 0o750);
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        server.serve({ body: newBytes, hold: held });

        const old = await launch(session, { offered: true });
        const { ug, click } = await openUpdater(session, old);
        await click('btnDownload', () => server.count('/quillbox') > 0);

        // Half the file is there until the progress has been seen.
        const progress = await waitUntil('the download progress in the updater window', async () => {
          if (!old.program.running) throw new GiveUp(`the program exited: ${old.program.describeExit()}`);
          const read = await ocr(session.screenshot(ug), 'progress');
          const percent = read.match(/Downloaded (\d+) ?%/);
          return percent && Number(percent[1]) > 0 && Number(percent[1]) < 100 ? read : null;
        }, { timeout: 30_000, interval: 300 });
        t.diagnostic(`progress: ${progress}`);
        session.saveArtifact('updater-progress', session.screenshot(ug));
        release();

        // The old program leaves, the helper replaces the file, the new one starts.
        const ended = await old.program.exit(30_000);
        assert.equal(ended.code, 0, old.program.describeExit());
        const newWindow = await waitUntil(`the main window of v${NEW_VERSION}`,
          async () => (await session.visibleWindows(mainTitle(NEW_VERSION)))[0], { timeout: 60_000, interval: 250 })
          .catch(async (err) => {
            const dir = path.dirname(session.bin);
            const running = processesWhere((exe) => exe.startsWith(`${dir}/`))
              .map((pid) => `${pid} ${readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ')}`);
            throw new Error(`${err.message}\nfiles: ${readdirSync(dir)}\nrunning: ${running.join('; ')}`
              + `\n${await session.describeScreen(old.program)}`);
          });
        // It runs as the old one did: its window painted, its phone service
        // on the same port, which nothing of the old program still holds.
        await session.qrText(newWindow);
        session.saveArtifact('main-after-update', session.screenshot(await session.geometry(newWindow)));
        const page = await waitUntil(`the phone page on port ${port}`,
          () => httpGet(`http://127.0.0.1:${port}/`).catch(() => null), { timeout: 10_000, interval: 250 });
        assert.equal(page.status, 200);

        assert.equal(sha256(readFileSync(session.bin)), sha256(newBytes), 'the installed file is the new build');
        assert.equal(statSync(session.bin).mode & 0o7777, 0o750, 'the installed file keeps its mode');
        // The helper may still be ending.
        const running = await waitUntil('one program running from the file', () => {
          const found = processesOf(session.bin);
          return found.length === 1 ? found : null;
        }, { timeout: 10_000 });
        assert.equal(readlinkSync(`/proc/${running[0]}/exe`), session.bin, 'it runs the new file');
        assert.notEqual(running[0], old.program.pid);
        assert.deepEqual(await session.visibleWindows(mainTitle(OLD_VERSION)), [], 'no old window is left');
        await waitUntil('nothing left beside the program',
          () => leftovers(path.dirname(session.bin)).length === 0, { timeout: 10_000 });
        assert.ok(server.requests.some((r) => r.userAgent === `Quillbox/${OLD_VERSION}`), 'the old build asked');
      });
    });

  // How a user silences the offer, and what the state file then holds.
  const SILENCERS = [
    {
      name: 'ignore this version', button: 'btnIgnoreVersion',
      check: (state) => assert.equal(state.IgnoredVersion, NEW_VERSION),
    },
    {
      name: 'a 30-day snooze', button: 'btnSnooze30',
      check: (state) => {
        const expected = Math.floor(Date.now() / 1000) + 30 * 86_400;
        assert.ok(Math.abs(state.SnoozeUntilUnix - expected) < 600, `SnoozeUntilUnix ${state.SnoozeUntilUnix}`);
      },
    },
  ];

  for (const { name, button, check } of SILENCERS) {
    it(`remembers ${name} and offers nothing at the next start`, { timeout: TEST_TIMEOUT }, async () => {
      await inUpdateSession(`update-${button}`, async (session) => {
        server.serve({ body: newBytes });
        const stateFile = path.join(session.dir, 'data', 'Quillbox', 'update_state.json');

        // Without a reminder choice the offer comes back at the next start.
        const first = await launch(session, { offered: true });
        await first.program.stop();
        const second = await launch(session, { offered: true });

        const { click } = await openUpdater(session, second);
        const chosen = () => {
          const read = JSON.parse(readFileSync(stateFile, 'utf8'));
          return read.IgnoredVersion || read.SnoozeUntilUnix ? read : null;
        };
        await click(button, chosen);
        const state = await waitUntil('the choice in the update state file', chosen, { timeout: 15_000 });
        check(state);
        assert.ok(second.program.running, 'the program still runs');
        await second.program.stop();

        await launch(session, { offered: false });
        check(JSON.parse(readFileSync(stateFile, 'utf8')));
      });
    });
  }

  // Downloads that must be refused, and what the updater then says.
  const TAMPERED = [
    {
      name: 'one byte changed',
      serve: () => {
        const body = Buffer.from(newBytes);
        body[body.length - 1] ^= 0xFF;
        return { body, manifestBytes: newBytes };
      },
      says: () => 'update exe sha256 mismatch',
    },
    {
      name: 'one byte more, sent without a length',
      serve: () => ({ body: Buffer.concat([newBytes, Buffer.from([0])]), manifestBytes: newBytes, announceLength: false }),
      says: () => `update exe size mismatch: expected ${newBytes.length}, got ${newBytes.length + 1}`,
    },
  ];

  it('refuses a tampered download and leaves the installed program untouched and running', { timeout: TEST_TIMEOUT },
    async (t) => {
      await inUpdateSession('update-tampered', async (session) => {
        const installed = sha256(readFileSync(session.bin));
        server.serve({ body: newBytes });
        const old = await launch(session, { offered: true });
        const { updater, ug, click } = await openUpdater(session, old);

        for (const tampered of TAMPERED) {
          server.serve(tampered.serve());
          const downloads = server.count('/quillbox');
          await click('btnDownload', () => server.count('/quillbox') > downloads);
          const expected = `${EN.uiText.mainUpdateFailedPrefix}update exe download failed after 3 attempts: ${tampered.says()}`;
          // The page is told why...
          await waitUntil(`"${expected}" in the updater page`, async () => {
            if (!old.program.running) throw new GiveUp(`the program exited: ${old.program.describeExit()}`);
            return updater.evaluate(`toast.textContent === ${JSON.stringify(expected)} && toast.classList.contains("visible")`);
          }, { timeout: 30_000, interval: 200 }).catch(async (err) => {
            throw new Error(`${err.message}; the page says: ${await updater.evaluate('toast.textContent')}; `
              + `${server.count('/quillbox') - downloads} downloads; stderr: ${old.program.stderr.slice(-2000)}`);
          });
          // ...and the screen shows it where the page puts it, for as long as it stays.
          const toast = await updater.evaluate('(({ x, y, width, height }) => ({ x, y, width, height }))'
            + '(toast.getBoundingClientRect())');
          const toastArea = { x: ug.x + Math.floor(toast.x), y: ug.y + Math.floor(toast.y),
            width: Math.ceil(toast.width), height: Math.ceil(toast.height) };
          let read = '';
          const shown = await waitUntil(`"${expected}" on the screen`, async () => {
            read = await ocr(session.screenshot(toastArea), 'refused');
            return wordsInOrder(read, expected) ? read : null;
          }, { timeout: 10_000, interval: 200 }).catch((err) => {
            session.saveArtifact('updater-not-refused', session.screenshot(ug));
            throw new Error(`${err.message}; the screen says: ${read}`);
          });
          t.diagnostic(`${tampered.name}: ${shown}`);
          session.saveArtifact(`updater-refused-${TAMPERED.indexOf(tampered)}`, session.screenshot(ug));

          assert.equal(server.count('/quillbox') - downloads, 3, `${tampered.name}: three attempts`);
          assert.equal(sha256(readFileSync(session.bin)), installed, `${tampered.name}: the program file is untouched`);
          assert.deepEqual(leftovers(path.dirname(session.bin)), [], `${tampered.name}: nothing left beside it`);
          assert.ok(old.program.running, `${tampered.name}: the program still runs`);
          assert.deepEqual(processesOf(session.bin), [old.program.pid], `${tampered.name}: no other program started`);
          // The toast goes; the offer stays for another try.
          await waitUntil('the toast gone and the download offered again', () => updater.evaluate(
            '!toast.checkVisibility() && btnDownload.checkVisibility() && !btnDownload.disabled'),
          { timeout: 15_000, interval: 200 });
        }
      });
    });
});
