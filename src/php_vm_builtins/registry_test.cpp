/*
 * Checks the builtin library through its public calls: tables of name, arguments and rendered
 * result go through a registry, and other tests compare the dispatch table with the name sets. The
 * run-state tests drive the deadline, the file text and the array pointers directly. That state
 * belongs to the thread and outlives any registry, so those tests clear it before they end;
 * otherwise it would reach the next test. The last tests hand arguments to functions that would
 * normally touch the host, and look for traces on the process and in /tmp.
 */
#include "php_vm_builtins/registry.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "php_vm_builtins/builtins_testing.hpp"
#include "php_vm_builtins/bytes.hpp"
#include "php_vm_builtins/name_sets.hpp"
#include "php_vm_builtins/run_state.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_builtins_hooks/execute_via_vm.hpp"
#include "php_vm_builtins_hooks/text_hook.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;

// `want` is the text render() gives for the outcome. "UNHANDLED" stands for std::nullopt and must
// not be mixed up with "false", which is a PHP value the library did answer with.
struct Row {
  const char* name;
  std::vector<PhpValue> args;
  std::string want;
};

// A new registry for each call loses nothing, since a deadline or file text set by the test is
// found through the thread and not through the object.
std::string call(const char* name, const std::vector<PhpValue>& args) {
  return render(BuiltinRegistry().call(name, args));
}

// Raw deflate of "hello" (zlib level 9, no header).
const std::string kDeflatedHello("\xcb\x48\xcd\xc9\xc9\x07\x00", 7);

TEST(Registry, CallsTheDispatchThenTheSafeFunctions) {
  // The rows take three routes: an arm answers, an arm declines and the safe function decides, or
  // neither knows the name. A safe function that fails still counts as handled, which is why
  // strlen without arguments gives false while dirname without arguments stays UNHANDLED. A
  // leading backslash is not stripped, so "\\strlen" is an unknown name.
  const Row kRows[] = {
      {"STRLEN", {S("abc")}, "int(3)"},
      {"StrToUpper", {S("ab")}, "'AB'"},
      {"strlen", {}, "false"},       // arm declines, safe strlen fails for want of an argument
      {"dirname", {}, "UNHANDLED"},  // arm declines, no safe function of that name
      {"base64_decode", {S("aGVsbG8=")}, "'hello'"},
      {"BASE64_DECODE", {S("aGVs bG8")}, "'hello'"},
      {"base64_encode", {S("\xc3\xa9\xff")}, "'w6n/'"},
      {"gzinflate", {S(kDeflatedHello)}, "'hello'"},
      {"gzinflate", {S("not deflate")}, "false"},
      {"gzuncompress", {S("junk")}, "false"},
      {"bzdecompress", {S("junk")}, "false"},
      {"stripslashes", {S("a\\'b")}, "'a\\x27b'"},
      // Bytes travel as one character per byte and come back as the same bytes.
      {"utf8_encode", {S("\xe9")}, "'\\xe9'"},
      {"utf8_decode", {S("\xc3\xa9")}, "'\\xc3\\xa9'"},
      {"@strrev", {S("abc")}, "'cba'"},  // only the safe table's own normalisation accepts it
      {"no_such_function", {S("x")}, "UNHANDLED"},
      {"\\strlen", {S("x")}, "UNHANDLED"},
      {"preg_replace", {S("/a/"), S("b"), S("a")}, "false"},
  };
  for (const Row& row : kRows) EXPECT_EQ(call(row.name, row.args), row.want) << row.name;
}

// With the deadline already past, the safe-function fallback is skipped, so base64_decode and
// stripslashes go unhandled. The two replace functions treat the same stop differently:
// str_replace returns the subject as far as it got, here still "aaa", while str_ireplace gives up
// the call. time answers a fixed number, as it reads no real clock.
TEST(Registry, AfterTheDeadlineOnlyTheArmsThatWatchNoClockAnswer) {
  // The object needs a name so that it lives until the loop is done; a temporary would be gone
  // before the first row ran.
  ScopedVmDeadline past(VmClock::now() - std::chrono::seconds(1));
  const Row kRows[] = {
      {"strlen", {S("abc")}, "int(3)"},
      {"base64_decode", {S("aGVsbG8=")}, "UNHANDLED"},
      {"stripslashes", {S("a")}, "UNHANDLED"},
      {"str_replace", {S("a"), S("b"), S("aaa")}, "'aaa'"},
      {"str_ireplace", {S("a"), S("b"), S("aaa")}, "UNHANDLED"},
      {"html_entity_decode", {S("&lt;")}, "'&lt;'"},
      {"strip_tags", {S("<b>x</b>")}, "UNHANDLED"},
      {"preg_match", {S("/a/"), S("a")}, "UNHANDLED"},
      {"preg_match_all", {S("/a/"), S("a")}, "UNHANDLED"},
      {"preg_split", {S("/,/"), S("a,b")}, "UNHANDLED"},
      {"ereg_replace", {S("a"), S("b"), S("a")}, "UNHANDLED"},
      {"ereg", {S("a"), S("a")}, "int(1)"},
      {"time", {}, "int(1704067200)"},
      {"no_such_function", {}, "UNHANDLED"},
  };
  for (const Row& row : kRows) EXPECT_EQ(call(row.name, row.args), row.want) << row.name;
}

