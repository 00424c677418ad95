#pragma once
// The packaged application context: identity, the one window, plug-in settings, the page's
// capability set and the embedded page, all fixed when the program is built.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/app.hpp"
#include "apps/desktop/shell/assets.hpp"
#include "apps/desktop/shell/capability.hpp"
#include "apps/desktop/shell/updater/updater.hpp"

namespace brisel::desktop {

inline constexpr const char* kIdentifier = "app.brisel.desktop";
inline constexpr const char* kProductName = "Brisel";
inline constexpr const char* kVersion = "0.4.7";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
// Throws std::invalid_argument on anything that is not a semantic version.
SemVer ParseSemVer(const std::string& text);

struct Url {
  std::string scheme, host, path;
  int port = -1;
};
// Throws std::invalid_argument when the text is not an absolute http(s) address.
Url ParseUrl(const std::string& text);

struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Brisel";
  int width = 720, height = 500;
  int min_width = 560, min_height = 400;
  bool center = false, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false, skip_taskbar = false;
};

struct PackagedConfig {
  std::string product_name = kProductName;
  std::string version = kVersion;
  std::string identifier = kIdentifier;
  std::vector<WindowSettings> windows;
  Url dev_url;
  std::string frontend_dist = "../build";
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  nlohmann::json plugins;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors, description;
  std::string package_name;
};

struct PageAssets {
  const shell::AssetTable* table = nullptr;
};

struct AppContext {
  PackagedConfig config;
  PackageIdentity package;
  shell::Icon default_window_icon;
  const shell::Authority* authority = nullptr;
  PageAssets assets;
  std::vector<const char*> page_api_scripts;
};

// Throws when a constant fails to parse.
AppContext app_context(PageAssets assets);

// The shell's view of the context.
shell::ShellConfig ShellConfigFrom(const AppContext& context);

// The updater plug-in's settings from the packaged configuration.
updater::UpdaterConfig UpdaterConfigFrom(const AppContext& context);

// The update address with its placeholders filled.
std::string FillUpdateEndpoint(const std::string& endpoint, const std::string& version, const std::string& target,
                               const std::string& arch);

}  // namespace brisel::desktop
