// The connection's own logic over a scripted socket: retry and its limits, how failures are told
// apart, the greeting, which request an rc-error answers, closing, and what is refused before it
// is sent. The same calls against the real stub are in stub.test.mjs.
import { test as nodeTest } from 'node:test';
import assert from 'node:assert/strict';
import { ClosedError, ConnectError, InjectError, connect } from '../quorvane-rc.mjs';

// A reply that never comes fails the test rather than holding it.
const test = (name, fn) => nodeTest(name, { timeout: 10000 }, fn);

const HELLO = {
  kind: 'rc-hello', version: '0.2.2', caps: ['mouse', 'keyboard', 'clipboard', 'text'],
  permissions: { accessibility: null, input_monitoring: null, x11_inject: true, windows_input: null, os: 'linux' },
};

// A socket whose server side is a script: each socket made takes the next behaviour.
function scriptedSockets(...behaviours) {
  const made = [];
  class ScriptedSocket extends EventTarget {
    constructor(url, options) {
      super();
      this.url = url;
      this.options = options;
      this.readyState = 0;
      this.bufferedAmount = 0;
      this.sent = [];
      this.closedWith = undefined;
      made.push(this);
      const behaviour = behaviours.shift() ?? ((s) => s.refuse());
      queueMicrotask(() => behaviour(this));
    }
    send(text) {
      if (this.readyState !== 1) throw new Error('InvalidStateError');
      this.sent.push(JSON.parse(text));
    }
    close(code = 1005) {
      if (this.readyState >= 2) return;
      this.closedWith = code;
      this.readyState = 2;
      queueMicrotask(() => this.end(code, true));
    }
    // The server's side
    open() {
      this.readyState = 1;
      this.dispatchEvent(new Event('open'));
    }
    say(message) {
      this.dispatchEvent(new MessageEvent('message', { data: typeof message === 'string' ? message : JSON.stringify(message) }));
    }
    greet(hello = HELLO) {
      this.open();
      this.say(hello);
    }
    refuse() {
      this.dispatchEvent(new Event('error'));
      this.end(1006, false);
    }
    end(code, wasClean) {
      if (this.readyState === 3) return;
      this.readyState = 3;
      this.dispatchEvent(Object.assign(new Event('close'), { code, reason: '', wasClean }));
    }
  }
  return { WebSocket: ScriptedSocket, made };
}

const noProbe = { fetch: false, permissions: false };
const answering = async () => ({});
const silent = async () => { throw new TypeError('Failed to fetch'); };
const permissionState = (state) => ({ query: async () => ({ state }) });

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a rejection');
}

test('the greeting gives version, capabilities and permissions', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.greet());
  const rc = await connect({ WebSocket, url: 'ws://127.0.0.1:9', ...noProbe });
  assert.equal(made[0].url, 'ws://127.0.0.1:9');
  assert.equal(rc.version, '0.2.2');
  assert.deepEqual(rc.caps, { mouse: true, keyboard: true, clipboard: true, text: true });
  assert.deepEqual(rc.greeting.capList, HELLO.caps);
  assert.deepEqual(rc.permissions, HELLO.permissions);
  assert.equal(rc.ready, true);
  assert.equal(rc.state, 'open');
});

test('readiness follows the stub rule for each desktop', async () => {
  const base = HELLO.permissions;
  const cases = [
    [{ ...base, x11_inject: false }, false],
    [{ ...base, x11_inject: null }, true],               // nothing applies that failed
    [{ ...base, accessibility: false }, false],
    [{ ...base, input_monitoring: false }, true],        // never blocks
    [{ ...base, windows_input: false }, false],
    [{ ...base, x11_inject: null, wayland_inject: false }, false],
    [{ ...base, x11_inject: false, wayland_inject: true }, true], // Wayland stands in for X11
  ];
  for (const [permissions, ready] of cases) {
    const { WebSocket } = scriptedSockets((s) => s.greet({ ...HELLO, caps: ['clipboard'], permissions }));
    const rc = await connect({ WebSocket, ...noProbe });
    assert.equal(rc.ready, ready, JSON.stringify(permissions));
    assert.deepEqual(rc.caps, { mouse: false, keyboard: false, clipboard: true, text: false });
  }
});

