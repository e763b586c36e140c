// The DOM-to-wire mappings: key codes against the HID Usage Tables, wheel delta modes, pointer
// fractions at the edges.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HID_USAGES, codeToUsage, eventMods, pointerFraction, wheelNotches } from '../quorvane-rc.mjs';

// The Keyboard/Keypad page (0x07) of the HID Usage Tables, as the standard names its usages
// (the ones a KeyboardEvent.code can stand for).
const HID_NAMES = new Map([
  ...'abcdefghijklmnopqrstuvwxyz'.split('').map((c, i) => [0x04 + i, `Keyboard ${c} and ${c.toUpperCase()}`]),
  ...['1 and !', '2 and @', '3 and #', '4 and $', '5 and %', '6 and ^', '7 and &', '8 and *', '9 and (', '0 and )']
    .map((k, i) => [0x1e + i, `Keyboard ${k}`]),
  [0x28, 'Keyboard Return (ENTER)'], [0x29, 'Keyboard ESCAPE'], [0x2a, 'Keyboard DELETE (Backspace)'],
  [0x2b, 'Keyboard Tab'], [0x2c, 'Keyboard Spacebar'], [0x2d, 'Keyboard - and (underscore)'],
  [0x2e, 'Keyboard = and +'], [0x2f, 'Keyboard [ and {'], [0x30, 'Keyboard ] and }'], [0x31, 'Keyboard \\ and |'],
  [0x32, 'Keyboard Non-US # and ~'], [0x33, 'Keyboard ; and :'], [0x34, "Keyboard ' and \""],
  [0x35, 'Keyboard Grave Accent and Tilde'], [0x36, 'Keyboard , and <'], [0x37, 'Keyboard . and >'],
  [0x38, 'Keyboard / and ?'], [0x39, 'Keyboard Caps Lock'],
  ...Array.from({ length: 12 }, (_, i) => [0x3a + i, `Keyboard F${i + 1}`]),
  [0x46, 'Keyboard PrintScreen'], [0x47, 'Keyboard Scroll Lock'], [0x48, 'Keyboard Pause'], [0x49, 'Keyboard Insert'],
  [0x4a, 'Keyboard Home'], [0x4b, 'Keyboard PageUp'], [0x4c, 'Keyboard Delete Forward'], [0x4d, 'Keyboard End'],
  [0x4e, 'Keyboard PageDown'], [0x4f, 'Keyboard RightArrow'], [0x50, 'Keyboard LeftArrow'],
  [0x51, 'Keyboard DownArrow'], [0x52, 'Keyboard UpArrow'], [0x53, 'Keypad Num Lock and Clear'],
  [0x54, 'Keypad /'], [0x55, 'Keypad *'], [0x56, 'Keypad -'], [0x57, 'Keypad +'], [0x58, 'Keypad ENTER'],
  [0x59, 'Keypad 1 and End'], [0x5a, 'Keypad 2 and Down Arrow'], [0x5b, 'Keypad 3 and PageDn'],
  [0x5c, 'Keypad 4 and Left Arrow'], [0x5d, 'Keypad 5'], [0x5e, 'Keypad 6 and Right Arrow'],
  [0x5f, 'Keypad 7 and Home'], [0x60, 'Keypad 8 and Up Arrow'], [0x61, 'Keypad 9 and PageUp'],
  [0x62, 'Keypad 0 and Insert'], [0x63, 'Keypad . and Delete'], [0x64, 'Keyboard Non-US \\ and |'],
  [0x65, 'Keyboard Application'], [0x66, 'Keyboard Power'], [0x67, 'Keypad ='],
  ...Array.from({ length: 12 }, (_, i) => [0x68 + i, `Keyboard F${i + 13}`]),
  [0x74, 'Keyboard Execute'], [0x75, 'Keyboard Help'], [0x76, 'Keyboard Menu'], [0x77, 'Keyboard Select'],
  [0x78, 'Keyboard Stop'], [0x79, 'Keyboard Again'], [0x7a, 'Keyboard Undo'], [0x7b, 'Keyboard Cut'],
  [0x7c, 'Keyboard Copy'], [0x7d, 'Keyboard Paste'], [0x7e, 'Keyboard Find'], [0x7f, 'Keyboard Mute'],
  [0x80, 'Keyboard Volume Up'], [0x81, 'Keyboard Volume Down'], [0x85, 'Keypad Comma'],
  [0x86, 'Keypad Equal Sign'],
  ...Array.from({ length: 9 }, (_, i) => [0x87 + i, `Keyboard International${i + 1}`]),
  ...Array.from({ length: 9 }, (_, i) => [0x90 + i, `Keyboard LANG${i + 1}`]),
  [0x9a, 'Keyboard SysReq/Attention'], [0x9b, 'Keyboard Cancel'], [0x9c, 'Keyboard Clear'],
  [0xa3, 'Keyboard CrSel/Props'], [0xb6, 'Keypad ('], [0xb7, 'Keypad )'], [0xbb, 'Keypad Backspace'],
  [0xcc, 'Keypad #'], [0xd0, 'Keypad Memory Store'], [0xd1, 'Keypad Memory Recall'],
  [0xd2, 'Keypad Memory Clear'], [0xd3, 'Keypad Memory Add'], [0xd4, 'Keypad Memory Subtract'],
  [0xd8, 'Keypad Clear'], [0xd9, 'Keypad Clear Entry'],
  [0xe0, 'Keyboard LeftControl'], [0xe1, 'Keyboard LeftShift'], [0xe2, 'Keyboard LeftAlt'], [0xe3, 'Keyboard Left GUI'],
  [0xe4, 'Keyboard RightControl'], [0xe5, 'Keyboard RightShift'], [0xe6, 'Keyboard RightAlt'],
  [0xe7, 'Keyboard Right GUI'],
]);