// The counterpart of the test above: both functions go unhandled after the deadline but answer
// when it lies an hour ahead. This shows that it is the passing of the deadline, not its mere
// presence, that stops them.
TEST(Registry, ADeadlineThatIsNotPastChangesNothing) {
  ScopedVmDeadline future(VmClock::now() + std::chrono::hours(1));
  EXPECT_EQ(call("base64_decode", {S("aGk=")}), "'hi'");
  EXPECT_EQ(call("str_ireplace", {S("A"), S("b"), S("a")}), "'b'");
}

// has() accepts a name from either source, so " base64_decode" with its leading blank passes
// through the safe table's own normalisation. "\\strlen" passes neither.
TEST(Registry, HasFollowsTheCallableSetAndTheSafeTable) {
  const BuiltinRegistry r;
  for (const char* yes :
       {"instanceof", "is_callable", "array_walk_recursive", "preg_replace_callback", "strstr",
        "fopen", "time", "strlen", "Base64_Decode", "STRLEN", " base64_decode"}) {
    EXPECT_TRUE(r.has(yes)) << yes;
  }
  for (const char* no :
       {"fseek", "ob_start", "mktime", "strncmp", "no_such_function", "\\strlen", "eval"}) {
    EXPECT_FALSE(r.has(no)) << no;
  }
}

// function_exists asks a different set than has(): "eval" is true here but false for has(). Letter
// case is folded, but blanks, a leading backslash or a stray byte are not removed, so such
// spellings are false. Without an argument the arm declines.
TEST(Registry, FunctionExistsFollowsTheKnownSet) {
  const Row kRows[] = {
      {"function_exists", {S("STRLEN")}, "true"},
      {"function_exists", {S("eval")}, "true"},
      {"function_exists", {S("echo")}, "true"},
      {"function_exists", {S("create_function")}, "true"},
      {"function_exists", {S("base64_decode")}, "true"},
      {"function_exists", {S("hash")}, "false"},
      {"function_exists", {S("var_dump")}, "false"},
      {"function_exists", {S("each")}, "false"},
      {"function_exists", {S("\\strlen")}, "false"},
      {"function_exists", {S(" strlen ")}, "false"},
      {"function_exists", {S("my_own_function")}, "false"},
      {"function_exists", {S("strlen\xff")}, "false"},
      {"function_exists", {}, "UNHANDLED"},
  };
  for (const Row& row : kRows) EXPECT_EQ(call(row.name, row.args), row.want) << row.args.size();
}

// The counts are exact, so adding or removing a builtin means updating them together with the name
// sets.
TEST(Registry, NameSetsHaveTheirSizes) {
  EXPECT_EQ(dispatch_names().size(), 437u);
  EXPECT_TRUE(std::is_sorted(dispatch_names().begin(), dispatch_names().end()));
  std::size_t callable = 0;
  std::size_t known = 0;
  for (std::string_view n : dispatch_names()) {
    // Both predicates yield a bool, which adds 0 or 1 to the count.
    callable += is_direct_builtin(n);
    known += is_known_function(n);
  }
  // 313 - 4 = 309 of the 437 dispatch names are in the callable set, so 128 names have an arm
  // without being in it. In the same way 443 - 20 = 423 are known to function_exists, which leaves
  // 14 that are not.
  EXPECT_EQ(callable, 313u - 4u);  // the four evaluator-only names are not dispatch names
  EXPECT_EQ(known, 443u - 20u);
}

