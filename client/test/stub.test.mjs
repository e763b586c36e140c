// The module against the real stub binary in dry-run mode (STUB_BINARY), over Node's own
// WebSocket: every call reaches the stub's decoder and comes out as the injector call it names.
import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { once } from 'node:events';
import { ConnectError, InjectError, connect } from '../quorvane-rc.mjs';

const test = (name, fn) => nodeTest(name, { timeout: 20000 }, fn);
const ORIGIN = 'https://page.example';

const stubBinary = process.env.STUB_BINARY;
assert.ok(stubBinary, 'STUB_BINARY must name the stub binary');
assert.equal(typeof WebSocket, 'function', 'run with node --experimental-websocket (Node 20)');

let stub;
let log = '';
let url;

// Resolves once the stub's log from `from` on holds a line matching `pattern`; its deadline is
// the test's.
function logged(pattern, from = 0) {
  return new Promise((resolve) => {
    const look = () => {
      const match = log.slice(from).match(pattern);
      if (match) {
        stub.stdout.off('data', look);
        resolve(match);
      }
    };
    stub.stdout.on('data', look);
    look();
  });
}

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

before(async () => {
  const { DISPLAY, WAYLAND_DISPLAY, XDG_SESSION_TYPE, ...env } = process.env;
  // The stub logs the port it was given, so it is given a free one rather than 0.
  stub = spawn(stubBinary, ['--dry-run', '--port', String(await freePort()), '--log', 'debug', '--allowed-origin', ORIGIN,
                            '--ignore-permissions'],
               { env: { ...env, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  stub.stdout.setEncoding('utf8');
  stub.stdout.on('data', (chunk) => { log += chunk; });
  stub.stderr.resume();
  const [, port] = await logged(/listening \(localhost only\) addr=127\.0\.0\.1:(\d+)/);
  url = `ws://127.0.0.1:${port}`;
});

after(async () => {
  stub.kill('SIGINT');
  await once(stub, 'exit');
});

// Closes and waits for the stub to log the session's end, so that no test sees another's lines.
async function closeSession(rc) {
  const from = log.length;
  await rc.close();
  await logged(/connection closed cleanly/, from);
}

const open = (origin = ORIGIN, extra = {}) =>
  connect({ url, webSocketOptions: { headers: { Origin: origin } }, backoffMs: 10, ...extra });

test('a page from an allowed origin is greeted', async () => {
  const rc = await open();
  assert.deepEqual(rc.greeting, {
    version: '0.2.2',
    caps: { mouse: true, keyboard: true, clipboard: true, text: true },
    capList: ['mouse', 'keyboard', 'clipboard', 'text'],
    permissions: { accessibility: null, input_monitoring: null, x11_inject: false, windows_input: null, os: 'linux' },
  });
  assert.equal(rc.ready, false, 'no display: X11 injection fails its check');
  await closeSession(rc);
});

test('every call arrives as the injector call it names', async () => {
  const start = log.length;
  const rc = await open();
  rc.move(0.25, 1);
  rc.button('middle', true, 0.5, 0.75);
  rc.button('middle', false, 0.5, 0.75);
  rc.wheel(-1, 2.5, 0.125, 0.5);
  rc.key(0x1c, true, { shift: true, meta: true });
  rc.key(0x1c, false);
  rc.type('Grüße 😀');
  rc.clipboard.set('a\u00e9');
  assert.equal(await rc.clipboard.get(), '', 'the dry run holds no clipboard');
  rc.releaseAll();
  const permissions = await rc.requestPermissions();
  assert.equal(permissions.x11_inject, false);
  await closeSession(rc);
  const lines = log.slice(start).split('\n').map((line) => line.replace(/^\S+\s+\w+\s+/, ''))
    .filter((line) => line && !/^(incoming connection|ws upgrade from origin) /.test(line));
  const expected = [
    'mouse_move (stub) x=0.25 y=1.0',
    'mouse_button (stub) button=Middle down=true x=0.5 y=0.75',
    'mouse_button (stub) button=Middle down=false x=0.5 y=0.75',
    'mouse_wheel (stub) dx=-1.0 dy=2.5 x=0.125 y=0.5',
    'key (stub) hid_usage="0x0000001c" down=true mods=KeyMods { shift: true, ctrl: false, alt: false, meta: true }',
    'key (stub) hid_usage="0x0000001c" down=false mods=KeyMods { shift: false, ctrl: false, alt: false, meta: false }',
    'clip_set_text (stub) len=3',
    'clip_get_text (stub) \u2014 returning empty',
    'release_all (stub)',
    'host requested OS permission prompts',
    'release_all (stub)', // close() asks first
    'peer sent close',
    'release_all (stub)', // and the session's end releases again
    'connection closed cleanly',
  ];
  // The dry run logs no line for typed text; everything else comes in call order, nothing dropped.
  assert.deepEqual(lines.filter((line) => !line.startsWith('type_text')), expected);
  assert.doesNotMatch(log.slice(start), /malformed message/);
});

test('the stub refuses a text it will not type, and the page hears why', async () => {
  const rc = await open();
  const errors = [];
  rc.addEventListener('error', (event) => errors.push(event.detail));
  rc.type('ok\r\n');
  rc.type('x'.repeat(65537));
  const asked = await rc.requestPermissions(); // answered after both: they are done
  assert.equal(asked.os, 'linux');
  assert.ok(errors.every((e) => e instanceof InjectError && e.code === 'inject_failed'));
  assert.deepEqual(errors.map((e) => e.message), [
    'type_text() refused the text: character 3 is the control character U+000D (only \\n and \\t are typed)',
    'type_text() refused the text: it is longer than 65536 characters',
  ]);
  await closeSession(rc);
});

test('a page from another origin is refused, and not asked again', async () => {
  const start = log.length;
  const retried = [];
  const error = await open('https://other.example', { onRetry: (info) => retried.push(info) }).catch((e) => e);
  assert.ok(error instanceof ConnectError);
  assert.equal(error.code, 'refused');
  assert.equal(error.attempts, 1);
  assert.deepEqual(retried, []);
  await logged(/ws upgrade rejected: origin not in allowlist origin=https:\/\/other\.example\n/, start);
});

test('a stub that is not running is unreachable after every try', async () => {
  const port = await freePort();
  const error = await connect({ url: `ws://127.0.0.1:${port}`, attempts: 3, backoffMs: 1 }).catch((e) => e);
  assert.ok(error instanceof ConnectError);
  assert.equal(error.code, 'unreachable');
  assert.equal(error.attempts, 3);
});
