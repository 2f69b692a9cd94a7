/*
 * Runs the page's commands by name and turns each result into a JSON answer. invoke_handler finds
 * the name in a constant table, wraps the arguments in a checking reader, runs the body to its end
 * and passes the answer to the responder. Errors take two routes to a rejection: a failed Result
 * is converted by the body, while a missing or ill-typed argument is thrown from the reader and
 * caught in invoke_handler. State that outlasts a call is reached through Managed.
 */
#include "core/commands/dispatcher.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "core/commands/queries.h"
#include "core/commands/upload.h"
#include "core/gif/gif.h"

namespace vidlark::commands {

namespace {

// A missing or ill-typed argument: the call is rejected before its body runs.
struct ArgumentError {
  std::string text;
};

// Typed access to the arguments of one call. It holds a view of the name and a reference to the
// JSON, so it must not outlive either. Keys that no body asks for go unnoticed.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::string text(const char* key) const { return convert(key, config::string_from_value); }
  uint32_t u32(const char* key) const { return convert(key, config::u32_from_value); }
  config::RecordConfig record(const char* key) const {
    return convert(key, config::config_from_value);
  }

 private:
  // The reader's return type picks T, so a new argument type needs just a reader function and a
  // one-line accessor.
  template <typename T>
  T convert(const char* key, Result<T> (*read)(const nlohmann::json&)) const {
    const nlohmann::json& value = get(key);
    auto r = read(value);
    if (!r.ok())
      throw ArgumentError{
          fmt::format("invalid args `{}` for command `{}`: {}", key, command_, r.error())};
    return std::move(r).value();
  }

  // Arguments that are no object, such as null or an array, count as having no keys. A key present
  // with the value null is returned, and its reader decides whether to accept it.
  const nlohmann::json& get(const char* key) const {
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) return *it;
    }
    throw ArgumentError{fmt::format("command {} missing required key {}", command_, key)};
  }

  std::string_view command_;
  const nlohmann::json& args_;
};

// Texts from the system (paths, device names) may hold bytes that are not UTF-8.
template <typename Json>
std::string compact(const Json& value) {
  // An indent of -1 keeps the text on one line. The replace handler puts U+FFFD in place of
  // invalid bytes, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string json_text(const nlohmann::json& value) {
  return compact(value);
}

Answer resolve(const nlohmann::json& value) {
  return Answer{true, json_text(value)};
}
// The text converts to a JSON string on the way, so quotes and line breaks in it arrive escaped.
Answer reject(const std::string& error) {
  return Answer{false, json_text(error)};
}

// The converter runs only for a successful result; an error goes out as its text.
template <typename T, typename F>
Answer answer(const Result<T>& r, F to_json) {
  return r.ok() ? resolve(to_json(*r)) : reject(r.error());
}

Answer text_answer(const Result<std::string>& r) {
  return answer(r, [](const std::string& s) { return nlohmann::json(s); });
}

using Body = Answer (*)(const Managed&, const Args&);

// The bodies are lambdas without captures, which is what lets them convert to a plain function
// pointer. Whatever a body needs must come through its two parameters.
struct Command {
  std::string_view name;
  Body body;
};

