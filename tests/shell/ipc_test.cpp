/*
 * Follows a page's request through its stages: the text is parsed into a request or a refusal, the
 * router checks the grant and picks a handler, and the answer is turned back into text for the
 * page. Answers are collected through a callback held by the reply object, so the tests can count
 * them as well as compare them. The later tests run the window, app, event and process plugins
 * against a fake app that records what was done to it.
 */
#include "shell/ipc.h"

#include <gtest/gtest.h>

#include "shell/plugins.h"
#include "support/fake_app.h"

namespace vidlark::shell {
namespace {

using nlohmann::json;

TEST(Wire, RequestsAreObjectsWithANumericIdAndACommand) {
  // Missing and null args are both accepted, while the id must be a non-negative number and the
  // command a string.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"id":1,"cmd":"get_config"})", true},
      {R"({"id":2,"cmd":"save_config","args":{"config":{}}})", true},
      {R"({"id":3,"cmd":"x","args":null})", true},
      {R"({"id":"1","cmd":"get_config"})", false},
      {R"({"id":-1,"cmd":"get_config"})", false},
      {R"({"cmd":"get_config"})", false},
      {R"({"id":1})", false},
      {R"({"id":1,"cmd":7})", false},
      {R"([1,"get_config"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request(c.text).ok(), c.ok) << c.text;
  auto r = parse_request(R"({"id":9,"cmd":"a","args":{"k":1}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, 9u);
  EXPECT_EQ(r->args, (json{{"k", 1}}));
}

// A refused text that names its id is answered; one whose id cannot be read is not.
TEST(Wire, RefusedRequestsKeepTheirIdWhenItCanBeRead) {
  // Nesting this deep is refused, yet the id still has to be found, whether it stands before the
  // payload (id 1) or after it (id 2).
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');
  // The request object is the first level.
  const std::string just_deep_enough =
      std::string(kMaxRequestDepth - 1, '[') + std::string(kMaxRequestDepth - 1, ']');
  // With the enclosing object as level one, kMaxRequestDepth - 1 arrays reach the limit exactly,
  // and one more array goes past it.
  const std::string one_too_deep =
      std::string(kMaxRequestDepth, '[') + std::string(kMaxRequestDepth, ']');
  struct Case {
    std::string text;
    std::optional<uint64_t> id;  // of the refusal; nothing: accepted when `accepted`
    bool accepted;
  } cases[] = {
      {R"({"id":1,"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + deep + "}}", 1,
       false},
      {R"({"cmd":"x","args":{"payload":)" + deep + R"(},"id":2})", 2, false},
      {R"({"id":3,"cmd":"x","args":)" + one_too_deep + "}", 3, false},
      {R"({"id":4,"cmd":"x","args":)" + just_deep_enough + "}", std::nullopt, true},
      {R"({"id":5,"cmd":"x","args":{"text":"\ud800"}})", 5, false},
      {R"({"id":6,"cmd":"x","args":{"text":"a\udc00b"}})", 6, false},
      {R"({"id":7,"cmd":"x","args":{"text":"\ud800\u0041"}})", 7, false},
      {R"({"id":8,"cmd":"x","args":{"text":"\ud83d\ude00"}})", std::nullopt, true},
      {R"({"id":9,"cmd":"x","args":{"text":"\\ud800"}})", std::nullopt, true},
      {R"({"id":10})", 10, false},
      {R"({"id":11,"cmd":7})", 11, false},
      {R"({"id":12,"cmd":null})", 12, false},
      {R"({"id":13,"cmd":["a"]})", 13, false},
      {R"({"id":"14","cmd":"x"})", std::nullopt, false},
      {R"({"cmd":"x","args":{"t":"\ud800"}})", std::nullopt, false},
      {R"({"id":15,"cmd":"x")", std::nullopt, false},
      {deep, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, or a failure on the deep cases would print about 160000 brackets.
    const std::string shown = c.text.substr(0, 60);
    auto read = read_request(c.text);
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<Request>(read)) << shown;
      continue;
    }
    // get_if gives null when the request was accepted after all, so the assertion must come before
    // the pointer is used.
    const auto* refused = std::get_if<RequestRefusal>(&read);
    ASSERT_NE(refused, nullptr) << shown;
    EXPECT_EQ(refused->id, c.id) << shown;
    EXPECT_FALSE(refused->error.empty()) << shown;
  }
}

TEST(Wire, RepliesAndEvents) {
  // The second field of an answer is already JSON text. It is placed in the message as it stands,
  // so an object stays an object and is not quoted again.
  EXPECT_EQ(reply_message(4, {true, R"({"a":1})"}), R"({"id":4,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_message(5, {false, R"("失败: x")"}), R"({"id":5,"ok":false,"value":"失败: x"})");
  EXPECT_EQ(json::parse(event_message("recording-progress", {{"frame", 3}})),
            (json{{"event", "recording-progress"}, {"payload", {{"frame", 3}}}}));
  // The script hands the text over as a JSON string literal: nothing in it can break out.
  const std::string script = dom_event_script(kReplyEvent, "\"</script>\\u2028'");
  EXPECT_EQ(
      script,
      R"(void window.dispatchEvent(new CustomEvent("vidlark:ipc-reply", {detail: "\"</script>\\u2028'"})))");
}

// Every request reaches exactly one answer, whatever its body does.
class Routing : public ::testing::Test {
 protected:
  // router_ is declared before the two counters and so is built before they are set. The handlers
  // may capture this here, but must not touch the counters until a request is routed.
  Routing()
      : router_(plugins(),
                CommandGate({{"plugin:t|once", {"main"}, true},
                             {"plugin:t|twice", {"main"}, true},
                             {"plugin:t|never", {"main"}, true},
                             {"plugin:t|throws", {"main"}, true},
                             {"plugin:t|missing", {"main"}, true},
                             {"plugin:t|refused", {"annotation"}, true}}),
                [this](App&, std::string_view name, const json&, const Reply& reply) {
                  // Returning false tells the router that the name is not known here; for the
                  // command "unknown" this ends in a "not found" answer.
                  if (name != "own") return false;
                  ++own_calls_;
                  reply.resolve("own answer");
                  return true;
                }) {}

