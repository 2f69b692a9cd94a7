/*
 * Runs upload_recording with the real curl program against a local HTTP server, then checks the
 * returned text, the log and what arrived over the wire. The fixture gives a test its own
 * temporary folder and server, so request and connection counts start from zero. A test typically
 * sets the reply, opens a log capture if it needs one, uploads, and then reads the server's
 * record. Refusals that must come before any transfer show up as a connection count of zero, in
 * some tests also as the absence of the log line that announces an upload.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/targets.h"
#include "core/commands/upload.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace vidlark::commands {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::TempDir;

// UTF-8 form of U+FFFD, expected in place of reply bytes that are not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// compare clamps the length to what s holds, so an s shorter than prefix compares unequal instead
// of throwing.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Looks at the message alone, whatever its level or target, so a negative check also catches the
// line when it is logged elsewhere.
bool logged_with_prefix(const log::Capture& capture, const std::string& prefix) {
  for (const auto& r : capture.records()) {
    if (starts_with(r.message, prefix)) return true;
  }
  return false;
}

// Bytes that no text handling would keep intact: every byte value, NULs in runs, CR LF pairs
// and something that looks like a multipart boundary.
std::string binary_payload(std::size_t size) {
  std::string out;
  out.reserve(size + 64);
  // The explicit length is needed because the literal starts with a NUL and would otherwise give
  // an empty string. Eleven characters are written out and the twelfth is the literal's own
  // closing NUL, so a size below 12 still yields 12 bytes.
  out += std::string("\0\0\0\r\n--\r\n\r\n", 12);
  for (std::size_t i = 0; out.size() < size; ++i) {
    // 131 is odd, so 256 consecutive values of i reach all 256 byte values. Adding i / 256 shifts
    // the next block by one: i = 0 gives 0 and i = 256 gives 1, so neighbouring blocks differ and
    // a lost one is noticed.
    out.push_back(static_cast<char>((i * 131 + i / 256) & 0xFF));
  }
  return out;
}

class Upload : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use curl and
  // dereference server_ without checking again.
  void SetUp() override {
    ASSERT_TRUE(platform::find_program(kCurlProgram))
        << kCurlProgram << " is not on PATH; these tests need the real program";
    try {
      server_ = std::make_unique<HttpServer>();
    } catch (const std::exception& e) {
      FAIL() << "the local HTTP server cannot start: " << e.what();
    }
  }

  fs::path make_file(const std::string& name, const std::string& bytes) {
    // Going through u8string makes the path constructor read name as UTF-8. A plain std::string
    // would be read in the native narrow encoding, which on Windows need not be UTF-8.
    const fs::path p = dir_.path() / fs::path(std::u8string(name.begin(), name.end()));
    test::write_file(p, bytes);
    return p;
  }
  // Reverses the conversion in make_file. In C++20 u8string() returns a std::u8string, which does
  // not convert to std::string, so the bytes are copied across.
  std::string text(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  }

  TempDir dir_{"vidlark-upload"};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(Upload, SendsTheFileBytesAsThePartNamedFile) {
  const std::string bytes = binary_payload(2 * 1024 * 1024);
  const std::string path = text(make_file("clip.mp4", bytes));
  server_->respond_with(200, "ok\n");
  log::Capture capture;

  const auto result = upload_recording(path, server_->url());

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "上传成功: ok\n");
  EXPECT_TRUE(capture.contains(log::Level::Info, target::kCommands,
                               "直传录制文件: " + path + " → " + server_->url()));
  EXPECT_TRUE(capture.contains(log::Level::Info, target::kCommands, "直传响应: ok\n"));

  const auto requests = server_->requests();
  // Must be fatal: with no request recorded, requests[0] below would read outside the vector.
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/upload");
  ASSERT_TRUE(req.header("Content-Type"));
  EXPECT_TRUE(starts_with(*req.header("Content-Type"), "multipart/form-data;"));
  const auto parts = test::multipart_parts(req);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "clip.mp4");
  // Compared inside EXPECT_TRUE so that a mismatch reports two sizes instead of printing 2 MiB of
  // binary data.
  EXPECT_TRUE(parts[0].data == bytes) << "the uploaded bytes differ from the file's ("
                                      << parts[0].data.size() << " of " << bytes.size() << ")";
}

TEST_F(Upload, StatusOf400OrMoreIsAFailureWithTheStartOfTheReply) {
  struct Case {
    int status;
    std::string answer;
    bool ok;
    std::string expected;
  };
  const std::string long_reply(300, 'x');
  // 399 and 400 pin the border between success and failure. A failing reply of 300 characters is
  // cut to 200 and gains an ellipsis, while a successful one keeps its spaces and line ends. The
  // unfinished sequence \xE5\xBD becomes one replacement character, not one per byte. That literal
  // is split after \xFF because the b would otherwise be read as another hex digit.
  const Case cases[] = {
      {500, "{\"error\":\"disk full\"}", false, "上传失败: HTTP 500: {\"error\":\"disk full\"}"},
      {404, "", false, "上传失败: HTTP 404: "},
      {400, long_reply, false, "上传失败: HTTP 400: " + std::string(200, 'x') + "…"},
      {201, "made", true, "上传成功: made"},
      {399, "odd\n", true, "上传成功: odd\n"},
      {200,
       "a\xFF"
       "b\xE5\xBD",
       true, "上传成功: a" + kReplacement + "b" + kReplacement},
      {200, "  padded \r\n\r\n", true, "上传成功:   padded \r\n\r\n"},
  };
  const std::string path = text(make_file("clip.mp4", "data"));
  for (const auto& c : cases) {
    server_->respond_with(c.status, c.answer);
    const auto result = upload_recording(path, server_->url());
    ASSERT_EQ(result.ok(), c.ok) << c.status;
    EXPECT_EQ(c.ok ? result.value() : result.error(), c.expected) << c.status;
  }
  // The server's record grows over the loop. One request per case, failing ones included, means
  // that an error status causes no retry.
  EXPECT_EQ(server_->requests().size(), std::size(cases));
}

TEST_F(Upload, FailedTransferGivesCurlsOwnErrorLine) {
  const std::string path = text(make_file("clip.mp4", "data"));
  // A port nothing listens on: the server's, once it is gone.
  const std::string url = server_->url();
  // The address was copied out first, because server_ is null from here on.
  server_.reset();
  const auto result = upload_recording(path, url);
  ASSERT_FALSE(result.ok());
  // 7 is curl's exit code for a failed connection, so this tells a refused port from other
  // transfer errors.
  EXPECT_TRUE(starts_with(result.error(), "上传失败: curl: (7) ")) << result.error();
  EXPECT_EQ(result.error().find('\n'), std::string::npos) << result.error();
}

TEST_F(Upload, MissingFileRejectsWithoutStartingCurl) {
  // A missing file, a missing folder, a path leading through a regular file and an empty path must
  // all get the same answer, with the path repeated as given.
  const std::vector<std::string> paths = {
      text(dir_.path() / "nope.mp4"),
      text(dir_.path() / "nope" / "deeper.mp4"),
      text(make_file("plain.mp4", "x")) + "/below",  // a file used as a folder
      "",
  };
  for (const auto& path : paths) {
    log::Capture capture;
    const auto result = upload_recording(path, server_->url());
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error(), "文件不存在: " + path);
    EXPECT_FALSE(logged_with_prefix(capture, "直传录制文件")) << path;
  }
  EXPECT_EQ(server_->connections(), 0u);
}

// What follows a NUL would be cut off on the way to the system: the check would see another path
// and curl another argument (its closing quote lost, or the address shortened).
TEST_F(Upload, TextHoldingNulNeverReachesCurl) {
  const std::string nul(1, '\0');
  const std::string file = text(make_file("clip.mp4", "data"));
  make_file("clip.mp4\"", "the wrong file");
  struct Case {
    std::string file_path;
    std::string server_url;
    std::string error;
  };
  // Cut at the NUL, the three bad paths would name something that exists: clip.mp4 twice, then the
  // temporary folder. An existence check on the shortened text would pass. The last two rows pair
  // a good file with a bad address, whose error is a fixed text that does not repeat the address.
  const Case cases[] = {
      {file + nul, server_->url(), "文件不存在: " + file + nul},
      {file + nul + "\"", server_->url(), "文件不存在: " + file + nul + "\""},
      {text(dir_.path()) + nul + "/clip.mp4", server_->url(),
       "文件不存在: " + text(dir_.path()) + nul + "/clip.mp4"},
      {file, server_->url() + nul, "上传失败: 服务器地址含有 NUL 字符"},
      {file, server_->url() + nul + "?to=elsewhere", "上传失败: 服务器地址含有 NUL 字符"},
  };
  server_->respond_with(200, "ok");
  for (const auto& c : cases) {
    log::Capture capture;
    const auto result = upload_recording(c.file_path, c.server_url);
    ASSERT_FALSE(result.ok()) << "resolved with " << result.value();
    EXPECT_EQ(result.error(), c.error);
    // Holds for the address rows too, so the address must be checked before the upload is
    // announced.
    EXPECT_FALSE(logged_with_prefix(capture, "直传录制文件"));
  }
  EXPECT_EQ(server_->connections(), 0u);
}

// The outcome is curl's: curl.exe on Windows fails to open a folder, while curl on Linux reads
// it as empty and posts an empty part (sent chunked, after "Expect: 100-continue").
TEST_F(Upload, FolderPassesTheCheckAndCurlDecides) {
  server_->respond_with(200, "ok");
  log::Capture capture;
  const auto result = upload_recording(text(dir_.path()), server_->url());
  // Shows that the folder got past the existence check, whichever way curl then ends.
  EXPECT_TRUE(logged_with_prefix(capture, "直传录制文件: "));
  if (!result.ok()) {
    EXPECT_TRUE(starts_with(result.error(), "上传失败: ")) << result.error();
    return;
  }
  EXPECT_EQ(result.value(), "上传成功: ok");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto part = test::multipart_part(requests[0], "file");
  ASSERT_TRUE(part) << requests[0].body;
  EXPECT_EQ(part->data, "");
}

TEST_F(Upload, CurlMissingFromPathRejectsWithTheSystemText) {
  const std::string path = text(make_file("clip.mp4", "data"));
  TempDir empty("vidlark-nopath");
  // Set only now, because SetUp has to find curl on the usual PATH first. With a single empty
  // folder to search, starting the program fails.
  test::ScopedEnv env("PATH", empty.path().c_str());
  const auto result = upload_recording(path, server_->url());
  ASSERT_FALSE(result.ok());
  const std::string prefix = "curl 执行失败: ";
  EXPECT_TRUE(starts_with(result.error(), prefix)) << result.error();
  // Demands some reason after the prefix without fixing its wording, which depends on the system.
  EXPECT_GT(result.error().size(), prefix.size()) << "the system's text is missing";
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(Upload, AddressStartingWithDashIsNeverAnOption) {
  const std::string path = text(make_file("clip.mp4", "data"));
  const fs::path written = dir_.path() / "written";
  // Read as -K, this file would send the upload elsewhere and store the answer.
  const fs::path config =
      make_file("curl.cfg", "url = \"http://127.0.0.1:" + std::to_string(server_->port()) +
                                "/elsewhere\"\noutput = \"" + text(written) + "\"\n");
  server_->respond_with(200, "ok\n");
  // A short option with its value attached, a config file and a long option with an equals sign:
  // each fits in one argument, so the address alone could carry it.
  const std::vector<std::string> urls = {"-o" + text(written), "-K" + text(config),
                                         "--output=" + text(written)};
  for (const auto& url : urls) {
    const auto result = upload_recording(path, url);
    ASSERT_FALSE(result.ok()) << url << " resolved with " << result.value();
    EXPECT_TRUE(starts_with(result.error(), "上传失败: ")) << result.error();
    EXPECT_FALSE(fs::exists(written)) << url;
  }
  // The config's url points at this server, so obeying -K would be counted here as a connection.
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(Upload, PatternCharactersInTheAddressSendOneRequest) {
  const std::string path = text(make_file("clip.mp4", "data"));
  server_->respond_with(200, "ok\n");
  // Globbing would expand these into several uploads (or refuse the address).
  for (const std::string suffix : {"?part={a,b}", "?n=[1-3]"}) {
    // The server keeps requests from earlier rounds, so the growth is checked rather than the
    // total.
    const size_t before = server_->requests().size();
    const auto result = upload_recording(path, server_->url() + suffix);
    ASSERT_TRUE(result.ok()) << suffix << ": " << result.error();
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1) << suffix;
    // Braces and brackets must arrive as typed, neither expanded nor percent-encoded. Expanded,
    // {a,b} would make two requests and [1-3] three.
    EXPECT_EQ(requests.back().target, "/api/upload" + suffix);
  }
}

TEST_F(Upload, FileNamesWithFormSyntaxUploadTheRightFile) {
  struct Case {
    std::string path;                 // below a fresh folder
    std::string name;                 // the part's file name: the last component
    std::vector<std::string> decoys;  // what curl would read if it split the path
  };
  // In the first row the slash of text/html is a real separator: the folder is
  // "clip.mp4;type=text" and the file is "html", hence the short expected name. The row starting
  // with dir splits the same way and ends in a backslash, which must not swallow a closing quote.
  const Case cases[] = {
      {"clip.mp4;type=text/html", "html", {"clip.mp4"}},
      {"clip.mp4;filename=evil.txt", "clip.mp4;filename=evil.txt", {"clip.mp4"}},
      {"one.mp4,two.mp4", "one.mp4,two.mp4", {"one.mp4", "two.mp4"}},
      {"say \"hi\".mp4", "say \"hi\".mp4", {}},
      {"\"quoted.mp4\"", "\"quoted.mp4\"", {}},
      {"back\\slash.mp4", "back\\slash.mp4", {}},
      {"dir\\\"/end.mp4\\", "end.mp4\\", {}},
      {"影雀.mp4", "影雀.mp4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir sub("vidlark-upload-name");
    for (const auto& d : c.decoys) test::write_file(sub.path() / d, "decoy");
    // Ending the content with the path makes it unique to the row, so bytes from a decoy or an
    // earlier row cannot pass.
    const std::string bytes = binary_payload(4096) + c.path;
    const fs::path file = sub.path() / fs::path(std::u8string(c.path.begin(), c.path.end()));
    // Needed for the rows with a slash; for the others the parent is the fresh folder, which
    // exists already.
    fs::create_directories(file.parent_path());
    test::write_file(file, bytes);
    const size_t before = server_->requests().size();

    server_->respond_with(200, "ok");
    const auto result = upload_recording(text(file), server_->url());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "上传成功: ok");

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto parts = test::multipart_parts(requests.back());
    ASSERT_EQ(parts.size(), 1u) << requests.back().body.substr(0, 400);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, c.name);
    // The first row would arrive as text/html if its ;type= were obeyed as form syntax.
    EXPECT_NE(parts[0].content_type, "text/html");
    EXPECT_TRUE(parts[0].data == bytes) << "wrong bytes: " << parts[0].data.substr(0, 40);
  }
}

}  // namespace
}  // namespace vidlark::commands
