/*
 * Looks up embedded files, unpacks them and picks their media type. find_asset() searches the
 * generated table, and asset_bytes() decompresses an entry afresh on each call.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace kiv {

const EmbeddedAsset* find_asset(std::string_view path) {
  auto table = embedded_assets();
  // The binary search relies on the table being sorted by path. It yields the first path not less
  // than the wanted one, so equality is checked afterwards.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
  if (it == table.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out; a stream that ends
  // short is refused as corrupt too.
  std::size_t size = out.size();
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.size, asset.data, &size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.original_size) {
    return fail(std::string("corrupt embedded asset ") + asset.path);
  }
  return out;
}

std::vector<std::string> script_hashes() {
  std::vector<std::string> out;
  for (const auto& a : embedded_assets()) {
    if (a.script_hash[0] != '\0') out.emplace_back(a.script_hash);
  }
  return out;
}

std::string_view media_type(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace kiv
