// The simulated host: one readable file (the running code), a fixed clock and identity,
// and fixed answers for every process, network, mail, database and output call. Nothing
// here touches the real file system, clock, environment, processes or network.

#include <array>

#include "php_vm_builtins/args.hpp"
#include "php_vm_builtins/bytes.hpp"
#include "php_vm_builtins/families.hpp"
#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins/name_sets.hpp"
#include "php_vm_builtins/run_state.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {
namespace {

using namespace detail;

// ---- Fixed answers ----

Result ans_true(Args) { return bool_value(true); }
// The handlers in this group leave their arguments unread, so a call with missing or odd arguments
// gets the same answer as a proper one.
Result ans_false(Args) { return bool_value(false); }
Result ans_null(Args) { return null_value(); }
Result ans_zero(Args) { return int_value(0); }
Result ans_minus_one(Args) { return int_value(-1); }
Result ans_empty_string(Args) { return str_value(std::string_view()); }
Result ans_empty_array(Args) { return empty_array_value(); }

// ---- The running file ----

constexpr std::string_view kRunningFileSuffix = "/file.php";
// The one handle there is. It is a plain integer, so a script that passes a literal 1 is treated
// as holding the open file.
constexpr std::int64_t kFileHandle = 1;

// The match is on the ending, slash included and case-sensitive: "/var/www/file.php" matches,
// while "file.php" and "/myfile.php" do not.
bool is_running_file(const PhpValue& path) {
  return str_of(path).view().ends_with(kRunningFileSuffix);
}

// The type is tested first, so the string "1" or true does not pass as a handle.
bool is_handle(const PhpValue& v) { return is_int(v) && int_of(v) == kFileHandle; }

// The source when the first argument names the running file and the run has one.
std::optional<std::string_view> running_file(Args a) {
  // An empty result can mean a missing argument, another path or a run without source. Callers do
  // not tell these apart.
  if (a.empty() || !is_running_file(a[0])) return std::nullopt;
  return vm_file_source();
}

Result file_get_contents(Args a) {
  const auto src = running_file(a);
  if (!src) return bool_value(false);
  return str_value(*src);
}

// Splits the source into lines that keep their newline: "a\nb" gives "a\n" and "b", and "a\n"
// gives a single line. An empty source gives an empty array, and so does any other path. Flags in
// a second argument are not read.
Result file_lines(Args a) {
  const auto src = running_file(a);
  if (!src) return empty_array_value();
  ArrayBuilder out;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < src->size()) {
    // The count is tested before the line is stored, so the array never grows past the budget. One
    // line too many drops the whole result: with a limit of 3, a fourth line gives an empty array
    // and not the first three.
    if (++lines > value::run_budget().max_array_size) return empty_array_value();
    const std::size_t nl = src->find('\n', start);
    // Ending one past the newline keeps it in the line and also moves start forward on each pass,
    // which is what ends the loop. A last line without a newline runs to the end of the source.
    const std::size_t end = nl == std::string_view::npos ? src->size() : nl + 1;
    out.push(str_value(src->substr(start, end - start)));
    start = end;
  }
  return std::move(out).finish();
}

Result filesize(Args a) {
  const auto src = running_file(a);
  if (!src) return bool_value(false);
  return int_value(static_cast<std::int64_t>(src->size()));
}

// Succeeds for any path and mode, since the path is never looked at. The position and the seek
// flag belong to the run and not to a handle, so a second fopen also rewinds the first one.
Result fopen(Args) {
  set_vm_file_pointer(0);
  // Clearing the flag makes stream_get_contents return an empty string until fseek is called
  // again.
  set_vm_fseek_called(false);
  return int_value(kFileHandle);
}

