// Process entry: the command line, read once into the run's settings, then one normal scan or
// the resident daemon. The exit status is the run's (0 clean, 1 suspicious, 2 malware or usage
// error, 3 failure).
#include <utility>

#include "cli/cli.hpp"
#include "program/normal_scan.hpp"
#include "program/process.hpp"
#include "program/resident.hpp"
#include "program/scan_config.hpp"

int main(int argc, char** argv) {
  program::start_process();
  cli::Cli cli = cli::parse_or_exit(argc, argv);
  const int status = program::guarded([&] {
    const auto settings = program::scan_config::read_settings(cli);
    return cli.resident ? program::run_resident_mode_main(cli, settings)
                        : program::run_normal_scan(std::move(cli), settings);
  });
  program::end_process(status);
  return status;
}
