// The layout measure shared by the page tests (lib/layout_probe.js, which
// the WebKitGTK look tests run too) and the ten languages' text tables.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const I18N = path.resolve(HERE, '../../../assets/i18n');
const PROBE = readFileSync(path.join(HERE, 'layout_probe.js'), 'utf8');

// Every language the program ships, with its whole table.
export const LANGUAGES = readdirSync(I18N).filter((name) => name.endsWith('.json')).sort()
  .map((name) => JSON.parse(readFileSync(path.join(I18N, name), 'utf8')));

// What a person would see as broken in the page as it is laid out now.
export async function layoutFaults(page, options) {
  await page.evaluate(PROBE);
  return page.evaluate((opts) => window.quillboxLayoutFaults(opts), options);
}
