/*
 * Sends lists of hashes to a cloud service as JSON POST requests and turns the replies into parsed
 * answers or typed errors. A batch call cuts its list into chunks and passes them one by one
 * through the single-request path, which first consults the back-off state, then sends, decodes
 * and parses. That state is the last failure time, the window length and a disabled flag: a failed
 * request lengthens or restarts the window, and a good answer resets all three. Service text has
 * the token masked before it goes into a log line or an error.
 */
#include "cloudscan/client.hpp"

#include <algorithm>

#include "cloudscan/limits.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace cloudscan::client {
namespace {

constexpr const char* kLog = "quorvane::cloudscan::client";
// The length before a first failure, which set_error doubles at once, so the shortest window in
// force is 120 s. The member's initial value in the header is the same 60 and has to change with
// it.
constexpr std::uint64_t kInitialBackoff = 60;
constexpr std::uint64_t kMaxBackoff = 600;
constexpr std::size_t kDebugPreview = 500;
constexpr std::size_t kWarnPreview = 200;
constexpr std::chrono::seconds kConnectTimeout{2};

// The token as sent and as a service may echo it from the query.
std::string replace_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  text = utils::replace_all(text, token, "<token>");
  // The request URL carries the percent-encoded form, so a text quoting the URL would slip past
  // the raw search. A token that encodes to itself needs no second pass.
  const std::string encoded = http::percent_encode(token);
  if (encoded != token) text = utils::replace_all(text, encoded, "<token>");
  return text;
}

// The body as UTF-8: Latin-1 when the answer says so, otherwise UTF-8 with invalid sequences
// replaced.
std::string body_text(const http::Response& r) {
  std::string ct = r.content_type;
  for (char& c : ct) c = utils::ascii_lower(c);
  const auto cs = ct.find("charset=");
  if (cs != std::string::npos) {
    // The 8 skips "charset=" itself. From `text/plain; charset="ISO-8859-1"; x` the steps below
    // leave iso-8859-1, lower-cased above, cut at the first semicolon or space, then stripped of
    // its quotes.
    std::string name = ct.substr(cs + 8);
    if (const auto end = name.find_first_of("; "); end != std::string::npos) name.resize(end);
    if (!name.empty() && name.front() == '"') name.erase(0, 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
    if (name == "iso-8859-1" || name == "latin1" || name == "latin-1") {
      std::string out;
      // Each Latin-1 byte is its own code point, so 0xE9 becomes C3 A9. The loop variable is
      // unsigned because a signed char would turn bytes from 0x80 up into negative values.
      for (unsigned char c : r.body) utils::append_utf8(out, c);
      return out;
    }
  }
  return utils::utf8_lossy(r.body);
}

}  // namespace

std::string CloudScanError::to_string() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP request failed: " + text;
    case Kind::Api:
      return "API returned error: " + text;
    case Kind::RateLimited:
      return fmt::format("Rate limited, retry after {} seconds", retry_after);
    case Kind::Disabled:
      return "Cloud scanning disabled due to repeated errors";
  }
  return {};
}

std::string bounded_preview(const std::string& body, std::size_t n) {
  if (body.size() <= n) return body;
  // `cut` indexes the first byte to drop. While that is a continuation byte the cut would split a
  // character, so it moves back to the lead byte, which is dropped too. The "..." comes on top of
  // the n bytes.
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut) + "...";
}

