import { QueryClient } from "@tanstack/react-query";

// Every command is local, so the web view's idea of being online plays no part: WebKitGTK reports
// offline on a machine without a network, which would otherwise hold every query and mutation.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 60_000,
        retry: 1,
        refetchOnWindowFocus: false,
        networkMode: "always",
      },
      mutations: {
        networkMode: "always",
      },
    },
  });
}

// The page's one cache, created at start and never replaced.
export let queryClient: QueryClient;

export function startQueryClient(): QueryClient {
  queryClient ??= createQueryClient();
  return queryClient;
}