test('a stub that comes up late is reached by a later try, after doubling waits', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.refuse(), (s) => s.refuse(), (s) => s.refuse(), (s) => s.greet());
  const retries = [];
  const rc = await connect({
    WebSocket, backoffMs: 5, maxBackoffMs: 12, attempts: 4, fetch: silent, permissions: false,
    onRetry: ({ attempt, delayMs, error }) => retries.push([attempt, delayMs, error.code]),
  });
  assert.equal(made.length, 4);
  assert.deepEqual(retries, [[1, 5, 'unreachable'], [2, 10, 'unreachable'], [3, 12, 'unreachable']]);
  assert.equal(rc.state, 'open');
});

test('how a failed connection is told apart, and which failures are tried again', async () => {
  const cases = [
    // [name, behaviour of every socket, options, code, tries]
    ['nothing answers', (s) => s.refuse(), { fetch: silent }, 'unreachable', 3],
    ['the stub answers plain requests: it refused this page', (s) => s.refuse(), { fetch: answering }, 'refused', 1],
    ['the local network permission is denied', (s) => s.refuse(), { fetch: answering, permissions: permissionState('denied') }, 'blocked', 1],
    ['a granted permission is not the cause', (s) => s.refuse(), { fetch: silent, permissions: permissionState('granted') }, 'unreachable', 3],
    ['the first message is not a greeting', (s) => { s.open(); s.say({ kind: 'rc-clip-value', kind2: 'text', data: '' }); }, {}, 'protocol', 3],
    ['the first message is not JSON', (s) => { s.open(); s.say('<html>'); }, {}, 'protocol', 3],
    ['the greeting lacks its permissions', (s) => { s.open(); s.say({ ...HELLO, permissions: undefined }); }, {}, 'protocol', 3],
    ['closed after opening, before a greeting', (s) => { s.open(); s.end(1011, false); }, {}, 'protocol', 3],
  ];
  for (const [name, behaviour, options, code, tries] of cases) {
    const { WebSocket, made } = scriptedSockets(behaviour, behaviour, behaviour);
    const error = await rejection(connect({ WebSocket, attempts: 3, backoffMs: 1, fetch: false, permissions: false, ...options }));
    assert.ok(error instanceof ConnectError, name);
    assert.equal(error.code, code, name);
    assert.equal(error.attempts, tries, name);
    assert.equal(made.length, tries, name);
    assert.ok(made.every((s) => s.readyState === 3 || s.closedWith !== undefined), `${name}: every socket is let go`);
  }
});

test('a permission state seen on the way is kept on the error', async () => {
  const { WebSocket } = scriptedSockets((s) => s.refuse());
  const error = await rejection(connect({ WebSocket, attempts: 1, fetch: silent, permissions: permissionState('prompt') }));
  assert.equal(error.code, 'unreachable');
  assert.equal(error.permission, 'prompt');
});

test('a socket the browser will not open is blocked at once', async () => {
  class Forbidden {
    constructor() {
      throw Object.assign(new Error('An insecure WebSocket connection may not be initiated from a page loaded over HTTPS.'), { name: 'SecurityError' });
    }
  }
  const error = await rejection(connect({ WebSocket: Forbidden, ...noProbe }));
  assert.equal(error.code, 'blocked');
  assert.match(error.cause.message, /insecure WebSocket/);
});

test('a greeting that never comes ends the try', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.open());
  const error = await rejection(connect({ WebSocket, attempts: 1, greetingTimeoutMs: 20, ...noProbe }));
  assert.equal(error.code, 'protocol');
  assert.match(error.message, /no greeting/);
  assert.equal(made[0].closedWith, 1005);
});

test('aborting ends a try in flight and the wait between tries', async () => {
  const hanging = scriptedSockets(() => {});
  const controller = new AbortController();
  const pending = connect({ WebSocket: hanging.WebSocket, signal: controller.signal, ...noProbe });
  setTimeout(() => controller.abort(new Error('page left')), 5);
  const inFlight = await rejection(pending);
  assert.equal(inFlight.code, 'aborted');
  assert.equal(hanging.made.length, 1);

  const refusing = scriptedSockets((s) => s.refuse(), (s) => s.refuse());
  const later = new AbortController();
  const waiting = connect({
    WebSocket: refusing.WebSocket, signal: later.signal, backoffMs: 60000, attempts: 2, fetch: silent, permissions: false,
    onRetry: () => later.abort(),
  });
  const inWait = await rejection(waiting);
  assert.equal(inWait.code, 'aborted');
  assert.equal(refusing.made.length, 1, 'no second try after the abort');
});

