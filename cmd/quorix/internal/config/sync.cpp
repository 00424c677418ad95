/*
 * Brings the configured clients' files up to date from one fetched server list. Settings,
 * credentials and the fetch come first, and a failure in any of them ends the run with no file
 * written. After that each client gets its own generated document and its own result.
 */
#include "cmd/quorix/internal/config/sync.hpp"

#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/config/clients.hpp"
#include "cmd/quorix/internal/config/documents.hpp"
#include "cmd/quorix/internal/config/install.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"

namespace quorix::config {

namespace errors = brisel::errors;
namespace json = brisel::json;

json::Value ToJSON(const syncResult& r) {
  auto o = json::Object::Record();
  o.Set("client", r.Client);
  o.Set("path", r.Path);
  o.Set("changed", r.Changed);
  if (!r.Error.empty()) o.Set("error", r.Error);
  return o;
}

Result<SyncOutcome> syncConfiguredClients(const brisel::httpx::Context& ctx, const std::string& gatewayURL,
                                          const std::string& platformURL) {
  auto s = settings::Load();
  if (!s) return s.err();
  SyncOutcome out;
  if (s->ConfiguredClients.empty()) return out;

  auto creds = auth::LoadValid(ctx, platformURL);
  if (!creds) return creds.err();
  api::Client client = api::NewClient(gatewayURL, *creds);
  client.ctx = ctx;
  auto servers = client.UsableServers();
  if (!servers) return errors::Errorf("fetch servers: %w", servers.err());
  // Counted before dropUnsafeNames runs, so the total still includes the servers listed in
  // Skipped.
  out.Servers = static_cast<std::int64_t>(servers->size());
  out.Skipped = dropUnsafeNames(*servers);

  for (const auto& id : s->ConfiguredClients) {
    const ClientInfo info = GetClientInfo(id);
    syncResult r{id, info.ConfigPath, false, ""};
    auto doc = Generate(id, *servers);
    // A failure to generate or install becomes text in this client's result, with Changed left
    // false, and the loop moves on to the next client.
    if (!doc) {
      r.Error = doc.err()->Text();
    } else if (auto changed = installConfigIfChanged(id, info.ConfigPath, *doc); !changed) {
      r.Error = changed.err()->Text();
    } else {
      r.Changed = *changed;
    }
    out.Results.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorix::config
