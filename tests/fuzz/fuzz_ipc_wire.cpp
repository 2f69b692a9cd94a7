// Request texts as a page posts them, through the reader and on to the serialisers that an
// accepted request reaches (an event's payload is written out again for every window): no crash,
// a refusal only when it can name its id or has none to name, and every message is JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "shell/ipc.h"

namespace {

void check_json(const std::string& text) {
  if (nlohmann::json::parse(text, nullptr, false).is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto read = vidlark::shell::read_request(text);
  if (auto* refused = std::get_if<vidlark::shell::RequestRefusal>(&read)) {
    if (refused->error.empty()) std::abort();
    if (refused->id)
      check_json(vidlark::shell::reply_message(*refused->id,
                                               {false, nlohmann::json(refused->error).dump()}));
    return 0;
  }
  const auto& request = std::get<vidlark::shell::Request>(read);
  const std::string event = vidlark::shell::event_message(request.command, request.args);
  check_json(event);
  (void)vidlark::shell::dom_event_script(vidlark::shell::kPageEvent, event);
  return 0;
}
