/*
 * Turns the JSON text of the manifest and of the grant table into the structs the shell uses.
 * Required keys are read with at(), which throws when they are missing, and optional ones with
 * field(). Both parsers catch what the JSON library throws and return one error text, so a caller
 * gets a complete result or none.
 */
#include "shell/manifest.h"

#include <fmt/format.h>

namespace vidlark::shell {

namespace {

// An absent key and a null both give the fallback; a value of the wrong type throws and so fails
// the whole parse.
template <typename T>
T field(const nlohmann::json& o, const char* key, T fallback) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  return it->get<T>();
}

}  // namespace

Result<AppManifest> parse_manifest(std::string_view json_text) {
  try {
    const auto j = nlohmann::json::parse(json_text);
    AppManifest m;
    m.product_name = j.at("productName").get<std::string>();
    m.version = j.at("version").get<std::string>();
    m.identifier = j.at("identifier").get<std::string>();
    m.description = field<std::string>(j, "description", "");
    m.package_name = field<std::string>(j, "packageName", "");
    m.authors = field<std::vector<std::string>>(j, "authors", {});
    for (const auto& w : j.at("windows")) {
      WindowSpec s;
      s.label = w.at("label").get<std::string>();
      s.url = field<std::string>(w, "url", "index.html");
      if (w.contains("title")) s.title = w.at("title").get<std::string>();
      // The fallbacks are the members' own initial values, so a window without "width" stays 800
      // wide.
      s.width = field<uint32_t>(w, "width", s.width);
      s.height = field<uint32_t>(w, "height", s.height);
      s.min_width = field<uint32_t>(w, "minWidth", s.min_width);
      s.min_height = field<uint32_t>(w, "minHeight", s.min_height);
      s.center = field<bool>(w, "center", s.center);
      s.visible = field<bool>(w, "visible", s.visible);
      s.focus = field<bool>(w, "focus", s.focus);
      s.resizable = field<bool>(w, "resizable", s.resizable);
      s.decorations = field<bool>(w, "decorations", s.decorations);
      s.transparent = field<bool>(w, "transparent", s.transparent);
      s.always_on_top = field<bool>(w, "alwaysOnTop", s.always_on_top);
      s.skip_taskbar = field<bool>(w, "skipTaskbar", s.skip_taskbar);
      m.windows.push_back(std::move(s));
    }
    // Each entry is a pair such as ["img-src", ["'self'"]]; an array of pairs keeps the directives
    // in the order written.
    for (const auto& d : j.at("security").at("csp")) {
      m.csp.push_back(
          CspDirective{d.at(0).get<std::string>(), d.at(1).get<std::vector<std::string>>()});
    }
    return m;
  } catch (const std::exception& e) {
    return make_error(fmt::format("invalid manifest: {}", e.what()));
  }
}

Result<std::vector<CommandGrant>> parse_grants(std::string_view json_text) {
  try {
    std::vector<CommandGrant> rows;
    for (const auto& r : nlohmann::json::parse(json_text)) {
      // No "context" means "local"; any other text there makes local_only false.
      rows.push_back(CommandGrant{r.at("command").get<std::string>(),
                                  r.at("windows").get<std::vector<std::string>>(),
                                  field<std::string>(r, "context", "local") == "local"});
    }
    return rows;
  } catch (const std::exception& e) {
    return make_error(fmt::format("invalid grant table: {}", e.what()));
  }
}

}  // namespace vidlark::shell
