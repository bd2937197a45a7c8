// An in-memory bridge object for unit tests of modules that call native commands.
export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  handlers: Record<string, Handler>;
}

/** Installs window.__TALVERO__; a handler that throws makes its command reject with that value. */
export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const fake: FakeBridge = { calls: [], handlers };
  const bridge = {
    label: 'main',
    version: '0.1.93',
    async invoke(cmd: string, args: Record<string, unknown>) {
      fake.calls.push({ cmd, args });
      const handler = fake.handlers[cmd];
      return handler ? handler(args) : null;
    },
    async listen() {
      return () => {};
    },
    async outerPosition() {
      return { x: 0, y: 0 };
    },
    async startDragging() {},
    async minimize() {},
  };
  (globalThis as { window?: unknown }).window = { __TALVERO__: bridge };
  return fake;
}

export function removeFakeBridge(): void {
  delete (globalThis as { window?: unknown }).window;
}
