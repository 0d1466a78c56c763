// Decodes the QR code SVGs made by the C++ code with an independent reader
// (jsQR), after rasterizing their rects by hand.
//
// QUILLBOX_QR_SVG_BIN names the quillbox_qr_svg program, which prints the
// SVG of its one argument.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import jsQR from 'jsqr';

const bin = process.env.QUILLBOX_QR_SVG_BIN;
const skip = bin ? false : 'QUILLBOX_QR_SVG_BIN is not set';

const PIXELS_PER_UNIT = 2;

function makeSvg(text) {
  return execFileSync(bin, [text], { encoding: 'utf8' });
}

// Reads the markup strictly: the svg tag, the white background rect, then
// only 10 x 10 black rects. Returns the drawing size and the rect corners.
function parseSvg(svg) {
  const head = svg.match(
    /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)" shape-rendering="crispEdges"><rect width="100%" height="100%" fill="#fff"\/>/,
  );
  assert.ok(head, `unexpected start: ${svg.slice(0, 120)}`);
  const n = Number(head[1]);
  assert.deepEqual([head[2], head[3], head[4]].map(Number), [n, n, n]);
  assert.ok(svg.endsWith('</svg>'), 'markup must end with </svg>');
  const body = svg.slice(head[0].length, svg.length - '</svg>'.length);
  const rectPattern = /<rect x="(\d+)" y="(\d+)" width="10" height="10" fill="#000"\/>/y;
  const rects = [];
  while (rectPattern.lastIndex < body.length) {
    const m = rectPattern.exec(body);
    assert.ok(m, `unexpected element at ${rectPattern.lastIndex}: ${body.slice(rectPattern.lastIndex, rectPattern.lastIndex + 80)}`);
    rects.push({ x: Number(m[1]), y: Number(m[2]) });
  }
  return { n, rects };
}

function rasterize({ n, rects }) {
  const side = n * PIXELS_PER_UNIT;
  const pixels = new Uint8ClampedArray(side * side * 4).fill(255);
  for (const { x, y } of rects) {
    for (let py = y * PIXELS_PER_UNIT; py < (y + 10) * PIXELS_PER_UNIT; py++) {
      for (let px = x * PIXELS_PER_UNIT; px < (x + 10) * PIXELS_PER_UNIT; px++) {
        const i = (py * side + px) * 4;
        pixels[i] = 0;
        pixels[i + 1] = 0;
        pixels[i + 2] = 0;
      }
    }
  }
  return { pixels, side };
}

function decode(svg) {
  const { pixels, side } = rasterize(parseSvg(svg));
  const result = jsQR(pixels, side, side, { inversionAttempts: 'dontInvert' });
  assert.ok(result, 'jsQR found no QR code');
  return result;
}

const TEXTS = [
  'http://192.168.1.5:9999',
  'http://192.168.1.5:9999/?k=AbCdEfGhIjKlMnOpQrStUv',
  'http://10.0.0.1:80/?k=-_0123456789abcdefXYZ',
  'HTTP://10.0.0.1:9999',
  '0123456789012345678901234567890123456789',
  'http://q.lan',
  'Grüße, 世界 — κείμενο 🙂',
];

test('decoded text equals the encoded text', { skip }, () => {
  for (const text of TEXTS) {
    const result = decode(makeSvg(text));
    assert.equal(result.data, text);
    assert.deepEqual(Buffer.from(result.binaryData), Buffer.from(text, 'utf8'), text);
  }
});

test('module grid and version match the drawing size', { skip }, () => {
  for (const text of TEXTS) {
    const { n, rects } = parseSvg(makeSvg(text));
    const modules = (n - 60) / 10;
    const result = decode(makeSvg(text));
    assert.equal(modules, 17 + 4 * result.version, text);
    let previous = -1;
    for (const { x, y } of rects) {
      assert.equal((x - 30) % 10, 0);
      assert.equal((y - 30) % 10, 0);
      const column = (x - 30) / 10;
      const row = (y - 30) / 10;
      assert.ok(column >= 0 && column < modules && row >= 0 && row < modules, `rect outside the code: ${x},${y}`);
      const position = row * modules + column;
      assert.ok(position > previous, `rects out of row order at ${x},${y}`);
      previous = position;
    }
  }
});

test('the server address is a version 2 code', { skip }, () => {
  const svg = makeSvg('http://192.168.1.5:9999');
  assert.equal(parseSvg(svg).n, 310);
  assert.equal(decode(svg).version, 2);
});

test('a long address with a key still decodes', { skip }, () => {
  const text = `http://192.168.100.200:65535/?k=${'AbCdEfGhIjKlMnOpQrStUv'.repeat(8)}`;
  assert.equal(decode(makeSvg(text)).data, text);
});

test('text too long for any version gives no markup', { skip }, () => {
  assert.equal(makeSvg('x'.repeat(2332)), '');
});
