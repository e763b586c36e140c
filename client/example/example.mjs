// @ts-check
// The example page: everything it does with the stub goes through the module.
import { ConnectError, DEFAULT_URL, attach, connect } from '../quorvane-rc.mjs';

/** @typedef {import('../quorvane-rc.js').RcConnection} RcConnection */
/** @typedef {import('../quorvane-rc.js').Permissions} Permissions */

/**
 * @template {HTMLElement} T
 * @param {string} id
 * @param {new () => T} type
 * @returns {T}
 */
function byId(id, type) {
  const element = document.getElementById(id);
  if (!(element instanceof type)) throw new Error(`#${id} is missing`);
  return element;
}

const ui = {
  url: byId('url', HTMLInputElement),
  connect: byId('connect', HTMLButtonElement),
  disconnect: byId('disconnect', HTMLButtonElement),
  state: byId('state', HTMLElement),
  version: byId('version', HTMLElement),
  caps: byId('caps', HTMLElement),
  permissions: byId('permissions', HTMLElement),
  ask: byId('ask', HTMLButtonElement),
  lock: byId('lock', HTMLInputElement),
  area: byId('area', HTMLElement),
  text: byId('text', HTMLTextAreaElement),
  type: byId('type', HTMLButtonElement),
  clip: byId('clip', HTMLTextAreaElement),
  clipSet: byId('clip-set', HTMLButtonElement),
  clipGet: byId('clip-get', HTMLButtonElement),
  errors: byId('errors', HTMLElement),
};

const params = new URLSearchParams(location.search);
ui.url.value = params.get('url') ?? DEFAULT_URL;

/** @type {RcConnection | undefined} */
let rc;
/** @type {{ detach(): void } | undefined} */
let attachment;

/**
 * @param {string} state
 * @param {string} text
 * @param {string} [errorCode]
 */
function show(state, text, errorCode) {
  ui.state.dataset.state = state;
  if (errorCode) ui.state.dataset.errorCode = errorCode;
  else delete ui.state.dataset.errorCode;
  ui.state.textContent = text;
  const open = state === 'open';
  for (const button of [ui.disconnect, ui.ask, ui.type, ui.clipSet, ui.clipGet]) button.disabled = !open;
  ui.connect.disabled = open || state === 'connecting';
}

/** @param {Permissions} p */
function describePermissions(p) {
  const checks = Object.entries(p).filter(([name, value]) => name !== 'os' && value !== null)
    .map(([name, value]) => `${name}: ${value ? 'yes' : 'NO'}`);
  return `${checks.join(', ') || 'nothing to check'} (${p.os})${rc?.ready ? '' : ' — input will not reach the desktop'}`;
}

/** @param {unknown} error */
function report(error) {
  const item = document.createElement('li');
  item.textContent = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
  ui.errors.append(item);
}

async function start() {
  show('connecting', 'connecting…');
  try {
    rc = await connect({
      url: ui.url.value,
      ...(params.has('attempts') ? { attempts: Number(params.get('attempts')) } : {}),
      onRetry: ({ attempt, delayMs, error }) => show('connecting', `try ${attempt} failed (${error.code}); again in ${delayMs} ms…`),
    });
  } catch (error) {
    rc = undefined;
    if (error instanceof ConnectError) {
      const hints = {
        unreachable: 'Is the stub running? A public page also needs the browser\'s local network permission.',
        refused: 'The stub refused this page: start it with --allowed-origin ' + location.origin,
        blocked: 'The browser blocked the connection: allow local network access for this site.',
        protocol: 'Something else answers at that address.',
        aborted: '',
      };
      show('failed', `${error.message}. ${hints[error.code]}`, error.code);
    } else {
      show('failed', String(error), 'error');
    }
    return;
  }
  const connection = rc;
  show('open', `connected to ${connection.url}`);
  ui.version.textContent = connection.version;
  ui.caps.textContent = connection.greeting.capList.join(', ') || 'none';
  ui.permissions.textContent = describePermissions(connection.permissions);
  connection.addEventListener('permissions', (event) => { ui.permissions.textContent = describePermissions(event.detail); });
  connection.addEventListener('error', (event) => report(event.detail));
  connection.addEventListener('close', (event) => {
    attachment?.detach();
    attachment = undefined;
    if (rc === connection) rc = undefined;
    show('closed', `closed (${event.detail.code}${event.detail.reason ? `: ${event.detail.reason}` : ''})`);
  });
  attachment = attach(connection, ui.area, { pointerLock: ui.lock.checked, onError: report });
}

ui.connect.addEventListener('click', () => void start());
ui.disconnect.addEventListener('click', () => void rc?.close());
ui.lock.addEventListener('change', () => {
  if (!rc) return;
  attachment?.detach();
  attachment = attach(rc, ui.area, { pointerLock: ui.lock.checked, onError: report });
});
ui.ask.addEventListener('click', () => {
  rc?.requestPermissions().catch(report);
});
ui.type.addEventListener('click', () => {
  try {
    rc?.type(ui.text.value);
  } catch (error) {
    report(error);
  }
});
ui.clipSet.addEventListener('click', () => {
  try {
    rc?.clipboard.set(ui.clip.value);
  } catch (error) {
    report(error);
  }
});
ui.clipGet.addEventListener('click', () => {
  rc?.clipboard.get().then((text) => { ui.clip.value = text; }, report);
});

if (params.has('autoconnect')) void start();
