#pragma once
// The command dispatcher: the page's calls by name, with a JSON object of arguments, answered
// exactly once with a JSON value or an error text. A pure function of the call and the managed
// state; the desktop layer only hands calls to it.
//
// Called on the event-loop thread, one call at a time; every body runs to its end before the
// answer is sent.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app/app_handle.h"
#include "core/recorder/recorder.h"

namespace vidlark::commands {

struct Answer {
  bool resolved = false;
  std::string json;  // resolved: the value as compact JSON; rejected: the error text as a string
  bool operator==(const Answer&) const = default;
};

using Responder = std::function<void(Answer)>;

// The managed state that bodies reach through the calling web view.
struct Managed {
  app::AppHandle app;
  recorder::SharedRecorder recorder;
};

// True when `name` is one of the program's commands; the answer has then been sent through
// `respond`. False, with nothing sent, for any other name.
bool invoke_handler(const Managed& managed, std::string_view name, const nlohmann::json& args,
                    const Responder& respond);

// The bodies that live in the dispatcher itself or need nothing but the state.
nlohmann::json recording_status(const Managed& managed);
std::string get_output_path(const app::AppHandle& app);
void save_output_path(const app::AppHandle& app, const std::string& path);

}  // namespace vidlark::commands
