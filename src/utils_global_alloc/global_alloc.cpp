/*
 * Replaces the global C++ allocation operators so that heap use counts against utils::ALLOCATOR,
 * and hands Hyperscan and libcrypto allocation callbacks built on utils' budget functions. The new
 * operators go through allocate, which charges the requested size and stores it just ahead of the
 * user block; the delete operators go through release, which reads that size back and credits it.
 * The operators take effect by being linked in, while the two libraries switch over only once
 * install has run.
 */
#include "utils_global_alloc/global_alloc.hpp"

#include <hs/hs.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/budget_allocator.hpp"

namespace {

constexpr std::size_t kHeader = 16;  // keeps plain blocks at malloc's 16-byte alignment

// Layout: [padding][size (8 bytes)][pad to `lead`] user block. `lead` is max(16, alignment), so
// the user block keeps the requested alignment and the size sits just before it.
inline std::size_t lead_for(std::size_t alignment) {
  return alignment > kHeader ? alignment : kHeader;
}

// The budget is charged with the requested size alone, so the lead bytes go uncounted. With size
// 100 and alignment 64, 164 bytes are requested, the user block starts at raw + 64 and the size
// sits at raw + 56. A zero size still yields a distinct block, because the lead is added.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  const std::size_t lead = lead_for(alignment);
  // Must precede the charge and the addition: size + lead would otherwise wrap to a tiny request.
  if (size > SIZE_MAX - lead) utils::alloc_error_handler(size, alignment);
  if (!utils::ALLOCATOR.try_charge(size)) {
    utils::ALLOCATOR.report_if_over_budget(size);
    utils::alloc_error_handler(size, alignment);
  }
  void* raw = nullptr;
  if (alignment > kHeader) {
    // posix_memalign may leave raw unspecified on failure, so it is reset for the shared null
    // check below.
    if (::posix_memalign(&raw, alignment, size + lead) != 0) raw = nullptr;
  } else {
    raw = std::malloc(size + lead);
  }
  if (raw == nullptr) {
    // The charge was taken before the system allocation, so a failure has to give it back.
    utils::ALLOCATOR.credit(size);
    utils::alloc_error_handler(size, alignment);
  }
  char* user = static_cast<char*>(raw) + lead;
  std::memcpy(user - sizeof(std::size_t), &size, sizeof size);
  return user;
}

// The alignment must give the same lead as at allocation, or the pointer passed to free is not the
// one malloc returned. The size is copied out first because the header goes away with the block.
void release(void* ptr, std::size_t alignment) noexcept {
  if (ptr == nullptr) return;
  char* user = static_cast<char*>(ptr);
  std::size_t size;
  std::memcpy(&size, user - sizeof(std::size_t), sizeof size);
  std::free(user - lead_for(alignment));
  utils::ALLOCATOR.credit(size);
}

// Alignment for the forms without align_val_t; new and delete must share it so their leads agree.
constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* hs_budget_alloc(std::size_t size) { return utils::budget_malloc(size); }
void hs_budget_free(void* ptr) { utils::budget_free(ptr); }

void* ssl_budget_malloc(std::size_t size, const char*, int) { return utils::budget_malloc(size); }
void* ssl_budget_realloc(void* ptr, std::size_t size, const char*, int) {
  return utils::budget_realloc(ptr, size);
}
void ssl_budget_free(void* ptr, const char*, int) { utils::budget_free(ptr); }

}  // namespace

namespace utils::global_alloc {

// Run it before Hyperscan allocates anything, since a block from its earlier allocator would
// otherwise reach budget_free.
void install() noexcept {
  hs_set_allocator(&hs_budget_alloc, &hs_budget_free);
  // Refused (and harmless) when libcrypto has allocated already; main calls this first.
  CRYPTO_set_mem_functions(&ssl_budget_malloc, &ssl_budget_realloc, &ssl_budget_free);
}

}  // namespace utils::global_alloc

// Every form of the replaceable global allocation functions.
void* operator new(std::size_t n) { return allocate(n, kDefault); }
void* operator new[](std::size_t n) { return allocate(n, kDefault); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kDefault); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, kDefault);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p, kDefault); }
void operator delete[](void* p) noexcept { release(p, kDefault); }
// The size argument is ignored; the stored header supplies the amount to credit.
void operator delete(void* p, std::size_t) noexcept { release(p, kDefault); }
void operator delete[](void* p, std::size_t) noexcept { release(p, kDefault); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, kDefault); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, kDefault); }
void operator delete(void* p, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, static_cast<std::size_t>(a));
}
