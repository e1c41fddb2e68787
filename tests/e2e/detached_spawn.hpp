// Starts the built quorvane in the background (for tests that act on a running scan) and serves
// a Unix stream socket that records what one client sends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/run_binary.hpp"
#include "utils/fd.hpp"

namespace e2e {

// A running quorvane whose standard output and error go to files in `dir`.
struct Spawned {
  pid_t pid = -1;
  std::filesystem::path out, err;

  // Waits for the end; returns the wait status.
  int wait() {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Spawned() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
};

inline Spawned spawn(const std::vector<std::string>& args, const Env& env,
                     const std::filesystem::path& dir) {
  Spawned s;
  s.out = dir / "spawn.out";
  s.err = dir / "spawn.err";
  std::vector<std::string> env_strings;
  std::map<std::string, std::optional<std::string>> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : {"QUORVANE_LOG", "CIS_URL", "QUORVANE_STATE_TRACE"}) vars.erase(name);
  vars["NO_COLOR"] = "1";
  for (const auto& [k, v] : env) vars[k] = v;
  for (const auto& [k, v] : vars) {
    if (v) env_strings.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{binary().string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  s.pid = ::fork();
  if (s.pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return s;
}

// Polls `ready` every 10 ms for up to 20 s.
inline bool wait_for(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// A listening Unix stream socket; `received()` gives what the first client sent before closing
// (empty when none connected within 20 s).
class SensorSocket {
 public:
  explicit SensorSocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    const int fd = fd_.get();
    ok_ = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd, 4) == 0;
    received_ = std::async(std::launch::async, [fd] {
      std::string got;
      for (int i = 0; i < 2000; ++i) {  // 20 s in steps of 10 ms
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
          const utils::UniqueFd c(::accept(fd, nullptr, nullptr));
          if (!c) break;
          char buf[256];
          for (ssize_t n; (n = ::read(c.get(), buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
          }
          break;
        }
      }
      return got;
    });
  }
  ~SensorSocket() {
    if (received_.valid()) received_.wait();
  }
  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return path_; }
  std::string received() { return received_.get(); }

 private:
  std::filesystem::path path_;
  utils::UniqueFd fd_;
  bool ok_ = false;
  std::future<std::string> received_;
};

}  // namespace e2e
