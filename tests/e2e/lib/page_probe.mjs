// The program's own pages, read through WebKitGTK's remote inspector. A
// program started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port> lists
// its pages at that address and opens each on a WebSocket that speaks the
// Web Inspector protocol. Tests take where an element lies, and what a page
// holds, from the page the program shows, laid out with the program's own
// engine and fonts.
import { randomBytes } from 'node:crypto';
import http from 'node:http';

// The element only that page has, to tell the program's pages apart.
export const PAGE_MARKS = {
  main: '#btnSettings',
  settings: '#btnSave',
  updater: '#btnDownload',
  picker: '#hexInput',
};

// The page targets the inspector lists, newest first: { id, path }.
export function inspectorTargets(port) {
  return new Promise((resolve, reject) => {
    // A connection of its own (no keep-alive): the inspector's small server
    // may drop an idle one, and a request on it then only hangs up.
    const request = http.get({ host: '127.0.0.1', port, path: '/', timeout: 5000, agent: false }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => {
        if (response.statusCode !== 200) {
          reject(new Error(`the inspector's target list answered ${response.statusCode}`));
          return;
        }
        const targets = [...body.matchAll(/'(\/socket\/\d+\/(\d+)\/WebPage)'/g)]
          .map(([, socketPath, id]) => ({ id: Number(id), path: socketPath }));
        resolve(targets.sort((a, b) => b.id - a.id));
      });
    });
    request.on('timeout', () => request.destroy(new Error('the inspector did not answer')));
    request.on('error', reject);
  });
}

// Just enough of a WebSocket client (RFC 6455) for the inspector: text
// messages, fragmented or not, and pings.
class WebSocketClient {
  static connect(port, socketPath) {
    return new Promise((resolve, reject) => {
      const request = http.get({
        host: '127.0.0.1', port, path: socketPath, timeout: 5000, agent: false,
        headers: {
          Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        },
      });
      request.on('upgrade', (response, socket, head) => {
        socket.setTimeout(0);
        resolve(new WebSocketClient(socket, head));
      });
      request.on('response', (response) => {
        response.resume();
        reject(new Error(`no WebSocket at ${socketPath}: HTTP ${response.statusCode}`));
      });
      request.on('timeout', () => request.destroy(new Error(`the WebSocket at ${socketPath} did not open`)));
      request.on('error', reject);
    });
  }

