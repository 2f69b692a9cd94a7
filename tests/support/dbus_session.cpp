/*
 * Starts a session bus daemon for a test, points the process environment at it and opens the GDBus
 * session connection. start() works in that order: the daemon prints its address and PID, both are
 * kept, and the address goes into the environment before GDBus looks it up. stop() ends the daemon
 * by PID, then drops the environment override and the connection reference; the destructor calls
 * it too.
 */
#include "support/dbus_session.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <gio/gio.h>

#include "platform/process.h"

namespace vidlark::test {

DbusSession::~DbusSession() {
  stop();
}

::testing::AssertionResult DbusSession::start() {
  if (pid_ > 0) return ::testing::AssertionSuccess();
  // --fork: the daemon detaches and its first process ends once the address and PID are printed.
  auto out = platform::run_process(
      {"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"});
  if (!out) return ::testing::AssertionFailure() << "dbus-daemon: " << out.error();
  if (out->exit_code != 0)
    return ::testing::AssertionFailure()
           << "dbus-daemon exit " << out->exit_code << ": " << out->err;
  std::istringstream lines(out->out);
  std::string pid_text;
  std::getline(lines, address_);
  std::getline(lines, pid_text);
  pid_ = static_cast<pid_t>(std::stol(pid_text));
  env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());

  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return ::testing::AssertionFailure() << "cannot reach the private bus: " << text;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  shared_connection_ = connection;
  return ::testing::AssertionSuccess();
}

// Does nothing unless a daemon PID is held, so the destructor may follow an explicit stop(). The
// wait is bounded: 500 polls of 2 ms, about one second, even if the PID is still there.
void DbusSession::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Not our child: wait for it to disappear rather than reaping it.
  for (int i = 0; i < 500 && ::kill(pid_, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pid_ = -1;
  env_.reset();
  if (shared_connection_ != nullptr) {
    g_object_unref(static_cast<GDBusConnection*>(shared_connection_));
    shared_connection_ = nullptr;
  }
}

}  // namespace vidlark::test
