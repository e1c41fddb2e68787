// The simulated host: the running file, the fixed clock and identity, introspection.

#include <gtest/gtest.h>

#include "php_vm_builtins/builtins_testing.hpp"
#include "php_vm_builtins/registry.hpp"
#include "php_vm_builtins/run_state.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;

// One builtin call and the text its result must render to. A table of these is a script, not a set
// of separate cases, because file and handle state carries over from one row to the next.
struct Step {
  const char* name;
  std::vector<PhpValue> args;
  // Exact output of render: strings in quotes with unprintable bytes as \x escapes, and UNHANDLED
  // where the builtin gives no answer, which is distinct from false and NULL.
  std::string want;
};

// Runs the steps in order within one run whose running file is `source` (none when null).
void run_steps(const char* source, const std::vector<Step>& steps) {
  install_builtin_library();  // so that setting the deadline empties the run state
  // Clears whatever an earlier run left behind. It has to come before the source is stored, since
  // setting the deadline afterwards would empty the new source too.
  set_vm_deadline(std::nullopt);
  // Null and "" are different cases: with "" the running file exists and has no bytes, with null
  // there is no running file and reads of it fail.
  if (source != nullptr) store_vm_file_source(source);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A failed expectation does not stop the loop, so later steps still run. The step index in the
    // message tells repeated calls of the same builtin apart.
    EXPECT_EQ(render(call_direct(steps[i].name, steps[i].args)), steps[i].want)
        << "step " << i << " " << steps[i].name;
  }
  // Empties the run state again so that the stored source does not leak into the next test of this
  // process.
  set_vm_deadline(std::nullopt);
}

// A path matches by its last component, case-sensitively, and needs a directory in front:
// /x/file.php is found, while file.php and /tmp/FILE.php are not. The existence checks answer
// false even for the file that can be read. fopen hands out handle 1 whatever the path, and fread
// takes the handle only as an integer, so 1.0 and "1" fail.
TEST(SimulatedFiles, TheRunningFileIsTheOnlyReadableFile) {
  // The source is 16 bytes, so the position can be followed by hand. Seeking -10 from the end
  // gives 6, and three bytes read '678'. Seeking -1000 from the end stops at 0, and reading '01'
  // leaves 2. Moving on by 3 gives 5, which reads '5' and then, after the unknown whence, '6'.
  // Rewinding a bad handle reports true but leaves the position at 2, so the huge last read
  // returns the rest from '2' without overflowing.
  run_steps("0123456789abcdef",
            {
                {"file_get_contents", {S("/tmp/file.php")}, "'0123456789abcdef'"},
                {"file_get_contents", {S("/var/www/html/file.php")}, "'0123456789abcdef'"},
                {"file_get_contents", {S("file.php")}, "false"},
                {"file_get_contents", {S("/tmp/FILE.php")}, "false"},
                {"file_get_contents", {S("/etc/passwd")}, "false"},
                {"file_get_contents", {}, "false"},
                {"filesize", {S("/x/file.php")}, "int(16)"},
                {"filesize", {S("/x/other.php")}, "false"},
                {"file_exists", {S("/tmp/file.php")}, "false"},
                {"is_readable", {S("/tmp/file.php")}, "false"},
                {"fopen", {S("/anything"), S("r")}, "int(1)"},
                {"fread", {I(1), I(5)}, "'01234'"},
                {"fread", {I(1), I(5)}, "'56789'"},
                {"fread", {I(1)}, "''"},
                {"fread", {F(1.0), I(5)}, "false"},
                {"fread", {S("1"), I(5)}, "false"},
                {"stream_get_contents", {I(1)}, "''"},  // not positioned by fseek yet
                {"fseek", {I(1), I(0)}, "int(0)"},
                {"stream_get_contents", {I(1)}, "'0123456789abcdef'"},
                {"stream_get_contents", {I(1)}, "''"},
                {"fseek", {I(1), I(-10), I(2)}, "int(0)"},
                {"fread", {I(1), I(3)}, "'678'"},
                {"fseek", {I(1), I(-1000), I(2)}, "int(0)"},
                {"fread", {I(1), I(2)}, "'01'"},
                {"fseek", {I(1), I(3), I(1)}, "int(0)"},
                {"fread", {I(1), I(1)}, "'5'"},
                {"fseek", {I(1), I(0), I(7)}, "int(0)"},  // unknown whence keeps the position
                {"fread", {I(1), I(1)}, "'6'"},
                {"fseek", {I(1), I(1000)}, "int(0)"},
                {"fread", {I(1), I(1)}, "''"},
                {"fseek", {I(2), I(0)}, "int(-1)"},
                {"fseek", {}, "int(-1)"},
                {"rewind", {I(1)}, "true"},
                {"fread", {I(1), I(2)}, "'01'"},
                {"rewind", {S("x")}, "true"},
                {"fread", {I(1), I(INT64_MAX)}, "'23456789abcdef'"},
            });
}

