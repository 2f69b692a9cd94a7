/*
 * Answers the commands that the page sends to the native side. Each plugin is a table of command
 * names and handlers, built by a function here and searched by the Router. route() splits a name
 * such as "plugin:fs|mkdir", asks the gate, finds the handler and calls it with the App, the
 * caller's origin, the JSON arguments and a Reply. Names without the prefix go to the program's
 * own invoke handler. Handlers answer through the Reply, some of them from a callback given to the
 * App, and an exception thrown by a plugin handler becomes a rejection in route().
 */
#include "shell/plugins.h"

#include <cstdint>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "shell/log_targets.h"

namespace vidlark::shell {

namespace fs = std::filesystem;
using nlohmann::json;

// The origin is mentioned only for a remote page, as in: plugin:app|name not allowed on window
// "main" from a remote page.
std::string refused_text(std::string_view command, const CallOrigin& origin) {
  return fmt::format("{} not allowed on window \"{}\"{}", command, origin.window,
                     origin.local ? "" : " from a remote page");
}
std::string not_found_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}
std::string unsupported_text(std::string_view command) {
  return fmt::format("{} is not supported on this platform", command);
}

namespace {

// An absent key, a value that is not a string and arguments that are not an object all give the
// fallback, so odd input does not throw here. An empty string counts as given and is returned as
// it is.
std::string text_arg(const json& args, const char* key, std::string fallback = {}) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// The window a window command names ("label"), else the caller's own.
Window* target_window(App& app, const CallOrigin& origin, const json& args) {
  // An empty label is looked up as it stands, since the fallback applies only when there is no
  // string. Callers must check the result for null before they use it.
  return app.window(text_arg(args, "label", origin.window));
}

// The name is captured by value because the handler stays in a plugin table after this call has
// returned. It has to be the full name, prefix included, since it goes into the message unchanged.
PluginCommand unsupported(std::string command) {
  return [command](App&, const CallOrigin&, const json&, const Reply& reply) {
    reply.reject(unsupported_text(command));
  };
}

// The table holds the short name, which route() compares, while the message gets the full one:
// "popup" of "menu" is answered with "plugin:menu|popup is not supported on this platform".
Plugin unsupported_plugin(const std::string& name, std::initializer_list<const char*> commands) {
  Plugin p{name, {}};
  for (const char* c : commands)
    p.commands.emplace_back(c, unsupported("plugin:" + name + "|" + c));
  return p;
}

// get is a plain function pointer, so the lambdas passed in cannot capture anything and the answer
// comes from the WindowState alone. The state is asked for when the command runs, not when the
// table is built.
PluginCommand window_getter(json (*get)(const WindowState&)) {
  return [get](App& app, const CallOrigin& origin, const json& args, const Reply& reply) {
    Window* w = target_window(app, origin, args);
    if (!w) return reply.reject("window not found");
    reply.resolve(get(w->state()));
  };
}

json size_json(int w, int h) {
  return json{{"width", w}, {"height", h}};
}
json position_json(int x, int y) {
  return json{{"x", x}, {"y", y}};
}

Plugin app_plugin() {
  Plugin p{"app", {}};
  // The manifest is read from the App at each call, so the table can be built before there is an
  // App.
  auto identity = [](std::string (*get)(const AppManifest&)) -> PluginCommand {
    return [get](App& app, const CallOrigin&, const json&, const Reply& reply) {
      reply.resolve(get(app.context().manifest));
    };
  };
  p.commands = {
      {"version", identity([](const AppManifest& m) { return m.version; })},
      {"name", identity([](const AppManifest& m) { return m.product_name; })},
      {"identifier", identity([](const AppManifest& m) { return m.identifier; })},
      {"shell_version", identity([](const AppManifest&) { return std::string("1.0.0"); })},
      {"bundle_type",
       [](App&, const CallOrigin&, const json&, const Reply& reply) { reply.resolve(nullptr); }},
      {"supports_multiple_windows",
       [](App&, const CallOrigin&, const json&, const Reply& reply) { reply.resolve(true); }},
      {"register_listener", unsupported("plugin:app|register_listener")},
      {"remove_listener", unsupported("plugin:app|remove_listener")},
  };
  return p;
}

// The page keeps its handlers; the native side hands out their ids and delivers every event to
// every window, where the page's own module calls the handlers of that name.
Plugin event_plugin() {
  // The counter is shared because the handler gets copied, for one when core_plugins() fills its
  // vector from an initializer list; copies with a counter of their own could give out the same id
  // twice. Ids start at 1 and go up by one with each accepted listen.
  auto next_id = std::make_shared<uint64_t>(1);
  Plugin p{"event", {}};
  // unlisten has nothing to undo: listen stores neither the event name nor the id, so unlisten
  // resolves without reading its arguments.
  p.commands = {
      {"listen",
       [next_id](App&, const CallOrigin&, const json& args, const Reply& reply) {
         if (text_arg(args, "event").empty()) return reply.reject("missing event name");
         reply.resolve((*next_id)++);
       }},
      {"unlisten",
       [](App&, const CallOrigin&, const json&, const Reply& reply) { reply.resolve(nullptr); }},
      {"emit",
       [](App& app, const CallOrigin&, const json& args, const Reply& reply) {
         const std::string event = text_arg(args, "event");
         if (event.empty()) return reply.reject("missing event name");
         // A non-empty event name shows that args is an object, so value() may be called on it. An
         // event without a payload is sent with null.
         app.emit(event, args.value("payload", json(nullptr)));
         reply.resolve(nullptr);
       }},
      {"emit_to",
       [](App& app, const CallOrigin&, const json& args, const Reply& reply) {
         const std::string event = text_arg(args, "event");
         std::string label = text_arg(args, "target");
         // The target may be the label itself or an object that holds it: "main" and {"label":
         // "main"} both address the window main. The object form is looked at only when the text
         // form gave nothing.
         if (label.empty() && args.contains("target") && args["target"].is_object())
           label = text_arg(args["target"], "label");
         if (event.empty() || label.empty()) return reply.reject("missing event name or target");
         app.emit_to(label, event, args.value("payload", json(nullptr)));
         reply.resolve(nullptr);
       }},
  };
  return p;
}

Plugin window_plugin() {
  Plugin p{"window", {}};
  // The answer comes after act, so an exception from act reaches route() and rejects the command
  // instead of following a success.
  auto action = [](void (*act)(Window&, const json&)) -> PluginCommand {
    return [act](App& app, const CallOrigin& origin, const json& args, const Reply& reply) {
      Window* w = target_window(app, origin, args);
      if (!w) return reply.reject("window not found");
      act(*w, args);
      reply.resolve(nullptr);
    };
  };
  // Some answers do not come from the window's state: is_minimizable, is_closable and is_enabled
  // are fixed at true and theme at "dark", while is_maximizable repeats the resizable flag. If
  // windows come to differ in these, the entries here must change too.
  p.commands = {
      {"show", action([](Window& w, const json&) { w.show(); })},
      {"hide", action([](Window& w, const json&) { w.hide(); })},
      {"set_focus", action([](Window& w, const json&) { w.set_focus(); })},
      {"set_fullscreen", action([](Window& w, const json& a) {
         // A missing value counts as false and so leaves full screen; one that is not a boolean
         // makes value() throw.
         const bool value = a.value("value", false);
         // The monitor counts only when switching on, and only as a non-negative integer.
         // {"value": true, "monitor": 1} goes to monitor 1, while a monitor of -1 or "1" is passed
         // over and the plain call is made.
         if (value && a.contains("monitor") && a["monitor"].is_number_unsigned())
           w.set_fullscreen_on_monitor(a["monitor"].get<uint32_t>());
         else
           w.set_fullscreen(value);
       })},
      {"is_visible", window_getter([](const WindowState& s) { return json(s.visible); })},
      {"is_focused", window_getter([](const WindowState& s) { return json(s.focused); })},
      {"is_fullscreen", window_getter([](const WindowState& s) { return json(s.fullscreen); })},
      {"is_maximized", window_getter([](const WindowState& s) { return json(s.maximized); })},
      {"is_minimized", window_getter([](const WindowState& s) { return json(s.minimized); })},
      {"is_decorated", window_getter([](const WindowState& s) { return json(s.decorated); })},
      {"is_resizable", window_getter([](const WindowState& s) { return json(s.resizable); })},
      {"is_always_on_top",
       window_getter([](const WindowState& s) { return json(s.always_on_top); })},
      {"is_maximizable", window_getter([](const WindowState& s) { return json(s.resizable); })},
      {"is_minimizable", window_getter([](const WindowState&) { return json(true); })},
      {"is_closable", window_getter([](const WindowState&) { return json(true); })},
      {"is_enabled", window_getter([](const WindowState&) { return json(true); })},
      {"title", window_getter([](const WindowState& s) { return json(s.title); })},
      {"scale_factor", window_getter([](const WindowState& s) { return json(s.scale); })},
      {"inner_size", window_getter([](const WindowState& s) {
         return size_json(s.inner_width, s.inner_height);
       })},
      {"outer_size", window_getter([](const WindowState& s) {
         return size_json(s.outer_width, s.outer_height);
       })},
      {"inner_position",
       window_getter([](const WindowState& s) { return position_json(s.inner_x, s.inner_y); })},
      {"outer_position",
       window_getter([](const WindowState& s) { return position_json(s.outer_x, s.outer_y); })},
      {"theme", window_getter([](const WindowState&) { return json("dark"); })},
      {"get_all_windows",
       [](App& app, const CallOrigin&, const json&, const Reply& reply) {
         // The other window commands take these labels in their "label" argument.
         json labels = json::array();
         for (Window* w : app.windows()) labels.push_back(w->label());
         reply.resolve(labels);
       }},
  };
  for (const char* c :
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "internal_toggle_maximize", "monitor_from_point", "primary_monitor", "scene_identifier"})
    p.commands.emplace_back(c, unsupported(std::string("plugin:window|") + c));
  return p;
}

}  // namespace

