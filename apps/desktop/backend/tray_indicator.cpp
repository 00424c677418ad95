// The tray on the desktop's StatusNotifier indicator through libayatana-appindicator3, loaded at
// run time so that the program links against nothing of it. GTK is touched on the UI thread only.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr guint kRegisterWaitSeconds = 3;
constexpr int kRebuildLimit = 3;

// The icon's text lives here under the mutex, for any thread; the indicator, its menu and the
// watch are the UI thread's alone.
class IndicatorHost final : public TrayHost, public std::enable_shared_from_this<IndicatorHost> {
 public:
  ~IndicatorHost() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (check_ != 0) g_source_remove(check_);
  }

  std::optional<std::string> Build(const TrayIcon& icon, std::function<void(const std::string&)> on_menu) override {
    if (std::optional<std::string> error = LoadApi(&api_)) return error;
    auto written = WriteIcon(icon.png);
    if (written.index() == 1) return "failed to write the tray icon: " + std::get<1>(written);
    // Named by its absolute path: a theme search path added to the indicator is walked again on
    // every theme change, and that walk crashed here once the window existed.
    icon_path_ = std::get<0>(written);
    handler_ = std::make_shared<std::function<void(const std::string&)>>(std::move(on_menu));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      icon_ = icon;
      icon_.png.clear();
    }
    if (!Create()) return std::string("failed to create the tray indicator");
    std::lock_guard<std::mutex> lock(mutex_);
    built_ = true;
    // The indicator library can see the watcher before its own bus connection has arrived, and then
    // never registers: a while after each watcher appears, an icon still not taken is built again.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected") != nullptr) {
      watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &OnWatcherAppeared,
                                &OnWatcherVanished, this, nullptr);
    }
    return std::nullopt;
  }

  bool SetTooltip(const std::string& icon_id, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!built_ || icon_id != icon_.id) return false;
    icon_.tooltip = text;
    shell::PostToUi([weak = weak_from_this()] {
      auto self = weak.lock();
      if (self == nullptr || self->indicator_ == nullptr) return;
      std::string title;
      {
        std::lock_guard<std::mutex> held(self->mutex_);
        title = self->icon_.tooltip;
      }
      self->api_.set_title(self->indicator_, title.c_str());
    });
    return true;
  }

  bool SetItemLabel(const std::string& item_id, const std::string& label) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TrayItem* item = FindItem(item_id);
    if (!built_ || item == nullptr) return false;
    item->label = label;
    shell::PostToUi([weak = weak_from_this(), item_id] {
      auto self = weak.lock();
      if (self == nullptr) return;
      auto it = self->widgets_.find(item_id);
      if (it == self->widgets_.end()) return;
      std::string text;
      {
        std::lock_guard<std::mutex> held(self->mutex_);
        text = self->FindItem(item_id)->label;
      }
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    });
    return true;
  }

 private:
  TrayItem* FindItem(const std::string& id) {
    for (TrayItem& item : icon_.menu) {
      if (!item.separator && item.id == id) return &item;
    }
    return nullptr;
  }

  // A menu and an indicator from the icon as it stands now. UI thread.
  bool Create() {
    TrayIcon icon;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      icon = icon_;
    }
    GtkWidget* menu = gtk_menu_new();
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels);
    std::map<std::string, GtkWidget*> widgets;
    for (const TrayItem& item : icon.menu) {
      GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.separator) {
        gtk_widget_set_sensitive(widget, item.enabled);
        g_signal_connect_data(widget, "activate", G_CALLBACK(&OnActivate), new Bound{item.id, handler_}, &FreeBound,
                              GConnectFlags(0));
        if (!item.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(GtkAccelerator(item.accelerator).c_str(), &key, &mods);
          if (key != 0) gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
        }
        widgets[item.id] = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
    }

    // Held here too: disposing of an indicator drops the library's reference to its menu.
    g_object_ref_sink(menu);
    void* indicator = api_.create(icon.id.c_str(), icon_path_.c_str(), kCategoryApplicationStatus);
    if (indicator == nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      g_object_unref(accels);
      return false;
    }
    api_.set_icon_full(indicator, icon_path_.c_str(), icon.tooltip.c_str());
    api_.set_title(indicator, icon.tooltip.c_str());
    api_.set_menu(indicator, GTK_MENU(menu));
    api_.set_status(indicator, kStatusActive);
    indicator_ = indicator;
    menu_ = menu;
    accels_ = accels;
    widgets_ = std::move(widgets);
    return true;
  }

  static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<IndicatorHost*>(data);
    self->rebuilds_ = 0;
    self->ScheduleCheck();
  }

  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<IndicatorHost*>(data);
    if (self->check_ != 0) g_source_remove(self->check_);
    self->check_ = 0;
  }

  void ScheduleCheck() {
    if (check_ != 0) g_source_remove(check_);
    check_ = g_timeout_add_seconds(kRegisterWaitSeconds, &OnCheck, this);
  }

  static gboolean OnCheck(gpointer data) {
    auto* self = static_cast<IndicatorHost*>(data);
    self->check_ = 0;
    gboolean connected = FALSE;
    if (self->indicator_ != nullptr) g_object_get(G_OBJECT(self->indicator_), "connected", &connected, nullptr);
    if (connected) return G_SOURCE_REMOVE;
    if (self->rebuilds_ >= kRebuildLimit) {
      std::fprintf(stderr, "[tray] the desktop's tray has not taken the icon\n");
      return G_SOURCE_REMOVE;
    }
    ++self->rebuilds_;
    std::fprintf(stderr, "[tray] the icon is not in the desktop's tray; building it again\n");
    self->Rebuild();
    self->ScheduleCheck();
    return G_SOURCE_REMOVE;
  }

  // The old indicator still holds the item's and the menu's object paths on the bus; disposing of
  // it frees them for the new one, even while a reference the library lost keeps it alive.
  void Rebuild() {
    void* old = indicator_;
    GtkWidget* old_menu = menu_;
    GtkAccelGroup* old_accels = accels_;
    indicator_ = nullptr;
    menu_ = nullptr;
    accels_ = nullptr;
    widgets_.clear();
    if (old != nullptr) {
      g_object_run_dispose(G_OBJECT(old));
      g_object_unref(old);
    }
    if (old_menu != nullptr) {
      gtk_widget_destroy(old_menu);
      g_object_unref(old_menu);
    }
    // Only now: the items' shortcut labels let go of the group while the menu is destroyed.
    if (old_accels != nullptr) g_object_unref(old_accels);
    if (!Create()) std::fprintf(stderr, "[tray] failed to create the tray indicator\n");
  }

  std::mutex mutex_;
  TrayIcon icon_;  // guarded by mutex_
  bool built_ = false;  // guarded by mutex_

  IndicatorApi api_;
  std::string icon_path_;
  std::shared_ptr<std::function<void(const std::string&)>> handler_;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accels_ = nullptr;
  std::map<std::string, GtkWidget*> widgets_;
  guint watch_ = 0;
  guint check_ = 0;
  int rebuilds_ = 0;
};

}  // namespace

std::shared_ptr<TrayHost> indicator_tray_host() { return std::make_shared<IndicatorHost>(); }

}  // namespace brisel::desktop
