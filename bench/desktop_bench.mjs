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
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');
const jsQR = require('jsqr');
const { startXvfb } = await import(pathToFileURL(path.join(here, '..', 'tests', 'e2e', 'lib', 'json_process.mjs')));
const { readScreen } = await import(pathToFileURL(path.join(here, '..', 'tests', 'e2e', 'lib', 'xwd.mjs')));

const buildDir = path.resolve(process.argv[2] ?? path.join(here, '..', 'build'));
const idleSeconds = Number(process.argv[3] ?? 60);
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

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const dir = mkdtempSync(path.join(tmpdir(), 'quillbox-bench-'));
  const fbdir = path.join(dir, 'fb');
  execFileSync('mkdir', ['-p', fbdir, path.join(dir, 'home')]);
  const binary = path.join(dir, 'quillbox');
  copyFileSync(path.join(buildDir, 'src', 'quillbox'), binary);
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
