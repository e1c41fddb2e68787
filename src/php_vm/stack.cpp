/*
 * Lets deep recursion go on when the thread's stack runs short. remaining() measures the distance
 * from the current frame to a per-thread lower bound, and run_on_segment() switches to a heap
 * block with the ucontext calls, moves that bound into the block and puts it back afterwards.
 * Calls can nest, because the previous bound and switch record are saved on the caller's stack.
 */
#include "php_vm/stack.hpp"

#include <pthread.h>
#include <ucontext.h>

#include <exception>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define QV_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_STACK_ASAN 1
#endif
#endif

#if defined(QV_STACK_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace php_vm::stack {
namespace {

struct Bounds {
  bool initialised = false;
  char* low = nullptr;  // lowest usable address of the current stack; nullptr if unknown
};

thread_local Bounds BOUNDS;

Bounds& bounds() noexcept {
  Bounds& b = BOUNDS;
  if (!b.initialised) {
    // Set before the query so that a failure is not retried; the bound then stays null and
    // remaining() reports 0.
    b.initialised = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        size_t guard = 0;
        pthread_attr_getguardsize(&attr, &guard);
        b.low = static_cast<char*>(addr) + guard;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return b;
}

struct Switch {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  ucontext_t caller{};
  ucontext_t callee{};
  std::exception_ptr error;
#if defined(QV_STACK_ASAN)
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
};

// makecontext passes int arguments only, so the pointer to the switch record reaches segment_entry
// through this variable.
thread_local Switch* CURRENT_SWITCH = nullptr;

void segment_entry() {
  Switch* s = CURRENT_SWITCH;
#if defined(QV_STACK_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &s->caller_bottom, &s->caller_size);
#endif
  // An exception cannot unwind past the first frame of a segment, so it is stored and carried over
  // to the caller's stack.
  try {
    s->fn(s->arg);
  } catch (...) {
    s->error = std::current_exception();
  }
#if defined(QV_STACK_ASAN)
  __sanitizer_start_switch_fiber(nullptr, s->caller_bottom, s->caller_size);
#endif
  // This must not return: with a null uc_link, leaving the function would end the thread.
  swapcontext(&s->callee, &s->caller);
}

}  // namespace

size_t remaining() noexcept {
  const Bounds& b = bounds();
  if (b.low == nullptr) return 0;
  char* sp = static_cast<char*>(__builtin_frame_address(0));
  return sp > b.low ? static_cast<size_t>(sp - b.low) : 0;
}

void run_on_segment(void (*fn)(void*), void* arg, size_t bytes) {
  std::unique_ptr<char[]> segment(new char[bytes]);
  Switch s;
  s.fn = fn;
  s.arg = arg;
  if (getcontext(&s.callee) != 0) {
    fn(arg);  // no context switching available: run in place
    return;
  }
  s.callee.uc_stack.ss_sp = segment.get();
  s.callee.uc_stack.ss_size = bytes;
  s.callee.uc_link = nullptr;
  makecontext(&s.callee, segment_entry, 0);

  Bounds& b = bounds();
  char* saved_low = b.low;
  Switch* saved_switch = CURRENT_SWITCH;
  // The segment's lowest bytes stay unused as a margin below the red zone.
  b.low = segment.get() + 4096;
  CURRENT_SWITCH = &s;
#if defined(QV_STACK_ASAN)
  __sanitizer_start_switch_fiber(&s.fake_stack, segment.get(), bytes);
#endif
  swapcontext(&s.caller, &s.callee);
#if defined(QV_STACK_ASAN)
  __sanitizer_finish_switch_fiber(s.fake_stack, nullptr, nullptr);
#endif
  // Both are restored before the rethrow, so an exception also leaves the thread with the bound of
  // the stack it is running on.
  CURRENT_SWITCH = saved_switch;
  b.low = saved_low;
  if (s.error) std::rethrow_exception(s.error);
}

}  // namespace php_vm::stack
