import { useEffect } from "react";
import { useMutation, useQuery, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { invoke, listen } from "./bridge";

// Every cached answer of the page, by key; each key names the command that fills it.
export const queryKeys = {
  authStatus: ["auth-status"],
  latestScan: ["latest-scan"],
  cliStats: ["cli-stats"],
  usageBreakdown: ["usage-breakdown"],
  myServers: ["my-servers"],
  settings: ["settings"],
  proxyStatus: ["proxy-status"],
} as const;

export const queryCommands: Record<string, string> = {
  "auth-status": "check_auth",
  "latest-scan": "get_latest_scan",
  "cli-stats": "get_cli_stats",
  "usage-breakdown": "get_usage_breakdown",
  "my-servers": "get_my_servers",
  settings: "get_settings",
  "proxy-status": "proxy_status",
};

export type CommandArgs = Record<string, unknown>;

export function useCommandQuery<T>(key: QueryKey, command: string, args: CommandArgs = {}) {
  return useQuery<T, string>({
    queryKey: key,
    queryFn: () => invoke<T>(command, args),
  });
}

export interface CommandMutationOptions<TResult, TArgs> {
  invalidateKeys?: readonly QueryKey[];
  onSuccess?: (result: TResult, args: TArgs) => unknown | Promise<unknown>;
}

// The follow-up runs inside the mutation so that the mutation stays pending until it has finished,
// and an error it throws fails the run.
export function useCommandMutation<TResult = unknown, TArgs extends CommandArgs = CommandArgs>(
  command: string,
  options: CommandMutationOptions<TResult, TArgs> = {},
) {
  const queryClient = useQueryClient();
  return useMutation<TResult, string, TArgs>({
    mutationFn: async (args: TArgs) => {
      const result = await invoke<TResult>(command, args ?? {});
      for (const key of options.invalidateKeys ?? []) {
        void queryClient.invalidateQueries({ queryKey: key });
      }
      if (options.onSuccess) await options.onSuccess(result, args);
      return result;
    },
  });
}

export function useAuditUpdates(): void {
  const queryClient = useQueryClient();
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let unmounted = false;
    listen("audit-update", () => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.latestScan });
    })
      .then((stop) => {
        if (unmounted) stop();
        else unlisten = stop;
      })
      .catch((error: unknown) => console.error("[events] audit-update:", error));
    return () => {
      unmounted = true;
      unlisten?.();
    };
  }, [queryClient]);
}