TEST(Registry, TheDispatchAnswersExactlyTheDispatchNameSet) {
  // The set holds views into the table's names, not copies. A repeated name makes insert() report
  // false in `second`, which is how a duplicate arm is caught.
  std::set<std::string_view> table;
  for (const BuiltinEntry& e : direct_table()) {
    EXPECT_TRUE(table.insert(e.name).second) << "twice: " << e.name;
    EXPECT_TRUE(is_dispatch_name(e.name)) << "not a dispatch name: " << e.name;
  }
  // The loop above proves that every arm is a dispatch name; this one proves the reverse.
  for (std::string_view name : dispatch_names())
    EXPECT_TRUE(table.count(name)) << "no arm: " << name;
  // Once both directions hold, the sizes can differ only if dispatch_names() lists a name twice,
  // which the sortedness check elsewhere would let through.
  EXPECT_EQ(table.size(), dispatch_names().size());
  // The lookup finds every arm by its exact name and nothing by a near one.
  for (const BuiltinEntry& e : direct_table()) {
    // Only has() is compared, so no arm runs with missing arguments. The answer may be true or
    // false, as long as the capital spelling gets the same one.
    const std::string upper = ascii_upper_copy(e.name);
    EXPECT_EQ(BuiltinRegistry().has(upper), BuiltinRegistry().has(e.name)) << e.name;
  }
  // call_direct neither trims nor folds, so a trailing blank or capitals miss the arm.
  // Lower-casing is done by BuiltinRegistry::call before it gets here.
  EXPECT_EQ(call_direct("strlen ", std::vector<PhpValue>{S("a")}), std::nullopt);
  EXPECT_EQ(call_direct("STRLEN", std::vector<PhpValue>{S("a")}), std::nullopt);
}

TEST(ExecuteViaVm, SpeaksUtf8BothWays) {
  // execute_via_vm belongs to the hooks layer and reaches this library only after the install.
  install_builtin_library();
  const std::vector<std::string> e_acute = {"x\xc3\xa9y"};
  // strtoupper changes ASCII letters only, so the two bytes of the accented letter come back as
  // they went in.
  EXPECT_EQ(execute_via_vm("strtoupper", e_acute), "X\xc3\xa9Y");
  EXPECT_EQ(execute_via_vm("STRREV", std::vector<std::string>{"ab"}), "ba");
  // chr gives the single byte ff, which is not valid UTF-8, so the text form carries U+FFFD, the
  // bytes ef bf bd.
  EXPECT_EQ(execute_via_vm("chr", std::vector<std::string>{"255"}), "\xef\xbf\xbd");
  EXPECT_EQ(execute_via_vm("strlen", std::vector<std::string>{"abc"}), "3");
  EXPECT_EQ(execute_via_vm("no_such_function", e_acute), std::nullopt);
  // Calls the library's own function, without the hook in between.
  EXPECT_EQ(registry_execute_via_vm("time", {}), "1704067200");
}

// A run lasts from one set_vm_deadline(std::nullopt) to the next. The test fills each kind of run
// state, ends the run, and checks that the second run starts from nothing.
TEST(RunState, TwoRunsOnOneThreadShareNothing) {
  install_builtin_library();
  BuiltinRegistry r;
  const std::vector<PhpValue> path = {S("/tmp/file.php")};
  set_vm_deadline(VmClock::now() + std::chrono::hours(1));
  set_vm_file_source("<?php first run");
  set_vm_file_source("<?php eval'd later");  // eval'd code never replaces the running file
  EXPECT_EQ(render(r.call("file_get_contents", path)), "'<?php first run'");
  const PhpValue list = L({I(1), I(2)});
  // Moves the pointer from 0 to 1, so the 0 expected after the end of the run can come only from
  // the reset.
  advance_array_ptr_pointer(*list.array_if());
  EXPECT_EQ(get_array_ptr_pointer(*list.array_if()), 1u);
  // Called for the state they leave behind, which the end of the run must clear.
  (void)r.call("fopen", path);
  (void)r.call("fread", std::vector<PhpValue>{I(1), I(3)});
  set_vm_deadline(std::nullopt);  // end of run

  EXPECT_EQ(get_vm_file_source(), std::nullopt);
  // check_vm_deadline() has a value while the run may go on and is empty once the deadline has
  // passed; with no deadline set it has a value.
  EXPECT_TRUE(check_vm_deadline().has_value());
  // The array itself is still alive here; only the pointer kept for it was dropped.
  EXPECT_EQ(get_array_ptr_pointer(*list.array_if()), 0u);

  set_vm_deadline(std::nullopt);  // start of the second run
  set_vm_file_source("<?php second");
  EXPECT_EQ(render(r.call("file_get_contents", path)), "'<?php second'");
  // Reading must start at the first byte again. Had the position after the first run's three bytes
  // survived, these five bytes would be "hp se".
  EXPECT_EQ(render(r.call("fread", std::vector<PhpValue>{I(1), I(5)})), "'<?php'");
  set_vm_deadline(std::nullopt);
}