// Each KeyboardEvent.code the W3C's UI Events code values define (and the older names browsers still
// send), with the HID usage its key is, by the standard's name; null where the key is on no
// Keyboard/Keypad usage.
const CODE_KEYS = {
  // Alphanumeric section, writing system keys
  Backquote: 'Keyboard Grave Accent and Tilde', Backslash: 'Keyboard \\ and |',
  BracketLeft: 'Keyboard [ and {', BracketRight: 'Keyboard ] and }', Comma: 'Keyboard , and <',
  Digit0: 'Keyboard 0 and )', Digit1: 'Keyboard 1 and !', Digit2: 'Keyboard 2 and @', Digit3: 'Keyboard 3 and #',
  Digit4: 'Keyboard 4 and $', Digit5: 'Keyboard 5 and %', Digit6: 'Keyboard 6 and ^', Digit7: 'Keyboard 7 and &',
  Digit8: 'Keyboard 8 and *', Digit9: 'Keyboard 9 and (', Equal: 'Keyboard = and +',
  IntlBackslash: 'Keyboard Non-US \\ and |', IntlRo: 'Keyboard International1', IntlYen: 'Keyboard International3',
  KeyA: 'Keyboard a and A', KeyB: 'Keyboard b and B', KeyC: 'Keyboard c and C', KeyD: 'Keyboard d and D',
  KeyE: 'Keyboard e and E', KeyF: 'Keyboard f and F', KeyG: 'Keyboard g and G', KeyH: 'Keyboard h and H',
  KeyI: 'Keyboard i and I', KeyJ: 'Keyboard j and J', KeyK: 'Keyboard k and K', KeyL: 'Keyboard l and L',
  KeyM: 'Keyboard m and M', KeyN: 'Keyboard n and N', KeyO: 'Keyboard o and O', KeyP: 'Keyboard p and P',
  KeyQ: 'Keyboard q and Q', KeyR: 'Keyboard r and R', KeyS: 'Keyboard s and S', KeyT: 'Keyboard t and T',
  KeyU: 'Keyboard u and U', KeyV: 'Keyboard v and V', KeyW: 'Keyboard w and W', KeyX: 'Keyboard x and X',
  KeyY: 'Keyboard y and Y', KeyZ: 'Keyboard z and Z',
  Minus: 'Keyboard - and (underscore)', Period: 'Keyboard . and >', Quote: "Keyboard ' and \"",
  Semicolon: 'Keyboard ; and :', Slash: 'Keyboard / and ?',
  // Alphanumeric section, functional keys
  AltLeft: 'Keyboard LeftAlt', AltRight: 'Keyboard RightAlt', Backspace: 'Keyboard DELETE (Backspace)',
  CapsLock: 'Keyboard Caps Lock', ContextMenu: 'Keyboard Application', ControlLeft: 'Keyboard LeftControl',
  ControlRight: 'Keyboard RightControl', Enter: 'Keyboard Return (ENTER)', MetaLeft: 'Keyboard Left GUI',
  MetaRight: 'Keyboard Right GUI', ShiftLeft: 'Keyboard LeftShift', ShiftRight: 'Keyboard RightShift',
  Space: 'Keyboard Spacebar', Tab: 'Keyboard Tab',
  Convert: 'Keyboard International4', KanaMode: 'Keyboard International2', NonConvert: 'Keyboard International5',
  Lang1: 'Keyboard LANG1', Lang2: 'Keyboard LANG2', Lang3: 'Keyboard LANG3', Lang4: 'Keyboard LANG4',
  Lang5: 'Keyboard LANG5',
  // Control pad and arrows
  Delete: 'Keyboard Delete Forward', End: 'Keyboard End', Help: 'Keyboard Help', Home: 'Keyboard Home',
  Insert: 'Keyboard Insert', PageDown: 'Keyboard PageDown', PageUp: 'Keyboard PageUp',
  ArrowDown: 'Keyboard DownArrow', ArrowLeft: 'Keyboard LeftArrow', ArrowRight: 'Keyboard RightArrow',
  ArrowUp: 'Keyboard UpArrow',
  // Numpad
  NumLock: 'Keypad Num Lock and Clear', Numpad0: 'Keypad 0 and Insert', Numpad1: 'Keypad 1 and End',
  Numpad2: 'Keypad 2 and Down Arrow', Numpad3: 'Keypad 3 and PageDn', Numpad4: 'Keypad 4 and Left Arrow',
  Numpad5: 'Keypad 5', Numpad6: 'Keypad 6 and Right Arrow', Numpad7: 'Keypad 7 and Home',
  Numpad8: 'Keypad 8 and Up Arrow', Numpad9: 'Keypad 9 and PageUp', NumpadAdd: 'Keypad +',
  NumpadBackspace: 'Keypad Backspace', NumpadClear: 'Keypad Clear', NumpadClearEntry: 'Keypad Clear Entry',
  NumpadComma: 'Keypad Comma', NumpadDecimal: 'Keypad . and Delete', NumpadDivide: 'Keypad /',
  NumpadEnter: 'Keypad ENTER', NumpadEqual: 'Keypad =', NumpadHash: 'Keypad #',
  NumpadMemoryAdd: 'Keypad Memory Add', NumpadMemoryClear: 'Keypad Memory Clear',
  NumpadMemoryRecall: 'Keypad Memory Recall', NumpadMemoryStore: 'Keypad Memory Store',
  NumpadMemorySubtract: 'Keypad Memory Subtract', NumpadMultiply: 'Keypad *', NumpadParenLeft: 'Keypad (',
  NumpadParenRight: 'Keypad )', NumpadSubtract: 'Keypad -',
  NumpadStar: null, // a phone's * key: no usage of its own
  // Function section
  Escape: 'Keyboard ESCAPE', F1: 'Keyboard F1', F2: 'Keyboard F2', F3: 'Keyboard F3', F4: 'Keyboard F4',
  F5: 'Keyboard F5', F6: 'Keyboard F6', F7: 'Keyboard F7', F8: 'Keyboard F8', F9: 'Keyboard F9',
  F10: 'Keyboard F10', F11: 'Keyboard F11', F12: 'Keyboard F12', F13: 'Keyboard F13', F14: 'Keyboard F14',
  F15: 'Keyboard F15', F16: 'Keyboard F16', F17: 'Keyboard F17', F18: 'Keyboard F18', F19: 'Keyboard F19',
  F20: 'Keyboard F20', F21: 'Keyboard F21', F22: 'Keyboard F22', F23: 'Keyboard F23', F24: 'Keyboard F24',
  Fn: null, FnLock: null, // handled inside the keyboard
  PrintScreen: 'Keyboard PrintScreen', ScrollLock: 'Keyboard Scroll Lock', Pause: 'Keyboard Pause',
  // Media keys: only the volume keys and Power are on the Keyboard page
  BrowserBack: null, BrowserFavorites: null, BrowserForward: null, BrowserHome: null, BrowserRefresh: null,
  BrowserSearch: null, BrowserStop: null, Eject: null, LaunchApp1: null, LaunchApp2: null, LaunchMail: null,
  MediaPlayPause: null, MediaSelect: null, MediaStop: null, MediaTrackNext: null, MediaTrackPrevious: null,
  Power: 'Keyboard Power', Sleep: null, WakeUp: null,
  AudioVolumeDown: 'Keyboard Volume Down', AudioVolumeMute: 'Keyboard Mute', AudioVolumeUp: 'Keyboard Volume Up',
  // Legacy, non-standard and special keys
  Hyper: null, Super: null, Turbo: null, Resume: null, Suspend: null, Unidentified: null,
  Abort: 'Keyboard Cancel', Again: 'Keyboard Again', Copy: 'Keyboard Copy', Cut: 'Keyboard Cut',
  Find: 'Keyboard Find', Open: 'Keyboard Execute', Paste: 'Keyboard Paste', Props: 'Keyboard CrSel/Props',
  Select: 'Keyboard Select', Undo: 'Keyboard Undo', Hiragana: 'Keyboard LANG4', Katakana: 'Keyboard LANG3',
  // Names older browsers send for keys above
  OSLeft: 'Keyboard Left GUI', OSRight: 'Keyboard Right GUI', VolumeMute: 'Keyboard Mute',
  VolumeUp: 'Keyboard Volume Up', VolumeDown: 'Keyboard Volume Down',
  // The ISO # key's own usage, under the name some browsers give it
  IntlHash: 'Keyboard Non-US # and ~',
};