// Reads from the shared position and moves it on. A value that is not the handle, or a run without
// source, gives false; reading at the end gives an empty string.
Result fread(Args a) {
  if (a.empty() || !is_handle(a[0])) return bool_value(false);
  const auto src = vm_file_source();
  if (!src) return bool_value(false);
  // A missing length counts as 0, and zero or negative lengths read nothing and leave the position
  // alone.
  const std::int64_t len = a.size() > 1 ? int_of(a[1]) : 0;
  const std::size_t pos = vm_file_pointer();
  const std::size_t want = len > 0 ? static_cast<std::size_t>(len) : 0;
  // fseek may leave the position beyond the end, so this test must come before the subtraction
  // below, which would wrap around otherwise.
  if (pos >= src->size() || want == 0) return str_value(std::string_view());
  // Taking the minimum with the bytes left avoids computing pos + want, which could overflow. With
  // 10 bytes of source, position 8 and a wish for 5, end is 10 and two bytes are returned.
  const std::size_t end = pos + std::min(want, src->size() - pos);
  set_vm_file_pointer(end);
  return str_value(src->substr(pos, end - pos));
}

// Moves the shared position and answers 0, or -1 when the first argument is not the handle or the
// run has no source. In those two cases neither the position nor the flag changes.
Result fseek(Args a) {
  if (a.empty() || !is_handle(a[0])) return int_value(-1);
  const std::int64_t offset = a.size() > 1 ? int_of(a[1]) : 0;
  const std::int64_t whence = a.size() > 2 ? int_of(a[2]) : 0;
  const auto src = vm_file_source();
  if (!src) return int_value(-1);
  // Positions are computed wide so that no offset can wrap them around.
  const __int128 current = static_cast<__int128>(vm_file_pointer());
  __int128 pos = current;
  // whence counts from the start (0), the current position (1) or the end (2). With 100 bytes of
  // source, offset -10 and whence 2, the position becomes 90.
  switch (whence) {
    case 0:
      pos = offset;
      break;
    case 1:
      pos = current + offset;
      break;
    case 2:
      pos = static_cast<__int128>(src->size()) + offset;
      break;
    // An unknown whence keeps the current position, but the call still succeeds and sets the seek
    // flag.
    default:
      break;
  }
  // A target before the start is clamped to 0 and not refused, so offset -5 with whence 0 lands on
  // the first byte.
  if (pos < 0) pos = 0;
  constexpr __int128 kMax = static_cast<__int128>(SIZE_MAX);
  // The upper clamp keeps the narrowing cast exact. Positions past the end of the source are
  // stored as they are, and the reading functions compare them with the size before use.
  set_vm_file_pointer(static_cast<std::size_t>(pos > kMax ? kMax : pos));
  set_vm_fseek_called(true);
  return int_value(0);
}

// Answers true even for something that is not the handle. The seek flag stays as it was, so after
// fseek and rewind stream_get_contents returns the whole source.
Result rewind(Args a) {
  if (!a.empty() && is_handle(a[0])) set_vm_file_pointer(0);
  return bool_value(true);
}

// Gives the rest of the source only if fseek has been called since the last fopen; a plain open
// followed by this call yields an empty string. fread does not set the flag, so reading first
// makes no difference.
Result stream_get_contents(Args a) {
  if (a.empty() || !is_handle(a[0]) || !vm_fseek_called()) return str_value(std::string_view());
  const auto src = vm_file_source();
  const std::size_t pos = vm_file_pointer();
  if (!src || pos >= src->size()) return str_value(std::string_view());
  // The position moves to the end, so a second call returns an empty string until the position is
  // set back.
  set_vm_file_pointer(src->size());
  return str_value(src->substr(pos));
}

// The directory and base parts of a path, split at its last "/" or "\".
struct PathParts {
  // Both parts are views into the path passed to split_path, apart from the constant ".", so the
  // string behind that path must outlive them.
  std::string_view dir;
  std::string_view base;
};
// "/a/b.php" gives "/a" and "b.php", "b.php" gives "." and "b.php", and "a/" gives "a" and an
// empty base, because a trailing separator is not stripped.
PathParts split_path(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return {".", path};
  // A separator at index 0 is kept as the directory, so "/b" gives "/" and not an empty string.
  return {sep == 0 ? path.substr(0, 1) : path.substr(0, sep), path.substr(sep + 1)};
}

// Only the path is read; a level count in a second argument has no effect. Without arguments there
// is no result at all, which differs from returning false.
Result dirname(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString p = str_of(a[0]);
  return str_value(split_path(p.view()).dir);
}

Result basename(Args a) {
  if (a.empty()) return std::nullopt;
  // The string is held in a local because split_path returns views into it.
  const PhpString p = str_of(a[0]);
  return str_value(split_path(p.view()).base);
}

