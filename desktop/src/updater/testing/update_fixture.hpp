#pragma once
// One test's world for the updater: a loopback HTTPS server for
// "updates.test" trusted through a test authority, a signing key, an
// installed copy of the program with its install record, and the settings
// that point the updater at all of it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "updater/testing/test_signer.hpp"
#include "updater/testing/tls_test_server.hpp"
#include "updater/update_settings.hpp"

namespace kiv::updater::testing {

inline constexpr const char* kTestHost = "updates.test";
inline constexpr const char* kInstallerPath = "/downloads/windows/Kiv-0.2.7.exe";

// The header of an x86-64 ELF executable, then filler up to `size` bytes.
std::vector<std::uint8_t> elf_bytes(std::size_t size);

class UpdateWorld {
 public:
  explicit UpdateWorld(const std::filesystem::path& dir);

  // Answers every request with `script` from now on.
  void serve(Script script);
  // Answers the manifest and the installer; 404 for anything else.
  void publish(const Release& release, std::vector<std::uint8_t> installer);
  void publish_manifest(std::string manifest);

  // A fitting release for these bytes at kInstallerPath.
  Release release_for(const std::vector<std::uint8_t>& installer, std::string version = "0.2.7") const;
  // The signed envelope of a release.
  std::string manifest_for(const Release& release) const;
  // Rewrites the install record (its whole text).
  void write_record(const std::string& text) const;

  std::filesystem::path dir;
  std::filesystem::path install_dir;
  TestPki pki;
  TestSigner signer;
  UpdaterSettings settings;
  std::unique_ptr<TlsTestServer> server;

 private:
  std::mutex mutex_;
  std::string manifest_;
  std::vector<std::uint8_t> installer_;
};

}  // namespace kiv::updater::testing
