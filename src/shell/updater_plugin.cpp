// The updater plugin: the page's check, download and installation over the updater of
// src/shell/updater. Network and disk work runs on a thread of its own, so the windows stay
// responsive; answers and progress go back through the event loop.

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/thread.h"
#include "shell/plugins.h"
#include "shell/updater/updater.h"

namespace vidlark::shell {

namespace {

using nlohmann::json;

// Releases offered by a check, by the resource id the page holds.
struct Offers {
  // Guards all the fields below, which the command handlers and the background threads both use.
  std::mutex mutex;
  uint64_t next = 1;
  std::map<uint64_t, updater::Release> releases;
  // Downloaded and verified packages waiting beside the executable for install, by the same id.
  std::map<uint64_t, std::filesystem::path> packages;
};

Result<updater::UpdaterConfig> settings_of(const Context& c) {
  // parse_config reads text, so the settings held as JSON are written out again for it.
  return updater::parse_config(c.updater.dump());
}

void in_background(const Reply& reply, std::function<void()> work) {
  // The handler returns at once and the work answers later through its own copy of the reply. When
  // no thread starts, the work never runs, so the rejection here is the page's only answer.
  auto r = platform::spawn_detached("vidlark-updater", std::move(work));
  if (!r) reply.reject(fmt::format("cannot start the updater: {}", r.error()));
}

// Progress on the page's channel: what its downloadAndInstall(onEvent) callback receives.
updater::Progress progress_to(App& app, const std::string& window, const std::string& channel) {
  if (channel.empty()) return {};
  // Shared rather than captured by value, so that copies of the callback agree on whether Started
  // has been sent.
  auto started = std::make_shared<bool>(false);
  return [&app, window, channel, started](uint64_t chunk, std::optional<uint64_t> total) {
    // Started goes out with the first chunk, because only then is the length known. Chunks of 4096
    // and 1000 bytes give Started, Progress 4096, Progress 1000. An unannounced length is sent as
    // null.
    if (!*started) {
      *started = true;
      app.emit_to(window, channel,
                  json{{"event", "Started"},
                       {"data", {{"contentLength", total ? json(*total) : json(nullptr)}}}});
    }
    app.emit_to(window, channel, json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
}

std::optional<updater::Release> release_for(Offers& offers, const json& args) {
  // The type is checked before get, so a missing, negative or textual rid counts as an unknown
  // one.
  if (!args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
  std::lock_guard lock(offers.mutex);
  auto it = offers.releases.find(args["rid"].get<uint64_t>());
  if (it == offers.releases.end()) return std::nullopt;
  // Returns a copy, so the download can use the release after the lock is gone.
  return it->second;
}

std::string channel_of(const json& args) {
  auto it = args.find("onEvent");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Plugin updater_plugin() {
  // Shared by the commands and their background work, so it lasts until the last of them lets go.
  auto offers = std::make_shared<Offers>();
  Plugin p{"updater", {}};
  p.commands.emplace_back(
      "check", [offers](App& app, const CallOrigin&, const json&, const Reply& reply) {
        auto settings = settings_of(app.context());
        if (!settings) return reply.reject(settings.error());
        // Copied because the thread runs on after this handler has returned.
        const std::string current = app.context().manifest.version;
        in_background(reply, [offers, settings = *settings, current, reply] {
          auto found = updater::check(settings, current, updater::current_target());
          if (!found) return reply.reject(found.error());
          // Null tells the page that there is no newer release.
          if (!*found) return reply.resolve(nullptr);
          const updater::Release& r = **found;
          uint64_t rid;
          {
            // The lock covers only the bookkeeping and is released before the reply is sent.
            std::lock_guard lock(offers->mutex);
            // Each offer gets a fresh id, starting at 1, so a later check does not change what an
            // earlier rid refers to.
            rid = offers->next++;
            offers->releases[rid] = r;
          }
          reply.resolve(json{{"rid", rid},
                             {"version", r.version},
                             {"currentVersion", r.current_version},
                             {"date", r.pub_date.empty() ? json(nullptr) : json(r.pub_date)},
                             {"body", r.notes.empty() ? json(nullptr) : json(r.notes)}});
        });
      });
  // Builds both the download and the download_and_install command. They share everything up to the
  // verified package and differ only in whether it is kept for later or installed right away.
  auto fetch_command = [offers](bool install) -> PluginCommand {
    return [offers, install](App& app, const CallOrigin& origin, const json& args,
                             const Reply& reply) {
      auto release = release_for(*offers, args);
      if (!release) return reply.reject("unknown update resource");
      auto settings = settings_of(app.context());
      if (!settings) return reply.reject(settings.error());
      // release_for has already established that rid is present and unsigned.
      const uint64_t rid = args["rid"].get<uint64_t>();
      const std::string channel = channel_of(args);
      const std::string window = origin.window;
      in_background(reply, [&app, offers, release = *release, pubkey = settings->pubkey, install,
                            rid, channel, window, reply] {
        // Needed before the download, since the package is written beside the executable to be
        // renamed over it later.
        auto exe = updater::running_executable();
        if (!exe) return reply.reject(exe.error());
        auto package = updater::download(release, pubkey, *exe, progress_to(app, window, channel));
        if (!package) return reply.reject(package.error());
        // Sent once the package has arrived and its signature has verified, but before any
        // installation, so the page must wait for the command's answer to know that the update is
        // in place.
        if (!channel.empty()) app.emit_to(window, channel, json{{"event", "Finished"}});
        if (!install) {
          std::lock_guard lock(offers->mutex);
          // Creates an empty path on the first download of this rid, which the check below tells
          // apart from an earlier package.
          auto& kept = offers->packages[rid];
          // A package downloaded again replaces the one before.
          if (!kept.empty() && kept != *package) {
            // With an error code, remove reports a failure instead of throwing, and a leftover
            // file does not fail the new download.
            std::error_code ignored;
            std::filesystem::remove(kept, ignored);
          }
          kept = *package;
          return reply.resolve(nullptr);
        }
        // Runs as a step of its own, instead of through the updater's combined call, so that
        // Finished can be sent between the two.
        auto done = updater::install_downloaded(*package, *exe);
        if (!done) return reply.reject(done.error());
        reply.resolve(nullptr);
      });
    };
  };
  p.commands.emplace_back("download", fetch_command(false));
  p.commands.emplace_back("download_and_install", fetch_command(true));
  p.commands.emplace_back("install",
                          [offers](App&, const CallOrigin&, const json& args, const Reply& reply) {
                            std::filesystem::path package;
                            {
                              // Finding and erasing happen under one lock, so of two install
                              // requests for the same rid only one gets the package.
                              std::lock_guard lock(offers->mutex);
                              auto it = args.contains("rid") && args["rid"].is_number_unsigned()
                                            ? offers->packages.find(args["rid"].get<uint64_t>())
                                            : offers->packages.end();
                              if (it == offers->packages.end())
                                return reply.reject("nothing downloaded to install");
                              package = std::move(it->second);
                              // The entry goes before the installation runs, because
                              // install_downloaded uses up the file whether it succeeds or not.
                              // Another attempt needs a new download.
                              offers->packages.erase(it);
                            }
                            in_background(reply, [package = std::move(package), reply] {
                              // The path is asked for again, as this command may run long after
                              // the download that found it first.
                              auto exe = updater::running_executable();
                              if (!exe) return reply.reject(exe.error());
                              auto done = updater::install_downloaded(package, *exe);
                              if (!done) return reply.reject(done.error());
                              reply.resolve(nullptr);
                            });
                          });
  return p;
}

}  // namespace vidlark::shell
