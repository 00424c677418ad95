// The page's only way to the native side: the command call and the event listener that the
// desktop program injects before any page script runs.
import { withoutColours } from "./text";

export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

export interface NativeBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BackendEvent<unknown>) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __BRISEL__?: NativeBridge;
  }
}

const missing = "The desktop bridge is not available in this window.";

function bridge(): NativeBridge {
  const found = window.__BRISEL__;
  if (!found) throw missing;
  return found;
}

// Rejects with the command's error text as it came from the native side, less any terminal colours.
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (bridge().invoke(command, args) as Promise<T>).catch((error: unknown) =>
      Promise.reject(typeof error === "string" ? withoutColours(error) : error),
    );
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen<T>(event: string, handler: (event: BackendEvent<T>) => void): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as (event: BackendEvent<unknown>) => void);
  } catch (error) {
    return Promise.reject(error);
  }
}
