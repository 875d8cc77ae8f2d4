#pragma once
// The web UI, embedded in the program at build time: every file of ui/ under
// its path ("/index.html"), Brotli-compressed, sorted by path. Scripts carry
// the SHA-256 digest of their uncompressed bytes as a policy hash source
// ("'sha256-" + 44 base64 characters + "'").
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace kiv {

struct EmbeddedAsset {
  const char* path;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
  const char* script_hash;  // empty for files that are not scripts
};

// The generated table (sorted by path).
std::span<const EmbeddedAsset> embedded_assets();

// Exact, case-sensitive look-up of a path such as "/app.js".
const EmbeddedAsset* find_asset(std::string_view path);

// The uncompressed bytes of an asset.
Result<std::string> asset_bytes(const EmbeddedAsset& asset);

// The script hash sources in path order.
std::vector<std::string> script_hashes();

// The media type served for a path, by its extension.
std::string_view media_type(std::string_view path);

}  // namespace kiv
