/*
 * Runs one thread that takes loopback connections in turn and carries each through an optional TLS
 * handshake, the reading of one request, the choice of a reply and its sending. Test threads and
 * the server thread share the queue, handler, default reply and request list under mu_, and cv_
 * signals that the list has grown. Exchanges never overlap, so a delayed reply also holds up the
 * next connection. The destructor sets stop_ and joins the thread before it releases the socket
 * and TLS context that the thread uses.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace test_support {
namespace {

// Checked before each read, so a head may grow to 64 KiB plus one 16 KiB buffer.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
constexpr int kIoTimeoutMs = 5000;
// An idle server looks at stop_ about this often, which bounds how long the destructor waits for
// it.
constexpr int kAcceptPollMs = 20;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Plain or TLS byte stream over one accepted socket, every read bounded by kIoTimeoutMs.
struct Conn {
  int fd;
  SSL* ssl = nullptr;

  bool wait_readable() const {
    // Bytes OpenSSL has already decrypted no longer show on the socket; poll alone could time out
    // with data at hand.
    if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kIoTimeoutMs) == 1;
  }
  // Zero or less means closed, failed or timed out, and serve() gives up on the connection in each
  // case.
  long read(char* buf, std::size_t n) {
    if (!wait_readable()) return -1;
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // False when the peer is gone.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL covers plain
      // sockets only; TLS writes rely on SIGPIPE being ignored by the constructor.
      const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                    : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<TestPki> make_test_pki(const std::filesystem::path& dir) {
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  // The steps are chained with &&, so the first failure, a missing `dir` included, gives a
  // non-zero status. The address goes into subjectAltName because clients check an IP address
  // there and not in the CN. ca.key, server.csr and ext.cnf also stay in `dir`.
  const std::string cmd = fmt::format(
      "cd '{0}' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
      "-out ca.pem -days 2 -subj /CN=quorvane-test-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
      ">/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
      "-out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 -extfile ext.cnf >/dev/null 2>&1",
      d);
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return pki;
}

// Throws when the TLS files do not load or the socket cannot listen. The thread starts last
// because run() and serve() read ssl_ctx_ and listen_fd_ without a lock.
HttpServer::HttpServer(std::optional<Tls> tls) : tls_(std::move(tls)) {
  // OpenSSL writes to sockets the client has already closed; a test process must survive it.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls_->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls_->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      throw std::runtime_error("test server: TLS set-up failed");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back, so servers running side
  // by side do not collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const int fd = listen_fd_.get();
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

// A read in progress is not interrupted, so the join can take up to kIoTimeoutMs when a client
// stays silent.
HttpServer::~HttpServer() {
  stop_ = true;
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  listen_fd_.reset();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

void HttpServer::push(HttpReply reply) {
  utils::MutexLock lock(mu_);
  queue_.push_back(std::move(reply));
}

void HttpServer::set_default(HttpReply reply) {
  utils::MutexLock lock(mu_);
  default_reply_ = std::move(reply);
}

void HttpServer::set_handler(std::function<HttpReply(const HttpRequest&)> handler) {
  utils::MutexLock lock(mu_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  utils::MutexLock lock(mu_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  utils::MutexLock lock(mu_);
  return requests_.size();
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  utils::MutexLock lock(mu_);
  // `n` counts from the server's start, so requests recorded before the call count as well.
  return cv_.wait_for(lock, timeout, [&]() QV_REQUIRES(mu_) { return requests_.size() >= n; });
}

void HttpServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, kAcceptPollMs) != 1) continue;
    const utils::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    serve(fd.get());
  }
}

void HttpServer::serve(int fd) {
  Conn conn{fd};
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // The handshake reads the socket inside OpenSSL, past wait_readable(), so this receive timeout
    // (5000 / 1000 = 5 s) is what bounds it.
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // OpenSSL's error queue is per thread, and later connections run on this same thread.
      ERR_clear_error();
      return;
    }
    conn.ssl = ssl;
  }
  // Ends the TLS session on every return below, while the caller still holds the socket open.
  struct SslGuard {
    SSL* s;
    ~SslGuard() {
      if (s != nullptr) {
        SSL_shutdown(s);
        SSL_free(s);
      }
    }
  } guard{ssl};

  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  // Searches all of `data` each time, so a blank line split between two reads is still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return;
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::string_view head(data.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters of
  // "/a?b=1". A line with a single space has sp1 == sp2 and is refused.
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  std::size_t content_length = 0;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    // The last header line has no line break left, since `head` stops before the blank line.
    if (e == std::string_view::npos) e = head.size();
    const std::string_view line = head.substr(pos, e - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      if (iequal(line.substr(0, colon), "Content-Length")) {
        content_length = std::strtoull(std::string(v).c_str(), nullptr, 10);
      }
    }
    pos = e + 2;
  }
  if (content_length > kMaxBody) return;
  // Part of the body may have come with the head. Without a Content-Length nothing more is read.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < content_length) {
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return;
    req.body.append(buf, static_cast<std::size_t>(n));
  }

  HttpReply reply;
  {
    utils::MutexLock lock(mu_);
    // Reached only once the request is complete, so a connection that breaks off uses up no queued
    // reply. The handler runs with mu_ held and must not call members that lock it, such as push()
    // or requests().
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else if (handler_) {
      reply = handler_(req);
    } else {
      reply = default_reply_;
    }
    // Recorded before the delay and the drop, so waiters see a request before its answer, and
    // dropped ones count too.
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
  const auto until = std::chrono::steady_clock::now() + reply.delay;
  // Sleeps in short steps so that a long delay does not hold up the destructor.
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reply.drop || stop_) return;
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reason(reply.status));
  bool has_type = false;
  bool has_length = false;
  for (const auto& [k, v] : reply.headers) {
    out += k + ": " + v + "\r\n";
    has_type = has_type || iequal(k, "Content-Type");
    has_length = has_length || iequal(k, "Content-Length");
  }
  // A reply may announce more than it sends, to cut its body short.
  if (!has_length && !reply.close_delimited) {
    // The filler is part of the body: "{}" with a filler of 10 announces 12.
    out += fmt::format("Content-Length: {}\r\n", reply.body.size() + reply.filler);
  }
  if (!has_type) out += "Content-Type: application/json\r\n";
  out += "\r\n";
  out += reply.body;
  if (!conn.write_all(out)) return;
  const std::string spaces(64 * 1024, ' ');
  for (std::uint64_t left = reply.filler; left > 0 && !stop_;) {
    // A filler of 150,000 goes out as 65,536, 65,536 and 18,928 bytes, all from the same buffer.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, spaces.size()));
    if (!conn.write_all(std::string_view(spaces).substr(0, n))) return;
    left -= n;
  }
}

}  // namespace test_support
