// Random calls of the string builtins, drawn only from the argument domains where this
// library and PHP 8 agree (non-empty needles, offsets inside the string, unique strtr bytes,
// ASCII text for the HTML and case functions, ...), compared with the php command-line
// interpreter. A fixed seed keeps every run the same.

#include <gtest/gtest.h>

#include <random>

#include "php_vm_builtins/builtins_testing.hpp"
#include "php_vm_builtins/registry.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;
using namespace std::literals;

// All draws come from one engine, and each draw moves it on. Adding, removing or reordering a draw
// therefore changes every later argument, so a failure seen before such an edit may not come back
// after it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Both ends are included, and lo must not exceed hi.
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  // A short string over a small alphabet, so that searches find something.
  std::string text(std::size_t max_len, std::string_view alphabet = "abAB,|- .x") {
    std::string s(static_cast<std::size_t>(between(0, static_cast<std::int64_t>(max_len))), ' ');
    // The alphabet must not be empty, because the upper bound is its size minus one. The length
    // was drawn from 0 to max_len, so an empty string is a normal result.
    for (char& c : s) c = alphabet[static_cast<std::size_t>(between(0, alphabet.size() - 1))];
    return s;
  }
  // Gives 1 to max_len bytes by adding one drawn byte to a possibly empty text. max_len must be at
  // least 1, since 0 would wrap around in the unsigned subtraction.
  std::string nonempty(std::size_t max_len, std::string_view alphabet = "abAB,|- .x") {
    std::string s = text(max_len - 1, alphabet);
    s.push_back(alphabet[static_cast<std::size_t>(between(0, alphabet.size() - 1))]);
    return s;
  }

 private:
  std::mt19937 rng_;
};