// A new command needs only a row here. Bodies that build an Answer themselves already hold
// finished JSON text; passing monitor or device objects through resolve would turn them into
// nlohmann::json and sort their keys.
const Command kCommands[] = {
    {"get_config",
     [](const Managed& m, const Args&) {
       return Answer{true, config::config_to_compact_json(config::config_snapshot(*m.app.config))};
     }},
    {"save_config",
     [](const Managed& m, const Args& a) {
       // The argument is read before the call is entered, so a bad one is rejected with the
       // configuration untouched.
       config::save_config_file(*m.app.config, a.record("config"));
       // Commands with no value to give answer with the JSON text null.
       return resolve(nullptr);
     }},
    {"get_output_path",
     [](const Managed& m, const Args&) { return resolve(get_output_path(m.app)); }},
    {"save_output_path",
     [](const Managed& m, const Args& a) {
       save_output_path(m.app, a.text("path"));
       return resolve(nullptr);
     }},
    {"start_recording",
     [](const Managed& m, const Args&) {
       return text_answer(recorder::start_recording(m.app, m.recorder));
     }},
    {"stop_recording",
     [](const Managed& m, const Args&) {
       return text_answer(recorder::stop_recording(m.app, m.recorder));
     }},
    {"pause_recording",
     [](const Managed& m, const Args&) {
       return text_answer(recorder::pause_recording(*m.recorder));
     }},
    {"resume_recording",
     [](const Managed& m, const Args&) {
       return text_answer(recorder::resume_recording(*m.recorder));
     }},
    {"get_recording_status",
     [](const Managed& m, const Args&) { return resolve(recording_status(m)); }},
    {"list_monitors",
     [](const Managed& m, const Args&) {
       auto list = list_monitors(*m.app.screen);
       if (!list) return reject(list.error());
       return Answer{true, compact(to_json(*list))};
     }},
    {"get_monitor_info",
     [](const Managed& m, const Args& a) {
       const uint32_t id = a.u32("id");
       auto info = commands::get_monitor_info(*m.app.screen, id);
       if (!info) return reject(info.error());
       return Answer{true, monitor_info_to_json(*info)};
     }},
    {"get_audio_devices",
     [](const Managed& m, const Args&) {
       // The audio system may be absent, so it is tested before being dereferenced.
       if (!m.app.audio) return reject("获取音频设备失败: no audio system");
       auto list = get_audio_devices(*m.app.audio);
       if (!list) return reject(list.error());
       return Answer{true, compact(to_json(*list))};
     }},
    {"export_gif",
     [](const Managed&, const Args& a) {
       // Separate statements fix the order of reading, so with several bad arguments the first one
       // here is reported. Inside the call's argument list the order would be unspecified.
       const std::string input = a.text("inputPath");
       const std::string output = a.text("outputPath");
       const uint32_t fps = a.u32("fps");
       const uint32_t width = a.u32("width");
       return text_answer(gif::export_gif(input, output, fps, width));
     }},
    {"upload_recording",
     [](const Managed&, const Args& a) {
       const std::string file = a.text("filePath");
       const std::string url = a.text("serverUrl");
       return text_answer(upload_recording(file, url));
     }},
    {"submit_annotation",
     [](const Managed&, const Args& a) {
       const std::string frame = a.text("frameData");
       log::info(target::kCommands, "收到标注帧数据: {} bytes", frame.size());
       return resolve(nullptr);
     }},
};

}  // namespace

// The values are read one after another, not as one snapshot, so a change in between can show in
// some of them only. Elapsed time is in whole seconds, 2.9 s giving 2, and stays 0 without a start
// time.
nlohmann::json recording_status(const Managed& m) {
  const bool recording = m.recorder->is_recording.load();
  const bool paused = m.recorder->is_paused->load();
  const uint64_t frames = m.recorder->frame_count.load();
  uint64_t elapsed = 0;
  {
    auto start = m.recorder->start_time.lock();
    if (*start) {
      const auto now = m.app.clock->now();
      // A clock at or before the start leaves 0; a negative difference cast to unsigned would
      // become a huge number.
      if (now > **start)
        elapsed = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - **start).count());
    }
  }
  // nlohmann::json keeps object keys in byte order, the order the page expects.
  return nlohmann::json{{"elapsedSecs", elapsed},
                        {"frameCount", frames},
                        {"isPaused", paused},
                        {"isRecording", recording}};
}

std::string get_output_path(const app::AppHandle& app) {
  return config::config_snapshot(*app.config).output_dir;
}

// Changes one field of a full snapshot and saves the whole record, so the other settings are
// carried over as they were when read.
void save_output_path(const app::AppHandle& app, const std::string& path) {
  auto record = config::config_snapshot(*app.config);
  record.output_dir = path;
  config::save_config_file(*app.config, std::move(record));
}

// The name must match exactly. For an unknown name the responder is left untouched, so the caller
// can still answer.
bool invoke_handler(const Managed& managed, std::string_view name, const nlohmann::json& args,
                    const Responder& respond) {
  for (const auto& command : kCommands) {
    if (command.name != name) continue;
    Answer a;
    try {
      a = command.body(managed, Args(command.name, args));
    } catch (const ArgumentError& e) {
      a = reject(e.text);
    }
    // Stands outside the try block, so nothing thrown by the responder is taken for an argument
    // error and answered a second time.
    respond(std::move(a));
    return true;
  }
  return false;
}

}  // namespace vidlark::commands
