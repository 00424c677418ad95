/*
 * Runs the page's updater commands, each on its own detached thread, and sends back one answer. A
 * check stores the release it finds under a new id; later commands look that id up, fetch the file
 * if needed and install it. The threads share one State, whose entries are guarded by a mutex held
 * only for short lookups and changes, never during a download or an install. ShellPlugin connects
 * this to the shell by passing answers and progress to the UI thread.
 */
#include "apps/desktop/shell/updater/plugin.hpp"

#include <glib.h>

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "apps/desktop/shell/ui_queue.hpp"

namespace brisel::updater {

namespace {

using nlohmann::json;
using shell::CommandReply;

// Each check makes a record; the page holds on to the latest few.
constexpr std::size_t kKeptReleases = 16;

json NullIfEmpty(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

std::string ProgressMessage(const DownloadProgress& p) {
  switch (p.kind) {
    case DownloadProgress::Kind::Started:
      // A negative content length stands for an unknown size and reaches the page as null.
      return json{{"event", "Started"},
                  {"data", {{"contentLength", p.content_length >= 0 ? json(p.content_length) : json(nullptr)}}}}
          .dump();
    case DownloadProgress::Kind::Chunk:
      return json{{"event", "Progress"}, {"data", {{"chunkLength", p.chunk_length}}}}.dump();
    case DownloadProgress::Kind::Finished:
      break;
  }
  return json{{"event", "Finished"}}.dump();
}

}  // namespace

struct UpdaterPlugin::State {
  explicit State(UpdaterConfig config) : updater(std::move(config)) {}

  // Find hands out copies of this. The shared pointer keeps a download alive for a command still
  // using it after the table has let go of it.
  struct Entry {
    Release release;
    std::shared_ptr<DownloadedUpdate> download;
  };

  Updater updater;
  std::mutex mutex;  // guards the entries
  std::map<long long, Entry> entries;
  std::deque<long long> order;
  long long next_rid = 0;
  // Kept apart from `mutex` so that checks and lookups go on during a long install. Where both are
  // held, this one is taken first.
  std::mutex install_mutex;  // one install at a time

  // Ids start at 1 and are not reused. `order` lists the same ids as `entries`, oldest first, so
  // storing the 17th release drops id 1, and commands naming it are then told to check again.
  long long Keep(Release release) {
    std::lock_guard<std::mutex> lock(mutex);
    long long rid = ++next_rid;
    entries[rid] = Entry{std::move(release), nullptr};
    order.push_back(rid);
    while (order.size() > kKeptReleases) {
      entries.erase(order.front());
      order.pop_front();
    }
    return rid;
  }

  std::optional<Entry> Find(long long rid) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(rid);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  // Downloads are held in memory: only the latest is kept.
  void SetDownload(long long rid, std::shared_ptr<DownloadedUpdate> download) {
    std::lock_guard<std::mutex> lock(mutex);
    // A new download clears those of all entries, while a null pointer clears only the entry of
    // `rid`. If `rid` has been dropped meanwhile, nothing is stored, but the caller's own pointer
    // stays good.
    if (download) {
      for (auto& [id, entry] : entries) entry.download = nullptr;
    }
    if (auto it = entries.find(rid); it != entries.end()) it->second.download = std::move(download);
  }

