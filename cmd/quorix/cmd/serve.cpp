#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cmd/quorix/cmd/cmd.hpp"
#include "cmd/quorix/cmd/serve.hpp"
#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/config/sync.hpp"
#include "cmd/quorix/internal/output/output.hpp"
#include "cmd/quorix/internal/proxy/proxy.hpp"
#include "cmd/quorix/internal/report/report.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/httpx/url.hpp"
#include "pkg/text/text.hpp"

namespace quorix::cmd {

namespace cli = brisel::cli;
namespace errors = brisel::errors;
using brisel::httpx::Context;
using errors::error;

namespace {

std::int64_t portFlag = 0;
bool installFlag = false;
bool uninstallFlag = false;
bool statusFlag = false;

std::string longDescription() {
  return "Run a long-running HTTP proxy on 127.0.0.1:7777.\n"
         "\n"
         "The proxy forwards MCP requests from AI agents (Claude Desktop,\n"
         "Cursor, etc.) to the Brisel gateway, automatically refreshing the\n"
         "JWT every ~55 minutes so your AI sessions stay alive as long as your\n"
         "account session is valid.\n"
         "\n"
         "Install on macOS so it runs in the background:\n"
         "\n"
         "  quorix serve --install     Install a LaunchAgent (runs on login)\n"
         "  quorix serve --uninstall   Remove the LaunchAgent\n"
         "  quorix serve --status      Check whether the LaunchAgent is installed\n"
         "\n"
         "Run directly (foreground):\n"
         "\n"
         "  quorix serve               Run until Ctrl-C";
}

// A context that ends at the first SIGINT or SIGTERM. The signals are blocked in the calling
// thread before any other thread starts (threads inherit the mask) and read from a signalfd, so
// no handler runs inside arbitrary code; later signals stay blocked until the subscription ends.
class signalContext {
 public:
  signalContext() {
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    sfd_ = ::signalfd(-1, &sigs, SFD_CLOEXEC);
    done_ = ::eventfd(0, EFD_CLOEXEC);
    if (sfd_ < 0 || done_ < 0) return;  // signals then keep their default action: they end the process
    pthread_sigmask(SIG_BLOCK, &sigs, &old_);
    blocked_ = true;
    waiter_ = std::thread([this] {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {done_, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if ((fds[0].revents & POLLIN) != 0) cancel_();
    });
  }
  ~signalContext() {
    if (waiter_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(done_, &one, sizeof one);
      waiter_.join();
    }
    if (blocked_) {
      // Signals that came after the first are dropped, not delivered once the mask is restored.
      signalfd_siginfo info{};
      pollfd p{sfd_, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0 && ::read(sfd_, &info, sizeof info) > 0) {
      }
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    if (sfd_ >= 0) ::close(sfd_);
    if (done_ >= 0) ::close(done_);
  }
  signalContext(const signalContext&) = delete;
  signalContext& operator=(const signalContext&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  int sfd_ = -1;
  int done_ = -1;
  bool blocked_ = false;
  sigset_t old_{};
  std::thread waiter_;
};

error runServe(cli::Command&, const cli::Args&) {
  if (installFlag) return errors::New("--install is only supported on macOS (Linux/Windows support coming)");
  if (uninstallFlag) return errors::New("--uninstall is only supported on macOS");
  if (statusFlag) {
    output::Plain("LaunchAgent not installed. Run `quorix serve --install` to set it up.");
    return nullptr;
  }
  auto s = settings::Load();
  if (!s.ok()) return errors::Wrap(s.err(), "load settings");
  // --port holds for this run only; the port gets no range test here, so one the system refuses
  // fails when the proxy listens.
  std::int64_t port = portFlag > 0 ? portFlag : s->ProxyPort;
  std::string listen = brisel::text::Sprintf("127.0.0.1:%d", port);
  auto p = proxy::Proxy::New(listen, gatewayURL, platformURL, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  if (!p.ok()) return errors::Wrap(p.err(), "init proxy");
  // Every refresh goes to the platform: an address that cannot parse would only fail them later.
  if (auto u = brisel::httpx::ParseURL(platformURL); !u.ok()) {
    return errors::Wrap(errors::Wrap(u.err(), "parse platform URL"), "init proxy");
  }

  signalContext sig;
  const Context& ctx = sig.ctx();
  // The loops end with the handler, even when the proxy fails at once.
  auto [loopCtx, stopLoops] = Context::WithCancel(ctx);
  std::thread report([c = loopCtx] { reportInventoryLoop(c); });
  std::thread sync([c = loopCtx] {
    const ServeLoops& loops = serveLoops();
    if (loops.syncConfigs) configSyncLoop(c, loops.syncFirst, loops.syncPeriod, loops.syncConfigs);
  });

  error err = (*p)->Run(ctx);
  stopLoops();
  report.join();
  sync.join();
  if (err) return err;
  output::Plain("proxy stopped");
  return nullptr;
}

}  // namespace

void configSyncLoop(const Context& ctx, std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                    const LoopAction& action, const LoopClock& clock) {
  using Clock = std::chrono::steady_clock;
  auto tick = clock.now() + std::chrono::duration_cast<Clock::duration>(first);
  if (clock.sleepFor(ctx, tick - clock.now())) return;
  action(ctx);
  const auto step = std::chrono::duration_cast<Clock::duration>(period);
  for (;;) {
    tick += step;
    auto now = clock.now();
    if (now < tick) {
      if (clock.sleepFor(ctx, tick - now)) return;
    } else {
      // The last run outlasted one or more periods: the first missed one runs now, the rest are dropped.
      while (tick + step <= now) tick += step;
      if (ctx.Done()) return;
    }
    action(ctx);
  }
}

ServeLoops& serveLoops() {
  static ServeLoops loops{syncConfigsQuietly, reportInventoryOnce};
  return loops;
}

void reportInventoryLoop(const Context& ctx) {
  const ServeLoops& loops = serveLoops();
  if (loops.reportInventory) configSyncLoop(ctx, loops.reportFirst, loops.reportPeriod, loops.reportInventory);
}

void syncConfigsQuietly(const Context& ctx) {
  auto out = config::syncConfiguredClients(ctx, gatewayURL, platformURL);
  if (!out.ok()) return;
  for (const auto& r : out->Results) {
    if (r.Error.empty() && r.Changed) output::Plain("config updated: %s (%d servers)", r.Client, out->Servers);
  }
}

void reportInventoryOnce(const Context& ctx) {
  const audit::ScanResult scan = audit::ScanAll(gatewayURL);
  auto sent = report::SendIfChanged(ctx, gatewayURL, platformURL, scan);
  if (!sent.ok() || !sent->sent) return;
  output::Plain("inventory reported: %d item(s), %d pruned", sent->result.Received, sent->result.Removed);
}

void registerServe(cli::Command& root) {
  auto c = std::make_unique<cli::Command>();
  c->use = "serve";
  c->short_desc = "Run the local MCP proxy sidecar";
  c->long_desc = longDescription();
  c->run = runServe;
  auto& f = c->Flags();
  f.Int(&portFlag, "port", "", 0, "Override proxy_port from ~/.quorix/settings.yaml for this run");
  f.Bool(&installFlag, "install", "", false, "Install as a macOS LaunchAgent and exit");
  f.Bool(&uninstallFlag, "uninstall", "", false, "Remove the macOS LaunchAgent and exit");
  f.Bool(&statusFlag, "status", "", false, "Report LaunchAgent install status and exit");
  root.AddCommand(std::move(c));
}

}  // namespace quorix::cmd
