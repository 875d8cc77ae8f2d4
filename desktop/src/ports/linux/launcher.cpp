#include "ports/linux/launcher.hpp"

#include <glib.h>

namespace kiv::ports {

namespace {

std::vector<gchar*> c_argv(const std::vector<std::string>& argv) {
  std::vector<gchar*> out;
  for (const auto& a : argv) out.push_back(const_cast<gchar*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Status GLibLauncher::start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("empty command");
  auto args = c_argv(argv);
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    return fail(take_message(error));
  }
  return {};
}

Result<bool> GLibLauncher::run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("empty command");
  auto args = c_argv(argv);
  GError* error = nullptr;
  gint status = 0;
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status, &error)) {
    return fail(take_message(error));
  }
  GError* exit_error = nullptr;
  const bool ok = g_spawn_check_wait_status(status, &exit_error);
  if (exit_error) g_error_free(exit_error);
  return ok;
}

}  // namespace kiv::ports
