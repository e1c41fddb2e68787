#include <unistd.h>

#include "scanner_finder/finder.hpp"

namespace scanner::finder {

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace scanner::finder
