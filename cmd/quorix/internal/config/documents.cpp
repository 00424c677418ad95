/*
 * Builds the JSON document that each client reads to find the organisation's servers. Generate
 * picks the client's row in kGenerators, turns each server name into a local proxy URL, has the
 * row's function shape one entry per URL, and puts the entries under the row's top-level key.
 * isURLSegment tells beforehand which names survive being placed in such a URL.
 */
#include "cmd/quorix/internal/config/documents.hpp"

#include <functional>

#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/text/text.hpp"

namespace quorix::config {

namespace json = brisel::json;
namespace errors = brisel::errors;

namespace {

using EntryFunc = std::function<json::Value(const std::string& url)>;

json::Value entry(std::initializer_list<std::pair<const char*, json::Value>> fields) {
  auto obj = json::Object::Map();
  for (const auto& [k, v] : fields) obj.Set(k, v);
  return json::Value(std::move(obj));
}

// Arguments for clients whose entry starts a command instead of naming a URL: npx runs mcp-remote
// with the URL, and -y keeps it from asking before an install.
json::Value npxRemote(const std::string& url) { return json::Value(json::Array{"-y", "mcp-remote", url}); }

json::Value generateClaudeCode(const std::string& u) { return entry({{"type", "http"}, {"url", u}}); }
json::Value generateClaudeDesktop(const std::string& u) { return entry({{"args", npxRemote(u)}, {"command", "npx"}}); }
json::Value generateCursor(const std::string& u) { return entry({{"type", "streamableHttp"}, {"url", u}}); }
json::Value generateWindsurf(const std::string& u) { return entry({{"serverUrl", u}}); }
json::Value generateVSCode(const std::string& u) { return entry({{"type", "http"}, {"url", u}}); }
json::Value generateCline(const std::string& u) {
  return entry({{"alwaysAllow", json::Value(json::Array{})}, {"disabled", false}, {"url", u}});
}
json::Value generateContinue(const std::string& u) { return entry({{"type", "streamable-http"}, {"url", u}}); }
json::Value generateZed(const std::string& u) {
  return entry({{"args", npxRemote(u)}, {"command", "npx"}, {"env", json::Value(json::Object::Map())}, {"source", "custom"}});
}
json::Value generateAmazonQ(const std::string& u) { return entry({{"type", "http"}, {"url", u}}); }

struct Generator {
  std::string_view id, topKey;
  json::Value (*make)(const std::string&);
};

// The ids must equal those in the client table of clients.cpp, or a listed client would be refused
// as unsupported. The top-level key differs for vscode and zed.
constexpr Generator kGenerators[] = {
    {"claude-code", "mcpServers", generateClaudeCode},
    {"claude-desktop", "mcpServers", generateClaudeDesktop},
    {"cursor", "mcpServers", generateCursor},
    {"windsurf", "mcpServers", generateWindsurf},
    {"vscode", "servers", generateVSCode},
    {"cline", "mcpServers", generateCline},
    {"continue", "mcpServers", generateContinue},
    {"zed", "context_servers", generateZed},
    {"amazon-q", "mcpServers", generateAmazonQ},
};

}  // namespace

std::string localProxyURL() {
  // The settings are loaded anew at each call, so a changed port shows up in the next document.
  auto s = settings::Load();
  return s ? s->ProxyURL() : settings::Default().ProxyURL();
}

std::string serverEndpoint(std::string_view serverName) {
  return brisel::text::Sprintf("%s/%s/mcp", localProxyURL(), serverName);
}

Result<std::string> marshalIndent(const json::Value& value) {
  std::string message;
  auto out = json::TryEncode(value, json::Style::Indent, &message);
  if (!out) return errors::Plain("marshal JSON: " + message);
  return std::move(*out);
}

bool isURLSegment(std::string_view name) {
  // "." and ".." are path steps that URL handling resolves away, so the name would vanish from the
  // path.
  if (name.empty() || name == "." || name == "..") return false;
  // Each of these changes how the URL splits: "a?b" would give the path "/a" and the query
  // "b/mcp".
  if (name.find_first_of("/\\?#%") != std::string_view::npos) return false;
  // Stripping leaves a name unchanged only if it held no control characters.
  return brisel::text::StripControl(name) == name;
}

std::string clientKey(std::string_view clientID) {
  for (const auto& g : kGenerators) {
    if (g.id == clientID) return std::string(g.topKey);
  }
  return {};
}

Result<std::string> Generate(std::string_view clientID, const std::vector<std::string>& serverNames) {
  for (const auto& g : kGenerators) {
    if (g.id != clientID) continue;
    // With no server names the document still has its key, holding an empty object.
    auto servers = json::Object::Map();
    for (const auto& name : serverNames) servers.Set(name, g.make(serverEndpoint(name)));
    auto doc = json::Object::Map();
    doc.Set(std::string(g.topKey), json::Value(std::move(servers)));
    return marshalIndent(json::Value(std::move(doc)));
  }
  return errors::Plain("unsupported client format: " + std::string(clientID));
}

}  // namespace quorix::config
