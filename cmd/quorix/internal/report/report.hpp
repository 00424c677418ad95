// This device's inventory report: the servers, plug-ins and skills of a scan, sent to the platform's
// registry only when they changed since the last accepted report or that report is an hour old.
//
// The last accepted report is remembered in ~/.quorix/report_state.json. `audit --report` and the
// inventory loop of `serve` share it without a lock: the last writer wins, and at worst the same
// report is sent twice.
#pragma once

#include <string>

#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/audit/audit.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpx/context.hpp"

namespace quorix::report {

using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;
using brisel::httpx::Context;

// A report is skipped while its fingerprint is unchanged and the last send is younger than this.
constexpr std::int64_t kResendAfterSeconds = 3600;

// The report of a scan: every server of the clients whose file exists and parsed, then every
// extension, in scan order. Items are never null.
api::InventoryReport Build(const std::string& deviceID, const audit::ScanResult& scan);

// SHA-256 (64 lower-case hex digits) of {"hostname":..,"items":[..]} with the items sorted by client,
// item type, name and endpoint. The device id is not part of it.
std::string Fingerprint(const api::InventoryReport& report);

struct SendOutcome {
  bool sent = false;
  api::InventoryReportResult result;  // meaningful when sent
};

// Sends the scan's report unless it matches the last accepted one of the past hour; the state file is
// written only after the platform accepted the report.
Result<SendOutcome> SendIfChanged(const Context& ctx, const std::string& gatewayURL, const std::string& platformURL,
                                  const audit::ScanResult& scan);

// Sends the scan's report unconditionally.
Result<api::InventoryReportResult> Send(const Context& ctx, const std::string& gatewayURL,
                                        const std::string& platformURL, const audit::ScanResult& scan);

// ~/.quorix/report_state.json; empty when the home folder is unknown.
std::string sentStatePath();

struct SentState {
  std::string fingerprint;
  brisel::timefmt::Time sentAt;  // the zero time when never sent
};
// A missing, unreadable or malformed file reads as never sent; fields that decode are kept.
SentState loadSentState();
// Failures are ignored: the next call then simply sends again.
void saveSentState(const std::string& fingerprint, const brisel::timefmt::Time& sentAt);

}  // namespace quorix::report
