// Types of quorvane-rc.mjs: the page side of the stub's WebSocket protocol (docs/protocol.md).

/** The address the stub listens on unless it was started with another `--port`. */
export declare const DEFAULT_URL: 'ws://127.0.0.1:8765';

/** One pointer button, spelled as on the wire. */
export type PointerButton = 'left' | 'right' | 'middle';

/** The modifier state a key event asks the desktop to have. Absent flags are false. */
export interface KeyMods {
  shift?: boolean;
  ctrl?: boolean;
  alt?: boolean;
  meta?: boolean;
}

/**
 * The stub's permission object, with its wire names. `true` passed, `false` failed, `null` does
 * not apply here. `wayland_inject` is present only on a Wayland session.
 */
export interface Permissions {
  readonly accessibility: boolean | null;
  readonly input_monitoring: boolean | null;
  readonly x11_inject: boolean | null;
  readonly wayland_inject?: boolean;
  readonly windows_input: boolean | null;
  readonly os: string;
}

/** What works on this desktop, from the greeting's `caps`. */
export interface Capabilities {
  readonly mouse: boolean;
  readonly keyboard: boolean;
  readonly clipboard: boolean;
  /** `type()` (rc-type) is understood. */
  readonly text: boolean;
}

/** The greeting, parsed. */
export interface Greeting {
  /** The stub's protocol version, e.g. "0.2.2". */
  readonly version: string;
  readonly caps: Capabilities;
  /** The capability words as sent, including any this module does not know. */
  readonly capList: readonly string[];
  readonly permissions: Permissions;
}

/** Why connect() failed. */
export type ConnectErrorCode =
  /** Nothing accepted the connection: the stub is not running, listens on another port, or the
   * browser stopped the page without asking (a public page whose local network permission was
   * never granted). Retried until the attempts are used up. */
  | 'unreachable'
  /** The stub answered but refused this page: its origin is not allowed (HTTP 403). Not retried. */
  | 'refused'
  /** The browser refused: the page's local network permission is denied, or the URL is not one
   * the page may open (mixed content). Not retried. */
  | 'blocked'
  /** The connection opened but the first message was not a greeting. */
  | 'protocol'
  /** The signal passed to connect() was aborted. */
  | 'aborted';

/** Base of every error this module raises for the stub's sake (argument mistakes are TypeError
 * or RangeError). */
export declare class RcError extends Error {
  readonly code: string;
  constructor(code: string, message: string, options?: { cause?: unknown });
}

export declare class ConnectError extends RcError {
  readonly code: ConnectErrorCode;
  /** How many connection attempts were made. */
  readonly attempts: number;
  /** The page's local network permission as the browser reported it, if it could tell. */
  readonly permission: PermissionState | undefined;
  constructor(
    code: ConnectErrorCode,
    message: string,
    options?: { cause?: unknown; attempts?: number; permission?: PermissionState | undefined },
  );
}

/** The stub's rc-error: an injector call failed. `code` is the stub's ("inject_failed"). */
export declare class InjectError extends RcError {
  /** The message kind that failed, when it could be told (a clipboard read or a permission
   * request); undefined for the messages the stub answers only on failure. */
  readonly request: 'rc-clip-request' | 'rc-request-permissions' | undefined;
  constructor(code: string, message: string, request?: 'rc-clip-request' | 'rc-request-permissions');
}

/** The connection is closed (or closing), or a reply did not come in time (`code` "timeout"). */
export declare class ClosedError extends RcError {
  constructor(message: string, code?: 'closed' | 'timeout');
}

/** A constructor with the standard WebSocket interface (the browser's, Node's, or the `ws`
 * package's). */
export interface WebSocketLike {
  readonly readyState: number;
  readonly bufferedAmount: number;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  addEventListener(type: string, listener: (event: any) => void): void;
  removeEventListener(type: string, listener: (event: any) => void): void;
}
export type WebSocketConstructor = new (url: string, protocols?: any) => WebSocketLike;