// route() answers an unlisted name with the same text as an unsupported entry, so adding or
// dropping such an entry does not change what the page is told.
std::vector<Plugin> core_plugins() {
  std::vector<Plugin> out = {app_plugin(), event_plugin(), window_plugin()};
  out.push_back(unsupported_plugin("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  out.push_back(unsupported_plugin("menu", {"append",
                                            "create_default",
                                            "get",
                                            "insert",
                                            "is_checked",
                                            "is_enabled",
                                            "items",
                                            "new",
                                            "popup",
                                            "prepend",
                                            "remove",
                                            "remove_at",
                                            "set_accelerator",
                                            "set_as_app_menu",
                                            "set_as_help_menu_for_nsapp",
                                            "set_as_window_menu",
                                            "set_as_windows_menu_for_nsapp",
                                            "set_checked",
                                            "set_enabled",
                                            "set_icon",
                                            "set_text",
                                            "text"}));
  out.push_back(unsupported_plugin(
      "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
               "resolve_directory", "resolve_external_bin"}));
  out.push_back(unsupported_plugin("resources", {"close"}));
  out.push_back(unsupported_plugin(
      "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
               "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
               "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
               "set_title", "set_tooltip", "set_visible", "show_menu"}));
  out.push_back(
      unsupported_plugin("webview", {"get_all_webviews", "internal_toggle_devtools",
                                     "webview_position", "webview_size", "create_webview_window"}));
  return out;
}

