/*
 * Runs one blocking libcurl transfer and turns its outcome into a Result. fetch puts the limits
 * and the caller's sink into a Transfer, which curl hands back to on_data for each piece of the
 * body; on_data can stop the transfer and leaves the reason there. After the transfer fetch reads
 * those reasons first, then curl's own code, then the HTTP status. fetch_text is the same with a
 * sink that collects a string.
 */
#include "shell/updater/fetch.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>

namespace vidlark::shell::updater {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Sink* sink = nullptr;
  std::size_t received = 0;
  std::size_t limit = 0;
  const Progress* progress = nullptr;
  bool too_large = false;
  std::optional<std::string> sink_error;
  bool length_known = false;
  std::optional<std::uint64_t> content_length;
};

// Called by curl during curl_easy_perform. Returning anything other than the byte count it was
// given makes curl abort.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before the sink sees the piece, so the sink never gets more than `limit` bytes in
  // total. A body of exactly `limit` bytes passes.
  if (t->received + n > t->limit) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->received += n;
  if (auto taken = (*t->sink)(std::string_view(data, n)); !taken) {
    t->sink_error = taken.error();
    return 0;
  }
  if (t->progress != nullptr && *t->progress) {
    // The headers have arrived by the first piece, so the length is asked for once and kept. When
    // the server sent none, curl gives -1 and `content_length` stays empty.
    if (!t->length_known) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0)
        t->content_length = static_cast<std::uint64_t>(length);
      t->length_known = true;
    }
    (*t->progress)(n, t->content_length);
  }
  return n;
}

}  // namespace

Result<void> fetch(const std::string& url, const FetchLimits& limits, const Sink& sink,
                   const Progress& progress) {
  // curl's global set-up must run before the first handle and must not race, as fetch may be
  // called from several threads.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return make_error("cannot start an HTTP transfer");
  Transfer t;
  t.curl = curl;
  t.sink = &sink;
  t.limit = limits.max_bytes;
  t.progress = &progress;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Set for redirects as well as for the first address, so that a server cannot lead the transfer
  // to another scheme such as file.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  if (limits.total.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.min_rate));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "vidlark-updater");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // These two come before `code`: both stops reach curl as a write error, whose text would hide
  // the real reason.
  if (t.too_large) return make_error("the answer from " + url + " is too large");
  if (t.sink_error) return make_error(*t.sink_error);
  if (code != CURLE_OK)
    return make_error("cannot fetch " + url + ": " +
                      (error[0] != '\0' ? std::string(error) : curl_easy_strerror(code)));
  // The status is looked at only after the transfer, so the sink may already hold the body of an
  // error page; on failure the caller has to drop what it took.
  if (status < 200 || status > 299)
    return make_error("cannot fetch " + url + ": HTTP status " + std::to_string(status));
  return {};
}

Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits) {
  std::string body;
  auto done = fetch(url, limits,
                    [&body](std::string_view piece) -> Result<void> {
                      body.append(piece);
                      return {};
                    },
                    {});
  if (!done) return make_error(done.error());
  return body;
}

}  // namespace vidlark::shell::updater
