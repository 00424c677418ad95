#pragma once
// The framework's plug-in commands ("plugin:<name>|<command>") go to a small registry: one
// plug-in per file, each answering the commands of its own name.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/desktop/shell/app.hpp"

namespace brisel::shell {

// A reply channel to the page: answered exactly once, on the UI thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void Send(const CommandReply& reply) = 0;
};
using Reply = std::shared_ptr<ReplySink>;

// What a plug-in may reach of the running application. UI thread only.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual AppHandle& Handle() = 0;
  virtual const ShellConfig& Config() const = 0;
  // Page listeners of an event; the id is what unlisten takes.
  virtual long long Listen(const std::string& event, long long handler) = 0;
  virtual void Unlisten(long long id) = 0;
  virtual void EmitNow(const std::string& event, const std::string& payload_json) = 0;
  // One message to a channel the page passed as a command argument ("__CHANNEL__:<id>").
  virtual void SendToChannel(long long channel, const std::string& message_json) = 0;
  // Leaves from a fresh turn of the loop, after the current reply has gone out.
  virtual void QuitSoon(int code, bool restart) = 0;
};

struct Plugin {
  std::string name;
  // Handles the command after "plugin:<name>|"; false when it is not one of its own.
  std::function<bool(PluginHost& host, const std::string& command, const nlohmann::json& args, const Reply& reply)>
      handle;
};

class PluginRegistry {
 public:
  void Add(Plugin plugin);
  const Plugin* Find(std::string_view name) const;
  std::vector<std::string> Names() const;

  // Everything but the updater (updater::ShellPlugin) and the tray.
  static PluginRegistry Standard();

 private:
  std::vector<Plugin> plugins_;
};

Plugin AppPlugin();
Plugin EventPlugin();
Plugin WindowPlugin();
Plugin ShellPlugin();
Plugin ProcessPlugin();
Plugin ClipboardPlugin();
Plugin NotificationPlugin();

// Helpers for the plug-ins.
std::string JsonQuote(const std::string& text);
std::string StringArg(const nlohmann::json& args, const char* key);

}  // namespace brisel::shell