const hex = (n) => (n === undefined ? 'none' : `0x${n.toString(16).padStart(2, '0')}`);

test('each code maps to the HID usage of its key', () => {
  const wrong = [];
  for (const [code, name] of Object.entries(CODE_KEYS)) {
    const usage = codeToUsage(code);
    const got = usage === undefined ? null : HID_NAMES.get(usage) ?? `unnamed ${hex(usage)}`;
    if (got !== name) wrong.push(`${code}: ${hex(usage)} (${got}), expected ${name}`);
  }
  assert.deepEqual(wrong, []);
});

test('the table holds no code the W3C list lacks', () => {
  assert.deepEqual(Object.keys(HID_USAGES).filter((code) => !(code in CODE_KEYS)), []);
});

test('codes are matched exactly, and nothing inherited counts', () => {
  for (const code of ['keya', 'KEYA', ' KeyA', 'Key A', '', 'constructor', 'toString', '__proto__', 'hasOwnProperty']) {
    assert.equal(codeToUsage(code), undefined, code);
  }
  assert.throws(() => { HID_USAGES.KeyA = 5; }, TypeError);
});

test('only the older names share a usage with another code', () => {
  const aliases = new Set(['OSLeft', 'OSRight', 'Hiragana', 'Katakana', 'VolumeMute', 'VolumeUp', 'VolumeDown']);
  const seen = new Map();
  for (const [code, usage] of Object.entries(HID_USAGES)) {
    if (aliases.has(code)) continue;
    assert.ok(!seen.has(usage), `${code} and ${seen.get(usage)} share ${hex(usage)}`);
    seen.set(usage, code);
  }
  for (const alias of aliases) assert.ok(seen.has(HID_USAGES[alias]), `${alias} stands for a code of its own`);
});

