// The fingerprint that decides whether a watched re-scan is handed on.
#include <gtest/gtest.h>

#include "cmd/quorix/internal/audit/audit.hpp"

namespace {

using quorix::audit::ScanResult;

// Fixed values only, because KnownValue compares the digest of this result with a constant:
// altering anything here that is hashed means a new constant there.
ScanResult sample() {
  ScanResult r;
  r.Hostname = "host-a";
  quorix::audit::ClientScanResult cursor;
  cursor.Client = "cursor";
  cursor.ConfigPath = "/h/.cursor/mcp.json";
  cursor.Exists = true;
  // Server b stands before a, so the sort by name inside the fingerprint has something to do.
  cursor.Servers = {{"b", "https://b", "http", "unknown", false}, {"a", "http://127.0.0.1:7777/a/mcp", "http", "approved", true}};
  quorix::audit::ClientScanResult zed;
  zed.Client = "zed";
  zed.ConfigPath = "/h/.config/zed/settings.json";
  zed.Exists = true;
  zed.ParseError = "parsing config JSON: unexpected end of JSON input";
  r.Clients = {cursor, zed};
  quorix::audit::DiscoveredExtension plugin;
  plugin.Type = "plugin";
  plugin.Name = "p";
  plugin.Version = "1.0.0";
  quorix::audit::DiscoveredExtension skill;
  skill.Type = "skill";
  skill.Name = "s";
  skill.Detail = "does s";
  r.Extensions = {plugin, skill};
  r.Summary = {9, 2, 2, 1, 1, 1, 1};
  return r;
}

// A constant is needed because the test below only compares digests with one another and would not
// notice a change in the hashed layout.
TEST(Fingerprint, KnownValue) {
  // SHA-256 of: clients with their servers in name order, extension names, then the counters.
  EXPECT_EQ(sample().fingerprint(), "11a307ee97a5a8c1024e73c9fc052594680cf55a03e8479a632d8e0675eb9dff");
}

TEST(Fingerprint, WhatCountsAsAChange) {
  const std::string base = sample().fingerprint();

  // All changes that must not count are made to one copy, since together they must still leave the
  // digest equal. Those that must count get a fresh copy each below, so that one cannot hide
  // another that has no effect.
  ScanResult same = sample();
  std::swap(same.Clients[0].Servers[0], same.Clients[0].Servers[1]);  // servers come in no defined order
  same.Timestamp = brisel::timefmt::Now();
  same.Hostname = "host-b";
  same.Clients[1].ParseError = "another error";
  same.Extensions[0].Version = "2.0.0";
  same.Extensions[1].Detail = "does s better";
  EXPECT_EQ(same.fingerprint(), base);

  ScanResult endpoint = sample();
  endpoint.Clients[0].Servers[0].Endpoint = "https://b2";
  EXPECT_NE(endpoint.fingerprint(), base);

  ScanResult status = sample();
  status.Clients[0].Servers[0].Status = "approved";
  EXPECT_NE(status.fingerprint(), base);

  ScanResult extension = sample();
  extension.Extensions[1].Name = "t";
  EXPECT_NE(extension.fingerprint(), base);

  ScanResult counters = sample();
  // The counters are hashed in their own right: the clients and extensions are unchanged here, yet
  // the digest must differ.
  counters.Summary.ConfiguredCount = 1;
  EXPECT_NE(counters.fingerprint(), base);
}

}  // namespace
