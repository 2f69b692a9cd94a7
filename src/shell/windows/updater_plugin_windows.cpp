// The Windows build carries no updater (its feed fetch and signature check need libcurl and
// libsodium, which the cross build does not have): every updater command answers that it is not
// supported here, as the families without a service do.
#include "shell/plugins.h"

namespace vidlark::shell {

Plugin updater_plugin() {
  Plugin p{"updater", {}};
  for (const char* c : {"check", "download", "download_and_install", "install"}) {
    const std::string name = std::string("plugin:updater|") + c;
    p.commands.emplace_back(
        c, [name](App&, const CallOrigin&, const nlohmann::json&, const Reply& reply) {
          reply.reject(unsupported_text(name));
        });
  }
  return p;
}

}  // namespace vidlark::shell