std::vector<Call> random_calls() {
  Gen g(20240101);
  std::vector<Call> calls;
  // The sv suffix keeps the NUL and the space behind it. A plain literal would be measured up to
  // the NUL and lose both.
  const std::string_view bytes_alphabet = "ab,\xe9\xff\0 "sv;
  for (int i = 0; i < 40; ++i) {
    const std::string s = g.text(12);
    const auto len = static_cast<std::int64_t>(s.size());
    // Offsets and lengths derive from the length of s, so they stay in the shared domain. For a
    // 5-byte s the offset lies in -5..5 and the length in 0..7, which also covers reads past the
    // end.
    calls.push_back({"substr", {S(s), I(g.between(-len, len)), I(g.between(0, len + 2))}});
    calls.push_back({"substr", {S(s), I(g.between(-len - 2, len + 2))}});
    calls.push_back({"strpos", {S(s), S(g.nonempty(2)), I(g.between(0, len))}});
    calls.push_back({"stripos", {S(s), S(g.nonempty(2)), I(g.between(0, len))}});
    calls.push_back({"strrpos", {S(s), S(g.nonempty(2))}});
    calls.push_back({"strripos", {S(s), S(g.nonempty(2))}});
    calls.push_back({"substr_count", {S(s), S(g.nonempty(2))}});
    calls.push_back({"strstr", {S(s), S(g.nonempty(2)), B(g.between(0, 1) == 1)}});
    calls.push_back({"stristr", {S(s), S(g.nonempty(2))}});
    calls.push_back({"str_replace", {S(g.nonempty(2)), S(g.text(3)), S(s)}});
    // Two needles share one replacement, so the second needle is replaced by the empty string.
    calls.push_back(
        {"str_replace", {L({S(g.nonempty(2)), S(g.nonempty(1))}), L({S(g.text(2))}), S(s)}});
    calls.push_back({"str_ireplace", {S(g.nonempty(2)), S(g.text(3)), S(s)}});
    calls.push_back(
        {"substr_replace", {S(s), S(g.text(3)), I(g.between(-len, len)), I(g.between(-len, len))}});
    calls.push_back({"strtr", {S(s), S("abx,"), S(g.text(4))}});
    calls.push_back(
        {"strtr", {S(s), A({{S(g.nonempty(2)), S(g.text(3))}, {S(g.nonempty(1)), S(g.text(2))}})}});
    calls.push_back(
        {"str_pad", {S(g.text(4)), I(g.between(0, 12)), S(g.nonempty(3)), I(g.between(0, 2))}});
    // The character list has no dot, so ".." cannot form a range, which PHP expands and this
    // library takes literally.
    calls.push_back({"trim", {S(s), S(g.text(3, "ab ,x"))}});
    calls.push_back({"ltrim", {S(s)}});
    calls.push_back({"rtrim", {S(s), S(g.text(2, "ab ,x"))}});
    calls.push_back({"ucwords", {S(s)}});
    calls.push_back({"ucfirst", {S(s)}});
    calls.push_back({"lcfirst", {S(s)}});
    calls.push_back({"strtoupper", {S(g.text(8, bytes_alphabet))}});
    calls.push_back({"strrev", {S(g.text(8, bytes_alphabet))}});
    std::int64_t limit = g.between(-3, 3);
    // Zero is moved to 1 because the two sides differ there: this library treats 0 as no limit.
    if (limit == 0) limit = 1;
    calls.push_back({"explode", {S(g.nonempty(2, ",|a")), S(s), I(limit)}});
    calls.push_back({"implode", {S(g.text(2)), L({S(g.text(3)), I(g.between(-5, 5)), S(s)})}});
    calls.push_back({"str_split", {S(g.nonempty(9)), I(g.between(1, 4))}});
    calls.push_back({"addslashes", {S(g.text(8, "a'\"\\\0b"sv))}});
    calls.push_back({"htmlspecialchars", {S(g.text(8, "a<>&\"'b"))}});
    // No carriage return in the alphabet, since the two sides treat "\r\n" differently.
    calls.push_back({"nl2br", {S(g.text(8, "a\nb "))}});
    calls.push_back({"str_contains", {S(s), S(g.text(2))}});
    calls.push_back({"str_starts_with", {S(s), S(g.text(2))}});
    calls.push_back({"str_ends_with", {S(s), S(g.text(2))}});
    calls.push_back({"strspn", {S(s), S(g.text(3))}});
    calls.push_back({"strcspn", {S(s), S(g.text(3))}});
    calls.push_back({"chunk_split", {S(g.nonempty(9)), I(g.between(1, 4)), S(g.text(2))}});
    const std::string flags[] = {"", "-", "0", "'x", "-'y"};
    // %c takes no width here (this library pads it like any other conversion).
    const std::string convs[] = {"s", "d", "x", "X", "o", "b", "u", "c"};
    const auto conv = static_cast<std::size_t>(g.between(0, 7));
    // Builds formats such as "%05d|%s" from flag "0", width 5 and conversion d. Index 7 is "c",
    // which gets no width. A flag without a width is drawn too, as in "%'xs".
    const std::string fmt = "%" + flags[g.between(0, 4)] +
                            (g.between(0, 1) && conv != 7 ? std::to_string(g.between(1, 8)) : "") +
                            convs[conv] + "|%s";
    // The number stays non-negative because zero padding of negative numbers differs from PHP.
    calls.push_back({"sprintf", {S(fmt), I(g.between(0, 300)), S(g.text(4))}});
    calls.push_back({"sprintf", {S("%.2s|%5.1s|%-4s|"), S(s), S(s), S(g.text(3))}});
    // Thirds and sevenths never sit on a rounding tie.
    const double d = static_cast<double>(g.between(-100000, 100000)) / (g.between(0, 1) ? 3 : 7);
    calls.push_back({"sprintf", {S("%." + std::to_string(g.between(0, 8)) + "f|%f"), F(d), F(d)}});
    calls.push_back({"number_format",
                     {I(g.between(-5000000, 5000000)), I(g.between(0, 3)), S(g.text(2, ".,' ")),
                      S(g.text(2, ".,' "))}});
    // Not \1..\7, \a, \b, nor \x without hex digits: this library reads those its own way.
    calls.push_back({"stripcslashes", {S(g.text(10, "cd\\ntr0f\"'"))}});
    calls.push_back({"addcslashes", {S(g.text(10, "abc\n\t'")), S(g.text(3, "abc\n'"))}});
    calls.push_back({"ucwords", {S(s), S(g.text(2, ",|-"))}});
  }
  return calls;
}

// The whole batch goes to php at once, and the answers are matched to the calls by position.
TEST(StringBuiltinsRandom, AgreeWithPhpInTheSharedDomain) {
  const auto calls = random_calls();
  const auto answers = php_answers(calls);
  if (!answers) GTEST_SKIP() << "php is not installed";
  // This must stop the test, not just record a failure, because the loop indexes answers by the
  // position in calls.
  ASSERT_EQ(answers->size(), calls.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string ours = render(call_direct(calls[i].name, calls[i].args));
    // The counter rises only on a mismatch, and just the first 20 are printed with their
    // arguments. The check after the loop reports the full count.
    if (ours != (*answers)[i] && ++mismatches <= 20) {
      std::string args;
      for (const auto& a : calls[i].args) args += render(a) + " ";
      ADD_FAILURE() << calls[i].name << "(" << args << ") ours " << ours << " php "
                    << (*answers)[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace php_vm::builtins
