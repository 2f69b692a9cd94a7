/*
 * Runs a small HTTP/1.1 server on a loopback port, records the requests it receives and answers
 * them as the test has configured. The constructor opens the socket and starts one thread, which
 * accepts a connection, reads a request through Reader, stores it, sends the answer and closes.
 * Tests and that thread share the configured answer, the request list and the connection count
 * under one mutex. The destructor writes to a pipe that the polling loops watch, then joins the
 * thread. Separate functions split a recorded multipart/form-data body into its parts.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vidlark::test {

namespace {

// A stalled client must not hold the test forever.
constexpr int kReadTimeoutMs = 30000;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so bytes above 127 must
           // pass through unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Also strips a trailing '\r', which the loop at the front leaves alone.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::runtime_error sys_error(const char* what) {
  return std::runtime_error(std::string("HttpServer: ") + what + ": " + std::strerror(errno));
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads from one connection into a buffer, giving up when the peer closes, stalls or the server
// is told to stop.
class Reader {
 public:
  Reader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // Ensures at least `n` unread bytes are buffered.
  bool need(std::size_t n) {
    // Counts from pos_, since bytes already consumed stay at the front of buf_.
    while (buf_.size() - pos_ < n) {
      if (!more()) return false;
    }
    return true;
  }
  // The text up to (not including) `delim`, consuming the delimiter too.
  std::optional<std::string> until(std::string_view delim) {
    // The search resumes near the end of the old data after each read. With 100 bytes buffered and
    // a four-byte delimiter it restarts at 97, because the last three bytes could be the
    // delimiter's beginning; max() keeps it from going back into consumed bytes.
    std::size_t from = pos_;
    while (true) {
      const std::size_t at = buf_.find(delim, from);
      if (at != std::string::npos) {
        std::string out = buf_.substr(pos_, at - pos_);
        pos_ = at + delim.size();
        return out;
      }
      // A delimiter may straddle what is here and what arrives next.
      if (buf_.size() >= delim.size()) from = std::max(pos_, buf_.size() - delim.size() + 1);
      if (!more()) return std::nullopt;
    }
  }
  std::optional<std::string> take(std::size_t n) {
    if (!need(n)) return std::nullopt;
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  // Waits for data and appends one chunk. True means "check again", not that bytes arrived: an
  // interrupted call also returns true, and the callers loop. The timeout applies to each wait, so
  // a slow client that keeps sending can take longer than 30 seconds in total.
  bool more() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, kReadTimeoutMs);
    if (rc < 0 && errno == EINTR) return true;
    // Nothing reads the byte in the wake pipe, so once written it stays visible to every later
    // poll and the server stops from whichever wait it is in.
    if (rc <= 0 || (fds[1].revents & POLLIN)) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  int wake_fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test program by default.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send() may accept just part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_chunked(Reader& in) {
  std::string body;
  while (true) {
    auto line = in.until("\r\n");
    if (!line) return std::nullopt;
    // A chunk size may carry an extension after ';', which is dropped: "1a;x=1" leaves "1a", read
    // as hexadecimal 26.
    const std::string size_text(trim(line->substr(0, line->find(';'))));
    std::size_t size = 0;
    try {
      std::size_t used = 0;
      size = std::stoull(size_text, &used, 16);
      // stoull stops at the first character it cannot use, so "1g" would pass as 1 without this
      // check.
      if (used != size_text.size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (size == 0) break;
    auto data = in.take(size);
    // The two extra bytes are the line end after the chunk data; left in place, they would be read
    // as an empty size line.
    if (!data || !in.take(2)) return std::nullopt;
    body += *data;
  }
  while (true) {  // trailer fields up to the empty line
    auto line = in.until("\r\n");
    if (!line) return std::nullopt;
    if (line->empty()) return body;
  }
}

// Decodes just the three escapes for '"', CR and LF that form encoders use in names, so a%22b
// becomes a"b while %41 stays as written.
std::string percent_decode_name(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist: a '%' with fewer than two characters after it is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string_view code = s.substr(i + 1, 2);
      if (iequals(code, "22"))
        out += '"';
      else if (iequals(code, "0D"))
        out += '\r';
      else if (iequals(code, "0A"))
        out += '\n';
      else {
        out += s[i];
        continue;
      }
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Parameters of a header value such as `form-data; name="file"; filename="a.bin"`.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Everything before the first ';' is the main value and is skipped; without a ';' the result is
  // empty.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(trim(value.substr(i, eq - i)));
    std::string val;
    i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      // Browsers and curl percent-encode '"' in names and send backslashes as they are.
      for (++i; i < value.size() && value[i] != '"'; ++i) val += value[i];
      // Searching from the closing quote means a ';' inside the quotes stays part of the value:
      // name="a;b" gives a;b. With no closing quote, i is at the end and the loop finishes.
      i = value.find(';', i);
    } else {
      const std::size_t end = value.find(';', i);
      val = std::string(trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins when a header is repeated.
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpServer::HttpServer() {
  // The pipe exists so that the destructor can interrupt a poll; the thread would otherwise wait
  // without limit for a connection.
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) throw sys_error("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    // Built before the close() calls, which could overwrite the errno it reads. The destructor
    // does not run when a constructor throws, so the descriptors are closed by hand.
    auto e = sys_error("socket");
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
    throw e;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers running side by side do not collide;
  // getsockname() below writes the chosen one back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto e = sys_error("bind/listen on 127.0.0.1");
    ::close(listen_fd_);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
    throw e;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() uses the descriptors set above.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  const char byte = 1;
  // Repeated if a signal interrupts it, because join() depends on this byte arriving. The
  // descriptors are closed after the join, as the thread polls them until it ends.
  while (::write(wake_fd_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

std::string HttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/upload";
}

void HttpServer::respond_with(int status, std::string body) {
  // handle() copies these settings once it has read a whole request, so a change applies to
  // requests completed afterwards and not to an answer already being sent.
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
  piece_ = 0;
  pattern_ = false;
}

void HttpServer::respond_slowly(int status, std::string body, std::size_t piece,
                                std::chrono::milliseconds every) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
  // A piece of 0 sends the whole answer at once, as respond_with() does.
  piece_ = piece;
  every_ = every;
  pattern_ = false;
}

void HttpServer::respond_with_pattern(int status, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_.clear();
  piece_ = 0;
  pattern_ = true;
  // Only the size is stored; handle() generates the bytes while sending, so a large answer needs
  // no matching buffer.
  pattern_size_ = size;
}

std::string HttpServer::pattern_bytes(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = offset + i;
    // The product alone repeats every 256 bytes; the shifted term changes the sequence every 8192.
    // Byte 0 is 0 and byte 8192 is 1, so data shifted by a whole 8 KiB block shows up.
    out[i] = static_cast<char>((at * 131) ^ (at >> 13));
  }
  return out;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the server thread cannot change while the test reads it.
  return requests_;
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// Serves connections one after another on this thread; up to a whole answer may pass before the
// next is accepted.
void HttpServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // Counted before anything is read, so connections that never deliver a complete request are
      // included.
      ++connections_;
    }
    handle(fd);
    ::close(fd);
  }
}

void HttpServer::handle(int fd) {
  Reader in(fd, wake_fd_[0]);
  // One request per connection: every answer closes it, which every client handles.
  auto head = in.until("\r\n\r\n");
  // Returning without an answer makes serve() close the connection; an incomplete or malformed
  // request is not recorded.
  if (!head) return;

  HttpRequest req;
  std::string_view rest(*head);
  const std::size_t line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  // npos is kept as it is, since npos + 1 wraps to 0 and would search from the start again.
  const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view h = rest.substr(0, end);
    const std::size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                               std::string(trim(h.substr(colon + 1))));
    }
    // The head was cut before its blank line, so the last header has no line end and finishes the
    // loop here.
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 2);
  }

  // Such a client may hold its body back until it sees this interim answer, so it must go out
  // before the body is read.
  if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  const auto te = req.header("Transfer-Encoding");
  // Chunked coding takes precedence over Content-Length; with neither header the body stays empty.
  if (te && iequals(*te, "chunked")) {
    auto body = read_chunked(in);
    if (!body) return;
    req.body = std::move(*body);
  } else if (auto cl = req.header("Content-Length")) {
    std::size_t size = 0;
    try {
      size = std::stoull(*cl);
    } catch (const std::exception&) {
      return;
    }
    auto body = in.take(size);
    if (!body) return;
    req.body = std::move(*body);
  }

  int status = 0;
  std::string body;
  std::size_t piece = 0;
  std::chrono::milliseconds every{0};
  bool pattern = false;
  std::uint64_t size = 0;
  {
    std::lock_guard lock(mutex_);
    // Stored before the answer goes out, so a test whose client has received a response finds the
    // request in requests().
    requests_.push_back(std::move(req));
    status = status_;
    body = body_;
    piece = piece_;
    every = every_;
    pattern = pattern_;
    // The settings are copied under the lock and used after it is released, so a slow answer does
    // not block the test's own calls.
    size = pattern ? pattern_size_ : body.size();
  }
  const std::string answer_head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size) +
      "\r\nConnection: close\r\n\r\n";
  if (pattern) {
    if (!send_all(fd, answer_head)) return;
    constexpr std::size_t kChunk = 1 << 16;
    for (std::uint64_t sent = 0; sent < size;) {
      // The last chunk is shorter: 70000 bytes go out as 65536 and then 4464.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - sent));
      if (!send_all(fd, pattern_bytes(sent, n))) return;
      sent += n;
    }
  } else if (piece == 0) {
    send_all(fd, answer_head + body);
  } else {
    if (!send_all(fd, answer_head)) return;
    // The head goes out at once and a pause precedes each piece, the first included. A body of 10
    // bytes with a piece of 4 is sent as 4, 4 and 2; substr() shortens the last.
    for (std::size_t at = 0; at < body.size(); at += piece) {
      // The pause ends early when the server stops or the client hangs up, so that the next
      // connection is not kept waiting behind one that nobody reads any more.
      pollfd watch[2] = {{wake_fd_[0], POLLIN, 0}, {fd, POLLRDHUP, 0}};
      // Zero means the pause ran its full length; anything else is a stop, a hang-up or a poll
      // error, and ends the answer short of its Content-Length.
      if (::poll(watch, 2, static_cast<int>(every.count())) != 0) return;
      if (!send_all(fd, std::string_view(body).substr(at, piece))) return;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

// Gives all the parts or none: a wrong content type, a missing boundary or a framing error returns
// an empty list, even if earlier parts were read.
std::vector<MultipartPart> multipart_parts(const HttpRequest& request) {
  const auto type = request.header("Content-Type");
  if (!type) return {};
  const std::string_view t(*type);
  if (!iequals(trim(t.substr(0, t.find(';'))), "multipart/form-data")) return {};
  std::string boundary;
  for (const auto& [k, v] : header_params(t)) {
    if (iequals(k, "boundary")) boundary = v;
  }
  if (boundary.empty()) return {};

  const std::string_view body(request.body);
  const std::string first = "--" + boundary;
  const std::string delim = "\r\n--" + boundary;
  // The body must begin with the boundary, so text before the first one is rejected.
  if (body.substr(0, first.size()) != first) return {};
  std::size_t pos = first.size();
  std::vector<MultipartPart> parts;
  while (true) {
    // pos stands just after a boundary here. With boundary X, the body --X, headers, data, --X--
    // finds a line end after the first X and "--" after the second.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return {};
    std::string_view heads = body.substr(pos, head_end - pos);
    const std::size_t data_start = head_end + 4;
    // The delimiter includes the line end before the boundary, so that line end is not counted as
    // data, while line breaks inside the data are kept.
    const std::size_t data_end = body.find(delim, data_start);
    if (data_end == std::string_view::npos) return {};

    MultipartPart part;
    while (!heads.empty()) {
      const std::size_t end = heads.find("\r\n");
      const std::string_view h = heads.substr(0, end);
      const std::size_t colon = h.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view key = trim(h.substr(0, colon));
        const std::string_view value = trim(h.substr(colon + 1));
        if (iequals(key, "Content-Disposition")) {
          for (const auto& [k, v] : header_params(value)) {
            if (iequals(k, "name")) part.name = percent_decode_name(v);
            if (iequals(k, "filename")) part.filename = percent_decode_name(v);
          }
        } else if (iequals(key, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      // No further line end means this was the part's last header; end + 2 would wrap around from
      // npos.
      if (end == std::string_view::npos) break;
      heads = heads.substr(end + 2);
    }
    part.data = std::string(body.substr(data_start, data_end - data_start));
    parts.push_back(std::move(part));
    pos = data_end + delim.size();
  }
}

std::optional<MultipartPart> multipart_part(const HttpRequest& request, std::string_view name) {
  for (auto& part : multipart_parts(request)) {
    // Returns a copy of the first part with this name; later ones are reachable through
    // multipart_parts().
    if (part.name == name) return part;
  }
  return std::nullopt;
}

}  // namespace vidlark::test
