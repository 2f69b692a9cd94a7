// The tray icon as a StatusNotifierItem through Ayatana AppIndicator. The library talks to the
// tray host over the session bus and falls back to an XEmbed icon when no host is registered;
// with neither it stays silent, which is what this program wants on a bare desktop.
//
// What the hosts get: the item has no primary activation (no Activate method), so a host opens
// the menu on a left or right click; and no ToolTip property, so the tooltip text travels as the
// item's Title, which hosts show in its place. The one activation the library passes on is the
// secondary one (SecondaryActivate, a middle click on most hosts), and only to a visible item of
// the menu: the first entry serves as its target. The two are told apart because a choice in the
// host's menu arrives as a dbusmenu "item-activated" emission first, while the activation does
// not; the activation is reported as a left-button click on the icon.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>

#include "platform/env.h"
#include "shell/tray.h"

namespace vidlark::shell {
namespace {

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool looks_like_png(const std::string& bytes) {
  return bytes.size() > sizeof kPngSignature &&
         std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// The icon travels to the host as a name looked up in a theme folder of ours, so the bytes go to
// a private folder under the user's runtime folder.
Result<std::filesystem::path> write_icon(const std::string& id, const std::string& png) {
  auto runtime = platform::runtime_dir();
  if (!runtime) return make_error("cannot create the tray icon folder: " + runtime.error());
  const std::string pattern = (*runtime / "vidlark-tray-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (g_mkdtemp_full(buffer.data(), 0700) == nullptr)
    return make_error(std::string("cannot create the tray icon folder: ") + std::strerror(errno));
  const std::filesystem::path dir(buffer.data());
  const std::filesystem::path file = dir / ("vidlark-tray-" + id + ".png");
  GError* error = nullptr;
  if (!g_file_set_contents_full(file.c_str(), png.data(), static_cast<gssize>(png.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    std::string text = std::string("cannot write the tray icon: ") + error->message;
    g_error_free(error);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return make_error(std::move(text));
  }
  return dir;
}

// Set while a menu choice (from the host's menu or from activate_menu_item) is being delivered.
bool g_menu_choice = false;

gboolean forget_menu_choice(gpointer) {
  g_menu_choice = false;
  return G_SOURCE_REMOVE;
}

gboolean note_menu_choice(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  // A click on a separator is announced as well but reaches no widget.
  auto* item = static_cast<DbusmenuMenuitem*>(g_value_get_object(&params[0]));
  const char* type = item != nullptr ? dbusmenu_menuitem_property_get(item, "type") : nullptr;
  if (g_strcmp0(type, "separator") != 0) {
    g_menu_choice = true;
    // Whatever the choice led to has run by the next turn of the loop.
    g_idle_add_full(G_PRIORITY_HIGH, &forget_menu_choice, nullptr, nullptr);
  }
  return TRUE;  // stay installed
}

// The menu's mirror on the bus is built from dbusmenu items.
void watch_menu_choices() {
  static bool installed = false;
  if (installed) return;
  const GType type = dbusmenu_menuitem_get_type();
  gpointer klass = g_type_class_ref(type);
  const guint signal = g_signal_lookup("item-activated", type);
  if (signal != 0) {
    g_signal_add_emission_hook(signal, 0, &note_menu_choice, nullptr, nullptr);
    installed = true;
  }
  g_type_class_unref(klass);
}

class AppIndicatorTray final : public TrayIcon {
 public:
  explicit AppIndicatorTray(TrayOptions options) : options_(std::move(options)) {}

  ~AppIndicatorTray() override {
    for (GtkWidget* widget : widgets_) g_signal_handlers_disconnect_by_data(widget, this);
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
      g_object_unref(menu_);
    }
    if (!icon_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(icon_dir_, ignored);
    }
  }

  Result<void> build() {
    if (gdk_display_get_default() == nullptr)
      return make_error("cannot create the tray icon: no display");
    std::string icon_name = "application-x-executable";
    if (!options_.icon_png.empty()) {
      if (!looks_like_png(options_.icon_png))
        return make_error("cannot create the tray icon: the icon is not a PNG image");
      auto dir = write_icon(options_.id, options_.icon_png);
      if (!dir) return make_error(dir.error());
      icon_dir_ = *dir;
      icon_name = "vidlark-tray-" + options_.id;
    }

    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const auto& entry : options_.menu) {
      GtkWidget* widget = nullptr;
      if (entry.id.empty() && entry.text.empty()) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        items_.push_back(Item{entry.id, widget});
      }
      // Separators too: a host may send a click on one, which must not stay counted as a choice.
      g_signal_connect(widget, "activate", G_CALLBACK(&AppIndicatorTray::on_item), this);
      widgets_.push_back(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));

    indicator_ = app_indicator_new(options_.id.c_str(), icon_name.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return make_error("cannot create the tray icon");
    if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), options_.tooltip.c_str());
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_menu(indicator_, menu_);

    watch_menu_choices();
    if (!items_.empty()) app_indicator_set_secondary_activate_target(indicator_, items_[0].widget);

    // Registration with the host's watcher is asynchronous, and a host may come or go later.
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<AppIndicatorTray*>(self)->connected_ = connected;
                     }),
                     this);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected")) {
      gboolean connected = FALSE;
      g_object_get(indicator_, "connected", &connected, nullptr);
      connected_ = connected;
    }

    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  bool shown() const override { return connected_; }

  const std::string& id() const override { return options_.id; }

  void activate_menu_item(std::string_view item_id) override {
    for (const auto& item : items_) {
      if (item.id == item_id) {
        g_menu_choice = true;
        gtk_menu_item_activate(GTK_MENU_ITEM(item.widget));
        return;
      }
    }
  }

 private:
  struct Item {
    std::string id;
    GtkWidget* widget;
  };

  static void on_item(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    const bool chosen = std::exchange(g_menu_choice, false);
    if (!chosen && !self->items_.empty() && GTK_WIDGET(widget) == self->items_[0].widget) {
      on_activate(self);
      return;
    }
    for (const auto& item : self->items_) {
      if (item.widget == GTK_WIDGET(widget)) {
        // Copies: the handler may destroy the icon, and with it the id and the handler.
        const std::string id = item.id;
        const auto handler = self->options_.on_menu;
        if (handler) handler(id);
        return;
      }
    }
  }

  static void on_activate(AppIndicatorTray* self) {
    const auto handler = self->options_.on_icon;  // the handler may destroy the icon
    if (handler) {
      TrayEvent event;
      event.kind = TrayEvent::Kind::Click;
      event.button = MouseButton::Left;
      event.state = ButtonState::Up;
      handler(event);
    }
  }

  TrayOptions options_;
  std::filesystem::path icon_dir_;
  GtkMenu* menu_ = nullptr;
  std::vector<Item> items_;
  std::vector<GtkWidget*> widgets_;  // every row, separators included
  AppIndicator* indicator_ = nullptr;
  bool connected_ = false;  // a tray host's watcher has the icon
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayOptions options) {
  auto tray = std::make_unique<AppIndicatorTray>(std::move(options));
  if (auto built = tray->build(); !built) return make_error(built.error());
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace vidlark::shell
