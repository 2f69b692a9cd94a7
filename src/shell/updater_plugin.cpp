#include "shell/plugins.h"

namespace vidlark::shell {

Plugin updater_plugin() {
  Plugin p{"updater", {}};
  for (const char* c : {"check", "download", "install", "download_and_install"}) {
    const std::string name = std::string("plugin:updater|") + c;
    p.commands.emplace_back(c, [name](App&, const CallOrigin&, const nlohmann::json&,
                                      const Reply& reply) { reply.reject(unsupported_text(name)); });
  }
  return p;
}

}  // namespace vidlark::shell
