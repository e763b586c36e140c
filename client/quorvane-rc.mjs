// @ts-check
// The page side of the stub's protocol (docs/protocol.md): a connection with retry, the messages,
// and the mappings from DOM events to what the stub expects. No dependencies; runs in browsers and
// in Node (given a WebSocket constructor).

/** @typedef {import('./quorvane-rc.js').PointerButton} PointerButton */
/** @typedef {import('./quorvane-rc.js').KeyMods} KeyMods */
/** @typedef {import('./quorvane-rc.js').Permissions} Permissions */
/** @typedef {import('./quorvane-rc.js').Capabilities} Capabilities */
/** @typedef {import('./quorvane-rc.js').Greeting} Greeting */
/** @typedef {import('./quorvane-rc.js').ConnectErrorCode} ConnectErrorCode */
/** @typedef {import('./quorvane-rc.js').ConnectOptions} ConnectOptions */
/** @typedef {import('./quorvane-rc.js').RequestOptions} RequestOptions */
/** @typedef {import('./quorvane-rc.js').CloseInfo} CloseInfo */
/** @typedef {import('./quorvane-rc.js').ConnectionState} ConnectionState */
/** @typedef {import('./quorvane-rc.js').WebSocketLike} WebSocketLike */
/** @typedef {import('./quorvane-rc.js').WebSocketConstructor} WebSocketConstructor */
/** @typedef {import('./quorvane-rc.js').ProbeFetch} ProbeFetch */
/** @typedef {import('./quorvane-rc.js').PermissionsLike} PermissionsLike */
/** @typedef {import('./quorvane-rc.js').RectLike} RectLike */
/** @typedef {import('./quorvane-rc.js').WheelScale} WheelScale */
/** @typedef {import('./quorvane-rc.js').AttachOptions} AttachOptions */
/** @typedef {import('./quorvane-rc.js').Attachment} Attachment */

export const DEFAULT_URL = /** @type {const} */ ('ws://127.0.0.1:8765');

// The stub drops a connection whose frame is larger than 16 MiB, and browsers send a message as
// one frame: a message that would not fit is refused here, before it can end the session.
const FRAME_LIMIT = 16 * 1024 * 1024;
const OPEN = 1;
const CLIPBOARD_TIMEOUT_MS = 30000; // the stub gives a silent clipboard owner up to 24 s
const PERMISSIONS_TIMEOUT_MS = 90000; // a consent dialog waits up to 60 s for the user
const CLOSE_TIMEOUT_MS = 5000;

// ---------------------------------------------------------------------------------------------
// Errors

export class RcError extends Error {
  /**
   * @param {string} code
   * @param {string} message
   * @param {{ cause?: unknown }} [options]
   */
  constructor(code, message, options) {
    super(message, options);
    this.name = 'RcError';
    /** @type {string} */
    this.code = code;
  }
}

export class ConnectError extends RcError {
  /** @override @type {ConnectErrorCode} */
  code;

  /**
   * @param {ConnectErrorCode} code
   * @param {string} message
   * @param {{ cause?: unknown, attempts?: number, permission?: PermissionState | undefined }} [options]
   */
  constructor(code, message, options = {}) {
    super(code, message, options.cause === undefined ? undefined : { cause: options.cause });
    this.name = 'ConnectError';
    this.code = code;
    /** @type {number} */
    this.attempts = options.attempts ?? 0;
    /** @type {PermissionState | undefined} */
    this.permission = options.permission;
  }
}

export class InjectError extends RcError {
  /**
   * @param {string} code
   * @param {string} message
   * @param {'rc-clip-request' | 'rc-request-permissions'} [request]
   */
  constructor(code, message, request) {
    super(code, message);
    this.name = 'InjectError';
    /** @type {'rc-clip-request' | 'rc-request-permissions' | undefined} */
    this.request = request;
  }
}

export class ClosedError extends RcError {
  /**
   * @param {string} message
   * @param {'closed' | 'timeout'} [code]
   */
  constructor(message, code = 'closed') {
    super(code, message);
    this.name = 'ClosedError';
  }
}

// ---------------------------------------------------------------------------------------------
// Checks on what a page passes in: mistakes fail here, at the call, rather than as a message the
// stub drops without an answer.

/** @param {unknown} value @param {string} name */
function finite(value, name) {
  if (typeof value !== 'number' || !Number.isFinite(value)) {
    throw new TypeError(`${name} must be a finite number, not ${String(value)}`);
  }
  return value;
}