test('modifier flags are read from the event', () => {
  assert.deepEqual(eventMods({ shiftKey: true, ctrlKey: false, altKey: true, metaKey: false }),
                   { shift: true, ctrl: false, alt: true, meta: false });
  assert.deepEqual(eventMods({ shiftKey: false, ctrlKey: true, altKey: false, metaKey: true }),
                   { shift: false, ctrl: true, alt: false, meta: true });
});

test('wheel deltas become notches in each delta mode', () => {
  const cases = [
    // [deltaMode, deltaX, deltaY, scale, dx, dy]
    [0, 0, 100, undefined, 0, 1],             // pixels: 100 a notch
    [0, -50, 250, undefined, -0.5, 2.5],
    [0, 0, -53, undefined, 0, -0.53],         // a wheel that reports 53 px a notch scrolls a fraction
    [0, 0, 53, { pixel: 53 }, 0, 1],
    [1, 0, 3, undefined, 0, 1],               // lines: 3 a notch
    [1, -6, -1, undefined, -2, -1 / 3],
    [1, 0, 1, { line: 1 }, 0, 1],
    [2, 0, 1, undefined, 0, 10],              // pages: a tenth of a page a notch
    [2, 0.5, -1, { page: 1 }, 0.5, -1],
    [0, Number.NaN, Number.POSITIVE_INFINITY, undefined, 0, 0], // never a non-finite notch
    [0, -0, 0, undefined, -0, 0],
  ];
  for (const [deltaMode, deltaX, deltaY, scale, dx, dy] of cases) {
    const got = wheelNotches({ deltaMode, deltaX, deltaY }, scale);
    const what = `mode ${deltaMode} (${deltaX}, ${deltaY}) ${JSON.stringify(scale)}`;
    assert.ok(Math.abs(got.dx - dx) < 1e-12 && Math.abs(got.dy - dy) < 1e-12, `${what}: ${JSON.stringify(got)}`);
  }
  assert.equal(Math.sign(wheelNotches({ deltaMode: 0, deltaX: 0, deltaY: 1 }).dy), 1, 'down on the page is down on the wire');
});