test('messages go out in the wire form, with only the flags that are set', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.greet());
  const rc = await connect({ WebSocket, ...noProbe });
  rc.move(0.25, 1);
  rc.button('right', true, 0, 0.5);
  rc.wheel(0, -1.5, 0.5, 0.5);
  rc.key(4, true, { shift: true, ctrl: false });
  rc.key(4, false);
  rc.key(0xe1, false, { shift: false });
  rc.type('Grüße 😀\n');
  rc.type('');
  rc.clipboard.set('é"\\');
  rc.releaseAll();
  assert.deepEqual(made[0].sent, [
    { kind: 'rc-mouse-move', x: 0.25, y: 1 },
    { kind: 'rc-mouse-button', button: 'right', down: true, x: 0, y: 0.5 },
    { kind: 'rc-mouse-wheel', dx: 0, dy: -1.5, x: 0.5, y: 0.5 },
    { kind: 'rc-key', usage: 4, down: true, mods: { shift: true } },
    { kind: 'rc-key', usage: 4, down: false },
    { kind: 'rc-key', usage: 0xe1, down: false },
    { kind: 'rc-type', text: 'Grüße 😀\n' },
    { kind: 'rc-clip-set', kind2: 'text', data: 'é"\\' },
    { kind: 'rc-release-all' },
  ]);
});

test('mistakes are refused at the call, before anything is sent', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.greet());
  const rc = await connect({ WebSocket, ...noProbe });
  const calls = [
    ['NaN position', () => rc.move(Number.NaN, 0), TypeError],
    ['infinite position', () => rc.move(0, Number.POSITIVE_INFINITY), TypeError],
    ['string position', () => rc.wheel(0, 1, '0.5', 0), TypeError],
    ['unknown button', () => rc.button('back', true, 0, 0), TypeError],
    ['down as a number', () => rc.key(4, 1), TypeError],
    ['fractional usage', () => rc.key(4.5, true), RangeError],
    ['negative usage', () => rc.key(-1, true), RangeError],
    ['usage beyond 32 bits', () => rc.key(2 ** 32, true), RangeError],
    ['flag not a boolean', () => rc.key(4, true, { shift: 1 }), TypeError],
    ['lone high surrogate', () => rc.type('a\uD83D'), RangeError],
    ['lone low surrogate', () => rc.clipboard.set('\uDE00b'), RangeError],
    ['text not a string', () => rc.type(42), TypeError],
    // The stub ends a session whose frame is over 16 MiB; this must not cost the session.
    ['clipboard text over the frame limit', () => rc.clipboard.set('x'.repeat(16 * 1024 * 1024)), RangeError],
    ['text that escapes past the limit', () => rc.type('\u0001'.repeat(3 * 1024 * 1024)), RangeError],
  ];
  for (const [name, call, type] of calls) assert.throws(call, type, name);
  assert.deepEqual(made[0].sent, []);
  rc.clipboard.set('x'.repeat(16 * 1024 * 1024 - 100)); // just fits with its framing
  assert.equal(made[0].sent.length, 1);
});