std::string escape_controls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F): some terminals act on them as on ESC sequences.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(utf8[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::expected<CloudScanClient, CloudScanError> CloudScanClient::create(
    config::CloudScanConfig config, Clock clock) {
  // Checked before an HTTP client is built, so a refused address never gets as far as a request.
  if (auto ok = http::check_address(config.endpoint); !ok) {
    return std::unexpected(CloudScanError{CloudScanError::Kind::Http,
                                          "refused hash-check address: " + ok.error().message});
  }
  auto h = http::Client::create(
      {kConnectTimeout, std::chrono::seconds(config.timeout_secs), config.ca_file});
  if (!h) return std::unexpected(CloudScanError{CloudScanError::Kind::Http, h.error().message});
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  // The config is moved only here, after its timeout and CA file have been read for the HTTP
  // client.
  return CloudScanClient(std::move(config), std::move(*h), std::move(clock));
}

std::uint64_t CloudScanClient::elapsed_secs() const {
  // Needs last_error_at_ to be set; both callers get here only after should_skip has seen it. A
  // negative difference counts as 0, since the unsigned cast would make it huge and end the window
  // early.
  const auto d = clock_() - *last_error_at_;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool CloudScanClient::should_skip() {
  if (!last_error_at_) return false;
  const std::uint64_t elapsed = elapsed_secs();
  // An expired window lets a request through but keeps the failure time and the length, so another
  // failure carries on from the current step. This holds for a disabled client too, which gets one
  // try per window.
  if (elapsed >= backoff_secs_) return false;
  QV_DEBUG(kLog, "CloudScan: Rate limiting, {} seconds remaining", backoff_secs_ - elapsed);
  return true;
}

void CloudScanClient::set_error() {
  last_error_at_ = clock_();
  // Successive failures give 120, 240, 480 and 600 (960 capped). The fifth finds the length at its
  // maximum and disables the client; later ones only restart the 600 s window, without a second
  // warning.
  if (backoff_secs_ < kMaxBackoff) {
    backoff_secs_ = std::min(backoff_secs_ * 2, kMaxBackoff);
    return;
  }
  if (!disabled_) {
    QV_WARN(kLog, "CloudScan: Disabling cloud scanning due to repeated errors");
    disabled_ = true;
  }
}

void CloudScanClient::clear_error() {
  if (disabled_) QV_INFO(kLog, "CloudScan: Re-enabling cloud scanning after successful request");
  disabled_ = false;
  backoff_secs_ = kInitialBackoff;
  last_error_at_.reset();
}

std::string CloudScanClient::preview(const std::string& body, std::size_t n) const {
  // The order matters: masking first keeps a cut from leaving half a token that no longer matches,
  // and escaping last keeps an escape from being cut in two. The escaped result may therefore be
  // longer than n.
  return escape_controls(bounded_preview(replace_token(body, config_.token), n));
}

std::expected<response::CloudApiResponse, CloudScanError> CloudScanClient::check_hashes(
    const std::vector<std::string>& hashes) {
  using Kind = CloudScanError::Kind;
  if (should_skip()) {
    if (disabled_) return std::unexpected(CloudScanError{Kind::Disabled, {}});
    // The clock is read again after should_skip, so the window may have ended in between; the
    // guard then reports 0 instead of letting the unsigned subtraction wrap.
    const std::uint64_t elapsed = elapsed_secs();
    return std::unexpected(CloudScanError{
        Kind::RateLimited, {}, elapsed >= backoff_secs_ ? 0 : backoff_secs_ - elapsed});
  }
  // Comes after the back-off check, so an empty list is still refused inside a window. It leaves
  // the back-off state alone, as nothing was learnt about the service.
  if (hashes.empty()) return response::CloudApiResponse{};
  QV_DEBUG(kLog, "CloudScan: Sending {} hashes to cloud API", hashes.size());

  std::string body = "{\"hashes\":[";
  body.reserve(body.size() + hashes.size() * 67 + 2);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i != 0) body += ',';
    body += '"';
    utils::append_json_escaped(body, hashes[i]);
    body += '"';
  }
  body += "]}";
  const std::string url =
      config_.endpoint + "?server_id=" + http::percent_encode(config_.token) + "&indexed=1";
  auto resp = http_.post(url, {{"Content-Type", "application/json"}}, body);
  // Sorts failures into three: a 2xx status whose body failed to arrive, 0 for no status at all,
  // and another status, which is handled below like an ordinary refusal.
  const long head_status = resp ? 0 : http::head_status(resp.error());
  if (!resp && head_status >= 200 && head_status <= 299) {
    const std::string text = replace_token(resp.error().message, config_.token);
    QV_WARN(kLog, "CloudScan: Failed to read response text: {}", text);
    set_error();
    return std::unexpected(CloudScanError{Kind::Http, text});
  }
  if (!resp && head_status == 0) {
    const std::string text = replace_token(resp.error().message, config_.token);
    QV_WARN(kLog, "CloudScan: HTTP request failed: {}", text);
    set_error();
    return std::unexpected(CloudScanError{Kind::Http, text});
  }
  // A refused status whose body could not be read counts as one with an empty body.
  if (!resp) resp = http::Response{head_status, {}, {}};
  const std::string text = body_text(*resp);
  if (resp->status < 200 || resp->status > 299) {
    const std::string status = http::status_text(resp->status);
    const std::string shown = preview(text, kDebugPreview);
    QV_WARN(kLog, "CloudScan: API returned error status {}: {}", status, shown);
    set_error();
    return std::unexpected(CloudScanError{Kind::Api, fmt::format("HTTP {}: {}", status, shown)});
  }
  QV_DEBUG(kLog, "CloudScan: Raw API response ({} bytes): {}", resp->body.size(),
           preview(text, kDebugPreview));
  auto parsed = response::parse_wrapper(text);
  if (!parsed) {
    const std::string err = replace_token(parsed.error().message, config_.token);
    QV_WARN(kLog, "CloudScan: Failed to parse API response: {} - Response: {}", err,
            preview(text, kWarnPreview));
    set_error();
    return std::unexpected(CloudScanError{Kind::Api, "JSON parse error: " + err});
  }
  // The error field alone decides, even under HTTP 200; an answer without it counts as good
  // whatever its status field says.
  if (parsed->error) {
    const std::string err = preview(*parsed->error, kDebugPreview);
    QV_WARN(kLog, "CloudScan: API returned error: {}", err);
    set_error();
    return std::unexpected(CloudScanError{Kind::Api, err});
  }
  // Reached only after a 2xx status, a body that parsed and no error field, so nothing less ends
  // the back-off.
  clear_error();
  const auto& r = parsed->result;
  QV_DEBUG(kLog, "CloudScan: API returned - white: {}, black: {}, injection: {}, vulnerable: {}",
           r.white.size() + r.white_extended.size(), r.black.size(), r.injection.size(),
           r.vulnerable.size());
  // `r` refers into this result, so the move has to follow the log line that reads its sizes.
  return std::move(parsed->result);
}

std::size_t CloudScanClient::request_step() const noexcept {
  // The lower bound of 1 keeps the batch loop moving: a step of 0 would never advance `start`.
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(config_.hashes_per_request, 1, limits::kMaxHashesPerRequest));
}

