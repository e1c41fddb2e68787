/*
 * Sends POST requests through a libcurl loaded at run time and checks addresses before they are
 * used. A request obtains the function table, checks the address, builds the header list, sets the
 * options and performs the transfer with SIGPIPE held back. The body is gathered by a callback
 * that enforces a size bound, and failures become errors carrying the HTTP status if one arrived.
 * The handles are owned by smart pointers, so each early return releases them.
 */
#include "http/http.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <memory>

#include "http/curl_library.hpp"
#include "http/limits.hpp"

namespace http {
namespace {

using curl_library::Api;

// The deleters carry a function pointer because curl's functions are known only once the library
// is loaded and cannot be named at compile time.
struct EasyDeleter {
  decltype(Api::easy_cleanup) cleanup;
  void operator()(CURL* c) const noexcept { cleanup(c); }
};
struct SlistDeleter {
  decltype(Api::slist_free_all) free_all;
  void operator()(curl_slist* l) const noexcept { free_all(l); }
};
struct UrlDeleter {
  decltype(Api::url_cleanup) cleanup;
  void operator()(CURLU* u) const noexcept { cleanup(u); }
};

// The body as it arrives, up to limits::kMaxResponseBody bytes.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

// Called by curl for each piece of the body. The stored size never exceeds the bound, so the
// subtraction below cannot wrap: with 10 bytes of room left, a piece of 10 is taken and one of 11
// ends the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * n;
  // Returning less than was handed over makes curl end the transfer with a write error.
  if (bytes > limits::kMaxResponseBody - sink->body->size()) {
    sink->too_large = true;
    return 0;
  }
  try {
    // The append may run out of memory, and an exception must not travel through curl's C frames.
    // Such a failure leaves too_large false and is reported as an ordinary curl error.
    sink->body->append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

// A peer that closes a TLS connection makes OpenSSL write to a dead socket. The signal is held
// back on this thread for the duration of a request and a SIGPIPE raised meanwhile is consumed,
// so neither the process nor other threads see it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Taken before blocking: a SIGPIPE already pending belongs to someone else and must survive
    // this guard.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeGuard() {
    // If the mask was never changed there is nothing to consume or restore.
    if (!blocked_) return;
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        // Takes the signal off the pending set, with a zero timeout so that it cannot wait. This
        // has to come before the mask is restored, or the signal would be delivered at that
        // moment.
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    // Restores the saved mask instead of unblocking SIGPIPE, so a caller that had it blocked keeps
    // it blocked.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

// A line break in a name or value would start another header, and a zero byte would cut the line
// short when passed as a C string. The length 3 is needed for the view to include that zero.
bool header_safe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// libcurl's texts name hosts and ports but may echo parts of the address; whatever of it
// appears is cut out so a credential in the query never reaches a log line.
std::string scrub(std::string text, const std::string& url) {
  auto cut = [&](std::string_view part) {
    // A very short part, such as a lone "?", would match ordinary punctuation in the message.
    if (part.size() < 4) return;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p)) {
      text.replace(p, part.size(), "<address>");
      // 9 is the length of "<address>", so the search resumes after the replacement.
      p += 9;
    }
  };
  cut(url);
  if (const auto q = url.find('?'); q != std::string::npos) cut(std::string_view(url).substr(q));
  return text;
}

std::string error_text(const Api& curl, CURLcode code, const char* buffer, const std::string& url) {
  std::string text = curl.easy_strerror(code);
  // curl's detailed message is added only when it says more than the generic text, which avoids
  // "X: X".
  if (buffer[0] != '\0' && text != buffer) text += std::string(": ") + buffer;
  return scrub(std::move(text), url);
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.a.b.c written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

}  // namespace

// Gives an empty view for a code not listed, which status_text relies on. The phrases are
// literals, so the view does not expire.
std::string_view reason_phrase(long status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// 404 gives "404 Not Found"; an unlisted code such as 299 gives "299 <unknown status code>".
std::string status_text(long status) {
  const std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Meant for one component of an address, not a whole one, since '/', '?' and '&' are encoded too.
// A space becomes "%20".
std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The unsigned type matters for bytes from 0x80 up: a negative char would give a negative index
  // into kHex. For 0xC3 the indexes are 12 and 3, giving "%C3".
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// Leaves the parsing to curl, so the host judged here is the one curl's own URL parser sees. Plain
// http passes only when that host is loopback.
utils::Result<void> check_address(const Api& curl, std::string_view url) {
  constexpr const char* kRule = "only https:// addresses are accepted (http:// only to loopback)";
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url(), UrlDeleter{curl.url_cleanup});
  if (!u) return std::unexpected(utils::Error("out of memory"));
  const std::string text(url);
  // With no flags set, curl does not guess a missing scheme, so "example.com/x" is refused as
  // malformed.
  if (curl.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(utils::Error("malformed address"));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  // The results are not checked: a part that cannot be had leaves its pointer null and becomes an
  // empty string below.
  curl.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl.url_get(u.get(), CURLUPART_HOST, &host, 0);
  // Copied so that curl's strings can be released before the branches return. They were allocated
  // by curl and must go back through its own free.
  const std::string s = scheme ? scheme : "";
  const std::string h = host ? host : "";
  curl.free(scheme);
  curl.free(host);
  if (h.empty()) return std::unexpected(utils::Error("malformed address"));
  if (s == "https") return {};
  if (s == "http" && loopback_host(h)) return {};
  return std::unexpected(utils::Error(kRule));
}

// A failed request; `status` is the answer's when its head arrived, else 0.
utils::Error failure(std::string text, long status) {
  // HttpStatus here means that a status line arrived, not that the status was bad: a 200 whose
  // body is too large gives this kind with code 200.
  utils::Error e(status != 0 ? utils::ErrorKind::HttpStatus : utils::ErrorKind::Other,
                 std::move(text));
  e.code = status;
  return e;
}

}  // namespace

// Needs no client but does load the system library, so a missing library is reported as an error
// of the check.
utils::Result<void> check_address(std::string_view url) {
  const auto& curl = curl_library::Library::system()->api();
  if (!curl) return std::unexpected(utils::Error(curl.error()));
  return check_address(*curl, url);
}

// Nothing is loaded here. A missing library shows up only in the first post.
utils::Result<Client> Client::create(Options options) {
  return Client(std::move(options), curl_library::Library::system());
}

// Gets a Library object of its own, whose load result is kept apart from that of the system
// library.
utils::Result<Client> Client::create_with_library(Options options, std::string library_file) {
  return Client(std::move(options),
                std::make_shared<const curl_library::Library>(std::move(library_file)));
}

// Success means that an answer was received, whatever its status: a 404 or a redirect comes back
// as a Response, and the caller has to look at `status`.
utils::Result<Response> Client::post(const std::string& url, const std::vector<Header>& headers,
                                     std::string_view body) const {
  // A library that cannot be loaded fails the request like an unreachable service.
  const auto& loaded = library_->api();
  if (!loaded) return std::unexpected(utils::Error{loaded.error()});
  const Api& curl = *loaded;
  // Picks the overload taking the function table, so the address is parsed by the same library
  // that will send the request.
  if (auto ok = check_address(curl, url); !ok)
    return std::unexpected(utils::Error{"refused address: " + ok.error().message});
  std::unique_ptr<CURL, EasyDeleter> h(curl.easy_init(), EasyDeleter{curl.easy_cleanup});
  if (!h) return std::unexpected(utils::Error{"could not create an HTTP handle"});

  std::unique_ptr<curl_slist, SlistDeleter> list(nullptr, SlistDeleter{curl.slist_free_all});
  auto add = [&](const std::string& line) {
    // A failed append returns null and leaves the old list intact, still owned by `list`.
    curl_slist* next = curl.slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    // Ownership is released first because append usually returns the same head. Resetting to it
    // while still owning it would free the list in use.
    list.reset(next);
    return true;
  };
  for (const auto& hd : headers) {
    // A colon inside the name would move the point where the name ends and the value begins.
    if (hd.name.empty() || !header_safe(hd.name) || !header_safe(hd.value) ||
        hd.name.find(':') != std::string::npos) {
      return std::unexpected(utils::Error{"invalid header value for " + hd.name});
    }
    // "Name:" alone would remove a header; "Name;" sends it empty.
    if (!add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value)) {
      return std::unexpected(utils::Error{"out of memory"});
    }
  }
  // No 100-continue round trip: the body goes with the request.
  if (!add("Expect:")) return std::unexpected(utils::Error{"out of memory"});

  Response resp;
  // Zero-filled, so error_text finds an empty string when curl writes no detail.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(c, CURLOPT_URL, url.c_str());
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect target would not have passed check_address, so it is never followed.
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes curl require that the certificate matches the host name.
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without a file, curl's default certificate store applies.
  if (options_.ca_file) curl.easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
  // Keeps curl from using signals for timeouts, which does not work with several threads. It also
  // stops curl from handling SIGPIPE itself, which is why SigpipeGuard is needed.
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A loopback service is never reached through a proxy.
  curl.easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // curl reads 0 as its default connect timeout here, and as no limit at all for the total timeout
  // below.
  curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl.easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so `body` must stay alive until the transfer ends. The explicit
  // size allows zero bytes and a view without a terminator.
  curl.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Not copied either: `list` has to outlive the transfer.
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  // A body announced larger than the bound is refused before any of it is read.
  curl.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits::kMaxResponseBody));
  // Covers answers that announce no length: collect counts what arrives. The sink points into
  // `resp`, which therefore must not be moved before the transfer is over.
  BodySink sink{&resp.body};
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc;
  {
    SigpipeGuard no_sigpipe;
    rc = curl.easy_perform(c);
  }
  // Read before the result is judged, so that failures can carry the status too. It is 0 when no
  // answer came.
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // Tested before the general error, because a refusal by collect reaches us as a mere write error
  // that would hide the cause.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(
        failure("the answer's body exceeds " + std::to_string(limits::kMaxResponseBody) + " bytes",
                resp.status));
  }
  if (rc != CURLE_OK)
    return std::unexpected(failure(error_text(curl, rc, errbuf, url), resp.status));
  char* ct = nullptr;
  // The string belongs to the handle: it is copied while `h` is alive and must not be freed. It is
  // null when the answer has no Content-Type.
  if (curl.easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
    resp.content_type = ct;
  }
  return resp;
}

}  // namespace http