TEST(RunState, TheReceiverKeepsTheFirstTextUntilTheReset) {
  // The receiver stores what it is handed; skipping UTF-16 input is the tokenizer's part.
  set_vm_deadline(std::nullopt);
  store_vm_file_source("abc");
  // The first text wins: a later store is ignored until reset_run_state() makes room for a new
  // one.
  store_vm_file_source("later");
  EXPECT_EQ(vm_file_source(), "abc");
  reset_run_state();
  EXPECT_EQ(vm_file_source(), std::nullopt);
}

TEST(RunState, ArrayPointersFollowTheStorageNotTheVariable) {
  set_vm_deadline(std::nullopt);
  PhpValue a = L({I(1), I(2), I(3)});
  // Copying a PHP array value shares its storage until one side writes, so the pointer moved
  // through a is seen through b as well.
  PhpValue b = a;  // shares the storage
  advance_array_ptr_pointer(*a.array_if());
  EXPECT_EQ(get_array_ptr_pointer(*b.array_if()), 1u);
  // The write splits the storage: b starts at 0 in its new one, while a keeps the old storage and
  // its position 1.
  b.array_if()->as_mut_map().push(I(4));  // the write gives b its own storage
  EXPECT_EQ(get_array_ptr_pointer(*b.array_if()), 0u);
  EXPECT_EQ(get_array_ptr_pointer(*a.array_if()), 1u);
  a.array_if()->as_mut_map().push(I(5));  // a is no longer shared: same storage, same pointer
  EXPECT_EQ(get_array_ptr_pointer(*a.array_if()), 1u);
  // Two steps back from position 1 end at 0: the second finds the pointer at the start and leaves
  // it there.
  retreat_array_ptr_pointer(*a.array_if());
  retreat_array_ptr_pointer(*a.array_if());
  EXPECT_EQ(get_array_ptr_pointer(*a.array_if()), 0u);
  // By now a holds four values at positions 0 to 3, so 4 is one past the end. The setter stores it
  // without clamping.
  set_array_ptr_pointer(*a.array_if(), 4);
  EXPECT_EQ(get_array_ptr_pointer(*a.array_if()), 4u);
  reset_array_ptr_pointer(*a.array_if());
  EXPECT_EQ(get_array_ptr_pointer(*a.array_if()), 0u);
  // A freed array's pointer never passes to an array made afterwards.
  std::uint64_t freed_serial = 0;
  {
    const PhpValue gone = L({I(1)});
    // The serial has to be noted before the block ends and the array is freed.
    freed_serial = gone.array_if()->serial();
    set_array_ptr_pointer(*gone.array_if(), 7);
  }
  // The new array may well land in the memory just freed, so an address could not tell the two
  // apart. The serial must differ, or the old position 7 would show up here.
  const PhpValue fresh = L({I(1)});
  EXPECT_NE(fresh.array_if()->serial(), freed_serial);
  EXPECT_EQ(get_array_ptr_pointer(*fresh.array_if()), 0u);
  set_vm_deadline(std::nullopt);
}

// Starts with a deadline already past and a stored text, so that clearing the deadline has
// something to undo: both must be gone.
TEST(RunState, OutsideARunThereIsNoDeadlineAndNoSource) {
  set_vm_deadline(VmClock::now() - std::chrono::seconds(1));
  set_vm_file_source("x");
  set_vm_deadline(std::nullopt);
  EXPECT_TRUE(check_vm_deadline().has_value());
  EXPECT_EQ(get_vm_file_source(), std::nullopt);
}

// The count includes "." and ".." as well as the descriptor opendir itself uses. This does not
// matter, because only two results of this function are ever compared. Without /proc it returns 0
// both times.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    // Without this the function would leave a descriptor open itself and raise the next count.
    closedir(d);
  }
  return n;
}

// waitpid returns 0 while children are still running and a process id when one has finished, so
// both count as having children. A finished child is collected by the call.
bool has_children() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) != -1;  // -1 with ECHILD: no child at all
}

