#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a port the kernel picks) for tests that run real HTTP
// clients such as curl. It serves on its own thread, records every request whole and answers each
// with the configured status and body. Thread-safe: every method may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vidlark::test {

struct HttpRequest {
  std::string method;
  std::string target;  // the request target as sent, such as "/api/upload"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // decoded when it arrived chunked

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpServer {
 public:
  // Starts listening and serving; throws std::runtime_error with the system's text on failure.
  HttpServer();
  ~HttpServer();  // stops the thread and closes every socket
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>/api/upload"

  // The answer given to every following request (initially 200 with an empty body).
  void respond_with(int status, std::string body);
  // The same, its body sent `piece` bytes at a time with a pause of `every` before each piece:
  // a slow or stalling server.
  void respond_slowly(int status, std::string body, std::size_t piece,
                      std::chrono::milliseconds every);
  // A body of `size` bytes made while it is sent (pattern_bytes), so that it may be far larger
  // than what the test holds in memory.
  void respond_with_pattern(int status, std::uint64_t size);
  // The bytes of such a body from `offset` on.
  static std::string pattern_bytes(std::uint64_t offset, std::size_t n);

  std::vector<HttpRequest> requests() const;  // complete requests, in arrival order
  std::size_t connections() const;            // connections accepted, complete or not

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};  // written once to stop the thread
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::size_t piece_ = 0;  // 0: all at once
  std::chrono::milliseconds every_{0};
  std::uint64_t pattern_size_ = 0;
  bool pattern_ = false;
  std::vector<HttpRequest> requests_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::optional<std::string>
      filename;  // with %22, %0D, %0A decoded as browsers and curl encode them
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a request's multipart/form-data body into its parts, using the boundary from its
// Content-Type header. Empty when the request is not a well-formed multipart form.
std::vector<MultipartPart> multipart_parts(const HttpRequest& request);

// The first part with that name.
std::optional<MultipartPart> multipart_part(const HttpRequest& request, std::string_view name);

}  // namespace vidlark::test