/** @param {string} text @param {string} name */
function wellFormed(text, name) {
  if (typeof text !== 'string') throw new TypeError(`${name} must be a string`);
  // A lone surrogate has no UTF-8 form: the browser would send U+FFFD in its place.
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0xd800 || unit > 0xdfff) continue;
    const next = text.charCodeAt(i + 1);
    if (unit > 0xdbff || !(next >= 0xdc00 && next <= 0xdfff)) {
      throw new RangeError(`${name} holds a lone surrogate at index ${i}`);
    }
    i++;
  }
  return text;
}

/** @param {string} message */
function utf8Length(message) {
  // Below a quarter of the limit in UTF-16 units it fits whatever it holds (3 bytes a unit at most).
  if (message.length * 3 <= FRAME_LIMIT) return message.length;
  return new TextEncoder().encode(message).length;
}

/** @param {KeyMods | undefined} mods */
function wireMods(mods) {
  if (mods === undefined || mods === null) return undefined;
  if (typeof mods !== 'object') throw new TypeError('mods must be an object');
  /** @type {Record<string, true>} */
  const set = {};
  for (const flag of /** @type {const} */ (['shift', 'ctrl', 'alt', 'meta'])) {
    const value = mods[flag];
    if (value === undefined || value === false) continue;
    if (value !== true) throw new TypeError(`mods.${flag} must be a boolean`);
    set[flag] = true;
  }
  return Object.keys(set).length > 0 ? set : undefined;
}

// ---------------------------------------------------------------------------------------------
// The greeting

/** @param {unknown} value @returns {value is boolean | null} */
const isCheck = (value) => value === null || typeof value === 'boolean';

/**
 * @param {unknown} message
 * @returns {Greeting | undefined}
 */
function parseGreeting(message) {
  if (typeof message !== 'object' || message === null) return undefined;
  const m = /** @type {Record<string, unknown>} */ (message);
  if (m.kind !== 'rc-hello' || typeof m.version !== 'string' || !Array.isArray(m.caps)) return undefined;
  const permissions = parsePermissions(m.permissions);
  if (!permissions) return undefined;
  const capList = Object.freeze(m.caps.filter((c) => typeof c === 'string'));
  /** @type {Capabilities} */
  const caps = Object.freeze({
    mouse: capList.includes('mouse'),
    keyboard: capList.includes('keyboard'),
    clipboard: capList.includes('clipboard'),
    text: capList.includes('text'),
  });
  return Object.freeze({ version: m.version, caps, capList, permissions });
}

/**
 * @param {unknown} value
 * @returns {Permissions | undefined}
 */
function parsePermissions(value) {
  if (typeof value !== 'object' || value === null) return undefined;
  const p = /** @type {Record<string, unknown>} */ (value);
  const { accessibility, input_monitoring, x11_inject, windows_input, os } = p;
  if (!isCheck(accessibility) || !isCheck(input_monitoring) || !isCheck(x11_inject) ||
      !isCheck(windows_input) || typeof os !== 'string') {
    return undefined;
  }
  /** @type {{ -readonly [K in keyof Permissions]: Permissions[K] }} */
  const out = { accessibility, input_monitoring, x11_inject, windows_input, os };
  if (typeof p.wayland_inject === 'boolean') out.wayland_inject = p.wayland_inject;
  return Object.freeze(out);
}

/**
 * The stub's readiness rule: blocked when a check that applies failed; on a Wayland session the
 * Wayland check stands in for the X11 one.
 * @param {Permissions} p
 */
function permissionsReady(p) {
  const desktop = p.wayland_inject !== undefined ? p.wayland_inject : p.x11_inject !== false;
  return p.accessibility !== false && p.windows_input !== false && desktop;
}

// ---------------------------------------------------------------------------------------------
// The connection

/**
 * @typedef {object} Pending
 * @property {'rc-clip-request' | 'rc-request-permissions'} kind
 * @property {(value: any) => void} resolve
 * @property {(error: Error) => void} reject
 * @property {ReturnType<typeof setTimeout> | undefined} timer
 */

export class RcConnection extends EventTarget {
  /** @type {WebSocketLike} */
  #ws;
  /** @type {ConnectionState} */
  #state = 'open';
  /** @type {Permissions} */
  #permissions;
  /** @type {(info: CloseInfo) => void} */
  #onClosed = () => {};
  // What was sent and not yet answered, in order: runs of messages that are answered only when
  // they fail (as counts), and the requests that are always answered. The stub answers strictly
  // in order, so a reply settles everything before it.
  /** @type {Array<{ run: number } | Pending>} */
  #unanswered = [{ run: 0 }];

