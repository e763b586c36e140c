// What the browser tests start: a private X server or headless sway, a GTK text window on it, the
// stub, a static page server and headless Chromium. Every wait has a deadline; everything started
// is stopped by its process or handle in reverse order.
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { readFile, mkdtemp, mkdir, writeFile, chmod, chown, rm, readdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, extname, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));

/** Resolves when `check()` returns a truthy value; rejects after `ms` naming `what` (a text, or
 * a function giving it at that moment). */
export async function until(check, what, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${ms} ms waiting for ${typeof what === 'function' ? what() : what}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

/** Things to stop, last started first. */
export class Cleanup {
  #steps = [];
  add(step) { this.#steps.push(step); }
  async run() {
    for (const step of this.#steps.reverse()) {
      try {
        await step();
      } catch (error) {
        console.error('cleanup:', error);
      }
    }
    this.#steps = [];
  }
}

async function stopProcess(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await once(child, 'exit');
  clearTimeout(timer);
}

// Both test desktops repeat a held key only after 10 s, not the usual 0.6 s: on a loaded machine
// a key's release was once seen to reach the X server more than 0.6 s after its press, and the
// repeat typed a character twice.
const REPEAT_DELAY_MS = 10000;

// A private display on a number drawn from a wide range, retried when the number is taken (a
// server still shutting down keeps its socket name for a while). -noreset, or the server resets
// (and refuses clients) each time its last client leaves, as the stub's start-up probe does.
export async function startXvfb(cleanup) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const number = 1000 + Math.floor(Math.random() * 59000);
    const xvfb = spawn('Xvfb', [`:${number}`, '-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset',
                                '-ardelay', String(REPEAT_DELAY_MS)],
                       { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    for await (const chunk of xvfb.stdio[3]) {
      text += chunk;
      if (text.includes('\n')) break;
    }
    if (text.trim() === String(number)) {
      cleanup?.add(() => stopProcess(xvfb));
      return { process: xvfb, display: `:${number}`, env: { DISPLAY: `:${number}` } };
    }
    xvfb.kill('SIGKILL');
  }
  throw new Error('Xvfb did not start');
}

function socketAccepts(path) {
  return new Promise((resolvePromise) => {
    const socket = net.connect(path);
    socket.once('connect', () => { socket.destroy(); resolvePromise(true); });
    socket.once('error', () => resolvePromise(false));
  });
}

function userIds(name) {
  const id = (flag) => Number(spawnSync('id', [flag, name], { encoding: 'utf8' }).stdout.trim());
  return { uid: id('-u'), gid: id('-g') };
}

// Headless sway with one output, in a runtime directory of its own. sway refuses to run as root,
// so as root it runs as nobody; the stub and the text window (root) reach its socket anyway.
export async function startSway(cleanup) {
  const dir = await mkdtemp(join(tmpdir(), 'qrs-browser-sway-'));
  cleanup?.add(() => rm(dir, { recursive: true, force: true }));
  await chmod(dir, 0o755);
  const runtime = join(dir, 'runtime');
  await mkdir(runtime, { mode: 0o700 });
  const config = join(dir, 'sway.config');
  await writeFile(config, `output HEADLESS-1 mode 1280x800 position 0 0 scale 1\ninput type:keyboard repeat_delay ${REPEAT_DELAY_MS}\n`,
                  { mode: 0o644 });
  const env = ['-i', `XDG_RUNTIME_DIR=${runtime}`, `HOME=${dir}`, 'PATH=/usr/bin:/bin', 'WLR_BACKENDS=headless',
               'WLR_LIBINPUT_NO_DEVICES=1', 'WLR_RENDERER=pixman', 'WLR_HEADLESS_OUTPUTS=1', '/usr/bin/sway', '-c', config];
  let sway;
  if (process.getuid() === 0) {
    const { uid, gid } = userIds('nobody');
    await chown(runtime, uid, gid);
    sway = spawn('/usr/bin/setpriv', [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', '--', '/usr/bin/env', ...env],
                 { stdio: ['ignore', 'ignore', 'pipe'] });
  } else {
    sway = spawn('/usr/bin/env', env, { stdio: ['ignore', 'ignore', 'pipe'] });
  }
  let stderr = '';
  sway.stderr.setEncoding('utf8');
  sway.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-4000); });
  cleanup?.add(() => stopProcess(sway));
  const name = await until(async () => {
    if (sway.exitCode !== null) throw new Error(`sway exited:\n${stderr}`);
    const names = await readdir(runtime).catch(() => []);
    for (const entry of names) {
      if (/^wayland-\d+$/.test(entry) && await socketAccepts(join(runtime, entry))) return entry;
    }
    return undefined;
  }, 'sway to accept clients');
  return {
    process: sway,
    env: { XDG_RUNTIME_DIR: runtime, WAYLAND_DISPLAY: name, XDG_SESSION_TYPE: 'wayland' },
  };
}

