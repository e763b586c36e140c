// How the example page fails to connect, in headless Chromium against the real stub (dry-run):
// from an origin the stub does not allow, to a stub that is not running, and as a public page,
// which Chromium lets reach 127.0.0.1 only with the local network permission.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { Cleanup, freePort, launchBrowser, serveDirectory, startStub } from './harness.mjs';

assert.ok(process.env.STUB_BINARY, 'STUB_BINARY must name the stub');
const clientDir = fileURLToPath(new URL('../../client/', import.meta.url));

const started = Date.now();
const cleanup = new Cleanup();
let stub;
try {
  const allowed = await serveDirectory(clientDir, cleanup);
  const other = await serveDirectory(clientDir, cleanup);
  // Served from 127.0.0.1 too, but Chromium is told that this port is on the public internet.
  const publicSite = await serveDirectory(clientDir, cleanup);
  stub = await startStub({}, ['--dry-run', '--allowed-origin', allowed.origin, '--allowed-origin', publicSite.origin], cleanup);
  const browser = await launchBrowser(cleanup, [`--ip-address-space-overrides=127.0.0.1:${publicSite.port}=public`]);

  // Opens the example on `site`, presses Connect and returns the state it settles in.
  const timings = [];
  async function tryConnect(site, { url = stub.url, attempts = 2, permission } = {}) {
    const t0 = Date.now();
    const context = await browser.newContext();
    try {
      if (permission === 'granted') await context.grantPermissions(['local-network-access'], { origin: site.origin });
      const page = await context.newPage();
      if (permission === 'denied') {
        const session = await context.newCDPSession(page);
        const { targetInfo } = await session.send('Target.getTargetInfo');
        const cdp = await browser.newBrowserCDPSession();
        for (const name of ['loopback-network', 'local-network-access']) {
          await cdp.send('Browser.setPermission', { permission: { name }, setting: 'denied', origin: site.origin,
                                                    browserContextId: targetInfo.browserContextId });
        }
      }
      await page.goto(`${site.origin}/example/?url=${encodeURIComponent(url)}&attempts=${attempts}`);
      await page.click('#connect');
      const state = page.locator('#state:not([data-state="connecting"])');
      await state.waitFor({ timeout: 20000 });
      return { state: await state.getAttribute('data-state'), code: await state.getAttribute('data-error-code'),
               text: await state.textContent() };
    } finally {
      await context.close();
      timings.push(Date.now() - t0);
    }
  }

  let from = stub.log.length;
  const refused = await tryConnect(other);
  assert.deepEqual([refused.state, refused.code], ['failed', 'refused'], refused.text);
  assert.match(refused.text, new RegExp(`--allowed-origin ${other.origin}`));
  await stub.logged(new RegExp(`ws upgrade rejected: origin not in allowlist origin=${other.origin}\\n`), from);

  const missing = await tryConnect(allowed, { url: `ws://127.0.0.1:${await freePort()}` });
  assert.deepEqual([missing.state, missing.code], ['failed', 'unreachable'], missing.text);
  assert.match(missing.text, /is the stub running/i);

  // A public page that has not been granted the permission: Chromium asks, and headless Chromium
  // answers no by itself. The socket fails as for a missing stub, the permission now reads
  // denied, and the stub sees a peer that left without a request.
  from = stub.log.length;
  const unasked = await tryConnect(publicSite);
  assert.deepEqual([unasked.state, unasked.code], ['failed', 'blocked'], unasked.text);
  await stub.logged(/a page connected and left without sending a request; the browser's local network permission/, from);
  assert.doesNotMatch(stub.log.slice(from), /ws upgrade from origin/);

  const denied = await tryConnect(publicSite, { permission: 'denied' });
  assert.deepEqual([denied.state, denied.code], ['failed', 'blocked'], denied.text);

  from = stub.log.length;
  const granted = await tryConnect(publicSite, { permission: 'granted' });
  assert.equal(granted.state, 'open', granted.text);
  await stub.logged(new RegExp(`ws upgrade from origin origin=${publicSite.origin}\\n`), from);

  console.log(`connection failures as documented (${timings.join(', ')} ms; ${Date.now() - started} ms in all)`);
} catch (error) {
  console.error(error);
  if (stub) console.error(`stub log:\n${stub.log}`);
  process.exitCode = 1;
} finally {
  await cleanup.run();
}
