// What the program stored and reads back, which anything with the user's
// rights may have changed: a result record of the history, and a connection
// key record in the keyring. The input is cut at NUL bytes into the result
// record, the key record and the service URL the key is read for.
#include "fuzz_check.hpp"
#include "models/credentials.hpp"
#include "ports/fake/fake_credential_store.hpp"
#include "store/results.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);

  if (auto record = parse_result_record(parts[0])) {
    auto again = parse_result_record(result_record_to_json(*record));
    fuzz::check(again.has_value(), "a written record is read");
    fuzz::check(*again == *record, "a written record reads the same");
  }

  ports::FakeCredentialStore store;
  if (!parts[1].empty()) store.entries["llm"] = std::string(parts[1]);
  auto key = read_connection_key(store, "llm", parts[2]);
  if (key && !parts[1].empty()) {
    // The key is read only for the URL it was saved for, and saving it again
    // for that URL gives it back.
    ports::FakeCredentialStore again;
    again.entries["llm"] = key_record(normalize_key_base(parts[2]), *key);
    auto reread = read_connection_key(again, "llm", parts[2]);
    fuzz::check(reread.has_value() && *reread == *key, "a key saved again reads the same");
  }
  if (parts[1].empty()) fuzz::check(key.has_value() && key->empty(), "no record reads as no key");
  return 0;
}
