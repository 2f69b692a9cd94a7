#pragma once
// The application handle that command bodies, handlers and the recording threads carry: the
// configuration state and the outside services a recording talks to. Cheap to copy; every copy
// refers to the same state.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config/store.h"
#include "platform/audio_input.h"
#include "platform/clock.h"
#include "platform/screen.h"
#include "platform/thread.h"

namespace vidlark::app {

// Application-wide events, delivered to every window of the page. Sending never fails visibly.
// Thread-safe: called from the capture and encoding threads too.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

struct AppHandle {
  std::shared_ptr<config::AppState> config;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<platform::Screen> screen;
  std::shared_ptr<platform::AudioSystem> audio;
  platform::Clock* clock = &platform::system_clock();

  // Starts a named detached thread; empty: the system's threads. Tests put a failing one here.
  std::function<Result<void>(const std::string& name, std::function<void()> body)> spawn;

  void emit(std::string_view event, const nlohmann::json& payload) const {
    if (events) events->emit(event, payload);
  }
  Result<void> spawn_thread(const std::string& name, std::function<void()> body) const {
    return spawn ? spawn(name, std::move(body)) : platform::spawn_detached(name, std::move(body));
  }
};

}  // namespace vidlark::app
