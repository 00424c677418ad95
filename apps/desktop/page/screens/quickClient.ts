import { createQueryClient } from "../shell/queryClient";

// The page's query cache without the retry of a failed read, so that a failure shows at once.
export function quickClient() {
  const client = createQueryClient();
  const defaults = client.getDefaultOptions();
  client.setDefaultOptions({ ...defaults, queries: { ...defaults.queries, retry: false } });
  return client;
}
