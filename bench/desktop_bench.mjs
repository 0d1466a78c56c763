// Cost and responsiveness of the desktop program, measured on a private Xvfb
// display:
//   - startup to a painted main window (the QR code on screen decodes);
//   - CPU of the program's own process over 60 s idle (main window open,
//     service running, no phone typing), and of its web processes;
//   - resident memory of the program and its web processes;
//   - phone keystroke (Chromium, typing into the phone page) to the log
//     text changing on screen.
// Usage: node bench/desktop_bench.mjs BUILD_DIR [IDLE_SECONDS]
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');
const jsQR = require('jsqr');

const buildDir = path.resolve(process.argv[2] ?? path.join(here, '..', 'build'));
const idleSeconds = Number(process.argv[3] ?? 60);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// The Xvfb framebuffer file (XWD, 32 bits per pixel) as RGBA of a region.
function readScreen(file, region) {
  const data = readFileSync(file);
  const header = (i) => data.readUInt32BE(i * 4);
  const headerSize = header(0);
  const bytesPerLine = header(12);
  const colors = header(19);
  const origin = headerSize + colors * 12;
  const rgba = new Uint8ClampedArray(region.width * region.height * 4);
  for (let y = 0; y < region.height; y++) {
    for (let x = 0; x < region.width; x++) {
      const from = origin + (region.y + y) * bytesPerLine + (region.x + x) * 4;
      const to = (y * region.width + x) * 4;
      rgba[to] = data[from + 2];
      rgba[to + 1] = data[from + 1];
      rgba[to + 2] = data[from];
      rgba[to + 3] = 255;
    }
  }
  return rgba;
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

async function startXvfb(fbdir) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1400x24', '-nolisten', 'tcp', '-fbdir', fbdir],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10_000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + text.trim());
      }
    });
  });
  return { display, child };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const dir = mkdtempSync(path.join(tmpdir(), 'quillbox-bench-'));
  const fbdir = path.join(dir, 'fb');
  execFileSync('mkdir', ['-p', fbdir, path.join(dir, 'home')]);
  const binary = path.join(dir, 'quillbox');
  copyFileSync(path.join(buildDir, 'src', 'quillbox'), binary);
  const port = 20000 + Math.floor(Math.random() * 20000);
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ Port: port, Language: 'en-US' }));
  const xvfb = await startXvfb(fbdir);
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
      const code = jsQR(readScreen(screen, windowRegion), windowRegion.width, windowRegion.height);
      if (code) url = code.data;
      else await sleep(20);
    }
    if (!url) throw new Error('the main window never showed a QR code');
    const paintMs = performance.now() - started;
    console.log(`startup to painted main window (QR decodes): ${paintMs.toFixed(0)} ms`);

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
      const baseline = readScreen(screen, logRegion);
      const sent = performance.now();
      await page.keyboard.type(String.fromCharCode(97 + (i % 26)));
      let changed = false;
      while (!changed && performance.now() - sent < 5000) {
        const now = readScreen(screen, logRegion);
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
    xvfb.child.kill();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