/** The part of `fetch` connect() uses to tell a refusal from a stub that is not there. */
export type ProbeFetch = (url: string, init: { mode: 'no-cors'; cache: 'no-store'; signal?: AbortSignal }) => Promise<unknown>;

/** The part of `navigator.permissions` connect() uses. */
export interface PermissionsLike {
  query(descriptor: { name: any }): Promise<{ readonly state: PermissionState }>;
}

export interface ConnectOptions {
  /** Default DEFAULT_URL. Use 127.0.0.1: the stub does not listen on ::1. */
  url?: string;
  /** Tries in all, at least 1. Default 5. */
  attempts?: number;
  /** Wait before the second try; doubled for each further one. Default 250 ms. */
  backoffMs?: number;
  /** The longest wait between tries. Default 4000 ms. */
  maxBackoffMs?: number;
  /** The longest wait for the greeting once the socket is open. Default 10000 ms. */
  greetingTimeoutMs?: number;
  /** Ends the tries (ConnectError "aborted"). */
  signal?: AbortSignal;
  /** Default globalThis.WebSocket. Node 20 has one only with --experimental-websocket. */
  WebSocket?: WebSocketConstructor;
  /** Extra argument for the WebSocket constructor: Node's and `ws` take options, e.g. headers
   * with an Origin. */
  webSocketOptions?: unknown;
  /** Used after a failed try to tell "refused" from "unreachable"; false turns that off. Default
   * globalThis.fetch. */
  fetch?: ProbeFetch | false;
  /** Asked for the local network permission's state after a failed try. Default
   * navigator.permissions where there is one. */
  permissions?: PermissionsLike | false;
  /** Called before each wait between tries. */
  onRetry?: (info: { attempt: number; delayMs: number; error: ConnectError }) => void;
}

export interface RequestOptions {
  /** Reject with ClosedError "timeout" when no reply came. */
  timeoutMs?: number;
}

export interface CloseInfo {
  readonly code: number;
  readonly reason: string;
  readonly wasClean: boolean;
}

export type ConnectionState = 'open' | 'closing' | 'closed';

export interface RcConnectionEventMap {
  /** An rc-error that no request of this module was waiting for. */
  error: CustomEvent<InjectError>;
  /** New permissions (from requestPermissions). */
  permissions: CustomEvent<Permissions>;
  close: CustomEvent<CloseInfo>;
}

/** One session with the stub. Messages go out in call order and the stub handles them in that
 * order, one at a time. */
export declare class RcConnection extends EventTarget {
  /** Made by connect(), from a socket whose greeting has been read. */
  constructor(ws: WebSocketLike, url: string, greeting: Greeting);
  readonly url: string;
  readonly greeting: Greeting;
  readonly version: string;
  readonly caps: Capabilities;
  /** The latest permissions: the greeting's, then requestPermissions' answers. */
  readonly permissions: Permissions;
  /** Whether input can reach the desktop by the stub's own rule. */
  readonly ready: boolean;
  readonly state: ConnectionState;
  /** Resolves once the connection is closed, whoever closed it. */
  readonly closed: Promise<CloseInfo>;
  /** Bytes sent but not yet handed to the network (the socket's bufferedAmount). */
  readonly bufferedAmount: number;
  readonly clipboard: {
    /** The desktop's clipboard text ("" when it holds none). Default timeout 30 s. */
    get(options?: RequestOptions): Promise<string>;
    /** Puts text on the desktop's clipboard. */
    set(text: string): void;
  };

