// Cost and responsiveness of the desktop program, measured on a private Xvfb
// display:
//   - startup to a painted main window (the QR code on screen decodes);
//   - CPU of the program's own process over 60 s idle (main window open,
//     service running, no phone typing), and of its web processes;
//   - resident memory of the program and its web processes;
//   - phone keystroke (Chromium, typing into the phone page) to the log
//     text changing on screen.
// Usage: node bench/desktop_bench.mjs BUILD_DIR [IDLE_SECONDS]
//
// With --typing, instead: the CPU of the program and of its web processes
// while one phone types 3 characters every 150 ms (20 a second) into a main
// window whose log is full (about 115 KB of log lines, sent first by a few
// phones at a pace every phone may log); --typing-fresh does the same with
// the log as the program starts. QUILLBOX_BENCH_SHOT=file.png keeps a
// picture of the screen at the end.
// Usage: node bench/desktop_bench.mjs BUILD_DIR --typing|--typing-fresh [SECONDS]
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');
const jsQR = require('jsqr');
const { startXvfb } = await import(pathToFileURL(path.join(here, '..', 'tests', 'e2e', 'lib', 'json_process.mjs')));
const { readScreen, writePng } = await import(pathToFileURL(path.join(here, '..', 'tests', 'e2e', 'lib', 'xwd.mjs')));

const buildDir = path.resolve(process.argv[2] ?? path.join(here, '..', 'build'));
const typingMode = ['--typing', '--typing-fresh'].includes(process.argv[3]);
const freshLog = process.argv[3] === '--typing-fresh';
const idleSeconds = Number(process.argv[typingMode ? 4 : 3] ?? (typingMode ? 30 : 60));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// RGBA of a region of the Xvfb frame buffer file.
function readRegion(file, { x, y, width, height }) {
  return readScreen(file).region(x, y, width, height).data;
}

function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const child of children.get(p) ?? []) {
      out.push(child);
      walk(child);
    }
  };
  walk(pid);
  return out;
}

function memoryKb(pid, field) {
  try {
    const text = readFileSync(`/proc/${pid}/${field === 'Pss' ? 'smaps_rollup' : 'status'}`, 'utf8');
    const match = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// The phone page's own link code and its tweetnacl, loaded as the page loads them.
let phoneLink;
function linkCode() {
  if (!phoneLink) {
    if (typeof globalThis.self === 'undefined') globalThis.self = globalThis;
    const assets = path.join(here, '..', 'assets', 'phone');
    vm.runInThisContext(readFileSync(path.join(assets, 'vendor', 'node_modules', 'tweetnacl', 'nacl-fast.min.js'), 'utf8'));
    vm.runInThisContext(readFileSync(path.join(assets, 'link.js'), 'utf8'));
    phoneLink = vm.runInThisContext('QuillboxLink');
  }
  return phoneLink;
}

// A phone's WebSocket on loopback, written by hand so that no browser
// shares the CPU being measured: the encrypted link's greeting answered,
// sealed binary frames out (masked, as a client must), frames in read and
// dropped, pings answered. Resolves once the link is open.
function openPhone(pageUrl) {
  const url = new URL(pageUrl);
  const link = linkCode();
  const key = link.keyBytes(url.hash.replace(/^#k=/, ''));
  let cipher = null;
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), '127.0.0.1');
    let buffered = Buffer.alloc(0);
    let open = false;
    const frame = (opcode, payload) => {
      const mask = randomBytes(4);
      const length = payload.length;
      const head = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
        : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 255])
          : (() => {
            const h = Buffer.alloc(10);
            h[0] = 0x80 | opcode;
            h[1] = 0x80 | 127;
            h.writeBigUInt64BE(BigInt(length), 2);
            return h;
          })();
      const body = Buffer.from(payload);
      for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
      socket.write(Buffer.concat([head, mask, body]));
    };
    const phone = {
      send: (value) => frame(0x2, Buffer.from(cipher.seal(JSON.stringify(value)))),
      close: () => socket.destroy(),
    };
    socket.on('connect', () => {
      socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${url.port}\r\n`
        + 'Upgrade: websocket\r\nConnection: Upgrade\r\n'
        + `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    socket.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      if (!open) {
        const end = buffered.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffered.subarray(0, end).toString();
        if (!head.startsWith('HTTP/1.1 101')) {
          reject(new Error(`no WebSocket: ${head.split('\r\n')[0]}`));
          socket.destroy();
          return;
        }
        open = true;
        buffered = buffered.subarray(end + 4);
      }
      while (buffered.length >= 2) {
        let length = buffered[1] & 127;
        let offset = 2;
        if (length === 126) {
          if (buffered.length < 4) return;
          length = buffered.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffered.length < 10) return;
          length = Number(buffered.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffered.length < offset + length) return;
        if ((buffered[0] & 15) === 0x9) frame(0xA, buffered.subarray(offset, offset + length));
        if ((buffered[0] & 15) === 0x1 && cipher === null) {
          const answer = link.answerHello(key, JSON.parse(buffered.subarray(offset, offset + length).toString()));
          if (!answer) {
            reject(new Error('the PC did not greet as expected'));
            socket.destroy();
            return;
          }
          cipher = answer.cipher;
          frame(0x1, Buffer.from(answer.auth));
          phone.send({ type: 'ready' });
          resolve(phone);
        }
        buffered = buffered.subarray(offset + length);
      }
    });
    socket.on('error', reject);
  });
}

