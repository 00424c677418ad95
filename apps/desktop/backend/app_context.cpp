/*
 * Turns constants fixed at build time into one AppContext and derives from it the narrower
 * settings that the shell and the updater take. app_context comes first: it parses the development
 * address and the version, sets the plug-in settings and stores pointers to the page assets and
 * the authority. ShellConfigFrom and UpdaterConfigFrom then only read that context. The two
 * parsers refuse bad text by throwing std::invalid_argument.
 */
#include "apps/desktop/backend/app_context.hpp"

#include <stdexcept>

#include "apps/desktop/shell/updater/endpoint.hpp"

namespace brisel::desktop {

namespace {

const std::uint8_t kWindowIcon[] = {
#include "apps/desktop/backend/icons/window_icon.inc"
};

constexpr const char* kUpdateEndpoint =
    "https://updates.brisel.app/api/v1/updates/brisel/{{target}}/{{arch}}/v{{current_version}}";
// Base64 of a minisign public-key file (comment line and key line); a setting of the build.
constexpr const char* kUpdatePubkey = BRISEL_UPDATER_PUBKEY;

// Takes decimal digits only and refuses an empty text or a leading zero: "0" gives 0 and "10"
// gives 10, but "07" throws. `whole` serves just the message.
std::uint64_t ParseNumber(const std::string& text, const std::string& whole) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) throw std::invalid_argument("invalid version: " + whole);
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("invalid version: " + whole);
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

SemVer ParseSemVer(const std::string& text) {
  SemVer v;
  std::string core = text;
  // The build part is cut off before a dash is looked for, because it may hold dashes itself:
  // "1.2.3+a-b" gives build "a-b" and no pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string::npos) {
    v.build = core.substr(plus + 1);
    core.resize(plus);
    if (v.build.empty()) throw std::invalid_argument("invalid version: " + text);
  }
  if (std::size_t dash = core.find('-'); dash != std::string::npos) {
    v.pre = core.substr(dash + 1);
    core.resize(dash);
    if (v.pre.empty()) throw std::invalid_argument("invalid version: " + text);
  }
  std::size_t a = core.find('.');
  std::size_t b = a == std::string::npos ? a : core.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) throw std::invalid_argument("invalid version: " + text);
  v.major = ParseNumber(core.substr(0, a), text);
  v.minor = ParseNumber(core.substr(a + 1, b - a - 1), text);
  v.patch = ParseNumber(core.substr(b + 1), text);
  return v;
}

Url ParseUrl(const std::string& text) {
  Url url;
  std::size_t sep = text.find("://");
  if (sep == std::string::npos) throw std::invalid_argument("invalid address: " + text);
  url.scheme = text.substr(0, sep);
  if (url.scheme != "http" && url.scheme != "https") throw std::invalid_argument("invalid address: " + text);
  std::string rest = text.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  url.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = authority.find(':');
  url.host = authority.substr(0, colon);
  if (url.host.empty()) throw std::invalid_argument("invalid address: " + text);
  if (colon != std::string::npos) {
    std::uint64_t port = ParseNumber(authority.substr(colon + 1), text);
    if (port > 65535) throw std::invalid_argument("invalid address: " + text);
    url.port = static_cast<int>(port);
  }
  return url;
}

std::string FillUpdateEndpoint(const std::string& endpoint, const std::string& version, const std::string& target,
                               const std::string& arch) {
  return updater::FillEndpoint(endpoint, version, target, arch);
}

AppContext app_context(PageAssets assets) {
  AppContext ctx;
  PackagedConfig& config = ctx.config;
  config.windows.push_back(WindowSettings{});
  config.dev_url = ParseUrl("http://localhost:1420/");
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  config.external_bin = {"binaries/quorix"};
  // The JSON library makes an object of a list whose items are all pairs starting with a string,
  // and an array of the single braced endpoint, which UpdaterConfigFrom reads as a vector.
  config.plugins = {
      {"shell", {{"open", true}}},
      {"updater", {{"endpoints", {kUpdateEndpoint}}, {"pubkey", kUpdatePubkey}}},
  };
  // Only the pointer to the table is kept, so the table has to outlive the context.
  ctx.assets = assets;
  ctx.package = PackageIdentity{kProductName, ParseSemVer(kVersion), "", "", "brisel-desktop"};
  ctx.authority = &shell::Authority::Packaged();
  ctx.default_window_icon = shell::Icon{32, 32, std::vector<std::uint8_t>(std::begin(kWindowIcon), std::end(kWindowIcon))};
  ctx.page_api_scripts = {shell::kBridgeScript};
  return ctx;
}

shell::ShellConfig ShellConfigFrom(const AppContext& context) {
  shell::ShellConfig out;
  out.product_name = context.config.product_name;
  out.version = context.config.version;
  out.identifier = context.config.identifier;
  // front() needs at least one window, which app_context provides. Settings not assigned below,
  // such as maximized, do not reach the shell.
  const WindowSettings& w = context.config.windows.front();
  out.window.label = w.label;
  out.window.title = w.title;
  out.window.width = w.width;
  out.window.height = w.height;
  out.window.min_width = w.min_width;
  out.window.min_height = w.min_height;
  out.window.resizable = w.resizable;
  out.window.decorations = w.decorations;
  out.window.visible = w.visible;
  out.window.focus = w.focus;
  out.window.center = w.center;
  out.window_icon = context.default_window_icon;
  out.assets = context.assets.table;
  out.authority = context.authority;
  const Url& dev = context.config.dev_url;
  // Puts ParseUrl's parts together again: a port of -1 is left out, and the path already begins
  // with a slash.
  out.dev_url = dev.scheme + "://" + dev.host + (dev.port >= 0 ? ":" + std::to_string(dev.port) : "") + dev.path;
  return out;
}

updater::UpdaterConfig UpdaterConfigFrom(const AppContext& context) {
  // at() throws when a name is missing, so the names here must match those app_context sets.
  const nlohmann::json& settings = context.config.plugins.at("updater");
  updater::UpdaterConfig out;
  out.endpoints = settings.at("endpoints").get<std::vector<std::string>>();
  out.pubkey = settings.at("pubkey").get<std::string>();
  out.current_version = context.config.version;
  out.product_name = context.config.product_name;
  return out;
}

}  // namespace brisel::desktop