  // The commands cover the ways a handler can end: one answer, several, none, and an exception.
  // "missing" is granted in the gate but has no entry here, while "refused" has an entry but is
  // granted to the other window, so its handler must not run from main.
  std::vector<Plugin> plugins() {
    Plugin p{"t", {}};
    p.commands = {
        {"once",
         [this](App&, const CallOrigin&, const json&, const Reply& r) {
           ++plugin_calls_;
           r.resolve(1);
         }},
        {"twice",
         [this](App&, const CallOrigin&, const json&, const Reply& r) {
           ++plugin_calls_;
           // The first answer stands; the rejection and the second value after it must leave no
           // trace.
           r.resolve(1);
           r.reject("late");
           r.resolve(2);
         }},
        {"never", [this](App&, const CallOrigin&, const json&, const Reply&) { ++plugin_calls_; }},
        {"throws",
         [this](App&, const CallOrigin&, const json&, const Reply&) {
           ++plugin_calls_;
           throw std::runtime_error("boom");
         }},
        {"refused",
         [this](App&, const CallOrigin&, const json&, const Reply& r) {
           ++plugin_calls_;
           r.resolve(1);
         }},
    };
    return {p};
  }

  std::vector<commands::Answer> route(const std::string& command,
                                      CallOrigin origin = {"main", true}) {
    std::vector<commands::Answer> answers;
    {
      // The inner block destroys the local handle before the answers are returned. A reply dropped
      // unanswered reports at that moment, which is how "never" still gives one entry. The vector
      // is declared outside the block because the callback writes to it during that destruction.
      Reply reply([&answers](const commands::Answer& a) { answers.push_back(a); });
      router_.route(app_, origin, Request{1, command, json::object()}, reply);
    }
    return answers;
  }

