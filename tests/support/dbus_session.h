#pragma once
// A private session bus (dbus-daemon) for tests of code that talks to the desktop over D-Bus,
// with DBUS_SESSION_BUS_ADDRESS pointing at it while the object lives; stopped by PID.
//
// GDBus keeps one shared session connection per process and, by default, ends the process when
// that connection closes. start() therefore opens the shared connection itself and turns that
// off, so stopping the daemon cannot end the test program. Start one bus per test program.

#include <sys/types.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vidlark::test {

class DbusSession {
 public:
  DbusSession() = default;
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  ::testing::AssertionResult start();
  void stop();

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::unique_ptr<ScopedEnv> env_;
  void* shared_connection_ = nullptr;  // GDBusConnection*, kept so it stays the shared one
};

}  // namespace vidlark::test
