/*
 * Turns a command line into a filled Cli, or into the text and exit status to end with. One table
 * of options drives the registration with CLI11, the help, the storing of values and the search
 * for secrets in argv. A parse rewrites hidden aliases, refuses values attached to flags, lets
 * CLI11 split the arguments, then converts just the options that were given, so the others keep
 * the defaults of Cli. A bad value travels as an exception up to the parse, which makes it a usage
 * error with status 2. At start-up the arguments are copied before secrets are masked in place;
 * the parse needs that order to see real values.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include "utils/text.hpp"
#include "utils/version.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

using Field =
    std::variant<bool Cli::*, std::optional<fs::path> Cli::*, fs::path Cli::*,
                 std::optional<std::string> Cli::*, std::string Cli::*, std::uint8_t Cli::*,
                 std::optional<std::uint32_t> Cli::*, std::optional<std::int32_t> Cli::*,
                 std::uint64_t Cli::*, std::optional<std::uint64_t> Cli::*>;

// One row of the option table. The row is the single source for an option: registration, help,
// conversion and masking all read it, so a new option needs a row here and a field in Cli, and no
// parsing code unless its field has a new type.
struct OptionDef {
  // Upper-cased, it is the value name in help and errors. Code also compares it literally: "path",
  // "file" and "listing" find the exclusive target group, and "cloud_assist" marks the secret, so
  // renaming one of these ids silently drops that behaviour.
  const char* id;
  const char* long_name;     // without "--"
  const char* hidden_alias;  // without "--", or nullptr
  char short_name;           // 0: none
  // The member type held here picks the syntax: a bool member makes a flag without a value, any
  // other type makes an option with exactly one value, converted by the rule for that type.
  Field field;
  const char* default_text;  // shown in help; nullptr: no default
  const char* help;
  const char* long_help;  // shown by --help instead of `help`; nullptr: same
};

// Declaration order is the help order.
const OptionDef kOptions[] = {
    {"path", "path", nullptr, 'p', &Cli::path, nullptr, "Directory to scan", nullptr},
    {"file", "file", nullptr, 'j', &Cli::file, nullptr, "Single file to scan", nullptr},
    {"listing", "listing", nullptr, 0, &Cli::listing, nullptr,
     "File listing to scan (file containing paths, one per line)", nullptr},
    {"mode", "mode", nullptr, 'x', &Cli::mode, "2", "Expert mode (0=basic, 1=expert, 2=paranoid)",
     nullptr},
    {"fast", "fast", nullptr, 'f', &Cli::fast, nullptr,
     "Fast mode - scan only specific extensions (php, js, html, etc)", nullptr},
    {"all", "all", nullptr, 'a', &Cli::all, nullptr, "Scan all files regardless of extension",
     nullptr},
    {"smart", "smart", nullptr, 'b', &Cli::smart, nullptr,
     "Smart mode - content pre-filter that skips non-critical files", nullptr},
    {"deobfuscate", "deobfuscate", nullptr, 'y', &Cli::deobfuscate, nullptr,
     "Deobfuscate code before scanning (uses PHP-VM emulator when available)", nullptr},
    {"with_suspicious", "with-suspicious", nullptr, 0, &Cli::with_suspicious, nullptr,
     "Include suspicious files in results", nullptr},
    {"use_filters", "use-filters", nullptr, 0, &Cli::use_filters, nullptr,
     "Use the host product's filter lists (turns smart mode on)", nullptr},
    {"use_heuristics", "use-heuristics", nullptr, 0, &Cli::use_heuristics, nullptr,
     "ELF binary heuristics - mark as malicious", nullptr},
    {"use_heuristics_suspicious", "use-heuristics-suspicious", nullptr, 0,
     &Cli::use_heuristics_suspicious, nullptr, "ELF binary heuristics - mark as suspicious",
     nullptr},
    {"use_heuristics_ignore", "use-heuristics-ignore", nullptr, 0, &Cli::use_heuristics_ignore,
     nullptr, "ELF binary heuristics - skip detected files (no report)", nullptr},
    {"detect_admin_tools", "detect-admin-tools", nullptr, 0, &Cli::detect_admin_tools, nullptr,
     "Detect admin tools and mark as malware (vs suspicious)", nullptr},
    {"skip_halvexia_storage", "skip-halvexia-storage", nullptr, 0, &Cli::skip_halvexia_storage,
     nullptr, "Skip the host product's storage directories (accepted for compatibility)", nullptr},
    {"skip_system_owner", "skip-system-owner", nullptr, 0, &Cli::skip_system_owner, nullptr,
     "Skip files owned by system users", nullptr},
    {"ignore_quarantine", "ignore-quarantine", nullptr, 0, &Cli::ignore_quarantine, nullptr,
     "Ignore quarantine directories", nullptr},
    {"use_template_in_path", "use-template-in-path", nullptr, 0, &Cli::use_template_in_path,
     nullptr, "Use template path detection", nullptr},
    {"no_html", "no-html", nullptr, 0, &Cli::no_html, nullptr, "Disable HTML report output",
     nullptr},
    {"memory", "memory", nullptr, 'm', &Cli::memory, "1G",
     "Memory budget of the process (e.g. 512M, 2G)", nullptr},
    {"max_size", "size", "max-size-scan-bytes", 's', &Cli::max_size, "1048576",
     "Largest file to scan (e.g. 650K, 1M)", nullptr},
    {"json_report", "json_report", nullptr, 'o', &Cli::json_report, nullptr,
     "JSON report output path", nullptr},
    {"json_stdout", "json-stdout", nullptr, 0, &Cli::json_stdout, nullptr,
     "Output JSON to stdout (in addition to file if --json_report is set)", nullptr},
    {"extended_report", "extended-report", nullptr, 0, &Cli::extended_report, nullptr,
     "Include extended report fields (more detailed detection info)", nullptr},
    {"csv_report", "csv_report", nullptr, 0, &Cli::csv_report, nullptr, "CSV report output path",
     nullptr},
    {"avdb", "avdb", nullptr, 'c', &Cli::avdb, nullptr,
     "Signature database file (built-in signatures when absent)", nullptr},
    {"signatures", "signatures", nullptr, 0, &Cli::signatures, nullptr, "Alias for --avdb",
     nullptr},
    {"hyperscan_db", "hs", nullptr, 0, &Cli::hyperscan_db, nullptr, "Hyperscan database directory",
     "Hyperscan database directory.\n"
     "Folder of precompiled Hyperscan databases (PHP, JS, suspicious, cron and the extended\n"
     "suspicious set). When absent, the host product's default folder is tried; when no\n"
     "database is found there, scanning goes on with PCRE2 alone."},
    {"disable_inline_verify", "disable-inline-verify", nullptr, 0, &Cli::disable_inline_verify,
     nullptr, "Disable inline verification of Hyperscan hits (accepted, no effect)",
     "Disable inline verification of Hyperscan hits.\n"
     "Accepted for compatibility and has no effect: inline verification runs whenever a\n"
     "Hyperscan engine and a signature database file (--avdb) are both loaded, and confirms\n"
     "each Hyperscan hit with the signature's own PCRE2 expression."},
    {"disable_prefilter", "disable-prefilter", nullptr, 0, &Cli::disable_prefilter, nullptr,
     "Disable Aho-Corasick prefilter for PCRE2 scanning",
     "Disable Aho-Corasick prefilter for PCRE2 scanning.\n"
     "Normally a literal prefilter selects the few expressions whose required literals occur in\n"
     "a file; with this flag every expression is checked with PCRE2 directly. Detections stay\n"
     "the same, scanning is slower. Useful to rule out the prefilter when investigating."},
    {"cloud_assist", "cloud-assist", nullptr, 0, &Cli::cloud_assist, nullptr,
     "Cloud token (server identifier) for the hash check, upload and result cache", nullptr},
    {"debug_ca", "debug-ca", nullptr, 0, &Cli::debug_ca, nullptr,
     "Debug cloud assist endpoint URL (for testing)", nullptr},
    {"cloudscan_size", "cloudscan-size", nullptr, 0, &Cli::cloudscan_size, "650K",
     "Largest non-ELF file sent to the cloud hash check", nullptr},
    {"cloudscan_max_elf_size", "cloudscan-max-elf-size", nullptr, 0, &Cli::cloudscan_max_elf_size,
     "100M", "Largest ELF file sent to the cloud hash check", nullptr},
    {"cloud_instant_scan", "cloud-instant-scan", nullptr, 0, &Cli::cloud_instant_scan, nullptr,
     "Base address of the instant-scan upload service [env: CIS_URL]", nullptr},
    {"max_decompress_size", "max-decompress-size", nullptr, 0, &Cli::max_decompress_size, "100M",
     "Decompression limit while deobfuscating", nullptr},
    {"scan_archive", "scan-archive", nullptr, 0, &Cli::scan_archive, nullptr,
     "Open ZIP archives and scan their entries (normal scans and resident jobs)", nullptr},
    {"archive_max_size", "archive-max-size", nullptr, 0, &Cli::archive_max_size, "20M",
     "Largest ZIP archive opened", nullptr},
    {"max_num_files_in_archive", "max-num-files-in-archive", nullptr, 0,
     &Cli::max_num_files_in_archive, "100", "Maximum number of files in archive to scan", nullptr},
    {"archive_max_folders_count", "archive-max-folders-count", nullptr, 0,
     &Cli::archive_max_folders_count, "1000", "Maximum number of folders in archive to scan",
     nullptr},
    {"dazozavod", "dazozavod", nullptr, 0, &Cli::dazozavod, nullptr,
     "DazozAvod database directory for incremental scanning", nullptr},
    {"dazozavod_type", "dazozavod-type", nullptr, 0, &Cli::dazozavod_type, "SUSPICIOUS",
     "DazozAvod rescan mode: NONE (only new/changed), ALL, or SUSPICIOUS", nullptr},
    {"dazozavod_rescan_frequency", "dazozavod-rescan-frequency", nullptr, 0,
     &Cli::dazozavod_rescan_frequency, nullptr, "Rescan frequency of the result cache", nullptr},
    {"detached", "detached", nullptr, 0, &Cli::detached, nullptr,
     "Scan ID of a detached (background) scan", nullptr},
    {"resident", "resident", nullptr, 0, &Cli::resident, nullptr,
     "Resident mode for real-time scanning (systemd socket-activated daemon)", nullptr},
    {"resident_dir", "resident-dir", nullptr, 0, &Cli::resident_dir,
     "/var/halvexia/tesmira/resident", "Resident mode directory for job files", nullptr},
    {"resident_stay_alive", "resident-stay-alive", nullptr, 0, &Cli::resident_stay_alive, "300",
     "Resident mode stay-alive timeout in seconds (0 = no timeout)",
     "Resident mode stay-alive timeout in seconds (0 = no timeout).\n"
     "A cold start (signature database, Hyperscan mapping, prefilter build) costs several\n"
     "seconds; staying alive for 300 seconds after the last job spreads that cost over a burst\n"
     "of jobs. 0 keeps the daemon resident for ever."},
    {"resident_max_files", "resident-max-files", nullptr, 0, &Cli::resident_max_files, "500",
     "Resident mode maximum files per notify batch", nullptr},
    {"resident_sensor_socket", "resident-sensor-socket", nullptr, 0, &Cli::resident_sensor_socket,
     "/var/run/sorrelmind/sensor.sock.2", "Resident mode sensor socket path for notifications",
     nullptr},
    {"encode_b64_filenames", "encode-b64-filenames", "encode-b64-fn", 0, &Cli::encode_b64_filenames,
     nullptr, "Base64-encode file names in reports and read listing lines as base64", nullptr},
    {"batch_size", "batch-size", nullptr, 0, &Cli::batch_size, "100",
     "Batch size for file processing pipeline (limits open file descriptors)", nullptr},
    {"parallel", "parallel", nullptr, 0, &Cli::parallel, nullptr,
     "Enable parallel scanning (uses all available CPUs unless -J is set)", nullptr},
    {"jobs", "jobs", nullptr, 'J', &Cli::jobs, nullptr, "Number of scan threads", nullptr},
    {"scan_extensions", "scan", nullptr, 0, &Cli::scan_extensions, nullptr,
     "Extensions to scan, comma-separated", nullptr},
    {"skip_extensions", "skip", nullptr, 0, &Cli::skip_extensions, nullptr,
     "Extensions to skip, comma-separated", nullptr},
    {"ignore_filenames", "ignore-filenames", nullptr, 0, &Cli::ignore_filenames, nullptr,
     "Comma-separated glob patterns of full paths to skip", nullptr},
    {"only_filepaths", "only-filepaths", nullptr, 0, &Cli::only_filepaths, nullptr,
     "Comma-separated glob patterns of full paths; only matching files are scanned", nullptr},
    {"follow_symlinks", "follow-symlinks", "follow-symlink", 0, &Cli::follow_symlinks, nullptr,
     "Follow symbolic links", nullptr},
    {"progress_file", "progress", nullptr, 0, &Cli::progress_file, nullptr,
     "Progress file path (for detached mode)", nullptr},
    {"shared_mem_progress", "shared-mem-progress", nullptr, 0, &Cli::shared_mem_progress, nullptr,
     "System V IPC key of the shared-memory progress segment", nullptr},
    {"create_shared_mem", "create-shared-mem", nullptr, 0, &Cli::create_shared_mem, nullptr,
     "Create the shared-memory progress segment instead of attaching to it", nullptr},
    {"quiet", "quiet", "quite", 'q', &Cli::quiet, nullptr, "Quiet mode - minimal output", nullptr},
    {"verbose", "verbose", nullptr, 'v', &Cli::verbose, nullptr, "Verbose output", nullptr},
    {"format", "format", nullptr, 0, &Cli::format, "text", "Output format (text, json, csv)",
     nullptr},
};

// Fails the build when a row is added or removed without changing this number, so the table cannot
// lose or gain an option unnoticed.
static_assert(std::size(kOptions) == 64);

// Carries a bare message, without the "error:" prefix or the usage line, which usage_error adds.
// It does not derive from std::exception, so whoever calls the throwing helpers needs a catch
// clause of its own for it.
struct UsageError {
  std::string message;
};

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF,
// which a plain char may hold.
std::string upper(std::string_view id) {
  std::string s(id);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The two parts can differ, because one is the long name and the other the id: the size option
// shows as "--size <MAX_SIZE>".
std::string display_name(const OptionDef& o) {
  return fmt::format("--{} <{}>", o.long_name, upper(o.id));
}

// Decimal integer in [lo, hi]; `allow_minus` for the signed-syntax kinds (8/32-bit).
template <typename T>
std::optional<T> parse_int(std::string_view s, bool allow_minus) {
  // One leading sign at most is taken off. Where a minus is not allowed it stays in the text and
  // fails the digit test below, so "-5" is refused there as a bad digit.
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refuses both empty text and a sign standing alone, which would otherwise read as 0.
  if (s.empty()) return std::nullopt;
  unsigned long long mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so the accumulator cannot wrap. With the 64-bit maximum
    // 18446744073709551615 and 1844674407370955161 read so far, a next digit 5 gives the limit
    // (max - 5) / 10 = 1844674407370955161 and passes, while a 6 lowers the limit by one and is
    // refused.
    if (mag > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  if constexpr (std::is_signed_v<T>) {
    const auto max = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (neg) {
      // The negative side reaches one further than the positive: for 32 bits, 2147483648 is
      // accepted after a minus and refused without one.
      if (mag > max + 1) return std::nullopt;
      // Subtracts one before negating and once more after, so that the lowest value of even a
      // 64-bit type never needs a positive twin that does not fit. For 2147483648 this is
      // -(2147483647) - 1 = -2147483648; for 0 the unsigned wrap becomes -1, and 1 - 1 gives 0
      // again.
      return static_cast<T>(-static_cast<long long>(mag - 1) - 1);
    }
    if (mag > max) return std::nullopt;
    return static_cast<T>(mag);
  } else {
    if (neg) {
      // An unsigned field accepts "-0" as zero and refuses every other negative number, rather
      // than letting it wrap to a large one.
      if (mag != 0) return std::nullopt;
      return T{0};
    }
    if (mag > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(mag);
  }
}

// Wraps parse_int for the option fields: the empty result becomes a UsageError naming the option
// and the text as typed. T must be the number type itself, not the optional around it, since it
// also supplies the range in the message.
template <typename T>
T int_or_throw(const OptionDef& o, const std::string& v, bool allow_minus) {
  auto r = parse_int<T>(v, allow_minus);
  if (!r) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      throw UsageError{fmt::format("invalid value '{}' for '{}': invalid digit or number too large",
                                   v, display_name(o))};
    } else {
      // The unary plus promotes an 8-bit limit to int, so that it prints as a number, 0..255, and
      // not as a character.
      throw UsageError{fmt::format("invalid value '{}' for '{}': not an integer in {}..{}", v,
                                   display_name(o), +std::numeric_limits<T>::min(),
                                   +std::numeric_limits<T>::max())};
    }
  }
  return *r;
}

// Stores one given value in the field its row points to. The visitor is instantiated for each
// member type of the variant, and the type chooses the conversion. A failed conversion throws
// before the field is written.
void assign(Cli& cli, const OptionDef& o, const std::string& v) {
  std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(cli.*member)>;
        // The text is ignored for a flag: being given at all means true, and no spelling turns a
        // flag off.
        if constexpr (std::is_same_v<M, bool>) {
          cli.*member = true;
        } else if constexpr (std::is_same_v<M, std::optional<fs::path>> ||
                             std::is_same_v<M, fs::path>) {
          cli.*member = fs::path(v);
        } else if constexpr (std::is_same_v<M, std::optional<std::string>> ||
                             std::is_same_v<M, std::string>) {
          cli.*member = v;
        } else if constexpr (std::is_same_v<M, std::uint8_t>) {
          cli.*member = int_or_throw<std::uint8_t>(o, v, true);
        } else if constexpr (std::is_same_v<M, std::optional<std::uint32_t>>) {
          cli.*member = int_or_throw<std::uint32_t>(o, v, true);
        } else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>) {
          cli.*member = int_or_throw<std::int32_t>(o, v, true);
        } else {
          // The last branch takes both 64-bit kinds, plain and optional. A new integer type added
          // to the variant would land here too and be read as an unsigned 64-bit number unless it
          // gets a branch above.
          cli.*member = int_or_throw<std::uint64_t>(o, v, false);
        }
      },
      o.field);
}

bool is_flag(const OptionDef& o) { return std::holds_alternative<bool Cli::*>(o.field); }

// Shows "<VALUE>" and "[default: X]" and leaves the exclusions of the target group out.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    // Flags take no value, so nothing follows their names in the help; the value name of the
    // others comes from the upper-cased id set at registration.
    if (opt->get_type_name().empty() || opt->get_expected_max() == 0) return {};
    return " <" + opt->get_type_name() + ">";
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string d = opt->get_description();
    // The default is joined to the description here because the override of the option part above
    // no longer prints it.
    if (!opt->get_default_str().empty()) d += " [default: " + opt->get_default_str() + "]";
    return d;
  }
};

// Builds a CLI11 application from the table. No option is bound to a variable: CLI11 just collects
// the raw texts, and parse converts them afterwards, which keeps number syntax and error wording
// in this code.
struct Parser {
  CLI::App app{"Malware scanner for web-hosting servers", std::string(kProgramName)};
  // Pairs each row with its registered option, in table order. The option pointers are owned by
  // app and are valid only as long as it lives; the rows are static.
  std::vector<std::pair<const OptionDef*, CLI::Option*>> options;

  Parser() {
    app.footer(
        "Scans PHP, JavaScript, HTML and other web content for malware, suspicious code,\n"
        "phishing and adware, writing JSON/CSV reports and a summary.\n"
        "Exit status: 0 clean, 1 suspicious findings, 2 malware found or usage error, 3 failure.\n"
        "Author: the Quorvane developers");
    // The short and the long help are two separate CLI11 flags, so that each raises its own
    // exception and parse can tell which text was asked for.
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, utils::kVersion),
                         "Print version");
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(40);
    app.formatter(formatter);
    CLI::Option* path = nullptr;
    CLI::Option* file = nullptr;
    CLI::Option* listing = nullptr;
    for (const auto& o : kOptions) {
      std::string names = fmt::format("--{}", o.long_name);
      if (o.short_name != 0) names = fmt::format("-{},{}", o.short_name, names);
      CLI::Option* opt;
      if (is_flag(o)) {
        opt = app.add_flag(names, o.help);
      } else {
        opt = app.add_option(names, o.help);
        opt->type_size(1)->expected(1)->type_name(upper(o.id));
        // Keeps all values of a repeated option instead of letting CLI11 complain about them, so
        // that parse can count the uses and report repeated options and repeated flags in the same
        // words.
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // Sets help text only. When the option is absent the field is never assigned and keeps
        // what Cli starts with, so a changed default must be changed in both places.
        if (o.default_text != nullptr) opt->default_str(o.default_text);
      }
      options.emplace_back(&o, opt);
      std::string_view id = o.id;
      if (id == "path") path = opt;
      if (id == "file") file = opt;
      if (id == "listing") listing = opt;
    }
    // Any two of these three options together make CLI11 throw a parse error, so a parsed Cli has
    // at most one of them set.
    path->excludes(file)->excludes(listing);
    file->excludes(path)->excludes(listing);
    listing->excludes(path)->excludes(file);
  }

  // Swaps the descriptions inside the registered options, so it has to run before the help is
  // rendered. Rows without a long text keep their short one in both forms.
  void set_long_help(bool on) {
    for (auto& [def, opt] : options) {
      if (def->long_help != nullptr) opt->description(on ? def->long_help : def->help);
    }
  }
};

// Rewrites hidden aliases to their long names so that they count as the same option.
std::vector<std::string> resolve_aliases(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool after_separator = false;
  for (const auto& a : args) {
    // Once "--" has been seen everything is copied unchanged, as is anything not starting with two
    // dashes; hidden aliases exist only as long names.
    if (after_separator || a.rfind("--", 0) != 0) {
      out.push_back(a);
      if (a == "--") after_separator = true;
      continue;
    }
    std::string rewritten = a;
    for (const auto& o : kOptions) {
      if (o.hidden_alias == nullptr) continue;
      const std::string alias = std::string("--") + o.hidden_alias;
      // Matches the entire name, or the name up to "=". A plain prefix test would catch
      // "--follow-symlinks" by its alias "--follow-symlink" and turn it into "--follow-symlinkss".
      if (a == alias || a.rfind(alias + "=", 0) == 0) {
        // What follows the alias is kept as it is, so "--max-size-scan-bytes=650K" becomes
        // "--size=650K".
        rewritten = std::string("--") + o.long_name + a.substr(alias.size());
        break;
      }
    }
    out.push_back(std::move(rewritten));
  }
  return out;
}

// The parser would take "--fast=false" as the flag given; a flag takes no value at all.
void reject_flag_values(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return;
    if (a.rfind("--", 0) != 0) continue;
    const auto eq = a.find('=');
    if (eq == std::string::npos) continue;
    // For "--fast=false" the sign is at index 6, so the name is the 4 characters from index 2,
    // "fast".
    const std::string_view name = std::string_view(a).substr(2, eq - 2);
    for (const auto& o : kOptions) {
      if (is_flag(o) && name == o.long_name) {
        throw UsageError{
            fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                        a.substr(eq + 1), o.long_name)};
      }
    }
  }
}

constexpr std::string_view kUsage = "Usage: quorvane [OPTIONS]";

// Nothing goes to standard output and the status is 2, the one the help text gives for usage
// errors.
ParseExit usage_error(std::string_view message) {
  return ParseExit{
      2, "",
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

// Splits at commas, trims each piece and drops the empty ones, so " php, ,JS," with lowering gives
// "php" and "js". An absent option gives an empty list, the same as one holding only commas.
std::vector<std::string> split_list(const std::optional<std::string>& v, bool lower) {
  std::vector<std::string> out;
  if (!v) return out;
  std::string_view rest = *v;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = utils::trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(lower ? utils::to_lower_unicode(piece) : std::string(piece));
    // The last piece has no comma after it; leaving here also keeps the step below from adding 1
    // to npos.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// A listing is not a target of this kind: when only that, or nothing, was given, the result is
// empty and the caller has to look at the listing itself.
std::optional<fs::path> Cli::scan_target() const {
  if (path) return path;
  if (file) return file;
  return std::nullopt;
}

// Unlike the other lists, this one tells an absent option (no value) from one given without a
// usable extension (an empty list). Lowered on reading, so names compared with it must be lowered
// as well.
std::optional<std::vector<std::string>> Cli::parse_scan_extensions() const {
  if (!scan_extensions) return std::nullopt;
  return split_list(scan_extensions, true);
}

std::vector<std::string> Cli::parse_skip_extensions() const {
  return split_list(skip_extensions, true);
}
// Patterns keep their case, because they are matched against full paths, where case can matter.
std::vector<std::string> Cli::parse_ignore_filenames() const {
  return split_list(ignore_filenames, false);
}
std::vector<std::string> Cli::parse_only_filepaths() const {
  return split_list(only_filepaths, false);
}

// Renders the help without parsing anything. If building the parser throws, the bare usage line is
// returned, so the caller gets some text in that case too.
std::string help_text(bool long_help) {
  try {
    Parser p;
    p.set_long_help(long_help);
    return p.app.help();
  } catch (...) {
    return std::string(kUsage) + "\n";
  }
}

// Fills either the Cli or the exit part of the result, never both. The environment value comes in
// as an argument, so the outcome depends on nothing but the parameters. The program name must not
// be among the arguments.
ParseResult parse(const std::vector<std::string>& args, std::optional<std::string> cis_url) {
  ParseResult result;
  try {
    Parser p;
    std::vector<std::string> rev = resolve_aliases(args);
    reject_flag_values(rev);
    std::reverse(rev.begin(), rev.end());  // CLI11 takes the arguments reversed
    try {
      p.app.parse(rev);
    } catch (const CLI::CallForHelp&) {
      result.exit = ParseExit{0, p.app.help(), ""};
      return result;
    } catch (const CLI::CallForAllHelp&) {
      p.set_long_help(true);
      result.exit = ParseExit{0, p.app.help(), ""};
      return result;
    } catch (const CLI::CallForVersion&) {
      result.exit = ParseExit{0, fmt::format("{} {}\n", kProgramName, utils::kVersion), ""};
      return result;
    } catch (const CLI::ParseError& e) {
      result.exit = usage_error(e.what());
      return result;
    }
    Cli cli;
    for (const auto& [def, opt] : p.options) {
      if (opt->count() == 0) continue;
      // Flags are counted too, so "-q --quiet" is refused, and so is an option given once by its
      // alias and once by its long name.
      if (opt->count() > 1) {
        throw UsageError{
            fmt::format("the argument '{}' cannot be used multiple times",
                        is_flag(*def) ? fmt::format("--{}", def->long_name) : display_name(*def))};
      }
      const auto& res = opt->results();
      assign(cli, *def, res.empty() ? std::string() : res.front());
    }
    // The command line wins over the environment, and an empty environment value counts as not
    // set.
    if (!cli.cloud_instant_scan && cis_url && !cis_url->empty()) cli.cloud_instant_scan = *cis_url;
    result.cli = std::move(cli);
    return result;
  } catch (const UsageError& e) {
    // Comes from an attached flag value, a repeated option or a number that does not convert. Any
    // standard exception gets the same treatment below, so neither kind leaves this function.
    result.exit = usage_error(e.message);
  } catch (const std::exception& e) {
    result.exit = usage_error(e.what());
  }
  return result;
}

namespace {

// The parser's rule for the character after "-" or "--" that makes an argument an option.
bool option_start(char c) { return c != '\0' && c != '-' && c != '!' && c != ' ' && c != '\n'; }

// Aliases are optional because the parse rewrites them only where an argument begins with them;
// the masking must not recognise more than the parser will.
const OptionDef* find_long(std::string_view name, bool with_aliases) {
  for (const auto& o : kOptions) {
    if (name == o.long_name) return &o;
    if (with_aliases && o.hidden_alias != nullptr && name == o.hidden_alias) return &o;
  }
  return nullptr;
}

const OptionDef* find_short(char c) {
  for (const auto& o : kOptions) {
    // The test for 0 keeps a NUL character from matching the first row that has no short name.
    if (o.short_name != 0 && o.short_name == c) return &o;
  }
  return nullptr;
}

// The one place that says which values are masked; another option holding a secret has to be added
// here.
bool is_secret(const OptionDef& o) { return std::string_view(o.id) == "cloud_assist"; }

// Overwrites in place up to the terminating NUL, so the length stays the same and the argument
// block is never written past its end. The pointer must lead into writable, terminated memory.
void mask(char* value) noexcept {
  for (; *value != '\0'; ++value) *value = 'x';
}

// Tells the caller what one argument means for those after it. With both members at their defaults
// the argument is complete by itself and the next one is read afresh.
struct OptionRead {
  const OptionDef* takes_next = nullptr;  // the option whose value is the next argument
  bool ends_options = false;              // the rest of the command line is positional
};

// Reads `arg`, which stands where an option may stand, as the parser does, and masks a secret
// value attached to it. The parser sees "-" followed by arg + pos: first the argument itself;
// after each flag of a cluster of short options, the rest of the cluster as an argument of its
// own, so "-qa" is "-q" then "-a", and "-a-cloud-assist=V" is "-a" then "--cloud-assist=V".
OptionRead read_option(char* arg) noexcept {
  // Each round either returns or moves one character on after a flag, and a flag at the end of the
  // text returns, so the loop stays inside the argument.
  for (std::size_t pos = 1;;) {
    char* rest = arg + pos;
    if (rest[0] == '-') {
      if (rest[1] == '\0') return {nullptr, true};  // "--"
      if (!option_start(rest[1])) return {};
      const std::string_view body(rest + 1);
      const auto eq = body.find('=');
      // Hidden aliases are rewritten only in whole arguments, before parsing.
      const OptionDef* o = find_long(body.substr(0, eq), pos == 1);
      // Nothing is masked or skipped for an unknown name or a flag; the parse reports such an
      // argument if it is wrong.
      if (o == nullptr || is_flag(*o)) return {};
      // "--name=" with nothing after it takes the next argument, as "--name" does.
      if (eq != std::string_view::npos && eq + 1 < body.size()) {
        // Skips the second dash, the name and the sign. In "--cloud-assist=abc" the sign is at
        // index 12 of the body, so masking starts at index 15 of the argument, exactly at "abc".
        if (is_secret(*o)) mask(rest + 1 + eq + 1);
        return {};
      }
      return {o, false};
    }
    if (!option_start(rest[0])) return {};
    const OptionDef* o = find_short(rest[0]);
    if (o == nullptr) {
      // -h and -V are the parser's own flags; past them a cluster goes on as past any flag.
      if (rest[0] != 'h' && rest[0] != 'V') return {};
    } else if (!is_flag(*o)) {
      // A letter that takes a value ends the cluster: with more text behind it, as in "-m1G", that
      // text is the value; with none, as in "-m", the value is the next argument.
      if (rest[1] == '\0') return {o, false};
      if (is_secret(*o)) mask(rest + 1);
      return {};
    }
    if (rest[1] == '\0') return {};
    ++pos;
  }
}

}  // namespace

// Walks argv in step with the parser, since whether a text is an option or a value depends on what
// stands before it. In "--cloud-assist tok" the first argument claims the second, which becomes
// "xxx"; in "--mode --cloud-assist" the second is merely the value of the first.
void mask_secret_arguments(int argc, char** argv) noexcept {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    // A value is taken whatever it looks like, "--" included; elsewhere "--" makes the rest
    // positional, which the parser refuses.
    if (argv[i][0] != '-') continue;
    const OptionRead r = read_option(argv[i]);
    if (r.ends_options) return;
    if (r.takes_next == nullptr || i + 1 >= argc || argv[i + 1] == nullptr) continue;
    // Steps over the claimed value whether or not it is secret; otherwise a value that looks like
    // an option would be read as one and claim the argument after it.
    ++i;
    if (is_secret(*r.takes_next)) mask(argv[i]);
  }
}

// Returns only on success. For help, version and errors it prints the prepared texts and ends the
// process, so callers need no error path but must not hold anything that relies on destructors, as
// std::exit does not unwind the stack.
Cli parse_or_exit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The arguments are copied: from here on only the mask is left for other users to see.
  mask_secret_arguments(argc, argv);
  const char* cis = std::getenv("CIS_URL");
  // Works on the copies, which still hold the secret; argv has been overwritten by now and must
  // not be parsed again.
  ParseResult r = parse(args, cis ? std::optional<std::string>(cis) : std::nullopt);
  if (r.cli) return std::move(*r.cli);
  std::fwrite(r.exit.out.data(), 1, r.exit.out.size(), stdout);
  std::fwrite(r.exit.err.data(), 1, r.exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(r.exit.status);
}

}  // namespace cli