test('pointer fractions at and beyond the edges', () => {
  const rect = { left: 100, top: 50, width: 200, height: 100 };
  const cases = [
    // [clientX, clientY, x, y]
    [100, 50, 0, 0],           // top-left corner
    [300, 150, 1, 1],          // bottom-right edge: the whole width, as the stub expects
    [200, 100, 0.5, 0.5],
    [299.5, 149.5, 0.9975, 0.995],
    [99, 49, 0, 0],            // outside: clamped
    [1e9, -1e9, 1, 0],
    [Number.NaN, 75, 0, 0.25],
  ];
  for (const [clientX, clientY, x, y] of cases) {
    const got = pointerFraction({ clientX, clientY }, rect);
    assert.ok(Math.abs(got.x - x) < 1e-12 && Math.abs(got.y - y) < 1e-12,
              `(${clientX}, ${clientY}): ${JSON.stringify(got)}, expected ${x}, ${y}`);
  }
  // An element is measured by its border box, at the time of the event.
  let box = rect;
  const element = { getBoundingClientRect: () => box };
  assert.deepEqual(pointerFraction({ clientX: 150, clientY: 75 }, element), { x: 0.25, y: 0.25 });
  box = { left: 0, top: 0, width: 600, height: 300 };
  assert.deepEqual(pointerFraction({ clientX: 150, clientY: 75 }, element), { x: 0.25, y: 0.25 });
  // A collapsed element cannot divide by its size.
  assert.deepEqual(pointerFraction({ clientX: 10, clientY: 10 }, { left: 10, top: 10, width: 0, height: 0 }), { x: 0, y: 0 });
});