// A call to this plugin that passes the gate finds no entry, so route() ends in
// unsupported_text().
Plugin global_shortcut_plugin() {
  // The application registers its hotkeys itself; nothing of this plugin is offered to the page.
  return Plugin{"global-shortcut", {}};
}

Plugin dialog_plugin() {
  Plugin p{"dialog", {}};
  p.commands = {
      {"open",
       [](App& app, const CallOrigin&, const json& args, const Reply& reply) {
         // Missing options count as an empty object, which asks for one file, with no title or
         // starting path. Arguments or options of another JSON type make value() throw, and the
         // command is rejected.
         const json options = args.value("options", json::object());
         DialogOptions o;
         o.directory = options.value("directory", false);
         o.multiple = options.value("multiple", false);
         if (options.contains("title") && options["title"].is_string())
           o.title = options["title"].get<std::string>();
         if (options.contains("defaultPath") && options["defaultPath"].is_string())
           o.default_path = options["defaultPath"].get<std::string>();
         // Copied out because the callback may run when o is already gone; reply is captured by
         // value for the same reason.
         const bool multiple = o.multiple;
         app.open_dialog(o, [reply, multiple](std::optional<std::vector<std::string>> chosen) {
           // No choice and an empty list both answer null. With multiple the page gets an array
           // even for one file, as ["/a.png"]; without it, the bare text "/a.png".
           if (!chosen || chosen->empty()) return reply.resolve(nullptr);
           if (multiple) return reply.resolve(*chosen);
           reply.resolve(chosen->front());
         });
       }},
      {"message", unsupported("plugin:dialog|message")},
      {"save", unsupported("plugin:dialog|save")},
  };
  return p;
}

