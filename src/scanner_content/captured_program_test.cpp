// The captured code the splice put into a file's text is matched as a program of its own when
// the file's texts give no finding: the splice leaves the code where the construct stood,
// after an "if (...)", a "&&" or a "?", where an expression that wants a statement start
// before a call no longer finds one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scanner_content/content.hpp"
#include "scanner_content/content_db_testing.hpp"
#include "scanner_vm_dispatch/limits.hpp"
#include "scanner_vm_dispatch/vm_dispatch.hpp"
#include "utils/base64.hpp"
#include "utils/hash.hpp"

namespace scanner {
namespace {

using content::ContentComponents;
using content::ContentOptions;

// A call of assert by name that starts a statement.
const content_test::Sig kStatementCall{R"((?:^|[;{}]\s*)call_user_func\s*\(\s*['"]assert)",
                                       "QV.Test.StatementCall", 7301};
// The variable eval that hands the decoded text over.
const content_test::Sig kEvalVariable{R"(eval\s*\(\s*\$c\s*\))", "QV.Test.EvalVariable", 7302};

// ROT13 of "call_user_func('assert',$_POST['x']);", quoted for a single-quoted literal.
constexpr const char* kRot13Call = R"('pnyy_hfre_shap(\'nffreg\',$_CBFG[\'k\']);')";

std::string with_rot13(const char* before, const char* after) {
  return std::string(before) + kRot13Call + after;
}

// The real interpreter stage, or the same stage with the programs left out: the scan as it
// was before captured code was matched on its own.
class WithoutPrograms : public content::InterpreterStage {
 public:
  explicit WithoutPrograms(std::shared_ptr<const content::InterpreterStage> inner)
      : inner_(std::move(inner)) {}
  content::InterpreterResult run(std::string_view raw, std::string_view path) const override {
    content::InterpreterResult r = inner_->run(raw, path);
    r.programs.clear();
    return r;
  }

 private:
  std::shared_ptr<const content::InterpreterStage> inner_;
};

std::shared_ptr<const content::InterpreterStage> interpreter(bool programs) {
  auto vm = std::make_shared<vm_dispatch::VmDispatch>(vm_dispatch::run_php_vm);
  if (programs) return vm;
  return std::make_shared<WithoutPrograms>(vm);
}

std::optional<detection::Detection> scan(const std::string& content,
                                         const std::vector<content_test::Sig>& sigs,
                                         bool programs = true, bool deobfuscate = true) {
  ContentComponents c;
  c.db = content_test::make_db({.php = sigs});
  c.interpreter = interpreter(programs);
  ContentOptions o;
  o.deobfuscate = deobfuscate;
  ContentScanner scanner(std::move(c), o);
  detection::DetectionContext ctx{"/srv/www/wp-load.php", content.size(), 11, 22};
  auto r = scanner.scan_content_core(content, ctx.report_path, "php", ctx);
  EXPECT_TRUE(r.has_value());
  if (!r || !r->has_value()) return std::nullopt;
  EXPECT_EQ((*r)->size(), 1u);
  return (*r)->front();
}

TEST(CapturedProgram, StandaloneCallIsFoundWithoutTheInterpreter) {
  const auto d =
      scan("<?php\ncall_user_func('assert',$_POST['x']);\n", {kStatementCall}, true, false);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->signature_name, kStatementCall.name);
}

TEST(CapturedProgram, CodeSplicedAfterAConditionIsFoundAsItsOwnProgram) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case kCases[] = {
      {"if", with_rot13("<?php\nif ($c = str_rot13(", ")) eval($c);\n")},
      {"and", with_rot13("<?php\n($c = str_rot13(", ")) && eval($c);\n")},
      {"ternary", with_rot13("<?php\n$c = str_rot13(", ");\n$c ? eval($c) : null;\n")},
      {"if, short tag, no line feed", with_rot13("<?php if ($c = str_rot13(", ")) eval($c);")},
      {"or", with_rot13("<?php\n!($c = str_rot13(", ")) || eval($c);\n")},
      {"if, assert", with_rot13("<?php\nif ($c = str_rot13(", ")) assert($c);\n")},
      {"if, create_function",
       with_rot13("<?php\n$f = create_function('', str_rot13(", "));\nif ($f) $f();\n")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Today's scan: the spliced text shows the call only after the condition.
    EXPECT_FALSE(scan(c.content, {kStatementCall}, false).has_value());
    const auto d = scan(c.content, {kStatementCall});
    EXPECT_TRUE(d.has_value());
    if (!d) continue;
    EXPECT_EQ(d->signature_name, kStatementCall.name);
    EXPECT_EQ(d->signature_id, kStatementCall.id);
    EXPECT_EQ(d->kind, detection::DetectionKind::PhpMalware);
    // The finding is the file's: its path, size, times and hashes.
    EXPECT_EQ(d->path, "/srv/www/wp-load.php");
    EXPECT_EQ(d->size, c.content.size());
    EXPECT_EQ(d->mtime, 11);
    EXPECT_EQ(d->created, 22);
    EXPECT_EQ(d->sha256, utils::sha256_hex(c.content));
    // Offset and length are those of the match in the program's own normalised text, which
    // opens with "<?php" and a line feed.
    EXPECT_EQ(d->offset, 6u);
    EXPECT_EQ(d->length, std::string_view("call_user_func('assert").size());
  }
}

