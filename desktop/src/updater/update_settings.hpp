#pragma once
// Where updates come from and who signs them, and where this copy of the
// program is installed. The program always uses the build's settings; tests
// build their own value to reach a server and files of their own.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::updater {

struct UpdaterSettings {
  // The update server's host name: every rule compares against this text.
  std::string host;
  // The update-signing public key: 56 characters of standard Base64 and one
  // line break.
  std::string public_key;
  std::chrono::milliseconds connect_timeout{12'000};
  std::chrono::milliseconds request_timeout{180'000};
  // Tests only. A PEM file that replaces the system's certificate
  // authorities; "HOST:PORT:ADDRESS:PORT" entries that send connections
  // elsewhere; proxies bypassed.
  std::optional<std::filesystem::path> trusted_ca_file;
  std::vector<std::string> connect_to;
  bool bypass_proxies = false;
  // Tests only. The install record, the running program and the temporary
  // folder, instead of what the system reports.
  std::optional<std::filesystem::path> install_record;
  std::optional<std::filesystem::path> running_program;
  std::optional<std::filesystem::path> temporary_folder;
};

// The settings this build was made with.
UpdaterSettings build_updater_settings();

// "https://" + host + "/windows/stable.json"
std::string manifest_address(const UpdaterSettings& settings);

}  // namespace kiv::updater