Result fixed_float(double d) { return float_value(d); }

// Maps each PHP name to its handler, in byte order, where "_" sorts before letters. Only the
// reading and seeking entries look at the source. The rest answer without it, so file_exists is
// false even for the running file, ftell is 0 wherever the position stands, and feof is true from
// the start, which keeps a loop that waits for it from spinning. builtin_pathinfo is defined
// further down, outside the unnamed namespace.
constexpr BuiltinEntry kFile[] = {
    {"basename", basename},
    {"chdir", ans_true},
    {"chmod", ans_false},
    {"clearstatcache", ans_null},
    {"closedir", ans_null},
    {"copy", ans_false},
    {"dirname", dirname},
    {"disk_free_space", [](Args) -> Result { return fixed_float(1073741824.0); }},
    {"disk_total_space", [](Args) -> Result { return fixed_float(10737418240.0); }},
    {"diskfreespace", [](Args) -> Result { return fixed_float(1073741824.0); }},
    {"fclose", ans_true},
    {"feof", ans_true},
    {"fflush", ans_zero},
    {"fgets", ans_false},
    {"file", file_lines},
    {"file_exists", ans_false},
    {"file_get_contents", file_get_contents},
    {"file_put_contents", ans_zero},
    {"fileatime", ans_false},
    {"filectime", ans_false},
    {"filegroup", ans_false},
    {"filemtime", ans_false},
    {"fileowner", ans_false},
    {"fileperms", ans_false},
    {"filesize", filesize},
    {"flock", ans_zero},
    {"fopen", fopen},
    {"fputs", ans_zero},
    {"fread", fread},
    {"fseek", fseek},
    {"ftell", ans_zero},
    {"ftruncate", ans_zero},
    {"fwrite", ans_zero},
    {"getcwd", [](Args) -> Result { return str_value("/tmp"); }},
    {"glob", ans_empty_array},
    {"is_dir", ans_false},
    {"is_executable", ans_false},
    {"is_file", ans_false},
    {"is_link", ans_false},
    {"is_readable", ans_false},
    {"is_uploaded_file", ans_false},
    {"is_writable", ans_false},
    {"is_writeable", ans_false},
    {"link", ans_false},
    {"mkdir", ans_false},
    {"move_uploaded_file", ans_false},
    {"opendir", ans_false},
    {"pathinfo", builtin_pathinfo},
    {"readdir", ans_false},
    {"readfile", ans_zero},
    {"readlink", ans_false},
    {"realpath", ans_false},
    {"rename", ans_false},
    {"rewind", rewind},
    {"rmdir", ans_false},
    {"scandir", ans_empty_array},
    {"stream_context_create", ans_null},
    {"stream_get_contents", stream_get_contents},
    {"symlink", ans_false},
    {"sys_get_temp_dir", [](Args) -> Result { return str_value("/tmp"); }},
    {"tempnam", [](Args) -> Result { return str_value("/tmp/php_vm_tmp"); }},
    {"touch", ans_false},
    {"unlink", ans_false},
};

// ---- Clock, identity, introspection ----

constexpr std::int64_t kNow = 1704067200;  // 2024-01-01 00:00:00 UTC, a Monday
// One number serves as user, group and process id, and as the answer of getlastmod.
constexpr std::int64_t kId = 1000;
// 2 MiB, the same for current and peak usage, so a script sees no growth between two calls.
constexpr std::int64_t kMemoryUsage = 2097152;

