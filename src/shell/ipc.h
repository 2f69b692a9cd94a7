#pragma once
// The wire between a page and the native side. A request is {"id": n, "cmd": name, "args": {...}}
// as JSON text; its reply is {"id": n, "ok": bool, "value": ...}; an event is
// {"event": name, "payload": ...}. Each request is answered exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/commands/dispatcher.h"

namespace vidlark::shell {

struct Request {
  uint64_t id = 0;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// Requests nested deeper than this are refused when they are read: the rest of the program
// (serialising an event payload, for one) recurses once per level.
inline constexpr int kMaxRequestDepth = 512;

// Why a request text was refused, and the id its sender waits on when one could be read.
struct RequestRefusal {
  std::optional<uint64_t> id;
  std::string error;
};

// The request a text holds, or its refusal. A text without a readable id gets no answer.
std::variant<Request, RequestRefusal> read_request(std::string_view text);

// read_request without the id of a refused text.
Result<Request> parse_request(std::string_view text);

std::string reply_message(uint64_t id, const commands::Answer& answer);
std::string event_message(std::string_view event, const nlohmann::json& payload);

// A JavaScript expression that hands `message` (JSON text) to the page as a DOM event of that
// type, with the text as its detail.
std::string dom_event_script(std::string_view type, std::string_view message);

inline constexpr std::string_view kRequestEvent = "vidlark:ipc-request";
inline constexpr std::string_view kReplyEvent = "vidlark:ipc-reply";
inline constexpr std::string_view kPageEvent = "vidlark:event";

// The answer of one request. Copies share one slot: the first answer is sent, later ones are
// dropped, and when the last copy goes without an answer the request is rejected, so the page
// never waits for ever.
class Reply {
 public:
  using Send = std::function<void(const commands::Answer&)>;
  explicit Reply(Send send);

  void operator()(commands::Answer answer) const;
  void resolve(const nlohmann::json& value) const;
  void reject(const std::string& error) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace vidlark::shell
