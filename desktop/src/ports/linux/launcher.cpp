/*
 * Runs programs from argument vectors through GLib, either leaving them to run or blocking until
 * they exit; a failed start carries GLib's message.
 */
#include "ports/linux/launcher.hpp"

#include <glib.h>

#include "ports/linux/handles.hpp"

namespace kiv::ports {

namespace {

// The pointers borrow argv's strings, so argv must outlive the result; the closing null ends the
// vector.
std::vector<gchar*> c_argv(const std::vector<std::string>& argv) {
  std::vector<gchar*> out;
  for (const auto& a : argv) out.push_back(const_cast<gchar*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string message_of(const GErrorPtr& error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

Status GLibLauncher::start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("empty command");
  auto args = c_argv(argv);
  GErrorPtr error;
  // No flag asks for a PATH search, so argv[0] must be a path; stderr stays inherited.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, out(error))) {
    return fail(message_of(error));
  }
  return {};
}

Result<bool> GLibLauncher::run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("empty command");
  auto args = c_argv(argv);
  GErrorPtr error;
  gint status = 0;
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status, out(error))) {
    return fail(message_of(error));
  }
  GErrorPtr exit_error;
  // Exit code 0 gives true; exit code 3 or death by a signal gives false, not a failure.
  return g_spawn_check_wait_status(status, out(exit_error)) != FALSE;
}

}  // namespace kiv::ports
