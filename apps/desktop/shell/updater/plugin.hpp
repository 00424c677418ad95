#pragma once
// The page's updater commands: "check", "download", "install" and "download_and_install", each
// run on a thread of its own and answered through a callback; download progress goes to the
// page's channel named by the "onEvent" argument ("__CHANNEL__:<id>").
//
// A found release is kept under a resource id ("rid") and reaches the page as
// {"rid", "currentVersion", "version", "date", "body", "rawJson"}; the other commands take that id.
// Progress messages: {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "apps/desktop/shell/app.hpp"
#include "apps/desktop/shell/plugin.hpp"
#include "apps/desktop/shell/updater/updater.hpp"

namespace brisel::updater {

class UpdaterPlugin {
 public:
  // Called exactly once per command, from the command's thread.
  using Reply = std::function<void(shell::CommandReply)>;
  // Delivers one JSON message to the page's channel; called from the command's thread.
  using ChannelSend = std::function<void(long long channel, const std::string& message_json)>;

  explicit UpdaterPlugin(UpdaterConfig config);
  ~UpdaterPlugin();
  UpdaterPlugin(const UpdaterPlugin&) = delete;
  UpdaterPlugin& operator=(const UpdaterPlugin&) = delete;

  // `command` is the part after "updater|". False, with nothing answered, when it is not ours.
  bool Handle(const std::string& command, const nlohmann::json& args, Reply reply, ChannelSend channel);

  // The channel id in an "onEvent" value, or -1.
  static long long ChannelId(const nlohmann::json& args);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The "updater" entry of the shell's plug-in registry: answers and progress go back to the page
// from the UI thread.
shell::Plugin ShellPlugin(UpdaterConfig config);

}  // namespace brisel::updater
