#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace vidlark::platform {
namespace {

// The standard signals (1 to 31) that a child's /proc status lists as ignored and as blocked.
// glibc's posix_spawn leaves its own two internal real-time signals ignored in every child.
std::string dispositions(const std::string& status) {
  std::istringstream in(status);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"SigIgn:", "SigBlk:"}) {
      if (line.rfind(key, 0) != 0) continue;
      const unsigned long long bits = std::stoull(line.substr(std::strlen(key)), nullptr, 16);
      char text[64];
      std::snprintf(text, sizeof text, "%s%08llx\n", key, bits & 0x7fffffffULL);
      out += text;
    }
  }
  return out;
}

// The program ignores SIGPIPE for itself and may block signals on its threads; its children
// must start with neither, or a child writing into a closed pipe never ends.
TEST(Children, StartWithDefaultSignalDispositionsAndAnEmptyMask) {
  ignore_broken_pipe();
  struct sigaction old_hup {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const std::string clean = "SigBlk:00000000\nSigIgn:00000000\n";
  auto ran = run_process({"cat", "/proc/self/status"});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(dispositions(ran->out), clean);

  auto fed = FedProcess::start({"cat", "/proc/self/status"});
  ASSERT_TRUE(fed.ok()) << fed.error();
  auto finished = (*fed)->finish();
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(dispositions(finished->out), clean);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
}

// A terminal's Ctrl+C and hang-up go to its foreground process group: a child in ours would die of
// them while our own handler is still finishing the recording it encodes.
TEST(Children, RunInAProcessGroupOfTheirOwn) {
  // The fifth field of /proc/self/stat is the process group (the second, the name, is "(cat)").
  auto group_of = [](const std::string& stat) {
    std::istringstream in(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long parent = 0, group = 0;
    in >> state >> parent >> group;
    return group;
  };
  auto ran = run_process({"cat", "/proc/self/stat"});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_NE(group_of(ran->out), static_cast<long>(getpgrp())) << ran->out;

  auto fed = FedProcess::start({"cat", "/proc/self/stat"});
  ASSERT_TRUE(fed.ok()) << fed.error();
  auto finished = (*fed)->finish();
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_NE(group_of(finished->out), static_cast<long>(getpgrp())) << finished->out;
}

}  // namespace
}  // namespace vidlark::platform