  constructor(socket, head) {
    this.socket = socket;
    this.buffer = Buffer.from(head);
    this.fragments = [];
    this.onMessage = () => {};
    this.onClose = () => {};
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.readFrames();
    });
    socket.on('close', () => this.onClose());
    socket.on('error', () => {});
    // The first frames may have come with the upgrade's answer; they are
    // read once the caller has set its handlers.
    setImmediate(() => this.readFrames());
  }

  readFrames() {
    for (;;) {
      const frame = this.buffer;
      if (frame.length < 2) return;
      let length = frame[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (frame.length < 4) return;
        length = frame.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (frame.length < 10) return;
        length = Number(frame.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (frame[1] & 0x80) !== 0;
      const payloadAt = offset + (masked ? 4 : 0);
      if (frame.length < payloadAt + length) return;
      const payload = Buffer.from(frame.subarray(payloadAt, payloadAt + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= frame[offset + (i % 4)];
      this.buffer = frame.subarray(payloadAt + length);

      const final = (frame[0] & 0x80) !== 0;
      const opcode = frame[0] & 0x0f;
      if (opcode === 0x9) {
        this.sendFrame(0xa, payload);
      } else if (opcode === 0x8) {
        this.socket.end();
      } else if (opcode === 0x0 || opcode === 0x1) {
        this.fragments.push(payload);
        if (final) {
          const text = Buffer.concat(this.fragments).toString('utf8');
          this.fragments = [];
          this.onMessage(text);
        }
      }
    }
  }

  send(text) {
    this.sendFrame(0x1, Buffer.from(text, 'utf8'));
  }

  // A client's frames are masked.
  sendFrame(opcode, payload) {
    let header;
    if (payload.length < 126) {
      header = Buffer.from([0x80 | opcode, 0x80 | payload.length]);
    } else if (payload.length < 65536) {
      header = Buffer.alloc(4);
      header.writeUInt16BE(payload.length, 2);
      header[1] = 0x80 | 126;
    } else {
      header = Buffer.alloc(10);
      header.writeBigUInt64BE(BigInt(payload.length), 2);
      header[1] = 0x80 | 127;
    }
    header[0] = 0x80 | opcode;
    const mask = randomBytes(4);
    const body = Buffer.from(payload);
    for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
    this.socket.write(Buffer.concat([header, mask, body]));
  }

  close() {
    this.socket.destroy();
  }
}

const EVALUATE_TIMEOUT = 10_000;

// The open probes by inspector port and target: a page takes one frontend
// at a time, so a second connection to it would never be answered.
const openProbes = new Map();

// One page of the program. The inspector's socket is the page's frontend;
// the page itself answers through its "page" target.
export class PageProbe {
  // The probe of `target`, opened unless one is open already.
  static async connect(port, target) {
    const key = `${port}${target.path}`;
    const open = openProbes.get(key);
    if (open && !open.closed) return open;
    const socket = await WebSocketClient.connect(port, target.path);
    const probe = new PageProbe(socket);
    try {
      await probe.pageTarget;
    } catch (err) {
      probe.close();
      throw err;
    }
    openProbes.set(key, probe);
    return probe;
  }

  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    this.pageTarget = new Promise((resolve, reject) => {
      this.foundTarget = resolve;
      this.timer = setTimeout(() => reject(new Error('the inspector named no page target')), EVALUATE_TIMEOUT);
    });
    socket.onMessage = (text) => this.receive(JSON.parse(text));
    socket.onClose = () => {
      this.closed = true;
      clearTimeout(this.timer);
      for (const { reject } of this.pending.values()) reject(new Error('the page went away'));
      this.pending.clear();
    };
  }

  receive(message) {
    if (message.method === 'Target.targetCreated' && message.params.targetInfo.type === 'page') {
      clearTimeout(this.timer);
      this.foundTarget(message.params.targetInfo.targetId);
    } else if (message.method === 'Target.dispatchMessageFromTarget') {
      const reply = JSON.parse(message.params.message);
      const waiter = this.pending.get(reply.id);
      if (!waiter) return;
      this.pending.delete(reply.id);
      if (reply.error) waiter.reject(new Error(reply.error.message));
      else waiter.resolve(reply.result);
    }
  }

  // Sends `method` to the page and resolves with its result.
  async call(method, params) {
    if (this.closed) throw new Error('the page went away');
    const targetId = await this.pageTarget;
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method} got no answer within ${EVALUATE_TIMEOUT} ms`));
      }, EVALUATE_TIMEOUT);
      const settle = (how) => (value) => {
        clearTimeout(timer);
        how(value);
      };
      this.pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
      this.socket.send(JSON.stringify({
        id: this.nextId++, method: 'Target.sendMessageToTarget',
        params: { targetId, message: JSON.stringify({ id, method, params }) },
      }));
    });
  }

  // The value of a JavaScript expression in the page (JSON values only).
  async evaluate(expression) {
    const { result, wasThrown } = await this.call('Runtime.evaluate', { expression, returnByValue: true });
    if (wasThrown) throw new Error(`${expression}: ${result.description ?? result.value}`);
    return result.value;
  }

  // Where the `index`th element matching `selector` lies in the page, while
  // it is shown, inside the viewport and not covered where a click lands;
  // else null.
  box(selector, index = 0) {
    return this.evaluate(`(() => {
      const element = document.querySelectorAll(${JSON.stringify(selector)})[${index}];
      if (!element || !element.checkVisibility()) return null;
      const r = element.getBoundingClientRect();
      const x = r.x + r.width / 2;
      const y = r.y + r.height / 2;
      if (r.width < 1 || r.height < 1 || x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return null;
      if (!element.contains(document.elementFromPoint(x, y))) return null;
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    })()`);
  }

  // Whether the element matching `selector` has the keyboard focus.
  focused(selector) {
    return this.evaluate(`document.activeElement === document.querySelector(${JSON.stringify(selector)})`);
  }

  // The value of the input field matching `selector`.
  value(selector) {
    return this.evaluate(`document.querySelector(${JSON.stringify(selector)})?.value`);
  }

  close() {
    this.closed = true;
    this.socket.close();
  }
}
