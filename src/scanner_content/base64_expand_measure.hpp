// How long the output of a deflate stream is, read from its codes without producing the
// output: a stream of a kilobyte can stand for a megabyte of output, and inline base64
// expansion must size every call of a pass before it expands any. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace scanner::base64_expand {

struct Measure {
  enum class Verdict {
    // The stream cannot inflate to 1 .. `bound` bytes: it ends before its last block, breaks
    // the format where every inflater must stop, produces nothing or runs past the bound.
    Fails,
    // It decodes to `size` bytes; whether an inflater accepts it (for example its checksum)
    // is known only by inflating it.
    Size,
    // Something this reader does not judge; only inflating tells.
    Unknown,
  };
  Verdict verdict = Verdict::Unknown;
  std::size_t size = 0;
};

// `zlib_wrapped`: a two-byte zlib header and the Adler-32 trailer around the deflate data;
// otherwise raw deflate. Work is bounded by the length of `stream`, not by its output.
Measure measure_deflate(std::string_view stream, bool zlib_wrapped, std::size_t bound) noexcept;

}  // namespace scanner::base64_expand
