#include "apps/desktop/backend/scheduler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/backend/scanner.hpp"
#include "apps/desktop/backend/unknown_server_notice.hpp"

namespace brisel::desktop {

std::vector<std::string> fingerprint(const ScanResult& scan) {
  std::vector<std::string> entries;
  for (const ClientScanResult& client : scan.clients) {
    entries.push_back(client.client + "|" + (client.exists ? "true" : "false") + "|" + client.parse_error);
    for (const DiscoveredServer& server : client.servers) entries.push_back(client.client + "|" + WriteRecord(server));
  }
  for (const DiscoveredExtension& extension : scan.extensions) entries.push_back(WriteRecord(extension));
  // std::string compares bytes as unsigned char, so UTF-8 sorts by code point.
  std::sort(entries.begin(), entries.end());
  return entries;
}

void run_and_emit(shell::AppHandle& app) {
  std::shared_ptr<Backend> backend = app.State().Find<Backend>();
  if (backend == nullptr) return;
  Outcome<ScanResult> scan = run_audit_sync(backend->services);
  if (!scan.ok()) {
    std::fprintf(stderr, "Audit scan failed: %s\n", scan.error.c_str());
    return;
  }
  bool changed = true;
  if (std::shared_ptr<AppState> state = app.State().Find<AppState>()) {
    state->last_scan->Update([&](std::optional<ScanResult>& held) {
      changed = !held || fingerprint(*held) != fingerprint(*scan.value);
      held = *scan.value;
    });
  }
  if (changed) record_stats(backend->services);
  app.Emit("audit-update", WriteRecord(*scan.value));
  if (backend->tray) backend->tray->UpdateStatus(app, scan.value->summary);
  if (backend->unknown_server_notice) backend->unknown_server_notice->ScanFinished(app, *scan.value);
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start(shell::AppHandle& app, std::shared_ptr<Clock> clock) {
  std::thread([&app, clock, shared = shared_] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->stop) return;
      }
      run_and_emit(app);
      const auto until = clock->Now() + kAuditInterval;
      std::unique_lock<std::mutex> lock(shared->mutex);
      for (;;) {
        if (shared->stop) return;
        const auto now = clock->Now();
        if (now >= until) break;
        const unsigned long seen = shared->wakes;
        shared->cv.wait_for(lock, until - now, [&] { return shared->stop || shared->wakes != seen; });
      }
    }
  }).detach();
}

void Scheduler::Wake() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->wakes;
  }
  shared_->cv.notify_all();
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
}

void start_scheduler(shell::AppHandle& app) {
  std::shared_ptr<Backend> backend = app.State().Find<Backend>();
  std::shared_ptr<Clock> clock = backend != nullptr && backend->services.clock ? backend->services.clock : real_clock();
  auto scheduler = std::make_shared<Scheduler>();
  try {
    scheduler->Start(app, clock);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
  app.State().Manage<Scheduler>(scheduler);
}

}  // namespace brisel::desktop