// stream_get_contents returns data only once fseek has succeeded in the run. rewind reports true
// but does not meet that condition, so the result is empty although three bytes lie ahead.
TEST(SimulatedFiles, RewindDoesNotCountAsPositioning) {
  run_steps("abc", {
                       {"fopen", {}, "int(1)"},
                       {"rewind", {I(1)}, "true"},
                       {"stream_get_contents", {I(1)}, "''"},
                   });
}

// Only a line feed ends a line, and it stays attached to its line. Each run_steps call starts a
// fresh run with its own source.
TEST(SimulatedFiles, FileSplitsIntoLinesWithTheirLineFeeds) {
  run_steps("a\nb", {{"file", {S("/tmp/file.php")}, "[0=>'a\\x0a',1=>'b']"}});
  // The carriage return is kept as ordinary content, and the final line feed does not produce an
  // empty third entry.
  run_steps("a\r\nb\n", {{"file", {S("/tmp/file.php")}, "[0=>'a\\x0d\\x0a',1=>'b\\x0a']"}});
  run_steps("", {{"file", {S("/tmp/file.php")}, "[]"}});
  // An unreadable or absent path gives an empty array here, unlike file_get_contents, which gives
  // false. The result therefore looks the same as for an empty file.
  run_steps("x", {{"file", {S("/tmp/other.php")}, "[]"}, {"file", {}, "[]"}});
}

// fopen still succeeds without a source, so the failure only shows on use of the handle, and in a
// different form per call: false from fread, -1 from fseek, an empty string from
// stream_get_contents.
TEST(SimulatedFiles, WithoutASourceEveryReadFails) {
  run_steps(nullptr, {
                         {"file_get_contents", {S("/tmp/file.php")}, "false"},
                         {"filesize", {S("/tmp/file.php")}, "false"},
                         {"file", {S("/tmp/file.php")}, "[]"},
                         {"fopen", {}, "int(1)"},
                         {"fread", {I(1), I(1)}, "false"},
                         {"fseek", {I(1), I(0)}, "int(-1)"},
                         {"stream_get_contents", {I(1)}, "''"},
                     });
}

// A trailing separator is not stripped first, so /var/www/ splits into '/var/www' and an empty
// base name. A backslash separates as well, and the suffix argument of basename has no effect.
// pathinfo takes the extension after the last dot of the base name only: .htaccess has an empty
// filename, and dir.d/file has no extension key at all.
TEST(SimulatedFiles, PathsSplitAtTheirLastSeparator) {
  run_steps(nullptr,
            {
                {"dirname", {S("/var/www/x.php")}, "'/var/www'"},
                {"dirname", {S("/x.php")}, "'/'"},
                {"dirname", {S("x.php")}, "'.'"},
                {"dirname", {S("/var/www/")}, "'/var/www'"},
                {"dirname", {S("a\\b")}, "'a'"},
                {"dirname", {S("")}, "'.'"},
                {"dirname", {}, "UNHANDLED"},
                {"basename", {S("/var/www/")}, "''"},
                {"basename", {S("/a/b.php"), S(".php")}, "'b.php'"},
                {"basename", {}, "UNHANDLED"},
                {"pathinfo",
                 {S(".htaccess")},
                 "['dirname'=>'.','basename'=>'.htaccess','extension'=>'htaccess','filename'=>'']"},
                {"pathinfo",
                 {S("dir.d/file")},
                 "['dirname'=>'dir.d','basename'=>'file','filename'=>'file']"},
                {"pathinfo",
                 {S("/a/b.tar.gz")},
                 "['dirname'=>'/a','basename'=>'b.tar.gz','extension'=>'gz','filename'=>'b.tar']"},
                {"pathinfo", {}, "UNHANDLED"},
            });
}

// Nothing here touches a real disk: writes report 0 bytes, and creating or deleting fails. fclose
// and feof answer true although no handle was opened in this run. Free space is 1 GiB of a 10 GiB
// disk.
TEST(SimulatedFiles, EveryOtherCallHasItsFixedAnswer) {
  run_steps(nullptr, {
                         {"chdir", {S("/")}, "true"},
                         {"fclose", {I(1)}, "true"},
                         {"feof", {I(1)}, "true"},
                         {"mkdir", {S("/tmp/x")}, "false"},
                         {"unlink", {S("/tmp/file.php")}, "false"},
                         {"fwrite", {I(1), S("data")}, "int(0)"},
                         {"file_put_contents", {S("/tmp/x"), S("data")}, "int(0)"},
                         {"glob", {S("*")}, "[]"},
                         {"scandir", {S("/")}, "[]"},
                         {"disk_free_space", {S("/")}, "float(1073741824)"},
                         {"diskfreespace", {}, "float(1073741824)"},
                         {"disk_total_space", {}, "float(10737418240)"},
                         {"getcwd", {}, "'/tmp'"},
                         {"sys_get_temp_dir", {}, "'/tmp'"},
                         {"tempnam", {S("/x"), S("p")}, "'/tmp/php_vm_tmp'"},
                         {"stream_context_create", {}, "NULL"},
                         {"realpath", {S(".")}, "false"},
                     });
}