  /**
   * Made by connect(), from a socket whose greeting has been read.
   * @param {WebSocketLike} ws
   * @param {string} url
   * @param {Greeting} greeting
   */
  constructor(ws, url, greeting) {
    super();
    this.#ws = ws;
    /** @readonly */
    this.url = url;
    /** @readonly */
    this.greeting = greeting;
    this.#permissions = greeting.permissions;
    /** @type {Promise<CloseInfo>} @readonly */
    this.closed = new Promise((resolve) => { this.#onClosed = resolve; });
    const clipboard = {
      /** @param {RequestOptions} [options] @returns {Promise<string>} */
      get: (options) => this.#request('rc-clip-request', options?.timeoutMs ?? CLIPBOARD_TIMEOUT_MS),
      /** @param {string} text */
      set: (text) => {
        this.#send({ kind: 'rc-clip-set', kind2: 'text', data: wellFormed(text, 'text') });
      },
    };
    /** @readonly */
    this.clipboard = Object.freeze(clipboard);
    ws.addEventListener('message', (event) => this.#receive(event.data));
    ws.addEventListener('close', (event) => {
      this.#finish({ code: event.code ?? 1006, reason: event.reason ?? '', wasClean: event.wasClean ?? false });
    });
    // A socket may report its greeting and its end in one go, before anyone listened for the end.
    if (ws.readyState > OPEN) {
      this.#state = 'closing';
      queueMicrotask(() => this.#finish({ code: 1006, reason: '', wasClean: false }));
    }
  }

  get version() { return this.greeting.version; }
  get caps() { return this.greeting.caps; }
  get permissions() { return this.#permissions; }
  get ready() { return permissionsReady(this.#permissions); }
  get state() { return this.#state; }
  get bufferedAmount() { return this.#ws.bufferedAmount; }

  /** @param {number} x @param {number} y */
  move(x, y) {
    this.#send({ kind: 'rc-mouse-move', x: finite(x, 'x'), y: finite(y, 'y') });
  }

  /** @param {PointerButton} button @param {boolean} down @param {number} x @param {number} y */
  button(button, down, x, y) {
    if (button !== 'left' && button !== 'right' && button !== 'middle') {
      throw new TypeError(`button must be "left", "right" or "middle", not ${String(button)}`);
    }
    if (typeof down !== 'boolean') throw new TypeError('down must be a boolean');
    this.#send({ kind: 'rc-mouse-button', button, down, x: finite(x, 'x'), y: finite(y, 'y') });
  }

  /** @param {number} dx @param {number} dy @param {number} x @param {number} y */
  wheel(dx, dy, x, y) {
    this.#send({ kind: 'rc-mouse-wheel', dx: finite(dx, 'dx'), dy: finite(dy, 'dy'),
                 x: finite(x, 'x'), y: finite(y, 'y') });
  }

  /** @param {number} usage @param {boolean} down @param {KeyMods} [mods] */
  key(usage, down, mods) {
    if (!Number.isInteger(usage) || usage < 0 || usage > 0xFFFFFFFF) {
      throw new RangeError(`usage must be an integer from 0 to 4294967295, not ${String(usage)}`);
    }
    if (typeof down !== 'boolean') throw new TypeError('down must be a boolean');
    const flags = wireMods(mods);
    this.#send(flags ? { kind: 'rc-key', usage, down, mods: flags } : { kind: 'rc-key', usage, down });
  }

  /** @param {string} text */
  type(text) {
    wellFormed(text, 'text');
    if (text.length > 0) this.#send({ kind: 'rc-type', text });
  }

  releaseAll() {
    this.#send({ kind: 'rc-release-all' });
  }

  /** @param {RequestOptions} [options] @returns {Promise<Permissions>} */
  requestPermissions(options) {
    return this.#request('rc-request-permissions', options?.timeoutMs ?? PERMISSIONS_TIMEOUT_MS);
  }

  /** @returns {Promise<CloseInfo>} */
  close() {
    if (this.#state === 'open') {
      this.#state = 'closing';
      // The stub releases when the session ends too; asking first covers a socket that lingers.
      try {
        this.#ws.send(JSON.stringify({ kind: 'rc-release-all' }));
      } catch {
        // Already going: the stub releases on its own end.
      }
      this.#ws.close(1000);
      // A peer that never finishes the closing handshake must not keep the caller waiting.
      const timer = setTimeout(() => {
        this.#finish({ code: 1006, reason: 'closing handshake timed out', wasClean: false });
      }, CLOSE_TIMEOUT_MS);
      void this.closed.then(() => clearTimeout(timer));
    }
    return this.closed;
  }

  /** @param {Record<string, unknown>} message */
  #send(message) {
    this.#write(message);
    const last = this.#unanswered[this.#unanswered.length - 1];
    if (last !== undefined && 'run' in last) {
      last.run += 1;
    } else {
      this.#unanswered.push({ run: 1 });
    }
  }

  /** @param {Record<string, unknown>} message */
  #write(message) {
    if (this.#state !== 'open' || this.#ws.readyState !== OPEN) {
      throw new ClosedError(`the connection is ${this.#state === 'open' ? 'closing' : this.#state}`);
    }
    const text = JSON.stringify(message);
    if (utf8Length(text) > FRAME_LIMIT) {
      throw new RangeError(`the ${String(message.kind)} message would be larger than 16 MiB`);
    }
    this.#ws.send(text);
  }

  /**
   * @param {'rc-clip-request' | 'rc-request-permissions'} kind
   * @param {number} timeoutMs
   * @returns {Promise<any>}
   */
  #request(kind, timeoutMs) {
    return new Promise((resolve, reject) => {
      this.#write({ kind });
      /** @type {Pending} */
      const pending = { kind, resolve, reject, timer: undefined };
      if (timeoutMs > 0 && Number.isFinite(timeoutMs)) {
        // The entry stays in line: its answer may still come and must not be taken for another's.
        pending.timer = setTimeout(() => {
          pending.resolve = () => {};
          pending.reject = () => {};
          reject(new ClosedError(`no answer to ${kind} within ${timeoutMs} ms`, 'timeout'));
        }, timeoutMs);
      }
      this.#unanswered.push(pending);
    });
  }

  /** @param {unknown} data */
  #receive(data) {
    if (typeof data !== 'string') return;
    /** @type {any} */
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    switch (message?.kind) {
      case 'rc-clip-value':
        if (typeof message.data === 'string') this.#settle('rc-clip-request', message.data);
        break;
      case 'rc-permissions': {
        const permissions = parsePermissions(message.permissions);
        if (!permissions) break;
        this.#permissions = permissions;
        this.#settle('rc-request-permissions', permissions);
        this.dispatchEvent(new CustomEvent('permissions', { detail: permissions }));
        break;
      }
      case 'rc-error':
        this.#failure(String(message.code), String(message.message));
        break;
      default:
        break;
    }
  }

  // A reply: everything sent before its request has been handled.
  /** @param {Pending['kind']} kind @param {unknown} value */
  #settle(kind, value) {
    const at = this.#unanswered.findIndex((entry) => !('run' in entry));
    const pending = at >= 0 ? /** @type {Pending} */ (this.#unanswered[at]) : undefined;
    if (!pending || pending.kind !== kind) return;
    this.#unanswered.splice(0, at + 1);
    if (this.#unanswered.length === 0 || !('run' in this.#unanswered[0])) this.#unanswered.unshift({ run: 0 });
    clearTimeout(pending.timer);
    pending.resolve(value);
  }

  // An rc-error answers the oldest message still open to one. Each message gets at most one, so
  // once a run of unanswered messages has had as many errors as it holds, the next error is the
  // request's after it.
  /** @param {string} code @param {string} text */
  #failure(code, text) {
    const front = /** @type {{ run: number }} */ (this.#unanswered[0]);
    if (front.run === 0 && this.#unanswered.length > 1) {
      const pending = /** @type {Pending} */ (this.#unanswered[1]);
      this.#unanswered.splice(0, 2);
      if (this.#unanswered.length === 0 || !('run' in this.#unanswered[0])) this.#unanswered.unshift({ run: 0 });
      clearTimeout(pending.timer);
      pending.reject(new InjectError(code, text, pending.kind));
      return;
    }
    if (front.run > 0) front.run -= 1;
    this.dispatchEvent(new CustomEvent('error', { detail: new InjectError(code, text) }));
  }

  /** @param {CloseInfo} info */
  #finish(info) {
    if (this.#state === 'closed') return;
    this.#state = 'closed';
    const open = this.#unanswered.filter((entry) => !('run' in entry));
    this.#unanswered = [{ run: 0 }];
    for (const entry of open) {
      const pending = /** @type {Pending} */ (entry);
      clearTimeout(pending.timer);
      pending.reject(new ClosedError(`the connection closed before ${pending.kind} was answered`));
    }
    const frozen = Object.freeze({ ...info });
    this.#onClosed(frozen);
    this.dispatchEvent(new CustomEvent('close', { detail: frozen }));
  }
}

// ---------------------------------------------------------------------------------------------
// Connecting

/**
 * @param {number} ms
 * @param {AbortSignal | undefined} signal
 */
function wait(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason);
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal?.reason);
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve(undefined);
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

/**
 * One try: resolves with the socket and its greeting, rejects with a ConnectError ("unreachable"
 * until told apart, "protocol", "blocked" or "aborted").
 * @param {WebSocketConstructor} Socket
 * @param {string} url
 * @param {unknown} socketOptions
 * @param {number} greetingTimeoutMs
 * @param {AbortSignal | undefined} signal
 * @returns {Promise<{ ws: WebSocketLike, greeting: Greeting }>}
 */
function attempt(Socket, url, socketOptions, greetingTimeoutMs, signal) {
  return new Promise((resolve, reject) => {
    /** @type {WebSocketLike} */
    let ws;
    try {
      ws = socketOptions === undefined ? new Socket(url) : new Socket(url, socketOptions);
    } catch (error) {
      // A URL the page may not open (ws:// from an https page to a host that is not loopback).
      if (error instanceof Error && error.name === 'SecurityError') {
        reject(new ConnectError('blocked', `the browser will not open ${url}: ${error.message}`, { cause: error }));
        return;
      }
      throw error;
    }
    let opened = false;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    const cleanup = () => {
      clearTimeout(timer);
      ws.removeEventListener('open', onOpen);
      ws.removeEventListener('message', onMessage);
      ws.removeEventListener('close', onClose);
      ws.removeEventListener('error', onError);
      signal?.removeEventListener('abort', onAbort);
    };
    /** @param {ConnectError} error */
    const fail = (error) => {
      cleanup();
      try {
        ws.close();
      } catch {
        // not yet open in some implementations; it is dropped either way
      }
      reject(error);
    };
    const onOpen = () => {
      opened = true;
      timer = setTimeout(() => fail(new ConnectError('protocol', `no greeting from ${url} within ${greetingTimeoutMs} ms`)),
                         greetingTimeoutMs);
    };
    /** @param {{ data: unknown }} event */
    const onMessage = (event) => {
      /** @type {unknown} */
      let message;
      try {
        message = typeof event.data === 'string' ? JSON.parse(event.data) : undefined;
      } catch {
        message = undefined;
      }
      const greeting = parseGreeting(message);
      if (!greeting) {
        fail(new ConnectError('protocol', `${url} did not greet with rc-hello: ${String(event.data).slice(0, 200)}`));
        return;
      }
      cleanup();
      resolve({ ws, greeting });
    };
    /** @param {{ code?: number }} event */
    const onClose = (event) => {
      cleanup();
      reject(opened
        ? new ConnectError('protocol', `${url} closed the connection before its greeting (code ${event.code ?? 1006})`)
        : new ConnectError('unreachable', `could not open ${url}`));
    };
    // Browsers follow an error with a close; Node 20's WebSocket, refused with an HTTP status,
    // stops at the error.
    const onError = () => {
      if (!opened) fail(new ConnectError('unreachable', `could not open ${url}`));
    };
    const onAbort = () => fail(new ConnectError('aborted', 'connecting was aborted', { cause: signal?.reason }));
    ws.addEventListener('open', onOpen);
    ws.addEventListener('message', onMessage);
    ws.addEventListener('close', onClose);
    ws.addEventListener('error', onError);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// A browser shows a refused WebSocket and one that reached nothing alike. An ordinary request
// tells them apart: the stub answers one (with 400) while nothing answers for a missing stub.
/**
 * @param {ProbeFetch} probe
 * @param {string} url
 * @param {AbortSignal | undefined} signal
 */
async function stubAnswers(probe, url, signal) {
  const http = url.replace(/^ws(s?):/i, 'http$1:');
  try {
    await probe(http, signal ? { mode: 'no-cors', cache: 'no-store', signal } : { mode: 'no-cors', cache: 'no-store' });
    return true;
  } catch {
    return false;
  }
}

/**
 * @param {PermissionsLike} permissions
 * @returns {Promise<PermissionState | undefined>}
 */
async function localNetworkPermission(permissions) {
  // The permission's current name first, then the one that browsers used before the split.
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows
    }
  }
  return undefined;
}

/**
 * @param {ConnectOptions} [options]
 * @returns {Promise<RcConnection>}
 */
export async function connect(options = {}) {
  const url = options.url ?? DEFAULT_URL;
  const attempts = options.attempts ?? 5;
  if (!Number.isInteger(attempts) || attempts < 1) throw new RangeError('attempts must be a whole number of at least 1');
  const backoffMs = finite(options.backoffMs ?? 250, 'backoffMs');
  const maxBackoffMs = finite(options.maxBackoffMs ?? 4000, 'maxBackoffMs');
  const greetingTimeoutMs = finite(options.greetingTimeoutMs ?? 10000, 'greetingTimeoutMs');
  const Socket = options.WebSocket ?? /** @type {WebSocketConstructor | undefined} */ (globalThis.WebSocket);
  if (typeof Socket !== 'function') {
    throw new TypeError('no WebSocket here: pass options.WebSocket (Node 20 needs --experimental-websocket)');
  }
  const probe = options.fetch === false ? undefined
    : options.fetch ?? /** @type {ProbeFetch | undefined} */ (globalThis.fetch?.bind(globalThis));
  const permissions = options.permissions === false ? undefined
    : options.permissions ?? /** @type {PermissionsLike | undefined} */ (globalThis.navigator?.permissions);
  const { signal } = options;

  for (let tried = 1; ; tried++) {
    if (signal?.aborted) throw new ConnectError('aborted', 'connecting was aborted', { cause: signal.reason, attempts: tried - 1 });
    /** @type {ConnectError} */
    let error;
    try {
      const { ws, greeting } = await attempt(Socket, url, options.webSocketOptions, greetingTimeoutMs, signal);
      return new RcConnection(ws, url, greeting);
    } catch (caught) {
      if (!(caught instanceof ConnectError)) throw caught;
      error = caught;
    }
    if (error.code === 'unreachable') {
      const permission = permissions ? await localNetworkPermission(permissions) : undefined;
      if (permission === 'denied') {
        throw new ConnectError('blocked', `the browser's local network permission for this page is denied, so it may not open ${url}`,
                               { attempts: tried, permission });
      }
      if (probe && await stubAnswers(probe, url, signal)) {
        throw new ConnectError('refused', `the stub at ${url} refused this page (is its origin allowed with --allowed-origin?)`,
                               { attempts: tried, permission });
      }
      error = new ConnectError('unreachable', `nothing accepted a connection at ${url} (is the stub running?)`,
                               { attempts: tried, permission });
    } else {
      error = new ConnectError(error.code, error.message, { cause: error.cause, attempts: tried });
    }
    if (error.code === 'blocked' || error.code === 'aborted' || tried >= attempts) throw error;
    const delayMs = Math.min(maxBackoffMs, backoffMs * 2 ** (tried - 1));
    options.onRetry?.({ attempt: tried, delayMs, error });
    try {
      await wait(delayMs, signal);
    } catch (reason) {
      throw new ConnectError('aborted', 'connecting was aborted', { cause: reason, attempts: tried });
    }
  }
}

// ---------------------------------------------------------------------------------------------
// KeyboardEvent.code to USB HID usages (HID Usage Tables, Keyboard/Keypad page 0x07). The codes
// name key positions, as the usages do: a page on any layout sends the same usage for a position.

/** @type {Array<[string, number]>} */
const USAGE_ROWS = [
  // Writing system keys
  ...Array.from({ length: 26 }, (_, i) => /** @type {[string, number]} */ ([`Key${String.fromCharCode(65 + i)}`, 0x04 + i])),
  ...Array.from({ length: 9 }, (_, i) => /** @type {[string, number]} */ ([`Digit${i + 1}`, 0x1e + i])),
  ['Digit0', 0x27],
  ['Enter', 0x28], ['Escape', 0x29], ['Backspace', 0x2a], ['Tab', 0x2b], ['Space', 0x2c],
  ['Minus', 0x2d], ['Equal', 0x2e], ['BracketLeft', 0x2f], ['BracketRight', 0x30],
  // The key labelled # on ISO boards reports Backslash in browsers (it sits where a US board has
  // \); IntlHash is the name a few browsers use for usage 0x32 itself.
  ['Backslash', 0x31], ['IntlHash', 0x32],
  ['Semicolon', 0x33], ['Quote', 0x34], ['Backquote', 0x35], ['Comma', 0x36], ['Period', 0x37],
  ['Slash', 0x38], ['CapsLock', 0x39],
  ...Array.from({ length: 12 }, (_, i) => /** @type {[string, number]} */ ([`F${i + 1}`, 0x3a + i])),
  ['PrintScreen', 0x46], ['ScrollLock', 0x47], ['Pause', 0x48],
  ['Insert', 0x49], ['Home', 0x4a], ['PageUp', 0x4b], ['Delete', 0x4c], ['End', 0x4d], ['PageDown', 0x4e],
  ['ArrowRight', 0x4f], ['ArrowLeft', 0x50], ['ArrowDown', 0x51], ['ArrowUp', 0x52],
  // Keypad
  ['NumLock', 0x53], ['NumpadDivide', 0x54], ['NumpadMultiply', 0x55], ['NumpadSubtract', 0x56],
  ['NumpadAdd', 0x57], ['NumpadEnter', 0x58],
  ...Array.from({ length: 9 }, (_, i) => /** @type {[string, number]} */ ([`Numpad${i + 1}`, 0x59 + i])),
  ['Numpad0', 0x62], ['NumpadDecimal', 0x63],
  ['IntlBackslash', 0x64], // ISO: the extra key beside left Shift
  ['ContextMenu', 0x65], ['Power', 0x66], ['NumpadEqual', 0x67],
  ...Array.from({ length: 12 }, (_, i) => /** @type {[string, number]} */ ([`F${i + 13}`, 0x68 + i])),
  ['Open', 0x74], ['Help', 0x75], ['Select', 0x77], ['Again', 0x79], ['Undo', 0x7a], ['Cut', 0x7b],
  ['Copy', 0x7c], ['Paste', 0x7d], ['Find', 0x7e],
  ['AudioVolumeMute', 0x7f], ['AudioVolumeUp', 0x80], ['AudioVolumeDown', 0x81],
  ['NumpadComma', 0x85],
  // JIS and Korean keys
  ['IntlRo', 0x87], ['KanaMode', 0x88], ['IntlYen', 0x89], ['Convert', 0x8a], ['NonConvert', 0x8b],
  ['Lang1', 0x90], ['Lang2', 0x91], ['Lang3', 0x92], ['Lang4', 0x93], ['Lang5', 0x94],
  ['Abort', 0x9b], ['Props', 0xa3],
  // Keypads of calculators and phones
  ['NumpadParenLeft', 0xb6], ['NumpadParenRight', 0xb7], ['NumpadBackspace', 0xbb], ['NumpadHash', 0xcc],
  ['NumpadMemoryStore', 0xd0], ['NumpadMemoryRecall', 0xd1], ['NumpadMemoryClear', 0xd2],
  ['NumpadMemoryAdd', 0xd3], ['NumpadMemorySubtract', 0xd4], ['NumpadClear', 0xd8], ['NumpadClearEntry', 0xd9],
  // Modifiers
  ['ControlLeft', 0xe0], ['ShiftLeft', 0xe1], ['AltLeft', 0xe2], ['MetaLeft', 0xe3],
  ['ControlRight', 0xe4], ['ShiftRight', 0xe5], ['AltRight', 0xe6], ['MetaRight', 0xe7],
  // Older names that browsers still send
  ['OSLeft', 0xe3], ['OSRight', 0xe7], ['Hiragana', 0x93], ['Katakana', 0x92],
  ['VolumeMute', 0x7f], ['VolumeUp', 0x80], ['VolumeDown', 0x81],
];

/** @type {Readonly<Record<string, number>>} */
export const HID_USAGES = Object.freeze(Object.fromEntries(USAGE_ROWS));

/** @param {string} code @returns {number | undefined} */
export function codeToUsage(code) {
  return Object.hasOwn(HID_USAGES, code) ? HID_USAGES[code] : undefined;
}

/**
 * @param {{ shiftKey: boolean, ctrlKey: boolean, altKey: boolean, metaKey: boolean }} event
 * @returns {Required<KeyMods>}
 */
export function eventMods(event) {
  return { shift: !!event.shiftKey, ctrl: !!event.ctrlKey, alt: !!event.altKey, meta: !!event.metaKey };
}

/** @param {number} value */
const clamp01 = (value) => (value > 1 ? 1 : value > 0 ? value : 0); // NaN gives 0

/**
 * @param {{ clientX: number, clientY: number }} event
 * @param {Element | RectLike} target
 * @returns {{ x: number, y: number }}
 */
export function pointerFraction(event, target) {
  /** @type {RectLike} */
  const rect = 'getBoundingClientRect' in target ? target.getBoundingClientRect() : target;
  return {
    x: rect.width > 0 ? clamp01((event.clientX - rect.left) / rect.width) : 0,
    y: rect.height > 0 ? clamp01((event.clientY - rect.top) / rect.height) : 0,
  };
}

/**
 * @param {{ deltaX: number, deltaY: number, deltaMode: number }} event
 * @param {WheelScale} [scale]
 * @returns {{ dx: number, dy: number }}
 */
export function wheelNotches(event, scale = {}) {
  const perNotch = event.deltaMode === 2 ? scale.page ?? 0.1
    : event.deltaMode === 1 ? scale.line ?? 3
    : scale.pixel ?? 100;
  const notches = (/** @type {number} */ delta) => (Number.isFinite(delta) ? delta / perNotch : 0);
  return { dx: notches(event.deltaX), dy: notches(event.deltaY) };
}

// ---------------------------------------------------------------------------------------------
// Forwarding an element's events

/** @type {Record<number, PointerButton>} */
const BUTTONS = { 0: 'left', 1: 'middle', 2: 'right' };

/**
 * @param {import('./quorvane-rc.js').RcConnection} connection
 * @param {HTMLElement} element
 * @param {AttachOptions} [options]
 * @returns {Attachment}
 */
export function attach(connection, element, options = {}) {
  const { keyboard = true, pointer = true, wheel = true, pointerLock = false } = options;
  const doc = element.ownerDocument;
  const win = doc.defaultView;
  /** @type {Set<number>} */
  const keysDown = new Set();
  /** @type {Set<PointerButton>} */
  const buttonsDown = new Set();
  // Under pointer lock the pointer has no position of its own: it is kept here from the motion.
  let position = { x: 0.5, y: 0.5 };
  const controller = new AbortController();
  const listen = { signal: controller.signal };
  const active = { signal: controller.signal, passive: false };

  /** @param {() => void} call */
  const send = (call) => {
    if (connection.state !== 'open') return false;
    try {
      call();
      return true;
    } catch (error) {
      options.onError?.(error);
      return false;
    }
  };
  const releaseAll = () => {
    if (keysDown.size === 0 && buttonsDown.size === 0) return;
    keysDown.clear();
    buttonsDown.clear();
    send(() => connection.releaseAll());
  };
  const locked = () => doc.pointerLockElement === element;

  if (element.tabIndex < 0) element.tabIndex = 0;
  const touchAction = element.style.touchAction;
  element.style.touchAction = 'none'; // touches drive the desktop, not the page's scrolling

  if (keyboard) {
    /** @param {KeyboardEvent} event */
    const onKey = (event) => {
      if (event.isComposing) return;
      const usage = codeToUsage(event.code);
      if (usage === undefined) {
        options.onUnmappedKey?.(event);
        return;
      }
      event.preventDefault();
      const down = event.type === 'keydown';
      // The desktop repeats a held key by itself.
      if (down && event.repeat) return;
      if (!down && !keysDown.has(usage)) return;
      if (send(() => connection.key(usage, down, eventMods(event)))) {
        if (down) keysDown.add(usage);
        else keysDown.delete(usage);
      }
    };
    element.addEventListener('keydown', onKey, active);
    element.addEventListener('keyup', onKey, active);
  }

  if (pointer) {
    /** @param {PointerEvent} event */
    const where = (event) => {
      if (!locked()) return pointerFraction(event, element);
      const rect = element.getBoundingClientRect();
      position = {
        x: clamp01(position.x + (rect.width > 0 ? event.movementX / rect.width : 0)),
        y: clamp01(position.y + (rect.height > 0 ? event.movementY / rect.height : 0)),
      };
      return position;
    };
    element.addEventListener('pointermove', (event) => {
      const { x, y } = where(event);
      send(() => connection.move(x, y));
    }, listen);
    element.addEventListener('pointerdown', (event) => {
      element.focus({ preventScroll: true });
      const button = BUTTONS[event.button];
      if (!button) return;
      event.preventDefault();
      const { x, y } = where(event);
      if (pointerLock && !locked()) {
        position = { x, y };
        // Newer browsers return a promise that rejects when the lock is refused; older, nothing.
        /** @type {any} */ (element).requestPointerLock?.()?.catch?.(() => {});
      } else {
        element.setPointerCapture?.(event.pointerId);
      }
      if (send(() => connection.button(button, true, x, y))) buttonsDown.add(button);
    }, active);
    element.addEventListener('pointerup', (event) => {
      const button = BUTTONS[event.button];
      if (!button || !buttonsDown.has(button)) return;
      event.preventDefault();
      const { x, y } = where(event);
      if (send(() => connection.button(button, false, x, y))) buttonsDown.delete(button);
    }, active);
    element.addEventListener('contextmenu', (event) => event.preventDefault(), active);
  }

  if (wheel) {
    element.addEventListener('wheel', (event) => {
      event.preventDefault();
      const { dx, dy } = wheelNotches(event, options.wheelScale);
      if (dx === 0 && dy === 0) return;
      const { x, y } = locked() ? position : pointerFraction(event, element);
      send(() => connection.wheel(dx, dy, x, y));
    }, active);
  }

  // Keys and buttons held when the page loses the keyboard never see their release here.
  element.addEventListener('blur', releaseAll, listen);
  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState === 'hidden') releaseAll();
  }, listen);
  win?.addEventListener('pagehide', releaseAll, listen);
  connection.addEventListener('close', () => {
    keysDown.clear();
    buttonsDown.clear();
  }, listen);

  return {
    detach() {
      if (controller.signal.aborted) return;
      releaseAll();
      controller.abort();
      element.style.touchAction = touchAction;
      if (locked()) doc.exitPointerLock();
    },
  };
}
