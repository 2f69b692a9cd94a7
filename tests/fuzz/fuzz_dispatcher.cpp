// Random command names and argument objects through the dispatcher, with a recorder that is never
// started: no crash, exactly one answer per handled call, none otherwise, and every answer is JSON.
// ffmpeg and curl are kept out of reach (empty PATH) and every folder the bodies may write is a
// private temporary one.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/commands/dispatcher.h"

namespace {

class NoScreen final : public vidlark::platform::Screen {
 public:
  vidlark::Result<std::vector<vidlark::platform::Monitor>> monitors() override {
    vidlark::platform::Monitor m;
    m.name = "fuzz";
    m.width = 1920;
    m.height = 1080;
    m.scale = 1.25f;
    return std::vector<vidlark::platform::Monitor>{m};
  }
  vidlark::Result<void> capture(const vidlark::platform::Monitor&,
                                vidlark::platform::Image&) override {
    return vidlark::make_error("no capture while fuzzing");
  }
};

vidlark::commands::Managed& managed() {
  static vidlark::commands::Managed m = [] {
    char templ[] = "/tmp/vidlark-fuzz.XXXXXX";
    const std::string dir = ::mkdtemp(templ);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    ::setenv("PATH", "", 1);
    vidlark::commands::Managed out;
    out.app.config = std::make_shared<vidlark::config::AppState>();
    out.app.screen = std::make_shared<NoScreen>();
    out.recorder = std::make_shared<vidlark::recorder::RecorderState>();
    return out;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  std::string name = input.substr(0, nl);
  const std::string rest = nl == std::string::npos ? "" : input.substr(nl + 1);
  if (name == "start_recording") return 0;  // the recorder stays idle

  nlohmann::json args = nlohmann::json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = nlohmann::json::object({{"frameData", rest}});

  int answers = 0;
  const bool handled =
      vidlark::commands::invoke_handler(managed(), name, args, [&](vidlark::commands::Answer a) {
        ++answers;
        if (nlohmann::json::parse(a.json, nullptr, false).is_discarded()) std::abort();
      });
  if (answers != (handled ? 1 : 0)) std::abort();
  return 0;
}
