#pragma once
// Our small web-view application layer on GTK 3 and WebKitGTK: one window per label, the page
// served from the embedded asset table over our own scheme, the command bridge, events to the
// page and the plug-in commands. It knows nothing of the agent.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/desktop/shell/assets.hpp"
#include "apps/desktop/shell/capability.hpp"
#include "apps/desktop/shell/data_dir.hpp"

namespace brisel::shell {

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  Icon window_icon;
  const AssetTable* assets = nullptr;
  const Authority* authority = nullptr;
  std::string dev_url;  // loaded instead of the embedded page in debug builds when BRISEL_DEV_SERVER=1
};

enum class RunEvent { ExitRequested, Exit };
enum class WindowEvent { CloseRequested, Focused, Blurred };

// Values kept for the life of the application, found by their type.
class ManagedState {
 public:
  template <typename T>
  void Manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  std::shared_ptr<T> Find() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// What the backend codes against. Every member may be called from any thread; window actions hop
// to the UI thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every listener of the page; payload is a JSON text ("null" for none).
  virtual void Emit(const std::string& event, const std::string& payload_json) = 0;

  virtual bool HasWindow(const std::string& label) = 0;
  virtual void ShowWindow(const std::string& label) = 0;
  virtual void HideWindow(const std::string& label) = 0;
  virtual void FocusWindow(const std::string& label) = 0;
  virtual void UnminimizeWindow(const std::string& label) = 0;
  virtual bool IsWindowVisible(const std::string& label) = 0;
  virtual bool IsWindowFocused(const std::string& label) = 0;

  // Moves the window's page to path through the page's own history, without loading it again.
  virtual void NavigatePage(const std::string& label, const std::string& path) = 0;

  // Hands an address to the desktop's handler; empty on success, else the error text.
  virtual std::string OpenUrl(const std::string& url) = 0;

  // Both hide the window at once, pass the exit-requested and exit events (off the UI thread, as
  // their handling may wait for child processes), then end the process.
  virtual void Exit(int code) = 0;
  virtual void Restart() = 0;

  virtual DirResult DataDir() = 0;
  virtual ManagedState& State() = 0;
};

// A page command's answer: a JSON value, or an error text that the page's promise rejects with.
struct CommandReply {
  bool ok = true;
  std::string value_json = "null";
  std::string error;

  static CommandReply Value(std::string json) { return {true, std::move(json), ""}; }
  static CommandReply Error(std::string text) { return {false, "null", std::move(text)}; }
};

class PluginRegistry;

struct Hooks {
  // Runs once on the UI thread after the windows exist; a returned text fails the start-up.
  std::function<std::optional<std::string>(AppHandle&)> setup;
  // Returns true to prevent the default handling (a close).
  std::function<bool(AppHandle&, const std::string& label, WindowEvent)> window_event;
  // The program's own commands, one at a time in arrival order on the command thread. Empty when
  // the name is not one of them.
  std::function<std::optional<CommandReply>(AppHandle&, const std::string& name, const nlohmann::json& args)> command;
  // True for a command that may wait on another program for long: it runs on a thread of its own
  // instead, so that it holds up no other command. None when empty.
  std::function<bool(const std::string& name)> command_waits;
  // Called off the UI thread, after the window is hidden; the loop ends once it returns.
  std::function<void(AppHandle&, RunEvent)> run_event;
  // The framework's plug-ins; none when empty.
  std::shared_ptr<const PluginRegistry> plugins;
};

// Builds the window and runs the event loop; returns the process's exit status.
int RunApp(const ShellConfig& config, Hooks hooks);

// The script that gives the page its command call and event listener.
extern const char* const kBridgeScript;

// The scheme and origin of the embedded page.
inline constexpr const char* kScheme = "brisel";
inline constexpr const char* kPageOrigin = "brisel://localhost";

}  // namespace brisel::shell