namespace {

// Built anew from the context for each file command, so no scope object is kept between calls.
// Scopes without an "fs" entry give FsScope an empty object.
std::unique_ptr<FsScope> fs_scope_of(const Context& c) {
  return std::make_unique<FsScope>(c.scopes.value("fs", json::object()),
                                   app_folders(c.manifest.identifier));
}
std::unique_ptr<OpenerScope> opener_scope_of(const Context& c) {
  return std::make_unique<OpenerScope>(c.scopes.value("opener", json::object()));
}

// Wraps a file-system command so that it runs only for a path the scope admits.
PluginCommand scoped(std::string command,
                     void (*body)(const fs::path&, const json&, const Reply&)) {
  // The body is reached only once the scope has admitted the path. The bodies in fs_plugin()
  // therefore make no scope check of their own, and a new file command must be wrapped in the same
  // way. As a plain function pointer the body cannot capture, so it gets what it needs as
  // parameters.
  return [command, body](App& app, const CallOrigin&, const json& args, const Reply& reply) {
    const auto scope = fs_scope_of(app.context());
    const std::string path = text_arg(args, "path");
    // text_arg makes a missing path, one of another type and an empty one look alike; all three
    // stop here, before the scope is asked.
    if (path.empty()) return reply.reject(fmt::format("{}: missing path", command));
    if (!scope->allows(path))
      return reply.reject(
          fmt::format("forbidden path: {}, maybe it is not allowed on the scope", path));
    // The scope has admitted the normalised path; use that, not the text as given.
    auto real = scope->resolve(path);
    body(real ? *real : path_from_text(path), args, reply);
  };
}

}  // namespace

