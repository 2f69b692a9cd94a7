#include "shell/ipc.h"

#include <atomic>

#include <fmt/format.h>

namespace vidlark::shell {

namespace {
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

namespace {

// The text with every \u escape of a lone UTF-16 surrogate replaced by U+FFFD, or nothing when it
// holds none. JSON.stringify writes such escapes for half a character, which the JSON reader
// refuses; the text is read again this way only to learn the id of the request to refuse.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  auto hex4 = [&](size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= unsigned(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  };
  auto escape_at = [&](size_t at) -> std::optional<unsigned> {
    if (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u') return hex4(at + 2);
    return std::nullopt;
  };
  std::string out;
  bool changed = false, in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const auto unit = escape_at(i);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out += c;
      out += text[++i];  // the escaped character, so that \\ and \" are not read again
      continue;
    }
    if (*unit <= 0xDBFF) {
      const auto low = escape_at(i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out += "\\ufffd";
    changed = true;
    i += 5;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Parses without keeping anything below the depth limit, so that a deep text is refused with
// its id and costs no more memory than a flat one.
nlohmann::json parse_bounded(std::string_view text, bool& too_deep) {
  too_deep = false;
  return nlohmann::json::parse(
      text,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxRequestDepth) {
          too_deep = true;
          return false;
        }
        return true;
      },
      false);
}

std::optional<uint64_t> id_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("id");
  if (id == j.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<uint64_t>();
}

}  // namespace

std::variant<Request, RequestRefusal> read_request(std::string_view text) {
  bool too_deep = false;
  nlohmann::json j = parse_bounded(text, too_deep);
  if (j.is_discarded()) {
    if (auto mended = without_lone_surrogates(text)) {
      nlohmann::json again = parse_bounded(*mended, too_deep);
      if (!again.is_discarded())
        return RequestRefusal{id_of(again), "request text holds a lone UTF-16 surrogate"};
    }
    return RequestRefusal{std::nullopt, "request is not a JSON object"};
  }
  if (!j.is_object()) return RequestRefusal{std::nullopt, "request is not a JSON object"};
  const auto id = id_of(j);
  if (!id) return RequestRefusal{std::nullopt, "request without an id"};
  if (too_deep)
    return RequestRefusal{id,
                          fmt::format("request nested deeper than {} levels", kMaxRequestDepth)};
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return RequestRefusal{id, "request without a command"};
  Request r;
  r.id = *id;
  r.command = cmd->get<std::string>();
  auto args = j.find("args");
  if (args != j.end() && !args->is_null()) r.args = std::move(*args);
  return r;
}

Result<Request> parse_request(std::string_view text) {
  auto read = read_request(text);
  if (auto* refused = std::get_if<RequestRefusal>(&read)) return make_error(refused->error);
  return std::get<Request>(std::move(read));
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
