// A textarea in a real (not headless) Chromium window on $DISPLAY, as a
// second kind of typing target for the benchmark. Speaks the recorder's
// protocol: prints {"event":"ready"}, answers "dump" with
// {"event":"text","text":...}, takes "clear" and "quit".
import readline from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: false,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-position=0,0', '--window-size=1280,800'],
});
const context = await browser.newContext({ viewport: null });
const page = await context.newPage();
await page.setContent('<textarea id="t" style="width:95vw;height:90vh" autofocus spellcheck="false"></textarea>');
await page.bringToFront();
await page.focus('#t');
const emit = (value) => process.stdout.write(JSON.stringify(value) + '\n');
emit({ event: 'ready' });

for await (const line of readline.createInterface({ input: process.stdin })) {
  if (line === 'dump') {
    emit({ event: 'text', text: await page.inputValue('#t') });
  } else if (line === 'clear') {
    await page.fill('#t', '');
    await page.focus('#t');
  } else if (line === 'quit') {
    break;
  }
}
await browser.close();
