// A real page in headless Chromium: served from an allowed origin it is greeted, drives the stub
// and reads the clipboard back; served from any other origin its socket is refused.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { once } from 'node:events';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { freePort, startXvfb, until } from './harness.mjs';

const stubBinary = process.env.STUB_BINARY;
assert.ok(stubBinary, 'STUB_BINARY must name the stub');

const deadline = (ms, what) =>
  new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms).unref());

async function serveOnePage(stubPort) {
  const page = `<!doctype html><meta charset="utf-8"><title>rc</title><script>
    window.result = new Promise((resolve) => {
      const got = [];
      const ws = new WebSocket('ws://127.0.0.1:${stubPort}');
      ws.onmessage = (e) => {
        got.push(JSON.parse(e.data));
        if (got.length === 1) {
          ws.send(JSON.stringify({ kind: 'rc-mouse-move', x: 0.5, y: 0.5 }));
          ws.send(JSON.stringify({ kind: 'rc-key', usage: 4, down: true }));
          ws.send(JSON.stringify({ kind: 'rc-key', usage: 4, down: false }));
          ws.send(JSON.stringify({ kind: 'rc-clip-set', kind2: 'text', data: 'from the page \u00e9\u2603' }));
          ws.send(JSON.stringify({ kind: 'rc-clip-request' }));
        } else {
          ws.close();
          resolve({ opened: true, got });
        }
      };
      ws.onclose = () => resolve({ opened: got.length > 0, got });
    });
  </script>`;
  const server = createServer((_, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page);
  }).listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

const xvfb = await startXvfb();
const stubPort = await freePort();
const allowed = await serveOnePage(stubPort);
const other = await serveOnePage(stubPort);
const allowedOrigin = `http://127.0.0.1:${allowed.address().port}`;
const otherOrigin = `http://127.0.0.1:${other.address().port}`;

const stub = spawn(stubBinary, ['--port', String(stubPort), '--allowed-origin', allowedOrigin],
                   { env: { ...process.env, DISPLAY: xvfb.display, NO_COLOR: '1' } });
let stubOut = '';
stub.stdout.on('data', (d) => { stubOut += d; });
stub.stderr.on('data', (d) => { stubOut += d; });

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--disable-quic', '--no-first-run'],
});
try {
  await Promise.race([
    new Promise((resolve) => {
      const check = () => (stubOut.includes('listening (localhost only)') ? resolve() : setTimeout(check, 20));
      check();
    }),
    deadline(20000, 'stub listening'),
  ]);

  const page = await browser.newPage();
  await page.goto(allowedOrigin);
  const good = await Promise.race([page.evaluate(() => window.result), deadline(20000, 'allowed page')]);
  assert.equal(good.opened, true, stubOut);
  assert.deepEqual(good.got[0], {
    kind: 'rc-hello', version: '0.2.2', caps: ['mouse', 'keyboard', 'clipboard', 'text'],
    permissions: { accessibility: null, input_monitoring: null, x11_inject: true, windows_input: null, os: 'linux' },
  });
  assert.deepEqual(good.got[1], { kind: 'rc-clip-value', kind2: 'text', data: 'from the page \u00e9\u2603' },
                   stubOut);

  const refused = await browser.newPage();
  await refused.goto(otherOrigin);
  const bad = await Promise.race([refused.evaluate(() => window.result), deadline(20000, 'other page')]);
  assert.equal(bad.opened, false);
  // The page sees the refusal before the stub's log line reaches this process.
  const rejected = new RegExp(`ws upgrade rejected: origin not in allowlist origin=${otherOrigin}\\n`);
  await until(() => rejected.test(stubOut), () => `the refusal in the stub's log:\n${stubOut}`);
  assert.match(stubOut, new RegExp(`ws upgrade from origin origin=${allowedOrigin}\\n`));
  console.log('browser page test passed');
} finally {
  await browser.close();
  stub.kill('SIGINT');
  xvfb.process.kill('SIGTERM');
  await once(xvfb.process, 'exit');
  allowed.close();
  other.close();
}
