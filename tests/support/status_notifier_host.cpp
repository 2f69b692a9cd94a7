/*
 * Plays the tray side of the StatusNotifier protocol on a private session bus connection. start()
 * connects, exports the watcher object and takes its name; from then on GLib dispatches
 * registrations to on_method, which fills items_. The reading and driving methods all go through
 * call(), which sends an asynchronous request and pumps the default main context until the reply
 * is in. Nothing happens between pumps, so callbacks and callers share the members without locks
 * as long as one thread is used. stop() undoes start() in order.
 */
#include "support/status_notifier_host.h"

#include <thread>

namespace vidlark::test {
namespace {

// Each method takes one string, which lets on_method unpack its parameters before it looks at
// which method was called.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Object paths are accepted next to plain strings, since g_variant_get_string reads both. Null and
// any other type give an empty string, so a caller cannot tell these from an empty value.
std::string text_of(GVariant* value) {
  if (value == nullptr) return {};
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(value, nullptr);
  return {};
}

}  // namespace

// The condition is tested before the clock, so one that already holds succeeds even with no
// patience at all.
bool pump_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration must not block, or a quiet bus would keep the deadline from being noticed. The
    // short sleep is taken only when nothing was dispatched, so a burst of messages is handled
    // without delay.
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

StatusNotifierHost::~StatusNotifierHost() {
  stop();
}

::testing::AssertionResult StatusNotifierHost::start() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return ::testing::AssertionFailure() << "no session bus: " << text;
  }
  // A connection of its own can be closed by stop(), which the shared one from g_bus_get must not
  // be. The message bus flag makes GDBus introduce itself to the bus and obtain a unique name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection_ == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return ::testing::AssertionFailure() << "cannot connect: " << text;
  }
  // Losing the bus must not end the test process.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  introspection_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The empty third slot is the property setter: the interface declares its properties as
  // read-only.
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifierHost::on_method, &StatusNotifierHost::on_get_property, nullptr, {}};
  // The raw this pointer becomes the callbacks' data, so the object has to stay in place until
  // stop() unregisters it.
  registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                    introspection_->interfaces[0], &vtable, this,
                                                    nullptr, &error);
  if (registration_ == 0) {
    std::string text = error->message;
    g_error_free(error);
    return ::testing::AssertionFailure() << "cannot register the watcher: " << text;
  }
  // The name is taken after the object is exported, so that an item which sees the name appear
  // finds something to talk to.
  owner_id_ = g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<StatusNotifierHost*>(self)->owned_ = true;
      },
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<StatusNotifierHost*>(self)->lost_ = true;
      },
      this, nullptr);
  // Both callbacks arrive through the main loop, hence the pumping. The lost_ flag ends the wait
  // early, for instance when another watcher already holds the name. After a failure the
  // connection stays open until stop() or the destructor.
  if (!pump_main_loop_until([&] { return owned_ || lost_; }) || !owned_)
    return ::testing::AssertionFailure() << "cannot own org.kde.StatusNotifierWatcher";
  return ::testing::AssertionSuccess();
}

// A null connection_ means there is nothing to undo, so a repeated call, or the destructor after
// an explicit stop(), returns at once. The recorded items are kept.
void StatusNotifierHost::stop() {
  if (connection_ == nullptr) return;
  // The name and the object go first, while the connection can still carry the messages.
  if (owner_id_ != 0) g_bus_unown_name(owner_id_);
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  connection_ = nullptr;
  if (introspection_ != nullptr) g_dbus_node_info_unref(introspection_);
  introspection_ = nullptr;
  owner_id_ = registration_ = 0;
  // Cleared so that a later start() waits for its own answer from the bus and not an old one.
  owned_ = lost_ = false;
  // Let the name's release reach the items before the next test.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
}

void StatusNotifierHost::on_method(GDBusConnection* connection, const char* sender, const char*,
                                   const char*, const char* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierHost*>(data);
  const char* service = nullptr;
  // The & form borrows the text from parameters: it is not freed here, and Item makes its own
  // copy.
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An item names either its object path (on the sender's connection) or a bus name.
    Item item;
    // With sender ":1.42", the argument "/Tray/Item" gives {":1.42", "/Tray/Item"}, while
    // "org.example.Tray" gives that name with the default path.
    if (service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service, "/StatusNotifierItem"};
    }
    self->items_.push_back(item);
    // Name and path are joined without a separator, since the path brings its own slash:
    // ":1.42/Tray/Item". The property list uses the same form.
    const std::string id = item.service + item.path;
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", id.c_str()), nullptr);
  }
  // Every call needs an answer or its sender waits for a timeout. Host registrations also end
  // here, accepted but not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierHost::on_get_property(GDBusConnection*, const char*, const char*,
                                              const char*, const char* name, GError**,
                                              gpointer data) {
  auto* self = static_cast<StatusNotifierHost*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The interface declares three properties, so what is left is the item list. The result is a
  // floating reference, which GDBus takes over.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : self->items_)
    g_variant_builder_add(&builder, "s", (item.service + item.path).c_str());
  return g_variant_builder_end(&builder);
}