TEST(CapturedProgram, FileWithAFindingKeepsItExactly) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<content_test::Sig> sigs;
    const char* expected;
  };
  const Case kCases[] = {
      // The spliced text shows the call at a statement start.
      {"spliced text matches",
       with_rot13("<?php\nif (1) { eval(str_rot13(", ")); }\n"),
       {kStatementCall},
       "QV.Test.StatementCall"},
      // The file's own text matches another expression; the program would match the first.
      {"file text matches another expression",
       with_rot13("<?php\nif ($c = str_rot13(", ")) eval($c);\n"),
       {kStatementCall, kEvalVariable},
       "QV.Test.EvalVariable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = scan(c.content, c.sigs, false);
    const auto now = scan(c.content, c.sigs);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->signature_name, c.expected);
    EXPECT_EQ(*now, *before);
  }
}

TEST(CapturedProgram, CleanCapturedCodeGivesNoFinding) {
  const std::string clean =
      "<?php\nif ($c = str_rot13('rpub \\'uryyb jbeyq\\';')) eval($c);\n";  // echo 'hello world';
  EXPECT_FALSE(scan(clean, {kStatementCall}).has_value());
}

// A call of assert by name wherever it stands: the file's texts show it nowhere in the cases
// below, only a capture the result choice passes over holds it in the clear.
const content_test::Sig kAnyCall{R"(call_user_func\s*\(\s*['"]assert)", "QV.Test.AnyCall", 7303};
constexpr std::string_view kCall = "call_user_func('assert',$_POST['x']);";

std::string rot13(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return out;
}

// `s` as a single-quoted PHP literal.
std::string php_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string b64(std::string_view s) { return php_literal(utils::base64::encode(s)); }

TEST(CapturedProgram, ACaptureTheChoicePassesOverIsFoundAsItsOwnProgram) {
  const std::string clean = "echo 'hello there, this is a clean page';";
  // Long enough to outweigh the short code it decodes, which it evals inside a function so
  // that its own text asks for no second pass.
  const std::string wrapper = "/* " + std::string(400, 'w') +
                              " */ function run($c) { eval($c); } run(str_rot13(" +
                              php_literal(rot13(kCall)) + "));";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case kCases[] = {
      // The eval'd layer is chosen; the create_function body it decodes is captured beside it.
      {"create_function body behind an eval",
       "<?php $d=strrev('edoced_46esab'); eval($d(" +
           b64("$f=create_function('', base64_decode(" + b64(kCall) + ")); $f();") + "));\n"},
      {"short payload beside a longer wrapper",
       "<?php eval(str_rot13(" + php_literal(rot13(wrapper)) + "));\n"},
      {"the first of two evals", "<?php eval(str_rot13(" + php_literal(rot13(kCall)) +
                                     ")); eval(str_rot13(" + php_literal(rot13(clean)) + "));\n"},
      {"an assert before an eval", "<?php assert(str_rot13(" + php_literal(rot13(kCall)) +
                                       ")); eval(str_rot13(" + php_literal(rot13(clean)) + "));\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(scan(c.content, {kAnyCall}, false).has_value());
    const auto d = scan(c.content, {kAnyCall});
    EXPECT_TRUE(d.has_value());
    if (!d) continue;
    EXPECT_EQ(d->signature_name, kAnyCall.name);
    EXPECT_EQ(d->path, "/srv/www/wp-load.php");
    EXPECT_EQ(d->size, c.content.size());
    EXPECT_EQ(d->sha256, utils::sha256_hex(c.content));
  }
}

TEST(CapturedProgram, CodeTooShortForTheResultChoiceIsFoundAsItsOwnProgram) {
  // A create_function body that closes the function around it leaves sixteen bytes of code,
  // too short for the result choice: the run gives no source, only that capture.
  const content_test::Sig eval_post{R"(eval\s*\(\s*\$_POST)", "QV.Test.EvalPost", 7304};
  const std::string content = "<?php $d=strrev('edoced_46esab'); $f=create_function('', $d(" +
                              b64("}eval($_POST[1]);//") + "));\n";
  EXPECT_FALSE(scan(content, {eval_post}, false).has_value());
  const auto d = scan(content, {eval_post});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->signature_name, eval_post.name);
  EXPECT_EQ(d->sha256, utils::sha256_hex(content));
}

TEST(CapturedProgram, CleanFileWithManyCapturesStaysClean) {
  // Near misses in every capture, a create_function helper, and far more captures than are
  // matched: the stage hands back the chosen one and at most the bound of the others.
  const std::string content =
      "<?php\nfor ($i = 0; $i < 300; $i++) {\n"
      "  eval('$n' . $i . ' = call_user_func(\\'strlen\\', \\'' . str_repeat('a', $i % 50) . "
      "'\\');');\n}\n"
      "$f = create_function('$a', 'return call_user_func(\\'trim\\', $a) . \\' done\\';');\n"
      "echo $f(' x ');\n";
  const vm_dispatch::VmDispatch stage(vm_dispatch::run_php_vm);
  const content::InterpreterResult r = stage.run(content, "/srv/www/wp-load.php");
  ASSERT_TRUE(r.source.has_value());
  EXPECT_GT(r.programs.size(), 1u);
  EXPECT_LE(r.programs.size(), 2 + vm_dispatch::limits::kVmCapturedPrograms);
  uint64_t bytes = 0;
  for (const std::string& p : r.programs) bytes += p.size();
  EXPECT_LE(bytes, vm_dispatch::limits::kVmRunAnswerBytes);
  EXPECT_FALSE(scan(content, {kAnyCall, kStatementCall}).has_value());
}

}  // namespace
}  // namespace scanner
