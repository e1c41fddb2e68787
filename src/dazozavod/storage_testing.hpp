// Test seams of the storage's generation commit.
#pragma once

#include <functional>
#include <utility>

#include "dazozavod/storage.hpp"

namespace dazozavod::storage {

struct StorageTesting {
  // `hook` is called at each commit step of `finish`; `exchange` off takes the rename-aside
  // path that serves file systems without an atomic exchange.
  static void set_commit_hook(DazozAvodStorage& s, std::function<void(CommitStep)> hook,
                              bool exchange = true) {
    s.commit_hook_ = std::move(hook);
    s.exchange_ = exchange;
  }
};

}  // namespace dazozavod::storage
