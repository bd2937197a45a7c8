import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../testing/fakeBridge';

type Listener = (event: unknown) => void;

// The latch lives in the module: each test gets a fresh copy.
async function freshDiagnostics() {
  vi.resetModules();
  return import('./diagnostics');
}

function withWindowEvents() {
  const listeners = new Map<string, Listener[]>();
  const win = (globalThis as unknown as { window?: Record<string, unknown> }).window ?? {};
  win.addEventListener = (type: string, cb: Listener) =>
    listeners.set(type, [...(listeners.get(type) ?? []), cb]);
  (globalThis as { window?: unknown }).window = win;
  return listeners;
}

beforeEach(() => removeFakeBridge());
afterEach(() => removeFakeBridge());

describe('diagnostics', () => {
  it('sends nothing without native presence', async () => {
    const { installDiagnostics, logDiagnostic } = await freshDiagnostics();
    const listeners = withWindowEvents();
    installDiagnostics('main');
    logDiagnostic('info', 'x');
    expect(listeners.size).toBe(0);
  });

  it('installs one pair of listeners and one mounted line however often it is called', async () => {
    const fake = installFakeBridge();
    const listeners = withWindowEvents();
    const { installDiagnostics } = await freshDiagnostics();
    installDiagnostics('overlay');
    installDiagnostics('overlay');
    expect(fake.calls).toEqual([
      { cmd: 'diagnostics_log', args: { level: 'info', message: 'overlay window mounted', context: null } },
    ]);
    expect([...listeners].map(([type, cbs]) => [type, cbs.length])).toEqual([
      ['error', 1],
      ['unhandledrejection', 1],
    ]);
  });

  it('forwards window errors and unhandled rejections', async () => {
    const fake = installFakeBridge();
    const listeners = withWindowEvents();
    const { installDiagnostics } = await freshDiagnostics();
    installDiagnostics('main');
    fake.calls.length = 0;
    const error = new Error('boom');
    listeners.get('error')![0]({ message: 'Uncaught Error: boom', error });
    listeners.get('error')![0]({ message: '', error: 'no error object' });
    listeners.get('unhandledrejection')![0]({ reason: 'plain text' });
    listeners.get('unhandledrejection')![0]({ reason: error });
    expect(fake.calls.map((c) => c.args)).toEqual([
      { level: 'error', message: 'Uncaught Error: boom', context: error.stack },
      { level: 'error', message: 'window error', context: null },
      { level: 'error', message: 'unhandled rejection: plain text', context: null },
      { level: 'error', message: 'unhandled rejection: boom', context: error.stack },
    ]);
  });

  it('swallows a failing diagnostics_log', async () => {
    installFakeBridge({
      diagnostics_log: () => {
        throw 'log closed';
      },
    });
    const { logDiagnostic } = await freshDiagnostics();
    expect(() => logDiagnostic('warn', 'x')).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
  });
});