  test::FakeApp app_;
  Router router_;
  int own_calls_ = 0;
  int plugin_calls_ = 0;
};

TEST_F(Routing, EachRequestIsAnsweredExactlyOnce) {
  // Values are JSON text, so strings carry their own quotes and the number 1 does not. The
  // counters tell a refusal by the gate from a failure in the handler: "throws" has run once, a
  // call from the wrong window has not run at all. A name with the plugin prefix but no bar, such
  // as "plugin:t", is refused by the grant check and not reported as unknown.
  struct Case {
    std::string command;
    CallOrigin origin;
    bool resolved;
    std::string value;
    int own, plugin;
  } cases[] = {
      {"own", {"main", true}, true, R"("own answer")", 1, 0},
      {"own",
       {"main", false},
       false,
       R"("own not allowed on window \"main\" from a remote page")",
       0,
       0},
      {"unknown", {"main", true}, false, R"("command unknown not found")", 0, 0},
      {"plugin:t|once", {"main", true}, true, "1", 0, 1},
      {"plugin:t|twice", {"main", true}, true, "1", 0, 1},
      {"plugin:t|never", {"main", true}, false, R"("request dropped without an answer")", 0, 1},
      {"plugin:t|throws", {"main", true}, false, R"("plugin:t|throws: boom")", 0, 1},
      {"plugin:t|missing",
       {"main", true},
       false,
       R"("plugin:t|missing is not supported on this platform")",
       0,
       0},
      {"plugin:t|refused",
       {"main", true},
       false,
       R"("plugin:t|refused not allowed on window \"main\"")",
       0,
       0},
      {"plugin:t|once",
       {"annotation", true},
       false,
       R"("plugin:t|once not allowed on window \"annotation\"")",
       0,
       0},
      {"plugin:t|once",
       {"main", false},
       false,
       R"("plugin:t|once not allowed on window \"main\" from a remote page")",
       0,
       0},
      {"plugin:t", {"main", true}, false, R"("plugin:t not allowed on window \"main\"")", 0, 0},
  };
  for (const auto& c : cases) {
    // The fixture lives through the whole table, so the counts must start from zero for each case.
    own_calls_ = plugin_calls_ = 0;
    auto answers = route(c.command, c.origin);
    // Stops the test when the count is wrong, so that answers[0] below is there to be read.
    ASSERT_EQ(answers.size(), 1u) << c.command;
    EXPECT_EQ(answers[0], (commands::Answer{c.resolved, c.value})) << c.command;
    EXPECT_EQ(own_calls_, c.own) << c.command;
    EXPECT_EQ(plugin_calls_, c.plugin) << c.command;
  }
}

TEST_F(Routing, AnswersGivenLaterFromCopiesCountOnce) {
  std::vector<commands::Answer> answers;
  std::optional<Reply> kept;
  {
    Reply reply([&answers](const commands::Answer& a) { answers.push_back(a); });
    // Copies share one answer. The original dies at the end of this block, but the dropped-request
    // answer is not sent while this copy lives.
    kept = reply;
  }
  EXPECT_TRUE(answers.empty());  // a copy still lives: no answer yet
  kept->resolve(true);
  kept->resolve(false);
  EXPECT_TRUE(kept->answered());
  // Destroying the last copy of an answered reply adds nothing, so the count stays at one and the
  // first value, true, is kept.
  kept.reset();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (commands::Answer{true, "true"}));
}