// The fixed instant rendered in a date format; letters without a fixed text are copied.
// Nothing once the text would pass the result limit (one letter can become ten bytes).
std::optional<std::string> render_gmdate(std::string_view format) {
  const std::string text = utils::utf8_lossy(format);
  std::string out;
  // The reservation is capped at the result limit, so a very long format cannot demand a larger
  // buffer up front.
  out.reserve(std::min(text.size(), MAX_STRING_RESULT_LEN));
  for (char c : text) {
    // Tested on each pass because the output can outgrow the format: 1000 times "U" becomes 10000
    // bytes.
    if (out.size() > MAX_STRING_RESULT_LEN) return std::nullopt;
    // "Y-m-d H:i:s" becomes "2024-01-01 00:00:00". The texts all describe the same instant as
    // kNow, so changing that constant means changing these cases too.
    switch (c) {
      case 'Y':
        out += "2024";
        break;
      // On the first of January the day, the month and the ISO week are all 01, so they can share
      // a case. The same holds further down for the weekday number, day and month without a
      // leading zero.
      case 'd':
      case 'm':
      case 'W':
        out += "01";
        break;
      case 'H':
      case 'i':
      case 's':
        out += "00";
        break;
      case 'D':
        out += "Mon";
        break;
      case 'l':
        out += "Monday";
        break;
      case 'N':
      case 'j':
      case 'n':
        out += "1";
        break;
      case 'G':
        out += "0";
        break;
      // Midnight is hour 12 on the twelve-hour clock but 0 on the 24-hour clock above.
      case 'g':
        out += "12";
        break;
      case 'A':
        out += "AM";
        break;
      case 'a':
        out += "am";
        break;
      case 'U':
        out += "1704067200";
        break;
      case 'F':
        out += "January";
        break;
      case 'M':
        out += "Jan";
        break;
      case 't':
        out += "31";
        break;
      // Separators and the bytes of multi-byte characters pass through one at a time; the latter
      // never equal an ASCII case, so they stay whole.
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

// Only the format is used; a timestamp in the second argument is not read and the result shows the
// fixed instant. No argument gives no result, and a text over the limit gives false.
Result gmdate(Args a) {
  if (a.empty()) return std::nullopt;
  auto out = render_gmdate(str_of(a[0]).view());
  if (!out) return bool_value(false);
  return str_value(std::move(*out));
}

// A string is handed back unchanged as its own class name, and any other type gives false.
Result get_class(Args a) {
  if (a.empty() || !is_string(a[0])) return bool_value(false);
  return a[0];
}

Result function_exists(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString name = str_of(a[0]);
  // A name that is not valid UTF-8 is looked up as the empty name, so its raw bytes never reach
  // the lookup.
  if (!utils::utf8_valid(name.view())) return bool_value(is_known_function(""));
  // PHP function names ignore case, so "MD5" has to be lowered before the lookup.
  return bool_value(is_known_function(ascii_lower_copy(name.view())));
}

// The same record answers lookups by name and by id, whatever was asked for. Its uid and gid use
// kId, so they agree with what posix_getuid and posix_getgid report.
Result passwd_record(Args) {
  ArrayBuilder r;
  r.set("name", str_value("www-data"));
  r.set("passwd", str_value("x"));
  r.set("uid", int_value(kId));
  r.set("gid", int_value(kId));
  r.set("gecos", str_value(std::string_view()));
  r.set("dir", str_value("/home/www-data"));
  r.set("shell", str_value("/bin/bash"));
  return std::move(r).finish();
}

Result group_record(Args) {
  ArrayBuilder r;
  r.set("name", str_value("www-data"));
  r.set("passwd", str_value("x"));
  r.set("gid", int_value(kId));
  r.set("members", empty_array_value());
  return std::move(r).finish();
}

// sysname has to stay equal to the fixed answer of php_uname, so that a script sees the same
// system through both.
Result uname_record(Args) {
  ArrayBuilder r;
  r.set("sysname", str_value("Linux"));
  r.set("nodename", str_value("localhost"));
  r.set("release", str_value("5.4.0"));
  r.set("version", str_value("#1"));
  r.set("machine", str_value("x86_64"));
  return std::move(r).finish();
}

Result ans_now(Args) { return int_value(kNow); }
Result ans_id(Args) { return int_value(kId); }
Result ans_memory(Args) { return int_value(kMemoryUsage); }

// The clock entries time, mktime, gmmktime and strtotime return one instant, so time differences
// come out as 0 and sleep returns without waiting. date gives the same text for any format, while
// gmdate renders the one it gets. The introspection entries mostly report nothing there;
// function_exists is the one that consults a real name list.
constexpr BuiltinEntry kIdentity[] = {
    {"__halt_compiler", ans_null},
    {"assert_options", ans_false},
    {"class_exists", ans_false},
    {"date", [](Args) -> Result { return str_value("2024-01-01"); }},
    {"date_default_timezone_get", [](Args) -> Result { return str_value("UTC"); }},
    {"date_default_timezone_set", ans_true},
    {"debug_backtrace", ans_empty_array},
    {"debug_print_backtrace", ans_empty_array},
    {"error_log", ans_true},
    {"error_reporting", ans_zero},
    {"extension_loaded", ans_false},
    {"func_get_arg", ans_false},
    {"func_get_args", ans_empty_array},
    {"func_num_args", ans_zero},
    {"function_exists", function_exists},
    {"get_cfg_var", ans_empty_string},
    {"get_class", get_class},
    {"get_class_methods", ans_empty_array},
    {"get_current_user", [](Args) -> Result { return str_value("www-data"); }},
    {"get_defined_functions", ans_empty_array},
    {"get_defined_vars", ans_empty_array},
    {"get_magic_quotes_gpc", ans_false},
    {"get_magic_quotes_runtime", ans_false},
    {"get_object_vars", ans_empty_array},
    {"get_parent_class", ans_false},
    {"getlastmod", ans_id},
    {"getmygid", ans_id},
    {"getmypid", ans_id},
    {"getmyuid", ans_id},
    {"gmdate", gmdate},
    {"gmmktime", ans_now},
    {"ignore_user_abort", ans_zero},
    {"ini_alter", ans_null},
    {"ini_get", ans_empty_string},
    {"ini_restore", ans_null},
    {"ini_set", ans_empty_string},
    {"interface_exists", ans_false},
    {"memory_get_peak_usage", ans_memory},
    {"memory_get_usage", ans_memory},
    {"method_exists", ans_false},
    {"microtime", [](Args) -> Result { return float_value(static_cast<double>(kNow)); }},
    {"mktime", ans_now},
    {"php_sapi_name", [](Args) -> Result { return str_value("cli"); }},
    {"php_uname", [](Args) -> Result { return str_value("Linux"); }},
    {"phpinfo", ans_true},
    {"phpversion", [](Args) -> Result { return str_value("7.4.0"); }},
    {"posix_getegid", ans_id},
    {"posix_geteuid", ans_id},
    {"posix_getgid", ans_id},
    {"posix_getgrgid", group_record},
    {"posix_getgrnam", group_record},
    {"posix_getpid", ans_id},
    {"posix_getppid", ans_id},
    {"posix_getpwnam", passwd_record},
    {"posix_getpwuid", passwd_record},
    {"posix_getuid", ans_id},
    {"posix_uname", uname_record},
    {"property_exists", ans_false},
    {"register_shutdown_function", ans_null},
    {"restore_error_handler", ans_true},
    {"restore_exception_handler", ans_true},
    {"session_cache_limiter", [](Args) -> Result { return str_value("nocache"); }},
    {"session_destroy", ans_true},
    {"session_id", ans_empty_string},
    {"session_name", ans_empty_string},
    {"session_regenerate_id", ans_true},
    {"session_save_path", [](Args) -> Result { return str_value("/tmp"); }},
    {"session_start", ans_true},
    {"session_write_close", ans_true},
    {"set_error_handler", ans_null},
    {"set_exception_handler", ans_null},
    {"set_magic_quotes_runtime", ans_false},
    {"set_time_limit", ans_null},
    {"sleep", ans_zero},
    {"spl_autoload_register", ans_null},
    {"spl_autoload_unregister", ans_null},
    {"strtotime", ans_now},
    {"time", ans_now},
    {"time_nanosleep", ans_zero},
    {"trait_exists", ans_false},
    {"trigger_error", ans_true},
    {"user_error", ans_true},
    {"usleep", ans_zero},
};

// ---- Refused process, network, database and output calls ----

Result ans_localhost(Args) { return str_value("127.0.0.1"); }

// The answers follow the kind of call. Opening a connection or sending a query gives false, the
// program runners exec, system, passthru and shell_exec give null, and fork gives -1, so a script
// takes its failure branch and neither the parent nor the child one. Closing calls and most output
// buffer calls report success, so clean-up code carries on. Host lookups lead to the loopback
// address, whatever name was asked for.
constexpr BuiltinEntry kRefused[] = {
    {"checkdnsrr", ans_false},
    {"curl_close", ans_null},
    {"curl_errno", ans_zero},
    {"curl_error", ans_empty_string},
    {"curl_exec", ans_false},
    {"curl_getinfo", ans_empty_string},
    {"curl_init", ans_false},
    {"curl_setopt", ans_false},
    {"curl_setopt_array", ans_false},
    {"dns_get_record", ans_empty_array},
    {"exec", ans_null},
    {"flush", ans_null},
    {"fsockopen", ans_false},
    {"getenv", ans_false},
    {"gethostbyaddr", ans_localhost},
    {"gethostbyname", ans_localhost},
    {"gethostname", ans_localhost},
    {"getmxrr", ans_false},
    {"header", ans_null},
    {"header_remove", ans_null},
    {"headers_list", ans_empty_array},
    {"headers_sent", ans_false},
    {"http_response_code", [](Args) -> Result { return int_value(200); }},
    {"mail", ans_false},
    {"mysql_close", ans_true},
    {"mysql_connect", ans_false},
    {"mysql_db_query", ans_false},
    {"mysql_free_result", ans_true},
    {"mysql_num_rows", ans_zero},
    {"mysql_query", ans_false},
    {"mysql_select_db", ans_false},
    {"mysqli_close", ans_true},
    {"mysqli_connect", ans_false},
    {"mysqli_free_result", ans_true},
    {"mysqli_num_rows", ans_zero},
    {"mysqli_query", ans_false},
    {"mysqli_select_db", ans_false},
    {"ob_clean", ans_true},
    {"ob_end_clean", ans_true},
    {"ob_end_flush", ans_true},
    {"ob_flush", ans_true},
    {"ob_get_clean", ans_empty_string},
    {"ob_get_contents", ans_empty_string},
    {"ob_get_flush", ans_empty_string},
    {"ob_get_length", ans_zero},
    {"ob_get_level", ans_zero},
    {"ob_implicit_flush", ans_null},
    {"ob_start", ans_true},
    {"passthru", ans_null},
    {"pclose", ans_zero},
    {"pcntl_exec", ans_false},
    {"pcntl_fork", ans_minus_one},
    {"pcntl_signal", ans_true},
    {"pcntl_waitpid", ans_minus_one},
    {"pfsockopen", ans_false},
    {"popen", ans_null},
    {"proc_close", ans_zero},
    {"proc_open", ans_null},
    {"putenv", ans_true},
    {"setcookie", ans_true},
    {"setrawcookie", ans_true},
    {"shell_exec", ans_null},
    {"socket_close", ans_null},
    {"socket_connect", ans_false},
    {"socket_create", ans_false},
    {"socket_last_error", ans_zero},
    {"socket_read", ans_empty_string},
    {"socket_strerror", [](Args) -> Result { return str_value("Operation not permitted"); }},
    {"socket_write", ans_false},
    {"system", ans_null},
};

}  // namespace

// Builds the full array whatever flag is passed as a second argument. "/a/b.tar.gz" gives dirname
// "/a", basename "b.tar.gz", extension "gz" and filename "b.tar".
Result builtin_pathinfo(Args a) {
  if (a.empty()) return std::nullopt;
  const PhpString p = str_of(a[0]);
  const PathParts parts = split_path(p.view());
  ArrayBuilder r;
  r.set("dirname", str_value(parts.dir));
  r.set("basename", str_value(parts.base));
  // Only the base is searched, so the dot in "/a.d/b" does not count as the start of an extension.
  const std::size_t dot = parts.base.rfind('.');
  // Without a dot the extension key is left out, while "b." sets it to an empty string. A leading
  // dot counts too: ".htaccess" has extension "htaccess" and an empty filename.
  if (dot != std::string_view::npos) {
    r.set("extension", str_value(parts.base.substr(dot + 1)));
    r.set("filename", str_value(parts.base.substr(0, dot)));
  } else {
    r.set("filename", str_value(parts.base));
  }
  return std::move(r).finish();
}

// The three accessors hand out views of constant tables with static storage, so the spans stay
// valid for the whole run and nothing is copied.
std::span<const BuiltinEntry> host_file_builtins() { return kFile; }
std::span<const BuiltinEntry> host_identity_builtins() { return kIdentity; }
std::span<const BuiltinEntry> host_refused_builtins() { return kRefused; }

}  // namespace php_vm::builtins