  /** Moves the pointer to fractions of the desktop (0 left/top, 1 right/bottom). */
  move(x: number, y: number): void;
  /** Presses (down) or releases a button at a position. */
  button(button: PointerButton, down: boolean, x: number, y: number): void;
  /** Scrolls by notches (fractions allowed; positive is down/right) at a position. */
  wheel(dx: number, dy: number, x: number, y: number): void;
  /** Presses or releases the key with this USB HID usage (Keyboard/Keypad page), the modifiers
   * made to match `mods` first. */
  key(usage: number, down: boolean, mods?: KeyMods): void;
  /** Types exactly this text ("\n" is Return, "\t" Tab; other control characters are refused). */
  type(text: string): void;
  /** Releases every key, button and modifier the stub holds, for every page. */
  releaseAll(): void;
  /** Asks the desktop for its permission prompts (a dialog on some desktops) and resolves with the
   * fresh permissions. Default timeout 90 s. */
  requestPermissions(options?: RequestOptions): Promise<Permissions>;
  /** Releases everything, then closes. Safe to call more than once. */
  close(): Promise<CloseInfo>;

  addEventListener<K extends keyof RcConnectionEventMap>(
    type: K,
    listener: (event: RcConnectionEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
                   options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof RcConnectionEventMap>(
    type: K,
    listener: (event: RcConnectionEventMap[K]) => void,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
                      options?: boolean | EventListenerOptions): void;
}

/** Opens a session: tries up to `attempts` times with doubling waits, and resolves once the
 * greeting is in. Rejects with ConnectError. */
export declare function connect(options?: ConnectOptions): Promise<RcConnection>;

/** Every KeyboardEvent.code with a USB HID usage on the Keyboard/Keypad page (0x07). */
export declare const HID_USAGES: Readonly<Record<string, number>>;

/** The HID usage of a KeyboardEvent.code, or undefined for keys without one (media and browser
 * keys are on other usage pages; Fn never reaches a page). */
export declare function codeToUsage(code: string): number | undefined;

/** The modifier flags of a keyboard, mouse or wheel event. */
export declare function eventMods(event: {
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}): Required<KeyMods>;

/** A rectangle in client coordinates, like DOMRect. */
export interface RectLike {
  readonly left: number;
  readonly top: number;
  readonly width: number;
  readonly height: number;
}

/** Where a pointer event lies on a target element (its border box) or rectangle, as fractions
 * clamped to 0..1. A target of zero size gives 0. */
export declare function pointerFraction(
  event: { clientX: number; clientY: number },
  target: Element | RectLike,
): { x: number; y: number };

export interface WheelScale {
  /** Pixels per notch (deltaMode 0). Default 100. */
  pixel?: number;
  /** Lines per notch (deltaMode 1). Default 3. */
  line?: number;
  /** Pages per notch (deltaMode 2). Default 0.1: a page is ten notches. */
  page?: number;
}

/** A WheelEvent's deltas as notches; positive is down/right, as on the wire. */
export declare function wheelNotches(
  event: { deltaX: number; deltaY: number; deltaMode: number },
  scale?: WheelScale,
): { dx: number; dy: number };

export interface AttachOptions {
  /** Forward keys (default true). */
  keyboard?: boolean;
  /** Forward pointer moves and buttons (default true). */
  pointer?: boolean;
  /** Forward the wheel (default true). */
  wheel?: boolean;
  /** Lock the pointer to the element on a press and move by the mouse's motion (default false). */
  pointerLock?: boolean;
  /** Scale for wheelNotches. */
  wheelScale?: WheelScale;
  /** Called for keys that have no HID usage (they are left to the browser). */
  onUnmappedKey?: (event: KeyboardEvent) => void;
  /** Called when the connection refuses a call (it closed). */
  onError?: (error: unknown) => void;
}

export interface Attachment {
  /** Stops forwarding and releases what the element pressed. */
  detach(): void;
}

/** Forwards an element's keyboard, pointer and wheel events to the connection. The element is
 * made focusable and takes focus on a press; keys go out while it has focus. Everything is
 * released when it loses focus, the page is hidden or left, or on detach(). */
export declare function attach(
  connection: RcConnection,
  element: HTMLElement,
  options?: AttachOptions,
): Attachment;
