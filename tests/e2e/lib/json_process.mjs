// A child process that speaks one JSON object per line on stdout and takes
// commands on stdin, with waiting for the events it reports.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export class JsonProcess {
  constructor(command, args, options = {}) {
    this.name = options.name ?? command;
    this.events = [];
    this.stderr = '';
    this.exited = false;
    this.waiters = new Set();
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env: options.env ?? process.env });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        event = { event: 'unparsed', line };
      }
      this.events.push(event);
      this.notify();
    });
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.child.on('exit', () => {
      this.exited = true;
      this.notify();
    });
    this.child.on('error', (err) => {
      this.stderr += String(err);
      this.exited = true;
      this.notify();
    });
    this.child.stdin.on('error', () => {});
  }

  notify() {
    for (const waiter of this.waiters) waiter();
  }

  send(line) {
    if (!this.exited) this.child.stdin.write(line + '\n');
  }

  mark() {
    return this.events.length;
  }

  // The first event from index `since` on that satisfies `match`.
  waitFor(match, { since = 0, timeout = 10_000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = since; i < this.events.length; i++) {
          if (match(this.events[i])) {
            cleanup();
            resolve(this.events[i]);
            return true;
          }
        }
        if (this.exited) {
          cleanup();
          reject(new Error(`${this.name} exited: ${this.stderr.slice(-2000)}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`${this.name}: timed out; stderr: ${this.stderr.slice(-2000)}`));
      }, timeout);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      if (!check()) this.waiters.add(check);
    });
  }

  async stop(quitCommand = 'quit') {
    if (this.exited) return;
    this.send(quitCommand);
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await ended;
    clearTimeout(timer);
  }
}

// A private X server; `display` is ":N". `screen` is its size, `fbdir` a
// folder for its frame buffer file (for screenshots), `extraArgs` more
// arguments. If it cannot start, whatever started is stopped.
export async function startXvfb({ screen = '1280x800x24', fbdir, extraArgs = [] } = {}) {
  const args = ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', ...extraArgs];
  if (fbdir) args.push('-fbdir', fbdir);
  const child = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => { log += chunk; });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await ended;
    clearTimeout(timer);
  };
  try {
    const display = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${log}`)), 10_000);
      child.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(':' + text.trim());
        }
      });
      child.on('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
      child.on('exit', () => {
        clearTimeout(timer);
        reject(new Error(`Xvfb exited: ${log}`));
      });
    });
    return { display, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
