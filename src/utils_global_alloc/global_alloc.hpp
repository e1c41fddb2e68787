// Routes the process's allocations through utils::ALLOCATOR.
//
// Linking this module replaces every form of the global operators new and delete (plain,
// array, aligned, sized, nothrow). A block carries a header with its requested size, because
// unsized delete (and code compiled elsewhere) does not pass it back; the budget is charged the
// requested size only. A request the budget or the system cannot serve ends the process through
// utils::alloc_error_handler, for the nothrow forms too.
#pragma once

namespace utils::global_alloc {

// Installs the budget as the allocator of Hyperscan (databases, scratch, streams) and of
// OpenSSL's libcrypto (digests, TLS of the HTTP clients). Call once at the start of main,
// before either library has allocated anything. Referencing it also keeps the operator
// replacements of this module in the link.
void install() noexcept;

}  // namespace utils::global_alloc
