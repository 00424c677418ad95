import { QueryClient } from "@tanstack/react-query";

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 60_000,
        retry: 1,
        refetchOnWindowFocus: false,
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
