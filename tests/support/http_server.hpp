// A scripted HTTP/1.1 server on 127.0.0.1 for the cloud client tests: it records every
// request and answers with queued replies (status, body, headers, delay), then with a default
// reply. One connection at a time, "Connection: close" after each answer. With TLS it serves
// a certificate made by `make_test_pki`. Every wait is bounded and the destructor stops the
// server thread. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/fd.hpp"
#include "utils/mutex.hpp"

namespace test_support {

struct HttpRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // The first header of that name (any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  HttpReply(int s = 200, std::string b = {},
            std::vector<std::pair<std::string, std::string>> h = {},
            std::chrono::milliseconds d = std::chrono::milliseconds(0), bool dr = false)
      : status(s), body(std::move(b)), headers(std::move(h)), delay(d), drop(dr) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Time to wait before answering (the server checks its stop flag meanwhile).
  std::chrono::milliseconds delay{0};
  // Close the connection without answering.
  bool drop = false;
  // Spaces sent after `body`, produced as they are written (a huge answer costs the server no
  // memory); the stream stops when the client goes away.
  std::uint64_t filler = 0;
  // No Content-Length: the body ends when the server closes the connection.
  bool close_delimited = false;
};

// A throw-away CA and a server certificate for 127.0.0.1 signed by it, made with openssl.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
// Writes the files under `dir`; none when openssl fails.
std::optional<TestPki> make_test_pki(const std::filesystem::path& dir);

class HttpServer {
 public:
  struct Tls {
    std::filesystem::path cert;
    std::filesystem::path key;
  };
  explicit HttpServer(std::optional<Tls> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" + path ("https://" with TLS).
  std::string url(std::string_view path = "") const;

  void push(HttpReply reply);
  void set_default(HttpReply reply);
  // Answers every request not served from the queue; takes precedence over the default.
  // Runs on the server thread.
  void set_handler(std::function<HttpReply(const HttpRequest&)> handler);
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  // Waits until `n` requests have arrived or `timeout` passes; true when they have.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void run();
  void serve(int fd);

  std::optional<Tls> tls_;
  void* ssl_ctx_ = nullptr;
  utils::UniqueFd listen_fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable utils::Mutex mu_;
  mutable utils::CondVar cv_;
  std::deque<HttpReply> queue_ QV_GUARDED_BY(mu_);
  HttpReply default_reply_ QV_GUARDED_BY(mu_){200, "{}", {}, std::chrono::milliseconds(0), false};
  std::vector<HttpRequest> requests_ QV_GUARDED_BY(mu_);
  std::function<HttpReply(const HttpRequest&)> handler_ QV_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace test_support
