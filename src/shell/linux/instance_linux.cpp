// The single-instance claim on Linux. On the session bus the program owns its identifier and
// exports the org.freedesktop.Application interface at the path derived from it, as GApplication
// does, so the desktop's own launchers can activate it too.

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/env.h"
#include "shell/instance.h"
#include "shell/log_targets.h"

namespace vidlark::shell {

namespace {

constexpr const char* kInterfaceXml = R"(
<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg type="s" name="action_name" direction="in"/>
      <arg type="av" name="parameter" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>
)";

// RequestName's flag and answers (D-Bus specification).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

std::string object_path(const std::string& identifier) {
  std::string path = "/" + identifier;
  for (char& c : path)
    if (c == '.') c = '/';
  return path;
}

class Unclaimed final : public InstanceGuard {};

class LockGuard final : public InstanceGuard {
 public:
  explicit LockGuard(int fd) : fd_(fd) {}
  ~LockGuard() override { ::close(fd_); }

 private:
  int fd_;
};

class BusGuard final : public InstanceGuard {
 public:
  BusGuard(GDBusConnection* bus, std::string name, std::function<void()> on_activate)
      : bus_(bus), name_(std::move(name)), on_activate_(std::move(on_activate)) {}

  ~BusGuard() override {
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (owned_) {
      // At once rather than when the connection closes: a restart in place (exec) starts the new
      // program while the bus may not yet have seen this one go.
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    g_object_unref(bus_);
  }

  bool export_object() {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, &error);
    if (!info) {
      g_error_free(error);
      return false;
    }
    static const GDBusInterfaceVTable vtable = {&BusGuard::on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        bus_, object_path(name_).c_str(), info->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (registration_ == 0) {
      log::write(log::Level::Warn, target::kInstance,
                 fmt::format("cannot export the instance object: {}", error->message));
      g_error_free(error);
      return false;
    }
    return true;
  }

  // The answer of RequestName, or 0 when the call failed.
  guint32 request_name() {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
      log::write(log::Level::Warn, target::kInstance,
                 fmt::format("cannot ask for the bus name {}: {}", name_, error->message));
      g_error_free(error);
      return 0;
    }
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    owned_ = answer == kPrimaryOwner || answer == kAlreadyOwner;
    return answer;
  }

  // Asks the owner of the name to come forward; false when it did not answer.
  bool activate_owner() {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    if (const char* id = g_getenv("DESKTOP_STARTUP_ID"))
      g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, name_.c_str(), object_path(name_).c_str(), "org.freedesktop.Application", "Activate",
        g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
        &error);
    if (!r) {
      log::write(log::Level::Debug, target::kInstance,
                 fmt::format("the running instance did not answer: {}", error->message));
      g_error_free(error);
      return false;
    }
    g_variant_unref(r);
    return true;
  }

  bool owned() const { return owned_; }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<BusGuard*>(data);
    if (std::strcmp(method, "ActivateAction") == 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                            "the program has no actions");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    log::write(log::Level::Debug, target::kInstance, "asked to come forward by a later start");
    if (self->on_activate_) self->on_activate_();
  }

  GDBusConnection* bus_;
  std::string name_;
  std::function<void()> on_activate_;
  guint registration_ = 0;
  bool owned_ = false;
};

// Without a bus nobody can be asked to come forward: the lock only keeps a second copy out.
std::unique_ptr<InstanceGuard> claim_by_lock(const std::string& identifier) {
  auto dir = platform::runtime_dir();
  if (!dir) {
    log::write(log::Level::Warn, target::kInstance,
               fmt::format("running without a single-instance lock: {}", dir.error()));
    return std::make_unique<Unclaimed>();
  }
  const std::string path = (*dir / (identifier + ".lock")).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log::write(log::Level::Warn, target::kInstance,
               fmt::format("running without a single-instance lock: cannot open {}: {}", path,
                           std::strerror(errno)));
    return std::make_unique<Unclaimed>();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    log::write(log::Level::Warn, target::kInstance,
               fmt::format("running without a single-instance lock: {}", std::strerror(err)));
    return std::make_unique<Unclaimed>();
  }
  return std::make_unique<LockGuard>(fd);
}

}  // namespace

std::unique_ptr<InstanceGuard> claim_instance(const std::string& identifier,
                                              std::function<void()> on_activate) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::write(log::Level::Debug, target::kInstance,
               fmt::format("no session bus ({}): a lock in the runtime folder instead",
                           error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return claim_by_lock(identifier);
  }
  // The bus going away must not end the program on the spot, as GLib's default would.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto guard = std::make_unique<BusGuard>(bus, identifier, std::move(on_activate));
  if (!guard->export_object()) return claim_by_lock(identifier);
  // The owner may be on its way out (a restart in place, a quit just chosen): when it does not
  // answer, ask for the name again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const guint32 answer = guard->request_name();
    if (answer == 0) return claim_by_lock(identifier);
    if (guard->owned()) return guard;
    if (guard->activate_owner()) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log::write(
      log::Level::Warn, target::kInstance,
      fmt::format("{} is held by a process that does not answer; running beside it", identifier));
  return std::make_unique<Unclaimed>();
}

}  // namespace vidlark::shell
