// A thin blocking HTTP client over libcurl, shared by the cloud clients. libcurl is loaded on
// the first request or address check, not at start-up; when it cannot be loaded, every request
// fails with a transport error that names the library and the loader's reason. Peer and host-name
// verification are always on, redirects are never followed (a header meant for one host must
// not travel to another), and every request is bounded by a connect and a total time-out.
// Error texts never quote the request address: the address can carry a credential.
// Thread-safe: a Client is immutable after `create` and every request uses its own handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace http {

namespace curl_library {
class Library;
}

// The one fact a caller of this client needs beyond an error's text: the status when the
// answer's head arrived before the failure (its body could not be read), else 0.
inline long head_status(const utils::Error& e) noexcept {
  return e.is(utils::ErrorKind::HttpStatus) ? e.code : 0;
}

struct Options {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds total_timeout{60000};
  // Trust anchors in place of the system's (tests hand over a throw-away CA this way).
  std::optional<std::filesystem::path> ca_file;
};

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;  // as the server sent it, empty when absent
};

// The standard reason phrase of a status ("Too Many Requests"), empty when there is none.
std::string_view reason_phrase(long status) noexcept;
// "429 Too Many Requests"; "<unknown status code>" in place of a phrase the status lacks.
std::string status_text(long status);

// Percent-encoding of a query value: every byte except A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view value);

// Accepts https:// addresses, and http:// only to a loopback host (127.0.0.0/8, ::1,
// localhost). The error text names the rule, never the address. Parsing the address takes
// libcurl (the same parser the request uses), so the check loads it; when it cannot be
// loaded, the address is refused with the loader's reason.
[[nodiscard]] utils::Result<void> check_address(std::string_view url);

class Client {
 public:
  // Never loads libcurl: a client made at start-up costs nothing until it sends.
  [[nodiscard]] static utils::Result<Client> create(Options options);
  // A client that loads libcurl from `library_file` in place of the system's soname; tests
  // use it to see what a request does when the library is missing or is not libcurl.
  [[nodiscard]] static utils::Result<Client> create_with_library(Options options,
                                                                 std::string library_file);

  // POSTs `body` with `headers` (sent in the order given) and waits for the whole answer.
  // Any status is a Response; only transport failures (connection, TLS, time-out, a refused
  // address) and a body over limits::kMaxResponseBody bytes are errors.
  [[nodiscard]] utils::Result<Response> post(const std::string& url,
                                             const std::vector<Header>& headers,
                                             std::string_view body) const;

  const Options& options() const noexcept { return options_; }

 private:
  Client(Options o, std::shared_ptr<const curl_library::Library> library)
      : options_(std::move(o)), library_(std::move(library)) {}
  Options options_;
  std::shared_ptr<const curl_library::Library> library_;
};

}  // namespace http
