// The declarations promise what the module does: type-checked (tsc -p client), never run.
import * as implementation from '../quorvane-rc.mjs';
import type * as declared from '../quorvane-rc.js';

// Everything declared is exported, with a type that fits the declaration.
const promised: typeof declared = implementation;
void promised;

// And nothing is exported that the declarations leave out.
type Undeclared = Exclude<keyof typeof implementation, keyof typeof declared>;
const nothingUndeclared: [Undeclared] extends [never] ? true : Undeclared = true;
void nothingUndeclared;

// A page's use of the declarations, as the README shows it.
declare const api: typeof declared;
async function drive(area: HTMLElement): Promise<void> {
  const rc = await api.connect({ url: 'ws://127.0.0.1:8765', attempts: 3 });
  if (rc.caps.keyboard) rc.key(api.codeToUsage('KeyA') ?? 0, true, { shift: true });
  rc.type('Grüße');
  rc.addEventListener('error', (event) => console.warn(event.detail.message, event.detail.code));
  const text: string = await rc.clipboard.get();
  rc.clipboard.set(text);
  const { detach } = api.attach(rc, area, { pointerLock: true });
  detach();
  await rc.close();
}
void drive;
