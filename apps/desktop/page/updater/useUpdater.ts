import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen, type UnlistenFn } from "../shell/bridge";
import { announceUpdateChecked, checkRequestEvent } from "./events";
import { errorText } from "../shell/text";

export const dismissedVersionKey = "brisel-update-dismissed-version";
export const firstCheckDelayMs = 5_000;
export const checkIntervalMs = 4 * 60 * 60 * 1000;
export const focusRecheckAgeMs = 60 * 60 * 1000;

// What the updater plug-in answers for a release that is newer than the running program.
export interface UpdateRecord {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export interface Updater {
  available: { version: string; currentVersion: string } | null;
  installing: boolean;
  error: string | null;
  install: () => void;
  dismiss: () => void;
}

interface ProgressChannel {
  close?: () => void;
}

type BridgeWithChannels = { channel?: (onmessage: (message: unknown) => void) => ProgressChannel };

function readDismissed(): string | null {
  try {
    return window.localStorage.getItem(dismissedVersionKey);
  } catch {
    return null;
  }
}

// The plug-in reports download progress through a channel; nothing here reads it.
async function downloadAndInstall(update: UpdateRecord): Promise<void> {
  const bridge = window.__BRISEL__ as (BridgeWithChannels & object) | undefined;
  const channel = bridge?.channel?.(() => undefined);
  try {
    await invoke("plugin:updater|download_and_install", channel ? { rid: update.rid, onEvent: channel } : { rid: update.rid });
  } finally {
    channel?.close?.();
  }
}

// Registers a native listener and removes it on cleanup, also when cleanup comes before the
// registration has completed.
function useNativeListener<T>(event: string, handler: (payload: T) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let stop: UnlistenFn | undefined;
    let gone = false;
    listen<T>(event, (e) => latest.current(e.payload))
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch((error: unknown) => console.error(`[events] ${event}:`, error));
    return () => {
      gone = true;
      stop?.();
    };
  }, [event]);
}

export function useUpdater(): Updater {
  const [update, setUpdate] = useState<UpdateRecord | null>(null);
  const updateRef = useRef<UpdateRecord | null>(null);
  const [installing, setInstalling] = useState(false);
  const installingRef = useRef(false);
  const [dismissed, setDismissed] = useState<string | null>(readDismissed);
  const [error, setError] = useState<string | null>(null);
  const lastCheckStart = useRef(0);

  const check = useCallback(async () => {
    lastCheckStart.current = Date.now();
    console.log("[updater] checking for updates...");
    try {
      const found = (await invoke<UpdateRecord | null>("plugin:updater|check", {})) ?? null;
      updateRef.current = found;
      setUpdate(found);
      setError(null);
      invoke("set_update_available", { version: found?.version ?? null }).catch(() => undefined);
      if (found) console.log(`[updater] update available: ${found.currentVersion} -> ${found.version}`);
      else console.log("[updater] no update available");
      announceUpdateChecked({ version: found?.version ?? null, error: null });
    } catch (failure) {
      const text = errorText(failure);
      console.error("[updater] check failed:", text);
      setError(text);
      announceUpdateChecked({ version: null, error: text });
    }
  }, []);

  const install = useCallback(async () => {
    const record = updateRef.current;
    if (!record || installingRef.current) return;
    installingRef.current = true;
    setInstalling(true);
    setError(null);
    try {
      console.log("[updater] downloading + installing...");
      await downloadAndInstall(record);
      console.log("[updater] install complete, relaunching");
      await invoke("plugin:process|restart");
    } catch (failure) {
      const text = errorText(failure);
      console.error("[updater] install failed:", text);
      setError(text);
      installingRef.current = false;
      setInstalling(false);
    }
  }, []);

  const dismiss = useCallback(() => {
    if (!update) return;
    setDismissed(update.version);
    try {
      window.localStorage.setItem(dismissedVersionKey, update.version);
    } catch {
      // Without storage the dismissal lasts until the prompt mounts again.
    }
  }, [update]);

  useEffect(() => {
    const first = window.setTimeout(() => void check(), firstCheckDelayMs);
    const every = window.setInterval(() => void check(), checkIntervalMs);
    const onRequest = () => void check();
    window.addEventListener(checkRequestEvent, onRequest);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(every);
      window.removeEventListener(checkRequestEvent, onRequest);
    };
  }, [check]);

  // Only gaining focus counts, and only once the last check is an hour old.
  const onFocusChanged = (focused: boolean) => {
    if (focused && Date.now() - lastCheckStart.current >= focusRecheckAgeMs) void check();
  };
  useNativeListener("brisel://focus", () => onFocusChanged(true));
  useNativeListener("brisel://blur", () => onFocusChanged(false));
  useNativeListener("tray-update", () => {
    if (updateRef.current) void install();
    else void check();
  });

  const available =
    update && update.version !== dismissed ? { version: update.version, currentVersion: update.currentVersion } : null;
  return { available, installing, error, install: () => void install(), dismiss };
}