// An item that registered earlier counts too, and the first one is returned as a copy without
// being removed, so repeated calls give the same item.
std::optional<StatusNotifierHost::Item> StatusNotifierHost::wait_for_item() {
  if (!pump_main_loop_until([&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

// Returns a reply the caller must unref, or null with the reason in error. The floating parameters
// are consumed by the call. On success error is overwritten with an empty string.
GVariant* StatusNotifierHost::call(const std::string& destination, const std::string& path,
                                   const char* interface, const char* method, GVariant* parameters,
                                   std::string* error) {
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } pending;
  // Asynchronous, with the main loop pumped meanwhile: the item answers from this very thread.
  g_dbus_connection_call(
      connection_, destination.c_str(), path.c_str(), interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* e = nullptr;
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (e != nullptr) {
          p->error = e->message;
          g_error_free(e);
        }
        p->done = true;
      },
      &pending);
  // The default patience of 10 s exceeds the call's own limit of 5000 ms, so a silent item
  // normally ends as a timeout error delivered to the callback.
  pump_main_loop_until([&] { return pending.done; });
  if (!pending.done) {
    // The callback still refers to `pending`: keep pumping until it has run.
    pump_main_loop_until([&] { return pending.done; }, std::chrono::seconds(60));
  }
  if (error != nullptr) *error = pending.error;
  return pending.reply;
}

GVariant* StatusNotifierHost::property(const Item& item, const char* name) {
  std::string error;
  GVariant* reply = call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), &error);
  if (reply == nullptr) return nullptr;
  // The reply wraps the value in a variant. Unpacking yields a new reference, so the value
  // outlives the reply released below.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// No value means the property could not be read; an empty string can also mean that it was not
// text.
std::optional<std::string> StatusNotifierHost::string_property(const Item& item, const char* name) {
  GVariant* value = property(item, name);
  if (value == nullptr) return std::nullopt;
  std::string text = text_of(value);
  g_variant_unref(value);
  return text;
}

std::optional<std::vector<StatusNotifierHost::MenuRow>> StatusNotifierHost::menu(const Item& item) {
  auto path = string_property(item, "Menu");
  if (!path || path->empty()) return std::nullopt;
  std::string error;
  // Asks for the children of the root (id 0), one level deep; the empty name list requests all
  // properties.
  GVariant* reply = call(item.service, *path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), &error);
  if (reply == nullptr) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // The layout is a triple of id, properties and children, so index 2 below is the list of rows.
  // The revision is read only because the format has it.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuRow> rows;
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    // Children travel as an array of variants, so each needs unboxing before its triple can be
    // read. Both the box and its content are references to release.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuRow row;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, &grandchildren);
    // The borrowed text points into props and is copied into the row before props is released. A
    // lookup that finds no key, or one of another type, leaves the MenuRow default: a row without
    // "enabled" counts as enabled.
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) row.type = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) row.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) row.visible = flag;
    rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return rows;
}

::testing::AssertionResult StatusNotifierHost::click(const Item& item, int row_id) {
  auto path = string_property(item, "Menu");
  if (!path) return ::testing::AssertionFailure() << "the item has no menu";
  std::string error;
  // The arguments are the row id, the event name, a dummy data value and a timestamp of 0. Rows
  // are not checked against menu() first, so an unknown id is left for the item to judge.
  GVariant* reply =
      call(item.service, *path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", row_id, "clicked", g_variant_new_int32(0), 0u), &error);
  if (reply == nullptr) return ::testing::AssertionFailure() << "Event: " << error;
  g_variant_unref(reply);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StatusNotifierHost::secondary_activate(const Item& item) {
  std::string error;
  // The two numbers are the x and y of the pretended click. The reply matters only as a sign of
  // success.
  GVariant* reply = call(item.service, item.path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                         g_variant_new("(ii)", 10, 10), &error);
  if (reply == nullptr) return ::testing::AssertionFailure() << "SecondaryActivate: " << error;
  g_variant_unref(reply);
  return ::testing::AssertionSuccess();
}

}  // namespace vidlark::test
