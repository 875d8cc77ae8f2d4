// The login start-up entry: any file text reads without fault, only a
// registered entry can be switched off, and enabling keeps the user's
// switch-off through a disable and a second enable.
#include <fstream>

#include "app/login_startup.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view kExecutable = "/opt/kiv/bin/kiv";

// Replaces the whole file with exactly these bytes, NULs included, because the length is passed
// explicitly. A file that cannot be opened ends the run through `broken`.
void put(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) kiv::fuzz::broken("cannot write the entry");
}

}  // namespace

// Reads the entry, then enables, disables and enables again on the same file, so each step works
// on what the step before left there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const StartupEntryPlace place{fuzz::scratch_dir() / "autostart", "app.zenmar.windows"};
  std::filesystem::create_directories(place.autostart_dir);
  put(place.file(), fuzz::as_text(data, size));
  const std::string command = login_startup_command(kExecutable).value();

  auto status = read_startup_entry(place, command);
  // The limit is inclusive: 65536 bytes must still read, 65537 must be refused.
  if (size > 64 * 1024) {
    fuzz::check(!status, "an entry over 64 KiB is refused");
    return 0;
  }
  fuzz::check(status.has_value(), "an entry file of any text reads");
  fuzz::check(status->available, "a read state is available");
  // Written as an implication: the check fails only for an entry that is switched off and not
  // registered.
  fuzz::check(!status->system_disabled || status->registered, "only a registered entry is switched off");

  auto enabled = write_login_startup(place, kExecutable, true);
  fuzz::check(enabled && enabled->registered, "enabling registers this executable");
  // The baseline for the last check comes from the enabled state, because an unregistered entry
  // reports no switch-off and its first status cannot tell what enabling will show.
  const bool switched_off = enabled->system_disabled;
  // Only a registered entry's first status is comparable with the state after enabling.
  if (status->registered) fuzz::check(switched_off == status->system_disabled, "enabling keeps the switch-off");

  auto disabled = write_login_startup(place, kExecutable, false);
  fuzz::check(disabled && !disabled->registered, "disabling unregisters this executable");
  auto again = write_login_startup(place, kExecutable, true);
  fuzz::check(again && again->registered && again->system_disabled == switched_off,
              "the switch-off outlives disabling");
  return 0;
}
