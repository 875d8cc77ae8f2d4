#include "app/process_modes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "app/build_info.hpp"
#include "base/files.hpp"
#include "audio/silence_fixture.hpp"

namespace kiv {

bool write_file_fully(const std::string& path, std::string_view text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

int run_version_mode(const ArgumentList&, ModeIo& io) {
  io.out << build_info_text() << '\n';
  io.out.flush();
  return kExitOk;
}

int run_build_info_mode(const ArgumentList& args, ModeIo&) {
  auto path = value_after(args, "--build-info");
  if (!path) return kExitBadArgument;
  return write_file_fully(*path, build_info_text()) ? kExitOk : kExitFailed;
}

namespace {
// Modes whose subsystems are not part of this build answer a plain refusal.
ModeHandler unavailable(std::string_view option) {
  return [option](const ArgumentList&, ModeIo& io) {
    io.err << option << " is not available in this build\n";
    return kExitBadArgument;
  };
}
}  // namespace

const std::vector<ProcessMode>& process_modes() {
  static const std::vector<ProcessMode> modes = {
      {"--version", run_version_mode},
      {"--build-info", run_build_info_mode},
      {"--verify-silence-fixture", audio::run_silence_fixture_mode},
      {"--verify-writing-fixtures", unavailable("--verify-writing-fixtures")},
      {"--activate-trial", unavailable("--activate-trial")},
      {"--verify-trial-fixture", unavailable("--verify-trial-fixture")},
      {"--provision-trial", unavailable("--provision-trial")},
  };
  return modes;
}

std::optional<int> run_process_mode(const ArgumentList& args, ModeIo& io) {
  for (const auto& mode : process_modes()) {
    if (has_argument(args, mode.option)) return mode.run(args, io);
  }
  return std::nullopt;
}

}  // namespace kiv
