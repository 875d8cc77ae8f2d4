#include "updater/testing/update_fixture.hpp"

#include <fstream>

#include "updater/release_rules.hpp"

namespace kiv::updater::testing {

namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// Builds at least 64 bytes so that the header writes stay in range, then cuts to the size asked
// for: a size of 10 gives only the first 10 header bytes.
std::vector<std::uint8_t> elf_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, 64), 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  std::copy(std::begin(ident), std::end(ident), bytes.begin());
  bytes[16] = 2;   // executable
  bytes[18] = 62;  // x86-64
  bytes[20] = 1;   // version
  // The multiplication alone would repeat every 256 bytes; the shift adds one more every 512, so
  // neighbouring blocks differ.
  for (std::size_t i = 64; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  bytes.resize(size);
  return bytes;
}

UpdateWorld::UpdateWorld(const std::filesystem::path& d)
    : dir(d), install_dir(d / "Programs" / "Kiv"), pki(d / "ca.pem", kTestHost) {
  std::filesystem::create_directories(install_dir);
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "data" / "applications");
  write_file(install_dir / "kiv", "the installed program");
  write_file(install_dir / "uninstall", "the uninstaller");
  settings.host = kTestHost;
  settings.public_key = signer.public_key_text();
  settings.trusted_ca_file = pki.ca_file();
  settings.bypass_proxies = true;
  settings.install_record = dir / "data" / "applications" / "app.zenmar.windows.desktop";
  settings.running_program = install_dir / "kiv";
  settings.temporary_folder = dir / "tmp";
  write_record("[Desktop Entry]\nType=Application\nName=Kiv\nX-Kiv-InstallLocation=" + install_dir.string() + "\n");
  serve([this](const Request& request, Connection& connection) {
    std::lock_guard lock(mutex_);
    if (request.path == "/windows/stable.json" && !manifest_.empty()) {
      connection.send(http_response(200, manifest_));
    } else if (request.path == kInstallerPath && !installer_.empty()) {
      connection.send(
          http_response(200, std::string_view(reinterpret_cast<const char*>(installer_.data()), installer_.size())));
    } else {
      connection.send(http_response(404, "not here"));
    }
  });
}

void UpdateWorld::serve(Script script) {
  server.reset();
  server = std::make_unique<TlsTestServer>(pki, std::move(script));
  // The new server may listen on another port, so the mapping is rebuilt; a client built from the
  // earlier settings keeps the old one.
  settings.connect_to = {server->connect_to(kTestHost)};
}

void UpdateWorld::publish(const Release& release, std::vector<std::uint8_t> installer) {
  std::lock_guard lock(mutex_);
  manifest_ = manifest_for(release);
  installer_ = std::move(installer);
}

void UpdateWorld::publish_manifest(std::string manifest) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(manifest);
}

Release UpdateWorld::release_for(const std::vector<std::uint8_t>& installer, std::string version) const {
  return fitting_release(std::string("https://") + kTestHost + kInstallerPath, sha256_hex(installer), installer.size(),
                         std::move(version));
}

std::string UpdateWorld::manifest_for(const Release& release) const {
  const std::string text = release_json(release);
  return envelope(text, signer.sign(text));
}

void UpdateWorld::write_record(const std::string& text) const { write_file(*settings.install_record, text); }

}  // namespace kiv::updater::testing
