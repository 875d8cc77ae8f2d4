/*
 * Turns the CredentialStore port's answers into values or messages for the user, with one shared
 * message when the store is unavailable. A connection key is kept as a JSON record that pairs it
 * with a base URL, and read_connection_key hands the key out only while that URL equals the
 * current one. A changed service address therefore demands a new key instead of sending the old
 * one elsewhere.
 */
#include "models/credentials.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"

namespace kiv {

namespace {
constexpr const char* kInitFailed = "凭据服务初始化失败";
}

Result<bool> credential_present(ports::CredentialStore& store, std::string_view slot) {
  auto r = store.read(slot);
  if (!r) {
    if (r.error() == ports::CredentialFailure::unavailable) return fail(kInitFailed);
    return fail("无法检查 Windows 凭据管理器 / Credential Manager unavailable");
  }
  // Asks whether an entry exists, not whether it holds text: an empty entry is present here but
  // reads as "" below.
  return r->has_value();
}

Result<std::string> read_credential(ports::CredentialStore& store, std::string_view slot) {
  auto r = store.read(slot);
  if (!r) {
    if (r.error() == ports::CredentialFailure::unavailable) return fail(kInitFailed);
    return fail("无法读取Kiv的系统凭据 / System credential unavailable");
  }
  return r->value_or(std::string{});
}

Status store_credential(ports::CredentialStore& store, std::string_view slot, std::string_view value) {
  if (!value.empty()) {
    auto r = store.write(slot, value);
    if (!r) return fail(r.error() == ports::CredentialFailure::unavailable ? kInitFailed : "凭据保存失败");
    return {};
  }
  auto r = store.remove(slot);
  if (!r) return fail(r.error() == ports::CredentialFailure::unavailable ? kInitFailed : "凭据删除失败");
  return {};
}

std::string normalize_key_base(std::string_view base) {
  std::string_view b = utf8::trim(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

std::string key_record(std::string_view base, std::string_view key) {
  json::Value v = json::Value::object();
  v["base"] = std::string(base);
  v["key"] = std::string(key);
  return json::write(v);
}

Result<std::string> read_connection_key(ports::CredentialStore& store, std::string_view slot, std::string_view base) {
  auto text = read_credential(store, slot);
  if (!text) return fail(text.error());
  // No entry and an empty one both mean that no key is set, which is a success, not a failure.
  if (text->empty()) return std::string{};
  auto v = json::parse(*text);
  if (!v) return fail("凭据格式已变化，请重新填写");
  const std::string current = normalize_key_base(base);
  if (v->is_object()) {
    auto b = v->find("base");
    // The type is tested before the text is taken, so a missing or non-string base ends in the
    // changed-address message.
    if (b != v->end() && b->is_string() && b->get_ref<const std::string&>() == current) {
      auto k = v->find("key");
      if (k == v->end() || !k->is_string()) return fail("凭据无效");
      return k->get<std::string>();
    }
  }
  return fail("服务地址已变化，请重新填写此连接的API Key / Re-enter the key for the changed URL");
}

}  // namespace kiv
