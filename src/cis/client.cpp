/*
 * Uploads queued files to a scan service and collects the verdicts found in its replies. `create`
 * checks the address, builds the HTTP client and starts one uploader thread, which posts the queue
 * entries one at a time in order. The threads share state only through `Shared`: the queue and the
 * verdict list each have a mutex, while flags and counters are atomic. Once `disabled` is set it
 * stays set, and files are counted as skipped instead of sent. `close` closes the sending side,
 * joins the uploader, logs the totals and hands over the remaining verdicts.
 */
#include "cis/client.hpp"

#include <pthread.h>

#include <cassert>
#include <deque>
#include <utility>

#include "http/http.hpp"
#include "utils/log.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"

namespace cis::client {

// State shared by the driver, the uploader and the close watchdog.
struct CisClient::Shared {
  std::string upload_url;
  std::string token;
  CisOptions options;
  std::optional<http::Client> http;

  // Set by the breaker or by the close watchdog. It does not interrupt a request under way; it
  // takes effect at the next queue entry or submit.
  std::atomic<bool> disabled{false};
  std::atomic<bool> panicked{false};
  CisCounters counters;

  utils::Mutex queue_mu;
  utils::CondVar queue_cv;
  std::deque<CisSubmission> queue QV_GUARDED_BY(queue_mu);  // at most kQueueCapacity
  // Changed under the mutex so that the uploader cannot check it, miss the change and then sleep
  // through the wake-up.
  bool sender_closed QV_GUARDED_BY(queue_mu) = false;

  utils::Mutex verdicts_mu;
  std::vector<response::CisVerdict> verdicts QV_GUARDED_BY(verdicts_mu);
};

namespace {

constexpr const char* kLog = "quorvane::cis::client";

// Linux allows 15 characters plus the terminator; a longer name is refused and the thread keeps
// its old one. `cis-close-watch` uses all 15.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Waits for the next submission; none once the sending side is closed and the queue empty.
std::optional<CisSubmission> next(CisClient::Shared& s) {
  utils::MutexLock lock(s.queue_mu);
  s.queue_cv.wait(lock,
                  [&]() QV_REQUIRES(s.queue_mu) { return !s.queue.empty() || s.sender_closed; });
  // Empty here means the sender has closed; entries still queued at that moment are handed out
  // first.
  if (s.queue.empty()) return std::nullopt;
  CisSubmission sub = std::move(s.queue.front());
  s.queue.pop_front();
  return sub;
}

void upload_loop(const std::shared_ptr<CisClient::Shared>& shared) {
  CisClient::Shared& s = *shared;
  std::uint32_t consecutive = 0;
  for (;;) {
    auto sub = next(s);
    if (!sub) {
      QV_DEBUG(kLog, "[CIS] Upload worker exiting (channel closed)");
      return;
    }
    // Keeps popping after the client is disabled, so leftover entries are counted and `close` is
    // not held up by further requests.
    if (s.disabled.load()) {
      s.counters.skipped.fetch_add(1);
      continue;
    }
    const std::vector<http::Header> headers = {
        {"Content-Type", "application/octet-stream"},
        {"X-Server-ID", s.token},
        {"X-Filename", encode_filename(sub->path)},
        {"X-Username", std::to_string(sub->owner_uid)},
    };
    auto resp = s.http->post(s.upload_url, headers, sub->content);
    bool ok = false;
    // A reply can fail after its status arrived, for example when the body is cut short. That
    // status then picks the message: 200 is logged as unparseable, 502 as an HTTP failure, and 0
    // falls through to the error text.
    const long head_status = resp ? 0 : http::head_status(resp.error());
    if (!resp && head_status >= 200 && head_status <= 299) {
      QV_WARN(kLog, "[CIS] Upload got HTTP 200 but unparseable response");
    } else if (!resp && head_status != 0) {
      QV_WARN(kLog, "[CIS] Upload failed: HTTP {}", http::status_text(head_status));
    } else if (!resp) {
      // Keeps the token out of the log if the error text quotes it.
      QV_WARN(kLog, "[CIS] Upload failed: {}",
              utils::replace_all(resp.error().message, s.token, "<token>"));
    } else if (resp->status < 200 || resp->status > 299) {
      QV_WARN(kLog, "[CIS] Upload failed: HTTP {}", http::status_text(resp->status));
    } else {
      auto parsed =
          utils::utf8_valid(resp->body)
              ? response::CisApiResponse::parse(resp->body)
              : utils::Result<response::CisApiResponse>(std::unexpected(utils::Error("not UTF-8")));
      if (!parsed) {
        QV_WARN(kLog, "[CIS] Upload got HTTP 200 but unparseable response");
      } else {
        ok = true;
        // A reply that parses counts as submitted and ends the run of failures, even if it yields
        // no verdict.
        s.counters.submitted.fetch_add(1);
        consecutive = 0;
        auto verdicts = std::move(*parsed).into_verdicts(sub->path);
        if (!verdicts.empty()) {
          utils::MutexLock lock(s.verdicts_mu);
          for (auto& v : verdicts) s.verdicts.push_back(std::move(v));
        }
      }
    }
    if (!ok) {
      s.counters.errors.fetch_add(1);
      ++consecutive;
      // Only failures in a row count: 4 errors, a success and 4 more leave this at 4, and one
      // further error trips it. Checking `disabled` avoids the warning when the watchdog got there
      // first.
      if (consecutive >= kBreakerThreshold && !s.disabled.load()) {
        QV_WARN(kLog, "[CIS] Circuit breaker tripped after {} consecutive errors, disabling CIS",
                consecutive);
        s.disabled.store(true);
      }
    }
  }
}

}  // namespace

std::string CisError::to_string() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP request failed: " + text;
    case Kind::Spawn:
      return "Failed to spawn upload thread: " + text;
  }
  return text;
}