Plugin fs_plugin() {
  Plugin p{"fs", {}};
  p.commands = {
      {"exists", scoped("exists",
                        [](const fs::path& path, const json&, const Reply& reply) {
                          // The error_code form does not throw when the path cannot be examined,
                          // so the page gets a plain true or false.
                          std::error_code ec;
                          reply.resolve(fs::exists(path, ec));
                        })},
      {"mkdir", scoped("mkdir",
                       [](const fs::path& path, const json& args, const Reply& reply) {
                         std::error_code ec;
                         const json options = args.value("options", json::object());
                         // Without recursive only the last folder is made, so for "a/b/c" the
                         // folder "a/b" must exist. A folder that is already there is no error in
                         // either form, and the command resolves.
                         if (options.value("recursive", false))
                           fs::create_directories(path, ec);
                         else
                           fs::create_directory(path, ec);
                         if (ec) return reply.reject(ec.message());
                         reply.resolve(nullptr);
                       })},
      {"read_dir", scoped("read_dir",
                          [](const fs::path& path, const json&, const Reply& reply) {
                            std::error_code ec;
                            json list = json::array();
                            // A failed open or step sets ec and ends the loop just as the last
                            // entry does, so ec must be looked at again afterwards. A half-read
                            // list is thus rejected, not returned as if it were complete.
                            for (fs::directory_iterator it(path, ec), end; !ec && it != end;
                                 it.increment(ec)) {
                              // is_directory() and is_regular_file() follow links, so a link to a
                              // folder has both isDirectory and isSymlink true. They take no
                              // error_code here: a failure throws, and route() rejects the
                              // command.
                              list.push_back(json{{"name", path_text(it->path().filename())},
                                                  {"isDirectory", it->is_directory()},
                                                  {"isFile", it->is_regular_file()},
                                                  {"isSymlink", it->is_symlink()}});
                            }
                            if (ec) return reply.reject(ec.message());
                            reply.resolve(list);
                          })},
      {"read_file", scoped("read_file",
                           [](const fs::path& path, const json&, const Reply& reply) {
                             const auto bytes = platform::read_file_at(path);
                             if (!bytes)
                               return reply.reject("failed to open file: " + path.string());
                             json list = json::array();
                             // The content goes out as an array of numbers, "Hi" as [72, 105]. The
                             // unsigned type matters: as a signed char the byte 0xFF would become
                             // -1 instead of 255.
                             for (unsigned char c : *bytes) list.push_back(c);
                             reply.resolve(list);
                           })},
      {"read_text_file", scoped("read_text_file",
                                [](const fs::path& path, const json&, const Reply& reply) {
                                  const auto text = platform::read_file_at(path);
                                  if (!text)
                                    return reply.reject("failed to open file: " + path.string());
                                  reply.resolve(*text);
                                })},
      {"write_file", scoped("write_file",
                            [](const fs::path& path, const json& args, const Reply& reply) {
                              std::string bytes;
                              const json data = args.value("data", json());
                              // A string is written as its own bytes, an array as one byte for
                              // each element.
                              if (data.is_string()) {
                                bytes = data.get<std::string>();
                              } else if (data.is_array()) {
                                for (const auto& b : data) {
                                  // The range is tested before the value is narrowed, so 256 and
                                  // -1 are refused instead of wrapping, as are 1.5 and "7". The
                                  // whole array is checked before the file is touched, so one bad
                                  // element leaves an existing file as it was.
                                  if (!b.is_number_integer() || b < 0 || b > 255)
                                    return reply.reject(
                                        "write_file: data holds a value that is not a byte");
                                  bytes += char(b.get<int>());
                                }
                              }
                              if (!platform::write_file_at(path, bytes))
                                return reply.reject("failed to write file: " + path.string());
                              reply.resolve(nullptr);
                            })},
  };
  for (const char* c : {"open", "read_text_file_lines", "read_text_file_lines_next", "write"})
    p.commands.emplace_back(c, unsupported(std::string("plugin:fs|") + c));
  return p;
}

Plugin process_plugin() {
  Plugin p{"process", {}};
  p.commands = {
      {"exit",
       [](App& app, const CallOrigin&, const json& args, const Reply& reply) {
         // Every refusal comes before the answer: a resolved exit must be an exit.
         if (!args.is_object()) return reply.reject("plugin:process|exit: arguments not an object");
         int code = 0;
         // An absent or null code leaves the exit code at 0.
         if (auto it = args.find("code"); it != args.end() && !it->is_null()) {
           // 2147483648, one more than INT32_MAX, is refused here because get<int>() would narrow
           // it without an error.
           if (!it->is_number_integer() || *it < INT32_MIN || *it > INT32_MAX)
             return reply.reject("plugin:process|exit: code not a 32-bit integer");
           code = it->get<int>();
         }
         // The answer has to go first: once exit() has been called there may be nothing left to
         // send it.
         reply.resolve(nullptr);
         app.exit(code);
       }},
      {"restart",
       [](App& app, const CallOrigin&, const json&, const Reply& reply) {
         // The order is the reverse of exit's: a restart can fail, so its result must be known
         // before the page is answered.
         auto r = app.restart();
         if (!r) return reply.reject(r.error());
         reply.resolve(nullptr);
       }},
  };
  return p;
}

