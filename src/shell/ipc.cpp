#include "shell/ipc.h"

#include <atomic>

#include <fmt/format.h>

namespace vidlark::shell {

namespace {
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Result<Request> parse_request(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return make_error("request is not a JSON object");
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  if (id == j.end() || !id->is_number_unsigned()) return make_error("request without an id");
  if (cmd == j.end() || !cmd->is_string()) return make_error("request without a command");
  Request r;
  r.id = id->get<uint64_t>();
  r.command = cmd->get<std::string>();
  auto args = j.find("args");
  if (args != j.end() && !args->is_null()) r.args = std::move(*args);
  return r;
}

std::string reply_message(uint64_t id, const commands::Answer& answer) {
  // The answer's value is JSON text already; splice it in rather than parse it again.
  return fmt::format(R"({{"id":{},"ok":{},"value":{}}})", id, answer.resolved ? "true" : "false",
                     answer.json.empty() ? "null" : answer.json);
}

std::string event_message(std::string_view event, const nlohmann::json& payload) {
  return dump(nlohmann::json{{"event", event}, {"payload", payload}});
}

std::string dom_event_script(std::string_view type, std::string_view message) {
  return fmt::format("void window.dispatchEvent(new CustomEvent({}, {{detail: {}}}))",
                     dump(nlohmann::json(type)), dump(nlohmann::json(message)));
}

struct Reply::Slot {
  Send send;
  std::atomic<bool> done{false};
  ~Slot() {
    if (!done.exchange(true) && send)
      send(commands::Answer{false, dump(nlohmann::json("request dropped without an answer"))});
  }
};

Reply::Reply(Send send) : slot_(std::make_shared<Slot>()) {
  slot_->send = std::move(send);
}

void Reply::operator()(commands::Answer answer) const {
  if (slot_->done.exchange(true)) return;
  slot_->send(answer);
}

void Reply::resolve(const nlohmann::json& value) const {
  (*this)(commands::Answer{true, dump(value)});
}

void Reply::reject(const std::string& error) const {
  (*this)(commands::Answer{false, dump(nlohmann::json(error))});
}

bool Reply::answered() const {
  return slot_->done.load();
}

}  // namespace vidlark::shell
