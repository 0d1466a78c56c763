// Browser tests of the LAN troubleshooting guide that ships with the program:
// opened from its file in every language, and served by the real web
// service (QUILLBOX_WEB_HARNESS_BIN; that part is skipped without it).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAGE_URL = pathToFileURL(path.resolve(HERE, '../../assets/help/lan.html')).href;
const HARNESS_BIN = process.env.QUILLBOX_WEB_HARNESS_BIN;

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const TEST_TIMEOUT = 30_000;

// Each language with its document language and a word its title must hold.
const LANGUAGES = [
  ['zh-CN', 'zh-CN', '网络'],
  ['zh-TW', 'zh-TW', '網路'],
  ['en-US', 'en', 'network'],
  ['ja-JP', 'ja', 'ネットワーク'],
  ['de-DE', 'de', 'Netzwerk'],
  ['es-ES', 'es', 'red'],
  ['fr-FR', 'fr', 'réseau'],
  ['ru-RU', 'ru', 'сеть'],
  ['ko-KR', 'ko', '네트워크'],
  ['pt-BR', 'pt-BR', 'rede'],
];

// What a reader sees: the document language, the texts and whether any
// block runs past the window's width.
async function read(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    heading: document.querySelector('h1').textContent,
    sections: [...document.querySelectorAll('section')].map((s) => [
      s.querySelector('h2').textContent, s.querySelector('p').textContent]),
    intro: document.getElementById('intro').textContent,
    tip: document.getElementById('tip').textContent,
    code: [...document.querySelectorAll('code')].map((c) => c.textContent),
    overflows: document.documentElement.scrollWidth > window.innerWidth,
  }));
}

describe('LAN guide page', () => {
  let browser;
  before(async () => {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
  });
  after(async () => {
    await browser?.close();
  });

  it('reads fully in each of the ten languages, on a phone and a desktop', { timeout: TEST_TIMEOUT * 4 }, async () => {
    const seen = new Set();
    for (const viewport of [{ width: 360, height: 740 }, { width: 1024, height: 768 }]) {
      const page = await browser.newPage({ viewport });
      const errors = [];
      page.on('pageerror', (err) => errors.push(String(err)));
      for (const [code, htmlLang, word] of LANGUAGES) {
        await page.goto(`${PAGE_URL}?lang=${code}`);
        const shown = await read(page);
        assert.equal(shown.lang, htmlLang, code);
        assert.ok(shown.heading.toLowerCase().includes(word.toLowerCase()), `${code}: ${shown.heading}`);
        assert.ok(shown.title.startsWith(shown.heading), code);
        assert.equal(shown.sections.length, 4, code);
        for (const [heading, text] of shown.sections) {
          assert.ok(heading.trim() && text.trim().length > 40, `${code}: ${heading} / ${text}`);
          assert.ok(!text.includes('[['), `${code}: unconverted code span in ${text}`);
        }
        assert.ok(shown.intro.length > 40 && shown.tip.length > 40, code);
        assert.deepEqual(shown.code, ['sudo ufw allow 9999/tcp'], code);
        assert.equal(shown.overflows, false, `${code} at ${viewport.width}px`);
        seen.add(shown.heading);
      }
      assert.deepEqual(errors, []);
      await page.close();
    }
    assert.equal(seen.size, LANGUAGES.length, 'every language has its own texts');
  });

  it('takes the language the program wrote into it, and English for an unknown one', { timeout: TEST_TIMEOUT },
    async () => {
      const source = readFileSync(fileURLToPath(PAGE_URL), 'utf8');
      const page = await browser.newPage();
      const cases = [
        // [query, data-lang written by the program, expected document language]
        ['', 'ko-KR', 'ko'],
        ['?lang=fr-fr', 'ko-KR', 'fr'],
        ['?lang=xx-XX', 'ja-JP', 'ja'],
        ['?lang=xx-XX', 'xx', 'en'],
        ['?lang=%3Cb%3E', '', 'en'],
      ];
      for (const [query, written, expected] of cases) {
        const body = source.replace('data-lang="en-US"', `data-lang="${written}"`);
        await page.route('http://guide.test/**', (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body }));
        await page.goto(`http://guide.test/help/lan${query}`);
        assert.equal((await read(page)).lang, expected, `${query} ${written}`);
        await page.unroute('http://guide.test/**');
      }
      await page.close();
    });

  const skipServed = HARNESS_BIN ? false : 'QUILLBOX_WEB_HARNESS_BIN is not set';
  it('is served by the program in the asked language without the access key',
    { skip: skipServed, timeout: TEST_TIMEOUT }, async () => {
      const dir = mkdtempSync(path.join(tmpdir(), 'quillbox-guide-'));
      writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ Language: 'ru-RU' }));
      let child;
      try {
        let started;
        for (let attempt = 0; attempt < 6 && !started; attempt++) {
          const port = 20000 + Math.floor(Math.random() * 20000);
          child = spawn(HARNESS_BIN, ['--port', String(port), '--dir', dir], { stdio: ['pipe', 'pipe', 'pipe'] });
          started = await new Promise((resolve) => {
            const timer = setTimeout(() => resolve(null), 10_000);
            readline.createInterface({ input: child.stdout }).on('line', (line) => {
              let event;
              try {
                event = JSON.parse(line);
              } catch {
                return;
              }
              if (event.event === 'started') {
                clearTimeout(timer);
                resolve(event);
              }
              if (event.event === 'error') {
                clearTimeout(timer);
                resolve(null);
              }
            });
            child.on('exit', () => resolve(null));
          });
          if (!started) child.kill();
        }
        assert.ok(started, 'the web harness started');
        const origin = new URL(started.url).origin;
        const page = await browser.newPage();
        for (const [query, expected] of [['?lang=de-DE', 'de'], ['', 'ru']]) {
          const response = await page.goto(`${origin}/help/lan${query}`);
          assert.equal(response.status(), 200);
          assert.equal((await read(page)).lang, expected, query);
        }
        const cookies = await page.context().cookies();
        assert.deepEqual(cookies, [], 'the guide hands out no key');
        const key = new URL(started.url).hash.replace('#k=', '');
        assert.ok(key.length > 0, 'the harness names its key');
        assert.ok(!(await page.content()).includes(key), 'the guide carries no key');
        await page.close();
      } finally {
        if (child) {
          child.stdin.end('quit\n');
          child.kill();
        }
        rmSync(dir, { recursive: true, force: true });
      }
    });
});
