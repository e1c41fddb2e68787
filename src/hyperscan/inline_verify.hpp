// Inline verify: every Hyperscan hit is confirmed, inside the match callback, by the PCRE2
// expression of the signature with the same id; the first confirmed hit stops the scan.
//
// A context belongs to one call on one thread; the lookup it points to is shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"
#include "signatures/lookup.hpp"

namespace hyperscan::inline_verify {

// What a confirmation knows of its finding; the content pipeline completes the detection.
struct InlineHit {
  std::string signature_name;
  uint64_t signature_id = 0;  // the entry's id (CRC-32 of its expression text)
  size_t offset = 0;          // start of the PCRE2 match within the subject
  size_t length = 0;
  uint8_t kind = 0;     // the entry's category
  bool in_raw = false;  // confirmed on the raw bytes rather than the normalized text
};

// A Hyperscan hit whose PCRE2 search could not be finished, the step-bounded interpreter
// fallback included: nothing is known of that signature on the file.
struct ConfirmFailure {
  std::string signature_name;  // the entry's name
  uint64_t signature_id = 0;
  pcre2_utils::MatchError error = pcre2_utils::MatchError::match_limit();
};

struct InlineVerifyOutcome {
  std::optional<InlineHit> detection;
  uint64_t hs_matches = 0;
  uint64_t pcre_attempts = 0;
  uint64_t pcre_confirms = 0;
  bool raw_equals_normalized = false;
  // Every scan that was due ran; false when one could not (no scratch, a Hyperscan error, a
  // text too long for hs_scan), so the absence of a hit proves nothing.
  bool complete = true;
  // The first confirmation that failed; the absence of a hit proves nothing either.
  std::optional<ConfirmFailure> failure;
  // Hits whose pattern id the signature database does not hold (then `complete` is false).
  uint64_t unknown_ids = 0;
};

struct InlineVerifyContext {
  std::optional<InlineHit> detection;
  uint64_t hs_matches = 0;
  uint64_t pcre_attempts = 0;
  uint64_t pcre_confirms = 0;
  bool raw_equals_normalized = false;
  std::string_view subject;
  bool subject_is_raw = false;
  const signatures::loader::UnmergedSignatureLookup* lookup = nullptr;
  pcre2_utils::Pcre2MatchContext* pcre_context = nullptr;
  std::optional<ConfirmFailure> failure;
  uint64_t unknown_ids = 0;

  // Confirms one reported id; true asks Hyperscan to stop.
  bool handle_match(uint32_t pattern_id);

 private:
  // Ids whose search failed on `failed_subject`: a further report of one of them would run
  // the same search to the same end, at the cost of a whole step budget each time.
  std::string_view failed_subject_;
  std::vector<uint32_t> failed_ids_;
};

// Hyperscan's match callback over an InlineVerifyContext: 1 stops the scan, 0 goes on.
// Nothing escapes it into Hyperscan.
int inline_verify_callback(unsigned int id, unsigned long long from, unsigned long long to,
                           unsigned int flags, void* context);

}  // namespace hyperscan::inline_verify
