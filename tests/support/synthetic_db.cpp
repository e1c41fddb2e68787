/*
 * Builds a vocabulary of made-up words, then signatures from twelve expression templates filled
 * with those words, and finally files that mix filler lines with texts taken from the signatures.
 * The constructor does all the random work on the set itself, from its own seeded generator;
 * afterwards the set is constant. The file methods draw from the caller's generator instead, so
 * its state on entry affects what they return.
 */
#include "tests/support/synthetic_db.hpp"

#include <fmt/format.h>

#include <set>

namespace test_support {
namespace {

// Words join two or three syllables, 6 or 9 letters, which allows 4352 combinations, well above
// the 600 distinct words the constructor waits for. The constructor draws an index below 16, so
// that number must follow the length of this table.
constexpr const char* kSyllables[] = {"zor", "pak", "vex", "lum", "dri", "qua", "nox", "bel",
                                      "tur", "sim", "kra", "fen", "gol", "hup", "jin", "mar"};

// `n` must be positive, as it is the divisor. Plain modulo is used on the generator's output,
// whose sequence the standard fixes, whereas the results of the standard distributions vary
// between libraries.
int pick(std::mt19937& rng, int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

// Raises about one lower-case letter in four. Other characters use up no draw, so the text itself
// decides how far the generator advances.
std::string upper_some(std::mt19937& rng, std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z' && pick(rng, 4) == 0) c = static_cast<char>(c - 32);
  }
  return s;
}

}  // namespace

SyntheticSet::SyntheticSet(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<std::string> seen;
  while (vocab_.size() < 600) {
    std::string w;
    const int n = 2 + pick(rng, 2);
    for (int i = 0; i < n; ++i) w += kSyllables[pick(rng, 16)];
    if (seen.insert(w).second) vocab_.push_back(w);
  }
  auto W = [&]() {
    return vocab_[static_cast<size_t>(pick(rng, static_cast<int>(vocab_.size())))];
  };
  // Repeats act as weights: slot 2 fills 8 of the 18 places, slot 8 three, slots 3 and 10 two
  // each, and slots 4, 9 and 11 one each. The draw below uses 18, the length of this list.
  static constexpr size_t kSlots[] = {2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 4, 8, 8, 8, 9, 10, 10, 11};
  for (size_t i = 0; i < count; ++i) {
    SyntheticSignature s;
    s.id = static_cast<uint32_t>(100000 + i);
    s.slot = kSlots[static_cast<size_t>(pick(rng, 18))];
    s.name = fmt::format("QV-GEN-{}-s{}", s.id, s.slot);
    const std::string a = W(), b = W(), c = W();
    switch (pick(rng, 12)) {
      case 0:
        s.expression = a + "\\s*\\(\\s*" + b;
        s.sample = a + " ( " + b;
        s.near_miss = a + " + " + b;
        break;
      case 1:
        s.expression = "(?:" + a + "|" + b + "|" + c + ")\\s*=\\s*['\"]" + c;
        s.sample = b + " = '" + c;
        s.near_miss = b + " = " + c;
        break;
      case 2:
        s.expression = "\\$" + a + "\\s*=\\s*" + b + "\\(";
        s.sample = "$" + a + "=" + b + "(";
        s.near_miss = "$" + a + "=" + b + ";";
        break;
      case 3:
        s.expression = a + "[a-z0-9_]{2,8}" + b;
        // The gap "x_9" has 3 characters, within 2 to 8; the near miss leaves just one.
        s.sample = a + "x_9" + b;
        s.near_miss = a + "_" + b;
        break;
      case 4:
        s.expression = "\\b" + a + "\\b.{0,40}" + b;
        // The gap " and then " is 10 characters, within the limit of 40; the near miss puts 60
        // dots there.
        s.sample = a + " and then " + b;
        s.near_miss = a + std::string(60, '.') + b;
        break;
      case 5:
        s.expression = "eval\\s*\\(\\s*" + a + "\\(";
        s.sample = "eval(" + a + "(";
        s.near_miss = "eval(" + a + ")";
        break;
      case 6:
        // No literal at all: always tried.
        s.expression = "\\\\x[0-9a-f]{2}(?:\\\\x[0-9a-f]{2}){" + std::to_string(6 + i % 5) + "}";
        // The expression asks for 7 to 11 escapes in a row, depending on `i`; these 12 satisfy
        // each variant, while the near miss has two.
        s.sample = std::string("\\x41\\x42\\x43\\x44\\x45\\x46\\x47\\x48\\x49\\x4a\\x4b\\x4c");
        s.near_miss = "\\x41\\x42";
        break;
      case 7:
        // A look-ahead: Hyperscan takes it only in prefilter mode.
        s.expression = a + "(?!" + b + ")" + c;
        s.sample = a + c;
        s.near_miss = a + b;
        break;
      case 8:
        // A back-reference: prefilter mode too.
        s.expression = "(" + a + ")\\s*\\.\\s*\\1" + c;
        s.sample = a + " . " + a + c;
        s.near_miss = a + " . " + b + c;
        break;
      case 9:
        s.expression = a + "(?:\\s+" + b + ")?\\s*;\\s*" + c;
        s.sample = a + "; " + c;
        s.near_miss = a + " " + c;
        break;
      case 10:
        s.expression = "document\\.write\\(\\s*" + a + "\\s*\\+\\s*" + b;
        s.sample = "document.write(" + a + " + " + b;
        s.near_miss = "document.write(" + a + ")";
        break;
      default:
        s.expression = "(?:" + a + "|" + b + ")\\d+(?:" + c + ")+";
        s.sample = a + "42" + c + c;
        s.near_miss = a + "x" + c;
        break;
    }
    // Expressions stay in lower case, so a sample with a raised letter in a literal word matches
    // only when case is ignored.
    s.sample = upper_some(rng, s.sample);
    sigs_.push_back(std::move(s));
  }
}

TesmiraDb SyntheticSet::database() const {
  TesmiraDb db;
  db.version = "synthetic-1";
  // Equal expressions are not merged: the escape template yields just five different texts, so one
  // CRC key can appear with several names.
  for (const auto& s : sigs_) {
    db.sections[s.slot].push_back(s.expression);
    add_name(db, s.expression, s.name);
  }
  return db;
}

std::string SyntheticSet::word(std::mt19937& rng) const {
  return vocab_[static_cast<size_t>(pick(rng, static_cast<int>(vocab_.size())))];
}

std::string SyntheticSet::php_file(std::mt19937& rng, size_t bytes, int hits, int misses) const {
  std::vector<std::string> inserts;
  // A set built with a count of 0 has nothing to pick from, so `hits` and `misses` must then be 0.
  for (int i = 0; i < hits; ++i) {
    inserts.push_back(sigs_[static_cast<size_t>(pick(rng, static_cast<int>(sigs_.size())))].sample);
  }
  for (int i = 0; i < misses; ++i) {
    inserts.push_back(
        sigs_[static_cast<size_t>(pick(rng, static_cast<int>(sigs_.size())))].near_miss);
  }
  std::string out = "<?php\n";
  // The loop also runs until the inserts are used up, so a small `bytes` can be exceeded. They
  // leave from the back of the list, near misses before samples.
  while (out.size() < bytes || !inserts.empty()) {
    switch (pick(rng, 6)) {
      case 0: {
        // The value is drawn first, so the generated files stay what they were.
        const std::string value = word(rng);
        out += fmt::format("${} = '{}';\n", word(rng), value);
        break;
      }
      case 1:
        out += "function " + word(rng) + "($a, $b) { return $a . $b; }\n";
        break;
      case 2:
        out += "// " + word(rng) + " " + word(rng) + " " + word(rng) + "\n";
        break;
      case 3:
        out += "if ($" + word(rng) + " > 3) { echo \"" + word(rng) + "\"; }\n";
        break;
      case 4:
        out += "$x = array(" + std::to_string(pick(rng, 1000)) + ", '" + word(rng) + "');\n";
        break;
      default:
        if (!inserts.empty()) {
          out += inserts.back() + "\n";
          inserts.pop_back();
        } else {
          out += "echo strlen('" + word(rng) + "');\n";
        }
        break;
    }
  }
  return out;
}

std::string SyntheticSet::js_file(std::mt19937& rng, size_t bytes, int hits, int misses) const {
  // Drops the 6 characters of "<?php\n", leaving the same filler and inserts without the open tag.
  std::string out = php_file(rng, bytes, hits, misses).substr(6);
  return "var " + word(rng) + " = 1;\n" + out;
}

}  // namespace test_support
