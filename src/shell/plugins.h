#pragma once
// Routing of page requests, and the plugins of our framework. Portable: everything that needs
// the desktop goes through App.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/scopes.h"

namespace vidlark::shell {

// The plugins every application has, whatever the builder adds: app, event, window, and the
// granted families this platform has no service for (image, menu, path, resources, tray,
// webview), which answer with a clear rejection.
std::vector<Plugin> core_plugins();

// The components an application may add to its builder.
Plugin global_shortcut_plugin();
Plugin dialog_plugin();
// The file-system and opener plugins check every path and address against the scopes of the
// application context.
Plugin fs_plugin();
Plugin process_plugin();
// check, download, install and download_and_install over the updater of src/shell/updater.
Plugin updater_plugin();
Plugin opener_plugin();

// Requests of one application: the program's own commands go to the invoke handler; framework
// commands ("plugin:<name>|<command>") pass the gate and go to their plugin; anything else is
// rejected as not found. Every request is answered exactly once.
class Router {
 public:
  Router(std::vector<Plugin> plugins, CommandGate gate, InvokeHandler invoke);
  void route(App& app, const CallOrigin& origin, const Request& request, const Reply& reply) const;

 private:
  std::vector<Plugin> plugins_;
  CommandGate gate_;
  InvokeHandler invoke_;
};

// The texts a refused or unknown request is rejected with.
std::string refused_text(std::string_view command, const CallOrigin& origin);
std::string not_found_text(std::string_view command);
std::string unsupported_text(std::string_view command);

}  // namespace vidlark::shell