  CommandReply Check() {
    Outcome<std::optional<Release>> found = updater.Check();
    if (!found.ok()) return CommandReply::Error(found.error);
    // Finding nothing newer is a success, answered with JSON null rather than an error.
    if (!found.value || !*found.value) return CommandReply::Value("null");
    const Release& r = **found.value;
    // Parsed again so that the page receives "rawJson" as an object and not as a quoted string.
    json raw = json::parse(r.raw_json, nullptr, false);
    json record = {{"currentVersion", r.current_version},
                   {"version", r.version},
                   {"date", NullIfEmpty(r.date)},
                   {"body", NullIfEmpty(r.notes)},
                   {"rawJson", raw}};
    record["rid"] = Keep(r);
    return CommandReply::Value(record.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  // Downloads and verifies the release of `rid` unless that is done already.
  std::string EnsureDownloaded(long long rid, const Entry& entry, const std::function<void(const DownloadProgress&)>& progress,
                               std::shared_ptr<DownloadedUpdate>& out) {
    // `entry` is the caller's copy from Find, so a download stored after that lookup is not seen
    // here. When the file is already present, no progress messages are sent.
    if (entry.download) {
      out = entry.download;
      return "";
    }
    Outcome<std::shared_ptr<DownloadedUpdate>> got = updater.Download(entry.release, progress);
    if (!got.ok()) return got.error;
    out = *got.value;
    SetDownload(rid, out);
    return "";
  }

  CommandReply Run(const std::string& command, long long rid, long long channel, const ChannelSend& send) {
    if (command == "check") return Check();
    std::optional<Entry> entry = Find(rid);
    if (!entry) return CommandReply::Error("The update is no longer known; check for updates again.");
    // Captures by reference, so it must not be used after Run returns. Without a channel, progress
    // is dropped and the command still runs.
    auto progress = [&](const DownloadProgress& p) {
      if (channel >= 0 && send) send(channel, ProgressMessage(p));
    };

    if (command == "download") {
      std::shared_ptr<DownloadedUpdate> download;
      if (std::string error = EnsureDownloaded(rid, *entry, progress, download); !error.empty()) {
        return CommandReply::Error(error);
      }
      return CommandReply::Value("null");
    }

    // Tries the lock instead of waiting, so a second install is answered at once. The lock is held
    // until Run returns, which for "download_and_install" includes the download.
    std::unique_lock<std::mutex> installing(install_mutex, std::try_to_lock);
    if (!installing.owns_lock()) return CommandReply::Error("An update is already being installed.");
    // Refused before anything is fetched when this copy cannot install packages.
    if (std::string refused = updater.CanInstall(entry->release); !refused.empty()) return CommandReply::Error(refused);
    std::shared_ptr<DownloadedUpdate> download = entry->download;
    // Only "install" insists on an earlier download; "download_and_install" uses one if present
    // and otherwise fetches it below.
    if (command == "install" && !download) return CommandReply::Error("The update has not been downloaded.");
    if (!download) {
      if (std::string error = EnsureDownloaded(rid, *entry, progress, download); !error.empty()) {
        return CommandReply::Error(error);
      }
    }
    std::string error = updater.Install(entry->release, *download);
    // Installed or not, this file is done with: a new attempt downloads afresh.
    SetDownload(rid, nullptr);
    if (!error.empty()) return CommandReply::Error(error);
    return CommandReply::Value("null");
  }
};

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config) : state_(std::make_shared<State>(std::move(config))) {}

// Commands still running hold their own reference to the state, so it lasts until the last of them
// ends.
UpdaterPlugin::~UpdaterPlugin() = default;

long long UpdaterPlugin::ChannelId(const json& args) {
  if (!args.is_object()) return -1;
  auto it = args.find("onEvent");
  if (it == args.end() || !it->is_string()) return -1;
  const std::string text = it->get<std::string>();
  const std::string prefix = "__CHANNEL__:";
  // At least one and at most 15 digits may follow the prefix, so the largest id, 999999999999999,
  // fits a long long without overflow. For "__CHANNEL__:42" the loop goes from 4 to 42.
  if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size() || text.size() > prefix.size() + 15) return -1;
  long long id = 0;
  for (std::size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    id = id * 10 + (text[i] - '0');
  }
  return id;
}

bool UpdaterPlugin::Handle(const std::string& command, const json& args, Reply reply, ChannelSend channel) {
  if (command != "check" && command != "download" && command != "install" && command != "download_and_install") {
    return false;
  }
  long long rid = -1;
  if (command != "check") {
    auto it = args.is_object() ? args.find("rid") : args.end();
    // A missing or non-integer id is answered right here, before a thread starts. It still returns
    // true, because the command is one of ours.
    if (it == args.end() || !it->is_number_integer()) {
      reply(CommandReply::Error("invalid args `rid` for command `" + command + "`: a resource id is required"));
      return true;
    }
    rid = it->get<long long>();
  }
  long long channel_id = ChannelId(args);
  // The thread is detached, so it owns all it uses: copies of the arguments, the callbacks and a
  // reference to the state.
  std::thread([state = state_, command, rid, channel_id, reply = std::move(reply), send = std::move(channel)]() mutable {
    CommandReply answer = CommandReply::Error("The update command failed.");
    // An exception leaving a thread function would end the whole process, so it becomes the error
    // answer instead. The reply is sent after the try block, in one place for success and failure.
    try {
      answer = state->Run(command, rid, channel_id, send);
    } catch (const std::exception& e) {
      answer = CommandReply::Error(e.what());
    }
    reply(std::move(answer));
  }).detach();
  return true;
}

shell::Plugin ShellPlugin(UpdaterConfig config) {
  // Done before the plug-in exists, so none of its own downloads can be under way yet.
  RemoveLeftoverDownloads(g_get_tmp_dir());
  auto plugin = std::make_shared<UpdaterPlugin>(std::move(config));
  return {"updater", [plugin](shell::PluginHost& host, const std::string& command, const json& args,
                              const shell::Reply& reply) {
            // The reply holds web-view objects: the command's thread hands its reference to the UI
            // thread rather than dropping it there.
            auto answer = [pending = reply](CommandReply r) mutable {
              shell::PostToUi([p = std::move(pending), r = std::move(r)] { p->Send(r); });
            };
            // The host is captured as a plain pointer and used later on the UI thread, so it has
            // to outlive running commands and the messages they post.
            auto progress = [host = &host](long long channel, const std::string& message) {
              shell::PostToUi([host, channel, message] { host->SendToChannel(channel, message); });
            };
            return plugin->Handle(command, args, std::move(answer), std::move(progress));
          }};
}

}  // namespace brisel::updater
