// Screenshots of an Xvfb screen: Xvfb started with `-fbdir DIR` keeps its
// frame buffer in DIR/Xvfb_screen0 as an XWD image, which is read here and
// cut into RGBA regions (for jsQR) or written out as PNG files.
import { readFileSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

// The XWD header: big-endian 32-bit fields in this order, then the
// window name, then `ncolors` 12-byte colour entries, then the pixels.
const HEADER_FIELDS = ['headerSize', 'fileVersion', 'pixmapFormat', 'pixmapDepth', 'pixmapWidth', 'pixmapHeight',
  'xOffset', 'byteOrder', 'bitmapUnit', 'bitmapBitOrder', 'bitmapPad', 'bitsPerPixel', 'bytesPerLine',
  'visualClass', 'redMask', 'greenMask', 'blueMask', 'bitsPerRgb', 'colormapEntries', 'ncolors'];
const Z_PIXMAP = 2;

const shiftOf = (mask) => {
  let shift = 0;
  while (mask && !(mask & 1)) {
    mask >>>= 1;
    shift++;
  }
  return shift;
};

export function parseXwd(buffer) {
  if (buffer.length < HEADER_FIELDS.length * 4) throw new Error('XWD file too short');
  const header = Object.fromEntries(HEADER_FIELDS.map((name, i) => [name, buffer.readUInt32BE(i * 4)]));
  if (header.fileVersion !== 7) throw new Error(`XWD version ${header.fileVersion}`);
  if (header.pixmapFormat !== Z_PIXMAP || header.bitsPerPixel !== 32) {
    throw new Error(`unsupported XWD pixmap: format ${header.pixmapFormat}, ${header.bitsPerPixel} bpp`);
  }
  const offset = header.headerSize + header.ncolors * 12;
  const width = header.pixmapWidth;
  const height = header.pixmapHeight;
  if (offset + header.bytesPerLine * height > buffer.length) throw new Error('XWD pixels cut short');
  const little = header.byteOrder === 0;
  const shifts = [header.redMask, header.greenMask, header.blueMask].map(shiftOf);

  // The RGBA pixels of a rectangle, clipped to the screen.
  function region(x = 0, y = 0, w = width, h = height) {
    const left = Math.max(0, x);
    const top = Math.max(0, y);
    const right = Math.min(width, x + w);
    const bottom = Math.min(height, y + h);
    const outW = Math.max(0, right - left);
    const outH = Math.max(0, bottom - top);
    const data = new Uint8ClampedArray(outW * outH * 4);
    for (let row = 0; row < outH; row++) {
      let source = offset + (top + row) * header.bytesPerLine + left * 4;
      let target = row * outW * 4;
      for (let col = 0; col < outW; col++, source += 4, target += 4) {
        const pixel = little ? buffer.readUInt32LE(source) : buffer.readUInt32BE(source);
        data[target] = (pixel & header.redMask) >>> shifts[0];
        data[target + 1] = (pixel & header.greenMask) >>> shifts[1];
        data[target + 2] = (pixel & header.blueMask) >>> shifts[2];
        data[target + 3] = 255;
      }
    }
    return { width: outW, height: outH, data };
  }

  return { width, height, region };
}

export function readScreen(file) {
  return parseXwd(readFileSync(file));
}

export function distinctColors({ data }) {
  const seen = new Set();
  for (let i = 0; i < data.length; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
  return seen.size;
}

export function pixelAt({ width, data }, x, y) {
  const i = (y * width + x) * 4;
  return [data[i], data[i + 1], data[i + 2]];
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(body.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), body]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(typed));
  return Buffer.concat([length, typed, crc]);
}

// An RGBA image as an 8-bit RGB PNG.
export function writePng(file, { width, height, data }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type: RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    let target = y * (width * 3 + 1) + 1; // filter byte 0 first
    for (let x = 0; x < width; x++) {
      const source = (y * width + x) * 4;
      rows[target++] = data[source];
      rows[target++] = data[source + 1];
      rows[target++] = data[source + 2];
    }
  }
  writeFileSync(file, Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]));
}
