/*
 * Runs the one-shot command-line jobs and turns each outcome into an exit code. run_process_mode
 * walks the table from process_modes and hands over to the first entry whose option is present, so
 * the table order decides when several are given. The trial modes and the writing replay share the
 * credential store from mode_credentials.
 */
#include "app/process_modes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/files.hpp"
#include "context/build_info.hpp"
#include "context/fatal.hpp"
#include "core/base/utf8.hpp"
#include "models/client_settings.hpp"
#include "models/credentials.hpp"
#include "models/http_model_service.hpp"
#include "models/trial_service.hpp"
#include "ports/linux/secret_credential_store.hpp"
#include "probes/silence_fixture.hpp"
#include "probes/writing_replay.hpp"

namespace kiv {

bool write_file_fully(const std::string& path, std::string_view text) {
  int fd;
  // A signal can interrupt open before it yields a descriptor, so only that failure is tried
  // again.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  // close can report a write error that was held back until now, so its result counts. EINTR is
  // let through because Linux has released the descriptor by then.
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
// Standard input is read up to this many bytes; a credential is far shorter.
constexpr std::size_t kMaxCredentialInput = 64 * 1024;

int print_result(ModeIo& io, const Result<json::Value>& result) {
  if (!result) {
    io.err << result.error() << '\n';
    return kExitFailed;
  }
  io.out << json::write(*result) << '\n';
  return kExitOk;
}
}  // namespace

// The keyring entries of this program.
ports::SecretCredentialStore& mode_credentials() {
  // Created on first use and kept until the process ends, so modes that need no credentials never
  // build it.
  static ports::SecretCredentialStore store(kAppIdentifier);
  return store;
}

int run_activate_trial_mode(const ArgumentList& args, ModeIo& io) {
  if (!has_argument(args, "--accept-trial-privacy")) {
    io.err << "Read PRIVACY.md; activation requires --accept-trial-privacy\n";
    return kExitBadArgument;
  }
  // The final true is reached only after the consent option has been found.
  return print_result(io, enroll_trial_device(default_client_settings(), mode_credentials(), true));
}

int run_verify_trial_fixture_mode(const ArgumentList& args, ModeIo& io) {
  auto path = value_after(args, "--verify-trial-fixture");
  if (!path) {
    io.err << "Expected a WAV fixture path\n";
    return kExitBadArgument;
  }
  return print_result(io, verify_trial_fixture(default_client_settings(), mode_credentials(), *path));
}

int run_provision_trial_mode(const ArgumentList&, ModeIo& io) {
  // One byte more than the limit, so that input of 65537 bytes or more can be told from input that
  // just fits.
  std::string input(kMaxCredentialInput + 1, '\0');
  io.in.read(input.data(), static_cast<std::streamsize>(input.size()));
  // Short input sets the fail and end-of-file bits in normal use, so only bad means a real read
  // error.
  if (io.in.bad()) fatal_error("Read credential from stdin: the input could not be read");
  input.resize(static_cast<std::size_t>(io.in.gcount()));
  // Oversized input skips this check because the cut may fall inside a character; the size test
  // below refuses it.
  if (input.size() <= kMaxCredentialInput && !utf8::is_valid(input)) {
    fatal_error("Read credential from stdin: stream did not contain valid UTF-8");
  }
  // A view into input, so input must stay unchanged while credential is in use.
  const std::string_view credential = utf8::trim(input);
  bool visible = true;
  // 0x21 to 0x7E is printable ASCII without the blank, so a blank or line break inside the
  // credential makes it invalid.
  for (unsigned char c : credential) visible = visible && c >= 0x21 && c <= 0x7E;
  if (input.size() > kMaxCredentialInput || credential.size() < 11 || credential.size() > 160 ||
      !credential.starts_with(trial_credential_prefix()) || !visible) {
    io.err << "Invalid device credential\n";
    return kExitBadArgument;
  }
  if (!store_credential(mode_credentials(), "trial_device", credential)) {
    io.err << "Could not install credential in Keychain\n";
    return kExitFailed;
  }
  io.out << "Device trial credential installed\n";
  return kExitOk;
}

const std::vector<ProcessMode>& process_modes() {
  static const std::vector<ProcessMode> modes = {
      {"--version", run_version_mode},
      {"--build-info", run_build_info_mode},
      {"--verify-silence-fixture", audio::run_silence_fixture_mode},
      {"--verify-writing-fixtures",
       [](const ArgumentList& a, ModeIo& io) {
         // The model service is built only when this mode is chosen, and it lives until the replay
         // returns.
         auto models = make_model_service();
         return run_writing_replay_mode(a, io, *models, mode_credentials());
       }},
      {"--activate-trial", run_activate_trial_mode},
      {"--verify-trial-fixture", run_verify_trial_fixture_mode},
      {"--provision-trial", run_provision_trial_mode},
  };
  return modes;
}

std::optional<int> run_process_mode(const ArgumentList& args, ModeIo& io) {
  for (const auto& mode : process_modes()) {
    if (has_argument(args, mode.option)) return mode.run(args, io);
  }
  // No mode option was given, which the caller can tell apart from a mode that ended with code 0.
  return std::nullopt;
}

}  // namespace kiv