// CPU of the program and of each of its helper processes over `seconds`.
async function measureCpu(pid, seconds) {
  const helpers = descendants(pid);
  const before = { own: cpuTicks(pid), helpers: helpers.map((p) => cpuTicks(p)) };
  await sleep(seconds * 1000);
  const percent = (ticks) => ticks / ticksPerSecond / seconds * 100;
  return {
    own: percent(cpuTicks(pid) - before.own),
    helpers: helpers.map((p, i) => {
      let used = 0;
      try {
        used = cpuTicks(p) - before.helpers[i];
      } catch {}
      return { pid: p, name: processName(p), percent: percent(used) };
    }),
  };
}

async function typingIntoFullLog({ program, url, env, screen, seconds }) {
  const recorder = spawn(path.join(buildDir, 'tests', 'quillbox_recorder'), [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  try {
    // The typed keys land in the recorder, not in the main window.
    await new Promise((resolve) => recorder.stdout.once('data', resolve));
    const fillers = await Promise.all([0, 1, 2, 3].map(() => openPhone(url)));
    const line = (n) => `${String(n).padStart(6, '0')} ${'log line of a full log '.repeat(40)}`.slice(0, 999);
    // 4 phones x 5 lines of 1000 bytes a second: 115 lines in about 6 s.
    const lines = freshLog ? 0 : 115;
    for (let n = 0; n < lines; n++) {
      fillers[n % 4].send({ type: 'log', message: line(n) });
      if (n % 4 === 3) await sleep(200);
    }
    await sleep(2000);
    fillers.forEach((phone) => phone.close());

    const phone = await openPhone(url);
    let typed = 0;
    const timer = setInterval(() => {
      phone.send({ type: 'input', text: 'abc', backspace: 0 });
      typed += 3;
    }, 150);
    await sleep(3000);
    const cpu = await measureCpu(program.pid, seconds);
    clearInterval(timer);
    phone.close();
    if (process.env.QUILLBOX_BENCH_SHOT) {
      writePng(process.env.QUILLBOX_BENCH_SHOT, readScreen(screen).region(0, 0, 880, 1165));
    }
    console.log(`one phone typing 20 characters a second into ${freshLog ? 'a fresh log' : 'a full log (115 KB)'}, `
      + `over ${seconds} s:`);
    console.log(`  program ${cpu.own.toFixed(2)} % of one core`);
    for (const helper of cpu.helpers) {
      console.log(`  ${helper.name.padEnd(22)} ${helper.percent.toFixed(2)} % of one core`);
    }
    console.log(`  (${typed} characters sent)`);
  } finally {
    recorder.kill();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const dir = mkdtempSync(path.join(tmpdir(), 'quillbox-bench-'));
  const fbdir = path.join(dir, 'fb');
  execFileSync('mkdir', ['-p', fbdir, path.join(dir, 'home')]);
  const binary = path.join(dir, 'quillbox');
  // The build names where it put the program (as for `make run`).
  copyFileSync(readFileSync(path.join(buildDir, 'quillbox-program.path'), 'utf8').trim(), binary);
  const port = 20000 + Math.floor(Math.random() * 20000);
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ Port: port, Language: 'en-US' }));
  const xvfb = await startXvfb({ screen: '1920x1400x24', fbdir });
  const env = { ...process.env, DISPLAY: xvfb.display, HOME: path.join(dir, 'home'),
    XDG_DATA_HOME: path.join(dir, 'home', 'data'), XDG_CONFIG_HOME: path.join(dir, 'home', 'config') };
  const screen = path.join(fbdir, 'Xvfb_screen0');
  const windowRegion = { x: 0, y: 0, width: 880, height: 1165 };
  let program;
  let recorder;
  let browser;
  try {
    const started = performance.now();
    program = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
    let url = null;
    while (!url && performance.now() - started < 30_000) {
      const code = jsQR(readRegion(screen, windowRegion), windowRegion.width, windowRegion.height);
      if (code) url = code.data;
      else await sleep(20);
    }
    if (!url) throw new Error('the main window never showed a QR code');
    const paintMs = performance.now() - started;
    console.log(`startup to painted main window (QR decodes): ${paintMs.toFixed(0)} ms`);
    if (typingMode) {
      await sleep(3000);
      await typingIntoFullLog({ program, url, env, screen, seconds: idleSeconds });
      return;
    }

    await sleep(5000);
    const helpers = descendants(program.pid);
    const before = { own: cpuTicks(program.pid), web: helpers.map((pid) => cpuTicks(pid)) };
    await sleep(idleSeconds * 1000);
    const own = (cpuTicks(program.pid) - before.own) / ticksPerSecond / idleSeconds * 100;
    const web = helpers.reduce((sum, pid, i) => {
      try {
        return sum + (cpuTicks(pid) - before.web[i]);
      } catch {
        return sum;
      }
    }, 0) / ticksPerSecond / idleSeconds * 100;
    console.log(`idle CPU over ${idleSeconds} s: program ${own.toFixed(2)} % of one core; web processes ${web.toFixed(2)} %`);

    const all = [program.pid, ...descendants(program.pid)];
    let rss = 0;
    let pss = 0;
    for (const pid of all) {
      const r = memoryKb(pid, 'VmRSS');
      const p = memoryKb(pid, 'Pss');
      rss += r;
      pss += p;
      console.log(`  ${processName(pid).padEnd(22)} RSS ${(r / 1024).toFixed(1)} MiB, PSS ${(p / 1024).toFixed(1)} MiB`);
    }
    console.log(`footprint: RSS ${(rss / 1024).toFixed(1)} MiB (sum), PSS ${(pss / 1024).toFixed(1)} MiB (shared pages counted once)`);

    // Keystroke to log: a recorder window takes the typed text; the log
    // region of the main window is watched for the change.
    const recorderBin = path.join(buildDir, 'tests', 'quillbox_recorder');
    recorder = spawn(recorderBin, [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    await new Promise((resolve) => recorder.stdout.once('data', resolve));
    let lastKeyAt = 0;
    recorder.stdout.on('data', (chunk) => {
      if (String(chunk).includes('"key"')) lastKeyAt = performance.now();
    });
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
      args: ['--no-sandbox', '--disable-gpu'] });
    const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
    const phoneUrl = new URL(url);
    phoneUrl.hostname = '127.0.0.1';
    await page.goto(phoneUrl.toString());
    await page.locator('#inputBox').focus();
    await sleep(1000);
    const logRegion = { x: 0, y: 930, width: 880, height: 200 };
    const latencies = [];
    const typed = [];
    for (let i = 0; i < 15; i++) {
      const baseline = readRegion(screen, logRegion);
      const sent = performance.now();
      await page.keyboard.type(String.fromCharCode(97 + (i % 26)));
      let changed = false;
      while (!changed && performance.now() - sent < 5000) {
        const now = readRegion(screen, logRegion);
        changed = now.some((v, k) => v !== baseline[k]);
        if (!changed) await sleep(5);
      }
      if (changed) latencies.push(performance.now() - sent);
      if (lastKeyAt > sent) typed.push(lastKeyAt - sent);
      await sleep(1200);
    }
    console.log(`phone keystroke to log on screen: median ${median(latencies).toFixed(0)} ms, ` +
      `min ${Math.min(...latencies).toFixed(0)}, max ${Math.max(...latencies).toFixed(0)} ` +
      `(${latencies.length} keystrokes; includes the phone page's 150 ms debounce)`);
    if (typed.length) console.log(`phone keystroke to the key in the focused window: median ${median(typed).toFixed(0)} ms`);
  } finally {
    await browser?.close();
    recorder?.kill();
    program?.kill('SIGKILL');
    await xvfb.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
