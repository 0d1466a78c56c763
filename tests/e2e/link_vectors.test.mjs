// The page's link code (assets/phone/link.js with the embedded tweetnacl)
// against the same fixed vectors as the PC's side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const root = new URL('../../', import.meta.url);
const vectors = JSON.parse(readFileSync(new URL('tests/web/link_vectors.json', root), 'utf8'));

// Loaded into this realm as the page loads it: tweetnacl, then the link code.
let loaded;
function loadLink() {
  if (!loaded) {
    if (typeof globalThis.self === 'undefined') globalThis.self = globalThis;
    vm.runInThisContext(readFileSync(new URL('assets/phone/vendor/node_modules/tweetnacl/nacl-fast.min.js', root),
      'utf8'));
    vm.runInThisContext(readFileSync(new URL('assets/phone/link.js', root), 'utf8'));
    loaded = vm.runInThisContext('QuillboxLink');
  }
  return loaded;
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromHex = (text) => new Uint8Array(Buffer.from(text, 'hex'));

test('the page seals and opens the fixed vectors exactly as the PC', () => {
  const link = loadLink();
  assert.ok(vectors.length >= 4);
  for (const v of vectors) {
    const key = link.keyBytes(v.key);
    assert.ok(key, v.name);
    const serverSalt = link.decodeBase64url(v.serverSalt);
    const clientSalt = link.decodeBase64url(v.clientSalt);
    const label = v.direction === 'up' ? 'quillbox-up' : 'quillbox-down';
    const derived = link.deriveKey(key, label, serverSalt, clientSalt);
    assert.equal(hex(derived), v.derivedKey, v.name);
    assert.equal(hex(link.seal(derived, v.counter, v.message)), v.frame, v.name);

    const frame = fromHex(v.frame);
    assert.equal(link.open(derived, v.counter, frame), v.message, v.name);
    assert.equal(link.open(derived, v.counter + 1, frame), null, `${v.name}: another counter`);
    const flipped = frame.slice();
    flipped[flipped.length - 1] ^= 1;
    assert.equal(link.open(derived, v.counter, flipped), null, `${v.name}: a changed bit`);
    assert.equal(link.encodeBase64url(key), v.key, v.name);
  }
});

test('the answer to a hello derives the keys of the vectors and its cipher keeps the counters', () => {
  const link = loadLink();
  const up = vectors.find((v) => v.direction === 'up' && v.counter === 0);
  const down = vectors.find((v) => v.direction === 'down' && v.key === up.key && v.serverSalt === up.serverSalt);
  const answer = link.answerHello(link.keyBytes(up.key), { type: 'hello', v: 1, salt: up.serverSalt },
    link.decodeBase64url(up.clientSalt));
  assert.deepEqual(JSON.parse(answer.auth), { type: 'auth', salt: up.clientSalt });
  assert.equal(hex(answer.cipher.seal(up.message)), up.frame);
  // The cipher expects counter 0 first: the vector at counter 1 is refused until then.
  assert.equal(answer.cipher.open(fromHex(down.frame)), null);

  for (const hello of [null, { type: 'hello', v: 2, salt: up.serverSalt }, { type: 'hello', v: 1, salt: 'AAAA' },
    { type: 'auth', v: 1, salt: up.serverSalt }]) {
    assert.equal(link.answerHello(link.keyBytes(up.key), hello), null, JSON.stringify(hello));
  }
});

test('only canonical 32-byte keys are keys', () => {
  const link = loadLink();
  const cases = [
    ['AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE', true],
    ['AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdF', false],
    ['AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE', false],
    ['AbCdEfGhIjKlMnOpQrStUv', false],
    ['', false],
  ];
  for (const [text, isKey] of cases) assert.equal(link.keyBytes(text) !== null, isKey, text);
});