test('replies reach the request they answer; other errors become events', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.greet());
  const rc = await connect({ WebSocket, ...noProbe });
  const server = made[0];
  const events = [];
  rc.addEventListener('error', (e) => events.push(e.detail));

  // Two keys, then a clipboard read: the first two errors may be the keys', the third is the read's.
  rc.key(0x66, true);
  rc.key(0x66, false);
  const read = rc.clipboard.get();
  server.say({ kind: 'rc-error', code: 'inject_failed', message: 'key() failed for HID 0x0066' });
  server.say({ kind: 'rc-error', code: 'inject_failed', message: 'key() failed for HID 0x0066' });
  server.say({ kind: 'rc-error', code: 'inject_failed', message: 'clipboard mutex poisoned' });
  const failed = await rejection(read);
  assert.ok(failed instanceof InjectError);
  assert.deepEqual([failed.code, failed.message, failed.request], ['inject_failed', 'clipboard mutex poisoned', 'rc-clip-request']);
  assert.deepEqual(events.map((e) => [e.message, e.request]), [['key() failed for HID 0x0066', undefined],
                                                              ['key() failed for HID 0x0066', undefined]]);

  // A read's answer settles everything sent before it: the error after it is the text's.
  const first = rc.clipboard.get();
  rc.type('x\r');
  const second = rc.clipboard.get();
  server.say({ kind: 'rc-clip-value', kind2: 'text', data: 'one' });
  server.say({ kind: 'rc-error', code: 'inject_failed', message: 'type_text() refused the text' });
  server.say({ kind: 'rc-clip-value', kind2: 'text', data: 'two' });
  assert.equal(await first, 'one');
  assert.equal(await second, 'two');
  assert.equal(events.at(-1).message, 'type_text() refused the text');

  const asked = rc.requestPermissions();
  const fresh = { ...HELLO.permissions, x11_inject: false };
  const announced = new Promise((resolve) => rc.addEventListener('permissions', (e) => resolve(e.detail), { once: true }));
  server.say({ kind: 'rc-permissions', permissions: fresh });
  assert.deepEqual(await asked, fresh);
  assert.deepEqual(await announced, fresh);
  assert.deepEqual(rc.permissions, fresh);
  assert.equal(rc.ready, false);
  assert.deepEqual(server.sent.filter((m) => m.kind !== 'rc-key' && m.kind !== 'rc-type').map((m) => m.kind),
                   ['rc-clip-request', 'rc-clip-request', 'rc-clip-request', 'rc-request-permissions']);
});

test('a request that times out keeps its place in line', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.greet());
  const rc = await connect({ WebSocket, ...noProbe });
  const slow = rc.clipboard.get({ timeoutMs: 10 });
  const error = await rejection(slow);
  assert.ok(error instanceof ClosedError);
  assert.equal(error.code, 'timeout');
  const next = rc.clipboard.get();
  made[0].say({ kind: 'rc-clip-value', kind2: 'text', data: 'late answer to the first' });
  made[0].say({ kind: 'rc-clip-value', kind2: 'text', data: 'second' });
  assert.equal(await next, 'second');
});

test('close releases first, then ends every wait', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.greet());
  const rc = await connect({ WebSocket, ...noProbe });
  const waiting = rc.clipboard.get();
  const closing = rc.close();
  assert.equal(rc.state, 'closing');
  assert.throws(() => rc.move(0, 0), ClosedError);
  assert.deepEqual(made[0].sent.map((m) => m.kind), ['rc-clip-request', 'rc-release-all']);
  assert.equal(made[0].closedWith, 1000);
  const info = await closing;
  assert.deepEqual(info, { code: 1000, reason: '', wasClean: true });
  assert.equal(rc.state, 'closed');
  assert.ok((await rejection(waiting)) instanceof ClosedError);
  assert.equal(await rc.close(), info, 'a second close resolves alike and sends nothing');
  assert.equal(made[0].sent.length, 2);
});

test('the stub going away closes the connection', async () => {
  const { WebSocket, made } = scriptedSockets((s) => s.greet());
  const rc = await connect({ WebSocket, ...noProbe });
  const waiting = rc.requestPermissions();
  const closeEvent = new Promise((resolve) => rc.addEventListener('close', (e) => resolve(e.detail)));
  made[0].end(1006, false);
  assert.deepEqual(await closeEvent, { code: 1006, reason: '', wasClean: false });
  assert.deepEqual(await rc.closed, { code: 1006, reason: '', wasClean: false });
  const error = await rejection(waiting);
  assert.ok(error instanceof ClosedError);
  assert.equal(error.code, 'closed');
  assert.throws(() => rc.releaseAll(), ClosedError);
});

test('a socket that ended right after its greeting gives a closed connection', async () => {
  const { WebSocket } = scriptedSockets((s) => { s.greet(); s.end(1006, false); });
  const rc = await connect({ WebSocket, ...noProbe });
  assert.throws(() => rc.move(0, 0), ClosedError);
  assert.equal((await rc.closed).code, 1006);
  assert.equal(rc.state, 'closed');
});

test('without a WebSocket the call says how to get one', async () => {
  const saved = globalThis.WebSocket;
  delete globalThis.WebSocket;
  try {
    await assert.rejects(connect(), /experimental-websocket/);
  } finally {
    if (saved) globalThis.WebSocket = saved;
  }
  await assert.rejects(connect({ attempts: 0, WebSocket: class {} }), RangeError);
});
