// The encrypted link to the PC. The access key comes from the address's
// fragment and never crosses the network; each connection derives its own
// keys from it and a salt of each side, and every frame after the
// handshake is a secretbox with a counter nonce. Needs tweetnacl (`nacl`).
var QuillboxLink = (function () {
    'use strict';

    var KEY_BYTES = 32;
    var SALT_BYTES = 16;
    var NONCE_BYTES = 24;
    var ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

    function encodeBase64url(bytes) {
        var out = '';
        for (var i = 0; i < bytes.length; i += 3) {
            var n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
            var chars = Math.min(4, Math.ceil((bytes.length - i) * 4 / 3));
            for (var j = 0; j < chars; j++) {
                out += ALPHABET.charAt((n >> (18 - 6 * j)) & 63);
            }
        }
        return out;
    }

    // Bytes of unpadded base64url, or null for anything else.
    function decodeBase64url(text) {
        if (typeof text !== 'string' || text.length % 4 === 1) {
            return null;
        }
        var out = new Uint8Array(Math.floor(text.length * 3 / 4));
        var bits = 0;
        var value = 0;
        var k = 0;
        for (var i = 0; i < text.length; i++) {
            var index = ALPHABET.indexOf(text.charAt(i));
            if (index < 0) {
                return null;
            }
            value = (value << 6) | index;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out[k++] = (value >> bits) & 255;
            }
        }
        // Leftover bits must be zero, as the PC writes them.
        if ((value & ((1 << bits) - 1)) !== 0) {
            return null;
        }
        return out;
    }

    function keyBytes(text) {
        var bytes = decodeBase64url(text);
        return bytes && bytes.length === KEY_BYTES ? bytes : null;
    }

    function utf8(text) {
        return new TextEncoder().encode(text);
    }

    function concat(parts) {
        var length = 0;
        parts.forEach(function (part) { length += part.length; });
        var out = new Uint8Array(length);
        var at = 0;
        parts.forEach(function (part) {
            out.set(part, at);
            at += part.length;
        });
        return out;
    }

    // First 32 bytes of SHA-512(key || label || server salt || client salt).
    function deriveKey(key, label, serverSalt, clientSalt) {
        return nacl.hash(concat([key, utf8(label), serverSalt, clientSalt])).subarray(0, 32);
    }

    // The counter in 8 big-endian bytes, then 16 zero bytes.
    function nonce(counter) {
        var out = new Uint8Array(NONCE_BYTES);
        var high = Math.floor(counter / 4294967296);
        var low = counter >>> 0;
        for (var i = 0; i < 4; i++) {
            out[3 - i] = (high >>> (8 * i)) & 255;
            out[7 - i] = (low >>> (8 * i)) & 255;
        }
        return out;
    }

    function seal(key, counter, message) {
        var n = nonce(counter);
        return concat([n, nacl.secretbox(utf8(message), n, key)]);
    }

    // The message of a frame with exactly nonce `counter` that opens, or null.
    function open(key, counter, frame) {
        if (frame.length < NONCE_BYTES + nacl.secretbox.overheadLength) {
            return null;
        }
        var expected = nonce(counter);
        for (var i = 0; i < NONCE_BYTES; i++) {
            if (frame[i] !== expected[i]) {
                return null;
            }
        }
        var message = nacl.secretbox.open(frame.subarray(NONCE_BYTES), expected, key);
        if (!message) {
            return null;
        }
        try {
            return new TextDecoder('utf-8', { fatal: true }).decode(message);
        } catch (err) {
            return null;
        }
    }

    function Cipher(up, down) {
        this.up = up;
        this.down = down;
        this.sent = 0;
        this.received = 0;
    }

    Cipher.prototype.seal = function (message) {
        return seal(this.up, this.sent++, message);
    };

    Cipher.prototype.open = function (frame) {
        var message = open(this.down, this.received, frame);
        if (message !== null) {
            this.received++;
        }
        return message;
    };

    // The answer to the PC's hello: the "auth" text to send and the
    // connection's cipher; null when the hello is not one this page speaks.
    function answerHello(key, hello, clientSalt) {
        if (!hello || hello.type !== 'hello' || hello.v !== 1) {
            return null;
        }
        var serverSalt = decodeBase64url(hello.salt);
        if (!serverSalt || serverSalt.length !== SALT_BYTES) {
            return null;
        }
        var salt = clientSalt || nacl.randomBytes(SALT_BYTES);
        return {
            auth: JSON.stringify({ type: 'auth', salt: encodeBase64url(salt) }),
            cipher: new Cipher(deriveKey(key, 'quillbox-up', serverSalt, salt),
                deriveKey(key, 'quillbox-down', serverSalt, salt))
        };
    }

    return {
        encodeBase64url: encodeBase64url,
        decodeBase64url: decodeBase64url,
        keyBytes: keyBytes,
        deriveKey: deriveKey,
        nonce: nonce,
        seal: seal,
        open: open,
        Cipher: Cipher,
        answerHello: answerHello
    };
})();
