// Obfuscation forms that hide behind classes, callbacks, variable import and output
// buffering: each sample's payload (a benign marker echo) must reach the eval capture and
// run, so the payload-capture path sees the code under every form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "php_vm_evaluator/evaluator_testing.hpp"

namespace php_vm::evaluator {
namespace {

// Runs small PHP programs one after another and checks that each program's decoded code was
// recorded in eval_captures and also echoed its marker. A row holds a name for failure messages,
// the program text and the marker its payload prints. The programs carry their payload as base64,
// so a marker found in a capture or in the output must have come from decoding it during the run.
struct Sample {
  const char* name;
  std::string code;
  std::string marker;
};

// base64 of echo "MARKER_Cn";
std::string payload64(int n) {
  static const char* const k[] = {
      "ZWNobyAiTUFSS0VSX0MxIjs=", "ZWNobyAiTUFSS0VSX0MyIjs=", "ZWNobyAiTUFSS0VSX0MzIjs=",
      "ZWNobyAiTUFSS0VSX0M0Ijs=", "ZWNobyAiTUFSS0VSX0M1Ijs=", "ZWNobyAiTUFSS0VSX0M2Ijs=",
      "ZWNobyAiTUFSS0VSX0M3Ijs=", "ZWNobyAiTUFSS0VSX0M4Ijs=", "ZWNobyAiTUFSS0VSX0M5Ijs="};
  // n counts from 1 and the table from 0, so payload64(1) gives k[0]; n must stay within 1 to 9 to
  // land in the table.
  return k[n - 1];
}

// A row's marker number is the number it passes to payload64, so a row with a new number needs its
// own table entry too.
std::vector<Sample> samples() {
  return {
      {"decoder class with a static method",
       "<?php class Dec { static function d($s) { return base64_decode($s); } }"
       " eval(Dec::d('" +
           payload64(1) + "'));",
       "MARKER_C1"},
      {"destructor that evals",
       "<?php class Z { public $c; function __construct($c) { $this->c = $c; }"
       " function __destruct() { eval(base64_decode($this->c)); } } $z = new Z('" +
           payload64(2) + "');",
       "MARKER_C2"},
      {"preg_replace with e",
       "<?php preg_replace('/.*/e', 'eval(base64_decode(\"" + payload64(3) + "\"));', 'x');",
       "MARKER_C3"},
      {"preg_replace_callback with a decoding closure",
       "<?php eval(preg_replace_callback('/[A-Za-z0-9+\\/=]+/', function ($m) {"
       " return base64_decode($m[0]); }, '" +
           payload64(4) + "'));",
       "MARKER_C4"},
      {"array_map with a decoding callback",
       "<?php $parts = array_map('base64_decode', ['" + payload64(5) + "']); eval($parts[0]);",
       "MARKER_C5"},
      {"call_user_func_array",
       "<?php call_user_func_array('assert', [base64_decode('" + payload64(6) + "')]);",
       "MARKER_C6"},
      {"parse_str and extract",
       "<?php parse_str('a=" + payload64(7) + "&f=base64_decode', $q); extract($q); eval($f($a));",
       "MARKER_C7"},
      {"output buffer capture",
       "<?php ob_start(); echo base64_decode('" + payload64(8) +
           "'); $c = ob_get_clean(); eval($c);",
       "MARKER_C8"},
      {"usort with a comparator that evals",
       "<?php $a = [base64_decode('" + payload64(9) + "'), '1;']; usort($a, 'assert');",
       "MARKER_C9"},
  };
}

TEST(ObfuscationSamples, PayloadReachesTheCaptureAndRuns) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    // A new machine for each sample keeps one sample's captures and output from satisfying the
    // checks of the next.
    PhpVm vm = PhpVm::create();
    vm.reset();
    (void)vm.execute(s.code);
    bool captured = false;
    // One sample may lead to several captures, and the marker sits inside longer code, so a
    // substring hit in at least one of them is enough.
    for (const auto& c : vm.eval_captures) captured |= c.find(s.marker) != std::string::npos;
    EXPECT_TRUE(captured);
    // A capture alone does not show that the code ran; the echo must appear as well.
    EXPECT_NE(vm.output.find(s.marker), std::string::npos) << vm.output;
    EXPECT_EQ(s.code.find(s.marker), std::string::npos);  // only the decoded code holds it
  }
}

}  // namespace
}  // namespace php_vm::evaluator