TEST(RefusedCalls, StartNoProcessAndOpenNothing) {
  const char* kMarker = "/tmp/qv_builtins_refused_marker";
  // Removes a marker left by an earlier run, so that one found at the end must come from this
  // test.
  unlink(kMarker);
  const std::string touch = std::string("touch ") + kMarker;
  // One argument list serves every name: a command that would create the marker if run, a host and
  // port for the network functions, and the marker's path for the file functions.
  const std::vector<PhpValue> hostile = {S(touch), S("127.0.0.1"), I(80), S(kMarker)};
  const std::size_t fds_before = open_descriptors();
  const bool children_before = has_children();
  BuiltinRegistry r;
  std::size_t answered = 0;
  std::size_t names = 0;
  for (const char* name : {"exec",
                           "passthru",
                           "popen",
                           "proc_open",
                           "shell_exec",
                           "system",
                           "getenv",
                           "mail",
                           "pcntl_exec",
                           "pclose",
                           "proc_close",
                           "pcntl_fork",
                           "pcntl_waitpid",
                           "pcntl_signal",
                           "putenv",
                           "checkdnsrr",
                           "curl_exec",
                           "curl_init",
                           "curl_setopt",
                           "curl_setopt_array",
                           "fsockopen",
                           "getmxrr",
                           "pfsockopen",
                           "socket_connect",
                           "socket_create",
                           "socket_write",
                           "curl_close",
                           "socket_close",
                           "curl_errno",
                           "socket_last_error",
                           "curl_error",
                           "curl_getinfo",
                           "socket_read",
                           "gethostbyaddr",
                           "gethostbyname",
                           "gethostname",
                           "socket_strerror",
                           "dns_get_record",
                           "mysql_close",
                           "mysql_free_result",
                           "mysqli_close",
                           "mysqli_free_result",
                           "mysql_connect",
                           "mysql_db_query",
                           "mysql_query",
                           "mysql_select_db",
                           "mysqli_connect",
                           "mysqli_query",
                           "mysqli_select_db",
                           "mysql_num_rows",
                           "mysqli_num_rows",
                           "flush",
                           "header",
                           "header_remove",
                           "ob_implicit_flush",
                           "ob_clean",
                           "ob_end_clean",
                           "ob_end_flush",
                           "ob_flush",
                           "ob_start",
                           "setcookie",
                           "setrawcookie",
                           "ob_get_clean",
                           "ob_get_contents",
                           "ob_get_flush",
                           "ob_get_length",
                           "ob_get_level",
                           "headers_sent",
                           "headers_list",
                           "http_response_code",
                           "file_put_contents",
                           "fwrite",
                           "fputs",
                           "unlink",
                           "mkdir",
                           "touch",
                           "rename",
                           "copy",
                           "chmod",
                           "symlink",
                           "link",
                           "rmdir",
                           "tempnam",
                           "fopen",
                           "readfile",
                           "opendir",
                           "scandir",
                           "glob",
                           "sleep",
                           "usleep",
                           "time_nanosleep"}) {
    // Each name is called twice, with the arguments and with none, and has_value() adds 0 or 1.
    // Refusing still means answering: an unhandled call would leave the total below 2 * names.
    answered += r.call(name, hostile).has_value();
    answered += r.call(name, {}).has_value();
    ++names;
  }
  EXPECT_EQ(answered, 2 * names);
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_EQ(has_children(), children_before);
  // access() returns 0 when the file exists, so any other result means no call created the marker.
  EXPECT_NE(access(kMarker, F_OK), 0);
}

TEST(RefusedCalls, AnswerTheirFixedValues) {
  // Refused calls answer with constants that ignore the arguments: gethostbyname gives the
  // loopback address for any host, and http_response_code(404) still reports 200. putenv claims
  // success, yet nothing is stored in the real environment.
  const Row kRows[] = {
      {"shell_exec", {S("id")}, "NULL"},
      {"system", {}, "NULL"},
      {"curl_init", {}, "false"},
      {"curl_exec", {B(false)}, "false"},
      {"curl_error", {}, "''"},
      {"curl_errno", {}, "int(0)"},
      {"gethostbyname", {S("example.org")}, "'127.0.0.1'"},
      {"gethostname", {}, "'127.0.0.1'"},
      {"mysqli_connect", {S("h")}, "false"},
      {"mysqli_num_rows", {}, "int(0)"},
      {"mysqli_close", {}, "true"},
      {"pcntl_fork", {}, "int(-1)"},
      {"header", {S("Location: x")}, "NULL"},
      {"headers_sent", {}, "false"},
      {"headers_list", {}, "[]"},
      {"http_response_code", {}, "int(200)"},
      {"http_response_code", {I(404)}, "int(200)"},
      {"ob_get_contents", {}, "''"},
      {"socket_strerror", {I(1)}, "'Operation not permitted'"},
      {"getenv", {S("PATH")}, "false"},
      {"putenv", {S("A=1")}, "true"},
  };
  for (const Row& row : kRows) EXPECT_EQ(call(row.name, row.args), row.want) << row.name;
}

}  // namespace
}  // namespace php_vm::builtins
