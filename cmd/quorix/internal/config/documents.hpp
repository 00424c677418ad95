// The JSON documents that point each AI client at the organisation's servers through the local proxy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.hpp"
#include "pkg/errors/errors.hpp"

namespace quorix::config {

template <typename T>
using Result = brisel::errors::Result<T>;

// "http://127.0.0.1:<port>" with the port from the settings file (7777 when it cannot be read).
std::string localProxyURL();

// "<localProxyURL>/<name>/mcp"; the name is used exactly as the platform gave it.
std::string serverEndpoint(std::string_view serverName);

// The client's document for these servers (by name, in the platform's order; a later duplicate wins),
// indented by two blanks, without a final line feed. An id outside the table fails with
// "unsupported client format: <id>".
Result<std::string> Generate(std::string_view clientID, const std::vector<std::string>& serverNames);

// The same for the platform's server records; only each server's Name is used.
template <class Server>
  requires requires(const Server& s) { std::string(s.Name); }
Result<std::string> Generate(std::string_view clientID, const std::vector<Server>& servers) {
  std::vector<std::string> names;
  names.reserve(servers.size());
  for (const auto& s : servers) names.emplace_back(s.Name);
  return Generate(clientID, names);
}

// Whether a server name can stand as one segment of its local URL, so that the entry written for it
// reads back as this system's own and reaches that server through the proxy: not empty, not "." or
// "..", without "/", a backslash, "?", "#" or "%", and without control characters (C0, DEL, C1).
bool isURLSegment(std::string_view name);

// Takes the servers whose name is not one URL segment out of `servers`; their names, in order.
template <class Server>
  requires requires(const Server& s) { std::string(s.Name); }
std::vector<std::string> dropUnsafeNames(std::vector<Server>& servers) {
  std::vector<std::string> dropped;
  std::vector<Server> kept;
  kept.reserve(servers.size());
  for (auto& s : servers) {
    if (isURLSegment(s.Name)) {
      kept.push_back(std::move(s));
    } else {
      dropped.emplace_back(s.Name);
    }
  }
  servers = std::move(kept);
  return dropped;
}

// The one top-level key of the client's documents ("mcpServers", "servers" or "context_servers"); empty
// for an id outside the table.
std::string clientKey(std::string_view clientID);

// The value as indented JSON, or the error "marshal JSON: <message>".
Result<std::string> marshalIndent(const brisel::json::Value& value);

}  // namespace quorix::config
