#pragma once
// What a signed release must be to be offered here, and what its installer
// bytes must be to be staged.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/endpoint.hpp"
#include "core/base/result.hpp"
#include "store/records.hpp"

namespace kiv::updater {

inline constexpr std::uint64_t kMaxInstallerSize = 134'217'728;  // 128 MiB
inline constexpr std::string_view kDownloadFolder = "/downloads/windows/";

// https, exactly the update host, port absent or 443, no user name,
// password, query or fragment.
bool is_update_host(const Url& url, std::string_view host);

// The release's fixed values, sizes and address, in the order that decides
// the message.
Status check_release_compatibility(const Release& release, std::string_view host);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Length and digest against the release, then the header: an x86-64 ELF
// executable or shared object, 64-bit little-endian.
Status verify_installer(std::span<const std::uint8_t> bytes, const Release& release);

}  // namespace kiv::updater