std::string encode_filename(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = utils::utf8_lossy(path);
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes from 0x80 up give a valid table index: 0xC3 becomes %C3 from `kHex[12]` and
  // `kHex[3]`.
  for (unsigned char c : text) {
    if (c == '%' || c < 0x20 || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::expected<std::unique_ptr<CisClient>, CisError> CisClient::create(std::string base_url,
                                                                      std::string token,
                                                                      CisOptions options) {
  if (auto ok = http::check_address(base_url); !ok) {
    return std::unexpected(
        CisError{CisError::Kind::Http, "refused instant-scan address: " + ok.error().message});
  }
  auto h = http::Client::create({options.connect_timeout, options.total_timeout, options.ca_file});
  if (!h) return std::unexpected(CisError{CisError::Kind::Http, h.error().message});

  auto shared = std::make_shared<Shared>();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  shared->upload_url = base_url + "/api/v1/scan";
  shared->token = std::move(token);
  shared->options = options;
  shared->http.emplace(std::move(*h));

  std::unique_ptr<CisClient> c(new CisClient());
  c->shared_ = shared;
  try {
    c->uploader_ = std::thread([shared] {
      name_thread("cis-uploader");
      // An exception leaving a thread function would end the process; here it ends only the
      // uploader, and `close` reports it after the join.
      try {
        upload_loop(shared);
      } catch (...) {
        shared->panicked.store(true);
      }
    });
  } catch (const std::system_error& e) {
    c->closed_ = true;  // never started: nothing to drain and no summary to log
    return std::unexpected(CisError{CisError::Kind::Spawn, e.what()});
  }
  return c;
}

CisClient::~CisClient() {
  if (!closed_) close();
}

bool CisClient::disabled() const noexcept { return shared_->disabled.load(); }
const CisCounters& CisClient::counters() const noexcept { return shared_->counters; }

void CisClient::submit(std::string path, std::string content, std::uint32_t owner_uid) {
  Shared& s = *shared_;
  if (s.disabled.load()) {
    s.counters.skipped.fetch_add(1);
    return;
  }
  if (content.empty() || content.size() > kMaxUploadBytes) {
    s.counters.skipped.fetch_add(1);
    return;
  }
  if (closed_) return;
  const std::size_t bytes = content.size();
  {
    utils::MutexLock lock(s.queue_mu);
    if (s.sender_closed) {
      QV_DEBUG(kLog, "[CIS] Worker disconnected, skipping file {}", utils::debug_quoted(path));
      s.counters.skipped.fetch_add(1);
      return;
    }
    if (s.queue.size() >= kQueueCapacity) {
      QV_DEBUG(kLog, "[CIS] Channel full, skipping file {}", utils::debug_quoted(path));
      s.counters.skipped.fetch_add(1);
      return;
    }
    s.queue.push_back({std::move(path), std::move(content), owner_uid});
    assert(s.queue.size() <= kQueueCapacity);
  }
  // Counts bytes accepted into the queue, so a file that the uploader later skips or fails to send
  // is included.
  s.counters.bytes.fetch_add(bytes);
  s.queue_cv.notify_one();
}

// Swaps in an empty list under the lock, so each verdict is handed out once and the uploader can
// go on appending.
std::vector<response::CisVerdict> CisClient::drain_verdicts() {
  utils::MutexLock lock(shared_->verdicts_mu);
  return std::exchange(shared_->verdicts, {});
}

std::vector<response::CisVerdict> CisClient::close() {
  if (closed_) return {};
  // Set before any work, so a second call, or the destructor after an explicit close, does nothing
  // more.
  closed_ = true;
  Shared& s = *shared_;
  {
    utils::MutexLock lock(s.queue_mu);
    s.sender_closed = true;
  }
  s.queue_cv.notify_all();
  if (uploader_.joinable()) {
    // The watchdog keeps the state alive by itself and is not waited for: it ends within one
    // poll interval once `done` is set.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto limit = s.options.close_limit;
    try {
      std::thread([shared = shared_, done, limit] {
        name_thread("cis-close-watch");
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
          if (done->load()) return;
          // Sleeps 100 ms, or less near the deadline: a 250 ms limit gives about 100, 100 and 50.
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              std::chrono::milliseconds(100), deadline - std::chrono::steady_clock::now()));
        }
        if (!done->load()) shared->disabled.store(true);
      }).detach();
    } catch (const std::system_error&) {
      // Without a watchdog the close waits for the queue to drain.
    }
    const auto started = std::chrono::steady_clock::now();
    // If the watchdog fires, the uploader still finishes its current request before it skips the
    // rest, so this join can outlast the limit.
    uploader_.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (s.panicked.load()) {
      QV_WARN(kLog, "[CIS] Worker thread panicked");
    } else {
      QV_DEBUG(kLog, "[CIS] Worker thread joined in {:.2f}s", secs);
    }
    done->store(true);
    const double limit_secs = std::chrono::duration<double>(limit).count();
    if (secs > limit_secs) {
      QV_WARN(kLog, "[CIS] Worker close took {:.1f}s (exceeded {}s timeout)", secs, limit_secs);
    }
  }
  QV_INFO(kLog, "[CIS] Summary: submitted={}, errors={}, skipped={}, bytes={}",
          s.counters.submitted.load(), s.counters.errors.load(), s.counters.skipped.load(),
          s.counters.bytes.load());
  return drain_verdicts();
}

}  // namespace cis::client
