// The example page in headless Chromium drives a real text window through the real stub, on a
// private X server (argument x11) or headless sway (argument sway): keys pressed in the page are
// typed into the window, rc-type types non-ASCII text exactly, the clipboard goes both ways
// through the window's own copy and paste, and a modifier held when the page closes is released.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { Cleanup, TextApp, launchBrowser, serveDirectory, startStub, startSway, startXvfb, until } from './harness.mjs';

const desktop = process.argv[2];
assert.ok(desktop === 'x11' || desktop === 'sway', 'usage: desktop_test.mjs x11|sway');
assert.ok(process.env.STUB_BINARY, 'STUB_BINARY must name the stub');
const clientDir = fileURLToPath(new URL('../../client/', import.meta.url));

const started = Date.now();
const timings = [];
async function step(name, body) {
  const t0 = Date.now();
  await body();
  timings.push(`${name} ${Date.now() - t0} ms`);
}

const cleanup = new Cleanup();
let stub;
let app;
try {
  let display;
  let page;
  await step('set-up', async () => {
    display = desktop === 'x11' ? await startXvfb(cleanup) : await startSway(cleanup);
    const site = await serveDirectory(clientDir, cleanup);
    stub = await startStub(display.env, ['--allowed-origin', site.origin], cleanup);
    // After the stub: on sway its virtual keyboard is the seat's only keyboard, and a window
    // gets the keyboard focus only from a seat that has one.
    app = await TextApp.start(display.env, cleanup);
    const browser = await launchBrowser(cleanup);
    page = await browser.newPage();
    await page.goto(`${site.origin}/example/?url=${encodeURIComponent(stub.url)}`);
  });

  await step('connect', async () => {
    await page.click('#connect');
    await page.waitForSelector('#state[data-state="open"]', { timeout: 15000 });
    assert.equal(await page.textContent('#version'), '0.2.2');
    assert.equal(await page.textContent('#caps'), 'mouse, keyboard, clipboard, text');
    assert.doesNotMatch(await page.textContent('#permissions'), /will not reach/);
  });

  await step('keys pressed in the page', async () => {
    await page.focus('#area');
    await page.keyboard.type('hello world');
    await page.keyboard.press('Shift+Digit1');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Backquote');
    // On X11 the keypad types its digits whatever Num Lock says; on sway the desktop's Num Lock
    // decides, and a fresh seat has it off.
    if (desktop === 'x11') await page.keyboard.press('Numpad7');
    await app.waitForText(desktop === 'x11' ? 'hello world!\n`7' : 'hello world!\n`');
  });

  await step('text typed exactly', async () => {
    await app.clear();
    const text = 'Grüße, €5 — “done” ✓ 日本\tœ\nZ';
    await page.fill('#text', text);
    await page.click('#type');
    await app.waitForText(text);
  });

  await step('clipboard from the page, pasted in the window', async () => {
    await app.clear();
    await page.fill('#clip', 'from the page ✓ é');
    await page.click('#clip-set');
    await page.focus('#area');
    await page.keyboard.press('Control+KeyV');
    await app.waitForText('from the page ✓ é');
  });

  await step('clipboard copied in the window, read by the page', async () => {
    await app.clear();
    await page.fill('#text', 'copied in the window → page');
    await page.click('#type');
    await app.waitForText('copied in the window → page');
    await page.focus('#area');
    await page.keyboard.press('Control+KeyA');
    await page.keyboard.press('Control+KeyC');
    // The copy reaches the desktop's clipboard when the window has handled the keys: read until then.
    await until(async () => {
      await page.click('#clip-get');
      return (await page.inputValue('#clip')) === 'copied in the window → page';
    }, 'the page to read what the window copied');
  });

  if (desktop === 'x11') {
    await step('pointer', async () => {
      const box = await page.locator('#area').boundingBox();
      await page.mouse.move(box.x + box.width / 4, box.y + box.height * 3 / 4);
      // The screen is 1280x800: a quarter across and three quarters down.
      await until(() => {
        const where = execFileSync('xdotool', ['getmouselocation'], { env: { ...process.env, ...display.env }, encoding: 'utf8' });
        const [, x, y] = where.match(/x:(\d+) y:(\d+)/).map(Number);
        return Math.abs(x - 320) <= 1 && Math.abs(y - 600) <= 1;
      }, 'the X pointer to reach (320, 600)');
    });
  }

  await step('buttons and wheel over the window', async () => {
    // A quarter across and down the desktop lies inside the window on both desktops.
    const box = await page.locator('#area').boundingBox();
    const from = app.events.length;
    await page.mouse.move(box.x + box.width / 4, box.y + box.height / 4);
    // The left button: the right one opens the text view's menu, which takes the release.
    await page.mouse.down();
    await app.waitFor((e) => e.button === 1 && e.down, 'the left button to go down', from);
    await page.mouse.up();
    await app.waitFor((e) => e.button === 1 && e.down === false, 'the left button to come up', from);
    await page.mouse.wheel(0, 200); // two notches down at 100 px a notch
    await app.waitFor((e) => e.scroll === 'down', 'the wheel to scroll down', from);
    await page.mouse.wheel(0, -100);
    await app.waitFor((e) => e.scroll === 'up', 'the wheel to scroll up', from);
  });

  await step('a modifier held when the capture area loses the focus', async () => {
    const from = app.events.length;
    await page.focus('#area');
    await page.keyboard.down('Control');
    await app.waitFor((e) => e.key === 'Control_L' && e.down, 'Control to go down', from);
    await page.focus('#text');
    await app.waitFor((e) => e.key === 'Control_L' && e.down === false, 'Control to come up', from);
    await page.keyboard.up('Control');
  });

  await step('a modifier held when the page closes', async () => {
    const from = app.events.length;
    await page.focus('#area');
    await page.keyboard.down('Shift');
    await app.waitFor((e) => e.key === 'Shift_L' && e.down, 'Shift to go down', from);
    const closedFrom = stub.log.length;
    await page.close();
    await app.waitFor((e) => e.key === 'Shift_L' && e.down === false, 'Shift to come up', from);
    await stub.logged(/release_all/, closedFrom);
  });

  assert.doesNotMatch(stub.log, /malformed message|injector error/);
  console.log(`${desktop}: the page drove the window (${timings.join(', ')}; ${Date.now() - started} ms in all)`);
} catch (error) {
  console.error(error);
  if (stub) console.error(`stub log:\n${stub.log}`);
  if (app) console.error(`window events: ${JSON.stringify(app.events.slice(-40))}\n${app.stderr}`);
  process.exitCode = 1;
} finally {
  await cleanup.run();
}