// The timestamp 1704067200 is midnight UTC on Monday 1 January 2024, and the date rows must agree
// with it. Arguments that would shift the time are ignored, as in strtotime("+1 day") or
// gmdate("Y", 0).
TEST(SimulatedClock, AnswersTheFixedPicture) {
  // date gives the same day text whatever this format asks for, while gmdate replaces letters one
  // by one. Letters it does not know, such as S and y, stay as they are, and a backslash does not
  // escape the next letter. The invalid byte 0xff comes out as the UTF-8 replacement character.
  // Its literal is split in two because a hex escape would otherwise take in the following d.
  run_steps(
      nullptr,
      {
          {"time", {}, "int(1704067200)"},
          {"mktime", {I(1), I(2), I(3)}, "int(1704067200)"},
          {"strtotime", {S("+1 day")}, "int(1704067200)"},
          {"microtime", {B(true)}, "float(1704067200)"},
          {"microtime", {}, "float(1704067200)"},
          {"date", {S("D, d M Y")}, "'2024-01-01'"},
          {"gmdate", {S("Y-m-d H:i:s")}, "'2024-01-01 00:00:00'"},
          {"gmdate", {S("D")}, "'Mon'"},
          {"gmdate", {S("l, F jS")}, "'Monday, January 1S'"},
          {"gmdate", {S("U")}, "'1704067200'"},
          {"gmdate", {S("A a g G N n t W M y \\Y")}, "'AM am 12 0 1 1 31 01 Jan y \\x5c2024'"},
          {"gmdate", {S("Y"), I(0)}, "'2024'"},
          {"gmdate",
           {S("\xff"
              "d")},
           "'\\xef\\xbf\\xbd01'"},
          {"gmdate", {}, "UNHANDLED"},
          {"date_default_timezone_get", {}, "'UTC'"},
          {"date_default_timezone_set", {S("Europe/Paris")}, "true"},
          {"sleep", {I(100)}, "int(0)"},
          {"usleep", {I(100)}, "int(0)"},
          {"set_time_limit", {I(0)}, "NULL"},
          {"php_uname", {S("a")}, "'Linux'"},
          {"phpversion", {S("curl")}, "'7.4.0'"},
          {"php_sapi_name", {}, "'cli'"},
          {"get_current_user", {}, "'www-data'"},
          {"getmypid", {}, "int(1000)"},
          {"posix_geteuid", {}, "int(1000)"},
          {"memory_get_usage", {}, "int(2097152)"},
          {"posix_getpwuid",
           {I(0)},
           "['name'=>'www-data','passwd'=>'x','uid'=>int(1000),'gid'=>int(1000),"
           "'gecos'=>'','dir'=>'/home/www-data','shell'=>'/bin/bash']"},
          {"posix_getgrgid",
           {I(0)},
           "['name'=>'www-data','passwd'=>'x','gid'=>int(1000),'members'=>[]]"},
          {"posix_uname",
           {},
           "['sysname'=>'Linux','nodename'=>'localhost','release'=>'5.4.0',"
           "'version'=>'#1','machine'=>'x86_64']"},
          {"session_save_path", {}, "'/tmp'"},
          {"session_cache_limiter", {}, "'nocache'"},
          {"get_class", {}, "false"},
          {"get_class", {S("Foo")}, "'Foo'"},
          {"get_class", {I(1)}, "false"},
          {"class_exists", {S("Foo")}, "false"},
          {"error_reporting", {I(-1)}, "int(0)"},
          {"ini_get", {S("x")}, "''"},
          {"ini_set", {S("x"), S("1")}, "''"},
          {"debug_backtrace", {}, "[]"},
          {"set_error_handler", {S("f")}, "NULL"},
          {"trigger_error", {S("x")}, "true"},
          {"error_log", {S("x")}, "true"},
          {"phpinfo", {}, "true"},
          {"__halt_compiler", {}, "NULL"},
      });
}

// A string argument comes back as the class name, but a real object gives false, even though it
// was built with the name Foo.
TEST(SimulatedClock, GetClassOfAnObjectIsFalse) {
  const std::vector<PhpValue> args = {PhpValue(value::PhpObject("Foo"))};
  EXPECT_EQ(render(call_direct("get_class", args)), "false");
}

}  // namespace
}  // namespace php_vm::builtins
