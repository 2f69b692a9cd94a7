#pragma once
// A stand-in for a desktop's tray: it owns org.kde.StatusNotifierWatcher on the session bus, as
// a panel does, records the items that register, and reads and drives them the way a panel does
// (their properties, their menu over com.canonical.dbusmenu, clicks and activations).
//
// Everything runs on the default GLib main context of the calling thread, which is pumped while
// a call waits, so the items may live in the same process and thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace vidlark::test {

// Runs the default main context until `done` holds; false when it did not within `patience`.
bool pump_main_loop_until(const std::function<bool()>& done,
                          std::chrono::milliseconds patience = std::chrono::seconds(10));

class StatusNotifierHost {
 public:
  struct Item {
    std::string service;  // the bus name of its owner
    std::string path;     // its object path
  };
  struct MenuRow {
    int id = 0;
    std::string label;
    std::string type;  // "separator" or empty for a standard item
    bool enabled = true;
    bool visible = true;
  };

  StatusNotifierHost() = default;
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // Connects to the session bus on a connection of its own and owns the watcher's name.
  ::testing::AssertionResult start();
  void stop();  // gives up the name and closes the connection

  const std::vector<Item>& items() const { return items_; }
  // Waits for the first registration.
  std::optional<Item> wait_for_item();

  // A property of the item's org.kde.StatusNotifierItem interface; null on failure. The caller
  // owns the result.
  GVariant* property(const Item& item, const char* name);
  std::optional<std::string> string_property(const Item& item, const char* name);
  // The top-level rows of the item's menu, in order.
  std::optional<std::vector<MenuRow>> menu(const Item& item);
  // Sends the menu event "clicked" for the row with that id.
  ::testing::AssertionResult click(const Item& item, int row_id);
  ::testing::AssertionResult secondary_activate(const Item& item);

 private:
  GVariant* call(const std::string& destination, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters, std::string* error);
  static void on_method(GDBusConnection* connection, const char* sender, const char* path,
                        const char* interface, const char* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const char* sender,
                                   const char* path, const char* interface, const char* name,
                                   GError** error, gpointer self);

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* introspection_ = nullptr;
  guint registration_ = 0;
  guint owner_id_ = 0;
  bool owned_ = false;
  bool lost_ = false;
  std::vector<Item> items_;
};

}  // namespace vidlark::test
