#include "program/signals.hpp"

#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

#include "cli/cli.hpp"
#include "program/detached.hpp"
#include "shm_progress/shm_progress.hpp"
#include "utils/mutex.hpp"

namespace program {
namespace {

// What a termination signal leaves to clean up; written before the handlers go in.
char g_progress_path[PATH_MAX] = {};
std::atomic<int> g_shm_segment{-1};

// Signal-safe calls only.
extern "C" void on_termination_signal(int sig) {
  if (g_progress_path[0] != '\0') {
    // Only a progress record ('{'); anything else at the path was refused at start.
    const int fd = ::open(g_progress_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) {
      char c = 0;
      const bool ours = ::read(fd, &c, 1) == 1 && c == '{';
      ::close(fd);
      if (ours) ::unlink(g_progress_path);
    }
  }
  if (const int id = g_shm_segment.load(); id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  detached::mark_done_on_signal();
  ::_exit(128 + sig);
}

}  // namespace

void install_termination_handlers(const cli::Cli& cli,
                                  const scanner::config::SharedShmProgress& shm) {
  if (cli.progress_file && cli.progress_file->native().size() < sizeof g_progress_path) {
    std::memcpy(g_progress_path, cli.progress_file->c_str(),
                cli.progress_file->native().size() + 1);
  }
  if (shm && cli.create_shared_mem) {
    utils::MutexLock lock(shm->mutex);
    if (shm->writer) g_shm_segment.store(shm->writer->segment_id());
  }
  struct sigaction sa {};
  sa.sa_handler = &on_termination_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace program
