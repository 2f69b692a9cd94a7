/*
 * Sends commands by name with JSON arguments through invoke_handler and compares whole answers,
 * resolved or rejected, as exact text. The Dispatcher fixture fills a Managed with a default
 * configuration, a fake screen, a fake audio system and a fresh recorder, and points the
 * configuration folder at a temporary directory. Tests go through call(), which also counts the
 * answers, and build their expectations with ok() and err(). Commands within one test share that
 * state, so their order matters wherever one saves settings or starts a recording.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "core/commands/dispatcher.h"
#include "platform/screen.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace vidlark::commands {

// GoogleTest finds this by argument-dependent lookup when a comparison of answers fails, so it
// stands outside the unnamed namespace below.
void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.resolved ? "resolved " : "rejected ") << a.json;
}

namespace {

using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

// Offers no default input and refuses streams, yet still lists two endpoints. The table test
// expects get_audio_devices to return just the first, Mic, so the Speakers entry is there to show
// that outputs are left out.
class NoAudio final : public platform::AudioSystem {
 public:
  std::optional<platform::InputDevice> default_input() override { return std::nullopt; }
  Result<platform::InputConfig> default_input_config(const platform::InputDevice&) override {
    return make_error("none");
  }
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::InputDevice&, const platform::InputConfig&, platform::AudioDataCallback,
      platform::AudioErrorCallback) override {
    return make_error("none");
  }
  Result<std::vector<platform::Endpoint>> endpoints() override {
    return std::vector<platform::Endpoint>{
        {true, "Mic", platform::InputConfig{2, 48000, platform::SampleFormat::I16}},
        {false, "Speakers", platform::InputConfig{2, 44100, platform::SampleFormat::F32}},
    };
  }
};

class Dispatcher : public ::testing::Test {
 protected:
  // The fake screen's 64, 48 and 2 come back in the monitor answers: two monitors, ids 0 and 1,
  // each 64 by 48, which makes id 2 the first one that does not exist.
  void SetUp() override {
    managed_.app.config = std::make_shared<config::AppState>(config::default_config());
    managed_.app.events = std::make_shared<test::RecordingEvents>();
    managed_.app.screen = std::make_shared<test::FakeScreen>(64, 48, 2);
    managed_.app.audio = std::make_shared<NoAudio>();
    managed_.recorder = std::make_shared<recorder::RecorderState>();
  }

  // Calls the dispatcher and checks that a handled call was answered exactly once.
  std::optional<Answer> call(std::string_view name, const json& args = json::object()) {
    // The callback writes to these locals by reference, and the count is read as soon as
    // invoke_handler returns, so a command has to answer before it returns. A late answer would
    // count as 0.
    int answers = 0;
    Answer got;
    const bool handled = invoke_handler(managed_, name, args, [&](Answer a) {
      ++answers;
      got = std::move(a);
    });
    // EXPECT rather than ASSERT, because GoogleTest's fatal checks need a function that returns
    // void. An unhandled name must not have called back at all.
    EXPECT_EQ(answers, handled ? 1 : 0) << name;
    // An empty optional means the name was not recognised; a command that ran and failed still
    // gives an Answer, with resolved false.
    if (!handled) return std::nullopt;
    return got;
  }
  static Answer ok(const std::string& json_text) { return Answer{true, json_text}; }
  // Rejections carry a JSON string, so dump() adds the quotes and escapes, while ok() takes text
  // that is JSON already.
  static Answer err(const std::string& text) { return Answer{false, json(text).dump()}; }

  // Members are built in this order and destroyed in reverse: the directory must exist before xdg_
  // takes its path, and managed_ goes first, while the folder and the environment are still in
  // place.
  TempDir dir_{"vidlark-dispatch"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().c_str()};
  ScopedEnv home_{"HOME", nullptr};
  Managed managed_;
};

TEST_F(Dispatcher, CommandsWithoutSideEffectsAnswerAsTheTableSays) {
  // Lacks width and names an input that does not exist. The expected answer is about width, so
  // arguments are checked before the file is looked at.
  const json gif_args = {{"inputPath", "/no/such.mp4"}, {"outputPath", "/tmp/x.gif"}, {"fps", 15}};
  struct Case {
    const char* name;
    json args;
    Answer expected;
  };
  const Case cases[] = {
      {"get_config", json::object(), ok(config::config_to_compact_json(config::default_config()))},
      {"get_output_path", json::object(), ok("\"影雀\"")},
      {"get_recording_status", json::object(),
       ok(R"({"elapsedSecs":0,"frameCount":0,"isPaused":false,"isRecording":false})")},
      {"pause_recording", json::object(), err("未在录制")},
      {"resume_recording", json::object(), err("未在录制")},
      {"stop_recording", json::object(), err("未在录制")},
      {"list_monitors", json::object(),
       ok(R"([{"id":0,"name":"fake-0","x":0,"y":0,"width":64,"height":48},)"
          R"({"id":1,"name":"fake-1","x":0,"y":0,"width":64,"height":48}])")},
      {"get_monitor_info",
       {{"id", 1}},
       ok(R"({"id":1,"name":"fake-1","x":0,"y":0,"width":64,"height":48})")},
      {"get_monitor_info", {{"id", 2}, {"extra", true}}, err("显示器 #2 不存在")},
      {"get_audio_devices", json::object(),
       ok(R"([{"id":0,"name":"Mic","sample_rate":48000,"channels":2}])")},
      {"upload_recording",
       {{"filePath", "/no/such/file"}, {"serverUrl", "http://127.0.0.1:9/"}},
       err("文件不存在: /no/such/file")},
      {"submit_annotation", {{"frameData", ""}}, ok("null")},
      // Missing keys name the command and the key; later keys are not read.
      {"export_gif", gif_args, err("command export_gif missing required key width")},
      {"save_output_path", json::object(),
       err("command save_output_path missing required key path")},
      {"get_monitor_info", json::array(), err("command get_monitor_info missing required key id")},
      // Ill-typed values carry the reader's description.
      {"get_monitor_info",
       {{"id", "0"}},
       err("invalid args `id` for command `get_monitor_info`: invalid type: string \"0\", expected "
           "u32")},
      {"get_monitor_info",
       {{"id", -1}},
       err("invalid args `id` for command `get_monitor_info`: invalid value: integer `-1`, "
           "expected u32")},
      {"get_monitor_info",
       {{"id", 1.5}},
       err("invalid args `id` for command `get_monitor_info`: invalid type: floating point `1.5`, "
           "expected u32")},
      {"export_gif",
       {{"inputPath", "a"}, {"outputPath", "b"}, {"fps", 12.5}, {"width", 480}},
       err("invalid args `fps` for command `export_gif`: invalid type: floating point `12.5`, "
           "expected u32")},
      {"save_output_path",
       {{"path", 5}},
       err("invalid args `path` for command `save_output_path`: invalid type: integer `5`, "
           "expected a string")},
      {"save_config",
       {{"config", {{"fps", 30}}}},
       err("invalid args `config` for command `save_config`: missing field `bitrate_kbps`")},
  };
  // Every case runs against the same managed_, so a command that changed the state could upset the
  // expectations after it.
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(*a, c.expected) << c.name << " " << c.args.dump();
  }
  // Nothing above wrote the configuration file.
  EXPECT_FALSE(std::filesystem::exists(config::config_path()));
}

// The query texts already carry the command's prefix; the answer holds it exactly once.
TEST_F(Dispatcher, MonitorQueryFailuresReachThePageWithOnePrefix) {
  ScopedEnv no_display("DISPLAY", nullptr);
  managed_.app.screen = platform::make_system_screen();
  struct Case {
    const char* name;
    json args;
    std::string prefix;
  };
  const Case cases[] = {
      {"list_monitors", json::object(), "获取显示器列表失败: "},
      {"get_monitor_info", {{"id", 0}}, "获取显示器失败: "},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    ASSERT_TRUE(a) << c.name;
    ASSERT_FALSE(a->resolved) << c.name << " " << a->json;
    const std::string text = json::parse(a->json);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    const std::string detail = text.substr(c.prefix.size());
    EXPECT_FALSE(detail.empty()) << "the screen's own text is missing";
    // Both prefixes begin with these characters, so finding them again in the rest would mean a
    // prefix was added twice.
    EXPECT_EQ(detail.find("获取显示器"), std::string::npos) << text;
  }
}

// The page's JSON may carry "\u0000"; the system reads a path or an argument only up to it, so such
// text must not reach the file check or curl.
TEST_F(Dispatcher, UploadRefusesTextHoldingNul) {
  // The file really exists. A check that stopped at the NUL would find it, or its folder in the
  // third case, and let the upload go on.
  const std::string file = (dir_.path() / "clip.mp4").string();
  test::write_file(file, "data");
  // Built by count, since a "\0" literal converted to std::string would stop at the NUL and come
  // out empty.
  const std::string nul(1, '\0');
  const std::string url = "http://127.0.0.1:9/api/upload";
  struct Case {
    // These are std::string, not const char* as in the other tables, so that the text after the
    // NUL is kept.
    std::string file_path;
    std::string server_url;
    Answer expected;
  };
  const Case cases[] = {
      {file + nul, url, err("文件不存在: " + file + nul)},
      {file + nul + "/../clip.mp4", url, err("文件不存在: " + file + nul + "/../clip.mp4")},
      {dir_.path().string() + nul + "clip.mp4", url,
       err("文件不存在: " + dir_.path().string() + nul + "clip.mp4")},
      {file, url + nul, err("上传失败: 服务器地址含有 NUL 字符")},
      {file, url + nul + "\" -o /tmp/elsewhere", err("上传失败: 服务器地址含有 NUL 字符")},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    auto a = call("upload_recording", {{"filePath", c.file_path}, {"serverUrl", c.server_url}});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, c.expected) << json(c.file_path).dump() << " " << json(c.server_url).dump();
    // The message that announces an upload must be absent, which shows that the refusal comes
    // before that step.
    EXPECT_FALSE(logs.contains_message("直传录制文件: " + c.file_path + " → " + c.server_url));
  }
}

// Covers case, surrounding spaces, a cut-off name, empty text and a trailing newline. For each,
// call() also checks that no answer was sent.
TEST_F(Dispatcher, OnlyTheExactNamesAreHandled) {
  for (const char* name : {"Get_config", "GET_CONFIG", "get_config ", " get_config", "get_confi",
                           "", "plugin:window|show", "get_config\n"})
    EXPECT_FALSE(call(name)) << name;
}

TEST_F(Dispatcher, ConfigurationCommandsChangeFileAndState) {
  auto record = config::default_config();
  record.fps = 60;
  record.capture_region = config::CaptureRegion{1, 2, 3, 4};
  json value = json::parse(config::config_to_compact_json(record));
  // Unknown fields in the record and extra arguments beside it are ignored: the file is compared
  // with the text of record, which has neither.
  value["unknown"] = "ignored";
  EXPECT_EQ(*call("save_config", {{"config", value}, {"other", 1}}), ok("null"));
  EXPECT_EQ(config::config_snapshot(*managed_.app.config), record);
  EXPECT_EQ(test::read_file(config::config_path()), config::config_to_pretty_json(record));
  EXPECT_EQ(*call("get_config"), ok(config::config_to_compact_json(record)));

  // A bad record changes neither the file nor the state.
  json bad = value;
  // The same field is first ill-typed and then missing, two separate ways for reading the record
  // to fail.
  bad["fps"] = 12.5;
  EXPECT_FALSE(call("save_config", {{"config", bad}})->resolved);
  bad.erase("fps");
  EXPECT_FALSE(call("save_config", {{"config", bad}})->resolved);
  EXPECT_EQ(config::config_snapshot(*managed_.app.config), record);
  EXPECT_EQ(test::read_file(config::config_path()), config::config_to_pretty_json(record));

  // The output folder alone, empty text included, with every other field kept.
  EXPECT_EQ(*call("save_output_path", {{"path", ""}, {"extra", 1}}), ok("null"));
  EXPECT_EQ(*call("get_output_path"), ok("\"\""));
  record.output_dir = "";
  EXPECT_EQ(*call("get_config"), ok(config::config_to_compact_json(record)));
  EXPECT_EQ(test::read_file(config::config_path()), config::config_to_pretty_json(record));
}

TEST_F(Dispatcher, OutputFolderThatIsNotUtf8KeepsTheFileReadable) {
  auto record = config::default_config();
  record.fps = 24;
  record.hotkey_pause = "Alt+P";
  // Sets the state without writing the file. The values that differ from the defaults show below
  // that saving a folder writes the whole current record, and that the reload did not fall back on
  // defaults.
  managed_.app.config->replace(record);
  const std::string raw = "/media/\xC9t\xE9";  // Latin-1 bytes, as an old disk names them
  EXPECT_EQ(*call("save_output_path", {{"path", raw}}), ok("null"));

  config::AppState reloaded;
  config::load_config(reloaded);
  // Each of the two invalid bytes has become U+FFFD, which is EF BF BD in UTF-8, and the t between
  // them is kept.
  record.output_dir = "/media/\xEF\xBF\xBDt\xEF\xBF\xBD";
  EXPECT_EQ(reloaded.snapshot(), record) << test::read_file(config::config_path());
  EXPECT_EQ(*call("get_config"), ok(config::config_to_compact_json(record)));
}

// 影 is one character but 3 bytes in UTF-8. The data URL counts in full, 22 bytes of header and 4
// of payload, with no base64 decoding.
TEST_F(Dispatcher, AnnotationFramesAreCountedInBytes) {
  log::Capture logs;
  EXPECT_EQ(*call("submit_annotation", {{"frameData", "影"}}), ok("null"));
  EXPECT_EQ(*call("submit_annotation", {{"frameData", "data:image/png;base64,AAAA"}}), ok("null"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::commands", "收到标注帧数据: 3 bytes"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "vidlark_lib::commands", "收到标注帧数据: 26 bytes"));
}

// Walks one recording through start, pause, resume and stop, where a repeated start or pause is
// rejected without disturbing the state, and then feeds the finished file to export_gif.
TEST_F(Dispatcher, RecordingCommandsReachTheRecorder) {
  TempDir tmp{"vidlark-dispatch-tmp"};
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  auto c = config::default_config();
  c.output_dir = (tmp.path() / "out").string();
  c.record_system_audio = false;
  managed_.app.config->replace(c);

  EXPECT_EQ(*call("start_recording"), ok("\"录制已开始\""));
  EXPECT_EQ(*call("start_recording"), err("已在录制中"));
  EXPECT_EQ(*call("pause_recording"), ok("\"已暂停\""));
  EXPECT_EQ(*call("pause_recording"), err("已暂停"));
  auto status = json::parse(call("get_recording_status")->json);
  EXPECT_EQ(status["isPaused"], true);
  EXPECT_EQ(status["isRecording"], true);
  EXPECT_EQ(*call("resume_recording"), ok("\"已恢复\""));
  // elapsedSecs is a whole number, so the recording has to run for over a second before it can
  // read 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  status = json::parse(call("get_recording_status")->json);
  EXPECT_GE(status["elapsedSecs"].get<int>(), 1);
  EXPECT_GT(status["frameCount"].get<int>(), 0);
  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped->resolved) << stopped->json;
  const std::string path = json::parse(stopped->json);
  EXPECT_TRUE(std::filesystem::exists(path));
  // Waits up to 2000 × 5 ms = 10 s until the fixture holds the last reference to the recorder, so
  // that nothing else is using it when the temporary folder goes away.
  for (int i = 0; i < 2000 && managed_.recorder.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto gif = call("export_gif", {{"inputPath", path},
                                 {"outputPath", (tmp.path() / "a.gif").string()},
                                 {"fps", 5},
                                 {"width", 32}});
  EXPECT_EQ(*gif, ok(json((tmp.path() / "a.gif").string()).dump()));
}

}  // namespace
}  // namespace vidlark::commands