/** The GTK text window and what it reported. */
export class TextApp {
  events = [];
  text = '';
  #process;

  static async start(displayEnv, cleanup) {
    const app = new TextApp();
    const { DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_SESSION_TYPE, ...env } = process.env;
    const wayland = 'WAYLAND_DISPLAY' in displayEnv;
    app.#process = spawn('/usr/bin/python3', [join(here, 'text_app.py')], {
      env: { ...env, ...displayEnv, GDK_BACKEND: wayland ? 'wayland' : 'x11', NO_AT_BRIDGE: '1', GTK_A11Y: 'none' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    cleanup?.add(() => stopProcess(app.#process));
    let pending = '';
    app.#process.stdout.setEncoding('utf8');
    app.#process.stdout.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const event = JSON.parse(pending.slice(0, end));
        pending = pending.slice(end + 1);
        app.events.push(event);
        if ('text' in event) app.text = event.text;
      }
    });
    app.stderr = '';
    app.#process.stderr.setEncoding('utf8');
    app.#process.stderr.on('data', (chunk) => { app.stderr = (app.stderr + chunk).slice(-4000); });
    await app.waitFor((e) => e.ready, 'the text window to take the focus');
    return app;
  }

  /** Resolves with the first event from index `from` on that satisfies `match`. */
  waitFor(match, what, from = 0, ms = 15000) {
    return until(() => {
      if (this.#process.exitCode !== null) throw new Error(`the text window exited:\n${this.stderr}`);
      return this.events.slice(from).find(match);
    }, () => `${what} (the window saw ${JSON.stringify(this.events.slice(from).slice(-12))})`, ms);
  }

  waitForText(expected, ms = 15000) {
    return until(() => this.text === expected,
                 () => `the window's text to be ${JSON.stringify(expected)}, not ${JSON.stringify(this.text)}`, ms);
  }

  async clear() {
    if (this.text === '') return;
    this.#process.stdin.write('clear\n');
    await this.waitForText('');
  }
}

/** The stub binary on a free port, its log kept. */
export async function startStub(displayEnv, args, cleanup) {
  const port = await freePort();
  const { DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_SESSION_TYPE, ...env } = process.env;
  const stub = spawn(process.env.STUB_BINARY, ['--port', String(port), ...args],
                     { env: { ...env, ...displayEnv, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  const handle = { process: stub, port, url: `ws://127.0.0.1:${port}`, log: '' };
  for (const stream of [stub.stdout, stub.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => { handle.log += chunk; });
  }
  handle.logged = (pattern, from = 0, ms = 15000) =>
    until(() => handle.log.slice(from).match(pattern), () => `the stub to log ${pattern}; it logged:\n${handle.log.slice(from)}`, ms);
  cleanup?.add(() => stopProcess(stub, 'SIGINT'));
  await handle.logged(/listening \(localhost only\)/);
  return handle;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

/** Serves the files under `root` on a free port of 127.0.0.1. */
export async function serveDirectory(root, cleanup) {
  const base = resolve(root);
  const server = createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const path = resolve(base, `.${pathname}`);
    const file = pathname.endsWith('/') ? join(path, 'index.html') : path;
    if (!file.startsWith(base + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  }).listen(0, '127.0.0.1');
  await once(server, 'listening');
  cleanup?.add(() => {
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { server, origin, port: server.address().port };
}

export async function launchBrowser(cleanup, extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--disable-quic', '--no-first-run', ...extraArgs],
  });
  cleanup?.add(() => browser.close());
  return browser;
}