std::vector<response::CloudApiResponse> CloudScanClient::check_hashes_batched(
    const std::vector<std::string>& hashes, const std::function<bool()>& go_on) {
  std::vector<response::CloudApiResponse> out;
  check_hashes_batched(hashes, go_on, [&out](std::size_t, response::CloudApiResponse&& a) {
    out.push_back(std::move(a));
  });
  return out;
}

std::size_t CloudScanClient::check_hashes_batched(
    const std::vector<std::string>& hashes, const std::function<bool()>& go_on,
    const std::function<void(std::size_t, response::CloudApiResponse&&)>& take) {
  std::size_t answered = 0;
  const std::size_t step = request_step();
  for (std::size_t start = 0; start < hashes.size(); start += step) {
    // The first chunk goes out without asking, and an empty `go_on` means no check at all.
    if (start > 0 && go_on && !go_on()) {
      QV_DEBUG(kLog, "CloudScan: Stopping batch processing, the caller asked to stop");
      break;
    }
    const std::size_t end = std::min(hashes.size(), start + step);
    const std::vector<std::string> chunk(hashes.begin() + static_cast<std::ptrdiff_t>(start),
                                         hashes.begin() + static_cast<std::ptrdiff_t>(end));
    auto r = check_hashes(chunk);
    if (r) {
      // The post-increment hands over 0, 1, 2 and so on, and leaves `answered` as the count to
      // return.
      take(answered++, std::move(*r));
      continue;
    }
    if (r.error().kind == CloudScanError::Kind::RateLimited ||
        r.error().kind == CloudScanError::Kind::Disabled) {
      QV_INFO(kLog, "CloudScan: Stopping batch processing due to rate limiting or disable");
      break;
    }
    // There is no break here: the failure has just opened a back-off window, so the next chunk is
    // refused by check_hashes without being sent, and that refusal ends the loop.
    QV_WARN(kLog, "CloudScan: Batch failed: {}", r.error().to_string());
  }
  return answered;
}

}  // namespace cloudscan::client
