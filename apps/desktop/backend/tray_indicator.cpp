// The tray on the desktop's StatusNotifier indicator through libayatana-appindicator3, loaded at
// run time so that the program links against nothing of it. GTK is touched on the UI thread only.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "apps/desktop/backend/tray.hpp"
#include "apps/desktop/shell/spawn.hpp"
#include "apps/desktop/shell/ui_queue.hpp"

namespace brisel::desktop {

namespace {

// The few calls used, as the library declares them.
struct IndicatorApi {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* name, const char* description) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kIconName = "brisel-desktop-tray";

// The library is never unloaded: the indicator lives as long as the process.
std::optional<std::string> LoadApi(IndicatorApi* api) {
  void* lib = nullptr;
  std::string errors;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                           "libappindicator3.so"}) {
    lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    const char* e = dlerror();
    errors += std::string(errors.empty() ? "" : "; ") + (e != nullptr ? e : name);
  }
  if (lib == nullptr) return "failed to load the tray library: " + errors;
  auto bind = [&](auto& fn, const char* symbol) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, symbol));
    return fn != nullptr;
  };
  if (!bind(api->create, "app_indicator_new") || !bind(api->set_status, "app_indicator_set_status") ||
      !bind(api->set_menu, "app_indicator_set_menu") ||
      !bind(api->set_icon_full, "app_indicator_set_icon_full") || !bind(api->set_title, "app_indicator_set_title")) {
    return std::string("the tray library lacks a function this program needs");
  }
  return std::nullopt;
}

// The indicator names its icon by file; the pictogram goes to the user's private runtime folder.
std::variant<std::string, std::string> WriteIcon(const std::vector<std::uint8_t>& png) {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/brisel-desktop";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, shell::SystemErrorText(errno));
  }
  std::string path = dir + "/" + kIconName + ".png";
  std::string tmp = path + "." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  int err = errno;
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(tmp.c_str());
    return std::variant<std::string, std::string>(std::in_place_index<1>, shell::SystemErrorText(err));
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, path);
}

// "CmdOrCtrl+Q" in GTK's form, "<Control>q".
std::string GtkAccelerator(const std::string& accelerator) {
  std::string out, part;
  std::vector<std::string> parts;
  for (char c : accelerator + "+") {
    if (c == '+') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (parts.empty()) return "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (m == "CmdOrCtrl" || m == "CommandOrControl" || m == "Ctrl" || m == "Control") out += "<Control>";
    else if (m == "Shift") out += "<Shift>";
    else if (m == "Alt") out += "<Alt>";
    else if (m == "Super") out += "<Super>";
  }
  std::string key = parts.back();
  if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
  return out + key;
}

// One menu item's id and the menu's handler.
struct Bound {
  std::string id;
  std::shared_ptr<std::function<void(const std::string&)>> handler;
};

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* b = static_cast<Bound*>(data);
  (*b->handler)(b->id);
}

void FreeBound(gpointer data, GClosure*) { delete static_cast<Bound*>(data); }

class IndicatorHost final : public TrayHost {
 public:
  std::optional<std::string> Build(const TrayIcon& icon, std::function<void(const std::string&)> on_menu) override {
    IndicatorApi api;
    if (std::optional<std::string> error = LoadApi(&api)) return error;
    auto written = WriteIcon(icon.png);
    if (written.index() == 1) return "failed to write the tray icon: " + std::get<1>(written);
    // Named by its absolute path: a theme search path added to the indicator is walked again on
    // every theme change, and that walk crashed here once the window existed.
    const std::string& icon_path = std::get<0>(written);

    auto handler = std::make_shared<std::function<void(const std::string&)>>(std::move(on_menu));
    GtkWidget* menu = gtk_menu_new();
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels);
    std::map<std::string, GtkWidget*> items;
    for (const TrayItem& item : icon.menu) {
      GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.separator) {
        gtk_widget_set_sensitive(widget, item.enabled);
        g_signal_connect_data(widget, "activate", G_CALLBACK(&OnActivate), new Bound{item.id, handler}, &FreeBound,
                              GConnectFlags(0));
        if (!item.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(GtkAccelerator(item.accelerator).c_str(), &key, &mods);
          if (key != 0) gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
        }
        items[item.id] = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
    }
    g_object_unref(accels);

    void* indicator = api.create(icon.id.c_str(), icon_path.c_str(), kCategoryApplicationStatus);
    if (indicator == nullptr) {
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return std::string("failed to create the tray indicator");
    }
    api.set_icon_full(indicator, icon_path.c_str(), icon.tooltip.c_str());
    api.set_title(indicator, icon.tooltip.c_str());
    api.set_menu(indicator, GTK_MENU(menu));
    api.set_status(indicator, kStatusActive);

    std::lock_guard<std::mutex> lock(mutex_);
    api_ = api;
    indicator_ = indicator;
    icon_id_ = icon.id;
    items_ = std::move(items);
    return std::nullopt;
  }

  bool SetTooltip(const std::string& icon_id, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (indicator_ == nullptr || icon_id != icon_id_) return false;
    void* indicator = indicator_;
    auto set_title = api_.set_title;
    shell::PostToUi([indicator, set_title, text] { set_title(indicator, text.c_str()); });
    return true;
  }

  bool SetItemLabel(const std::string& item_id, const std::string& label) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(item_id);
    if (it == items_.end()) return false;
    GtkWidget* widget = it->second;
    shell::PostToUi([widget, label] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget), label.c_str()); });
    return true;
  }

 private:
  std::mutex mutex_;
  IndicatorApi api_;
  void* indicator_ = nullptr;
  std::string icon_id_;
  std::map<std::string, GtkWidget*> items_;
};

}  // namespace

std::shared_ptr<TrayHost> indicator_tray_host() { return std::make_shared<IndicatorHost>(); }

}  // namespace brisel::desktop
