// Runs the built quorvane executable for end-to-end tests and captures what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace e2e {

// A one-line PHP web shell, the sample the end-to-end tests plant in their trees.
inline constexpr const char* kShell = "<?php eval($_POST['x']);\n";

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

inline const std::filesystem::path& binary() {
  static const std::filesystem::path p = std::filesystem::path(QV_BINARY_DIR) / "quorvane";
  return p;
}

struct RunResult {
  int exit_code = -1;  // valid when `signal` is 0
  int signal = 0;      // the signal that ended the process, 0 for a normal exit
  std::string out;
  std::string err;
};

// Environment for the child: this process's, without the variables that change the program's
// output unless a test sets them, plus `env` (a nullopt value removes a variable).
using Env = std::map<std::string, std::optional<std::string>>;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs quorvane with `args` in `cwd` (empty: the current directory); standard input is empty.
inline RunResult run(const std::vector<std::string>& args, const Env& env = {},
                     const std::filesystem::path& cwd = {}) {
  char tmpl[] = "/tmp/qv_e2e_run_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  const std::filesystem::path dir = tmpl;
  const std::string out_path = (dir / "out").string();
  const std::string err_path = (dir / "err").string();

  std::map<std::string, std::optional<std::string>> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : {"NO_COLOR", "QUORVANE_LOG", "CIS_URL"}) vars.erase(name);
  vars["NO_COLOR"] = "1";
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) {
    if (v) env_strings.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{binary().string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  RunResult r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

using test_support::TempDir;

// A fixture tool built from tests/support (make_tesmira_db, make_hs_db, ...).
inline std::filesystem::path support_tool(const char* name) {
  return std::filesystem::path(QV_BINARY_DIR) / "tests/support" / name;
}

// Builds a signature database at `db` from the expression lists in the folder `src` with
// make_tesmira_db, its output discarded. True when the tool ran and succeeded.
inline bool build_signature_db(const std::filesystem::path& src, const std::filesystem::path& db) {
  const std::string cmd = "'" + support_tool("make_tesmira_db").string() + "' '" + src.string() +
                          "' '" + db.string() + "' > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Builds `dir`/sigs.db from PHP-malware expressions, each given with its signature name, through
// the lists in `dir`/src. True when the database was built.
inline bool build_php_signature_db(const TempDir& dir,
                                   const std::vector<std::pair<std::string, std::string>>& named) {
  std::string list;
  std::string names;
  for (const auto& [name, expression] : named) {
    list += expression + "\n";
    names += name + "\t" + expression + "\n";
  }
  dir.write("src/_FlexDBShe.txt", list);
  dir.write("src/names.tsv", names);
  return build_signature_db(dir.path() / "src", dir.path() / "sigs.db");
}

// Base64 with padding, for the names and lists that the program reads encoded.
inline std::string encode_base64(const std::string& s) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<std::uint8_t>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<std::uint8_t>(s[i + 2]);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += i + 1 < s.size() ? tbl[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? tbl[n & 63] : '=';
  }
  return out;
}

// An ELF executable header (64-bit, little-endian, type EXEC) followed by `tail`: enough for
// the program to take the file for a binary.
inline std::string elf_executable(const std::string& tail) {
  return std::string(
             "\x7f"
             "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00",
             18) +
         tail;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

}  // namespace e2e