Plugin opener_plugin() {
  Plugin p{"opener", {}};
  p.commands = {
      {"open_url",
       [](App& app, const CallOrigin&, const json& args, const Reply& reply) {
         const std::string url = text_arg(args, "url");
         // The scope is asked before anything is opened. A missing url reaches it as empty text.
         const auto scope = opener_scope_of(app.context());
         if (!scope->allows(url))
           return reply.reject(fmt::format("Not allowed to open url {}", url));
         // reply is captured by value because the callback may run after this handler has
         // returned; the page has no answer until then.
         app.open_url(url, [reply](Result<void> r) {
           if (!r) return reply.reject(r.error());
           reply.resolve(nullptr);
         });
       }},
      {"reveal_item_in_dir", unsupported("plugin:opener|reveal_item_in_dir")},
  };
  return p;
}

// Plugins are searched in the order given here, and the first entry that matches wins. invoke may
// be empty; route() tests for that.
Router::Router(std::vector<Plugin> plugins, CommandGate gate, InvokeHandler invoke)
    : plugins_(std::move(plugins)), gate_(std::move(gate)), invoke_(std::move(invoke)) {}

void Router::route(App& app, const CallOrigin& origin, const Request& request,
                   const Reply& reply) const {
  const std::string& name = request.command;
  constexpr std::string_view kPrefix = "plugin:";
  // rfind from position 0 can match only at the start, so this tests for the prefix without
  // searching the rest of the name.
  if (name.rfind(kPrefix, 0) != 0) {
    // The program's own commands: only pages we serve ever reach here, but say so anyway.
    if (!origin.local) return reply.reject(refused_text(name, origin));
    // True means that the handler has taken the command and that answering is its task, so nothing
    // is sent from here. False, or no handler at all, leads to the "not found" text.
    if (invoke_ && invoke_(app, name, request.args, reply)) return;
    return reply.reject(not_found_text(name));
  }
  // The gate comes before the lookup, so a name it does not admit gets the refusal whether or not
  // a table has it.
  if (!gate_.admits(name, origin)) {
    log::write(log::Level::Debug, target::kIpc, fmt::format("refused {}", name));
    return reply.reject(refused_text(name, origin));
  }
  const auto bar = name.find('|');
  // In "plugin:window|show" the prefix is 7 long and the bar is at 13, so the plugin is the 6
  // characters "window" and the command is what follows the bar, "show". Without a bar the count
  // is far too large and substr cuts it to the rest of the name; the command is then empty.
  const std::string plugin = name.substr(kPrefix.size(), bar - kPrefix.size());
  const std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
  for (const auto& p : plugins_) {
    // The search goes on past a plugin that lacks the command, so two plugins of the same name
    // would act as one.
    if (p.name != plugin) continue;
    for (const auto& [c, body] : p.commands) {
      if (c != command) continue;
      // Handlers rely on this: value() and get() throw on arguments of the wrong type, and the
      // page then gets the command's name with the reason. It covers only what is thrown before
      // the handler returns, not a callback that runs later.
      try {
        body(app, origin, request.args, reply);
      } catch (const std::exception& e) {
        reply.reject(fmt::format("{}: {}", name, e.what()));
      }
      return;
    }
  }
  // Reached for an unknown plugin as well as for an unknown command of a known one, once the gate
  // has admitted the name.
  reply.reject(unsupported_text(name));
}

}  // namespace vidlark::shell