// The framework's own plugins, routed as the page calls them, with the real grant table.
TEST(CorePlugins, WindowAppAndEventCommands) {
  test::FakeApp app;
  auto context = build_context();
  ASSERT_TRUE(context.ok());
  // The context moves into the app first, because the gate on the next line is built from the
  // grants stored there.
  app.context_ = std::move(*context);
  Router router(core_plugins(), CommandGate(app.context_.grants), {});
  // Calls that leave out args send JSON null, so the commands without parameters are also tested
  // for coping with that.
  auto call = [&](const std::string& window, const std::string& command, json args = {}) {
    std::vector<commands::Answer> answers;
    router.route(app, {window, true}, Request{1, command, std::move(args)},
                 Reply([&answers](const commands::Answer& a) { answers.push_back(a); }));
    EXPECT_EQ(answers.size(), 1u) << command;
    return answers.empty() ? commands::Answer{} : answers[0];
  };
  EXPECT_EQ(call("main", "plugin:app|version"), (commands::Answer{true, R"("1.0.4")"}));
  EXPECT_EQ(call("main", "plugin:window|show", {{"label", "annotation"}}),
            (commands::Answer{true, "null"}));
  // Without a label the command acts on the calling window: these two land in the record of
  // "annotation", next to the "show" that main sent there by label, and main's own record stays
  // empty.
  EXPECT_EQ(call("annotation", "plugin:window|set_fullscreen", {{"value", true}}).resolved, true);
  EXPECT_EQ(call("annotation", "plugin:window|set_focus").resolved, true);
  EXPECT_EQ(app.fake("annotation").calls,
            (std::vector<std::string>{"show", "fullscreen", "set_focus"}));
  EXPECT_TRUE(app.fake("main").calls.empty());
  EXPECT_EQ(call("main", "plugin:window|is_visible", {{"label", "annotation"}}),
            (commands::Answer{true, "true"}));
  EXPECT_FALSE(call("main", "plugin:window|show", {{"label", "nosuch"}}).resolved);
  EXPECT_FALSE(call("main", "plugin:window|close").resolved);
  EXPECT_FALSE(call("main", "plugin:menu|new").resolved);

  EXPECT_TRUE(call("main", "plugin:event|listen", {{"event", "recording-progress"}}).resolved);
  EXPECT_TRUE(call("annotation", "plugin:event|emit", {{"event", "e1"}, {"payload", 5}}).resolved);
  EXPECT_TRUE(call("main", "plugin:event|emit_to",
                   {{"target", "annotation"}, {"event", "e2"}, {"payload", nullptr}})
                  .resolved);
  // An emit without an event name is refused and must emit nothing, so two entries remain from the
  // calls above: a plain emit is addressed to "*", and emit_to to the window it names, there with
  // a null payload.
  EXPECT_FALSE(call("main", "plugin:event|emit", json::object()).resolved);
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_EQ(app.emitted[0].target, "*");
  EXPECT_EQ(app.emitted[0].payload, 5);
  EXPECT_EQ(app.emitted[1].target, "annotation");
}

// An exit that resolves has exited; one that is refused has not.
TEST(ProcessPlugin, ExitResolvesOnlyWhenItExits) {
  test::FakeApp app;
  Router router({process_plugin()}, CommandGate({{"plugin:process|exit", {"main"}, true}}), {});
  // A missing or null code exits with 0. Arguments that are not an object are refused, and so is a
  // code that is a string, a fraction or, like 1e12, beyond the range of a 32-bit int. A refused
  // call must leave the list of exits empty.
  struct Case {
    json args;
    bool resolved;
    std::vector<int> exits;
  } cases[] = {
      {json::object(), true, {0}},   {{{"code", 3}}, true, {3}},   {{{"code", nullptr}}, true, {0}},
      {json::array({1}), false, {}}, {json("x"), false, {}},       {json(5), false, {}},
      {{{"code", "3"}}, false, {}},  {{{"code", 1.5}}, false, {}}, {{{"code", 1e12}}, false, {}},
  };
  for (const auto& c : cases) {
    // The fake app keeps its record between cases.
    app.exits.clear();
    std::vector<commands::Answer> answers;
    router.route(app, {"main", true}, Request{1, "plugin:process|exit", c.args},
                 Reply([&answers](const commands::Answer& a) { answers.push_back(a); }));
    ASSERT_EQ(answers.size(), 1u) << c.args;
    EXPECT_EQ(answers[0].resolved, c.resolved) << c.args;
    EXPECT_EQ(app.exits, c.exits) << c.args;
  }
}

}  // namespace
}  // namespace vidlark::shell
