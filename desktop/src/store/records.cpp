/*
 * Reads the two strict records from JSON text and builds the JSON value of a connection test's
 * report. Both parsers take the same path: parse the document, open a refusing reader on its root,
 * check for unknown keys, read the fields, then ask the reader for the outcome. The first error
 * ends the parse, and no partly filled record is returned.
 */
#include "store/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace kiv {

namespace {

// Refuses the first member (in key order) that the record does not know,
// naming it and the allowed keys.
Status refuse_unknown(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return {};
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) continue;
    std::string allowed;
    for (auto k : keys) allowed += fmt::format("{}`{}`", allowed.empty() ? "" : ", ", k);
    return fail(fmt::format("unknown field `{}`, expected one of {}", it.key(), allowed));
  }
  return {};
}

}  // namespace

Result<TestConnection> parse_test_connection(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return fail(doc.error());
  json::Reader r(*doc, doc->root(), json::Unknown::refuse);
  if (!r.ok()) return fail(r.error());
  // This runs before any field is read, so an unknown key is reported ahead of a missing one: with
  // base, model and key present, the message names `key` and not the absent `protocol`.
  if (auto s = refuse_unknown(doc->root(), {"base", "model", "protocol"}); !s) return fail(s.error());
  TestConnection c;
  c.base = r.string("base");
  c.model = r.string("model");
  c.protocol = r.string("protocol");
  // The reads above are not checked one by one; finish() reports whether they succeeded, so the
  // record must not be used before it.
  if (auto s = r.finish(); !s) return fail(s.error());
  return c;
}

Result<Release> parse_release(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return fail(doc.error());
  json::Reader r(*doc, doc->root(), json::Unknown::refuse);
  if (!r.ok()) return fail(r.error());
  if (auto s = refuse_unknown(doc->root(), {"schema", "version", "build", "notes", "url", "sha256", "size",
                                            "minimum_windows", "architecture", "bundle", "installer"});
      !s) {
    return fail(s.error());
  }
  Release rel;
  rel.schema = r.u8("schema");
  rel.version = r.string("version");
  rel.build = r.string("build");
  rel.notes = r.string("notes");
  rel.url = r.string("url");
  rel.sha256 = r.string("sha256");
  rel.size = r.u64("size");
  rel.minimum_windows = r.string("minimum_windows");
  rel.architecture = r.string("architecture");
  rel.bundle = r.string("bundle");
  rel.installer = r.string("installer");
  if (auto s = r.finish(); !s) return fail(s.error());
  return rel;
}

// Takes the report by value so that its texts can be moved into the JSON value.
json::Value connection_test_report_to_json(ConnectionTestReport report) {
  json::Value o = json::Value::object();
  o["input"] = std::move(report.input);
  o["output"] = std::move(report.output);
  o["latency_ms"] = report.latency_ms;
  o["model"] = std::move(report.model);
  o["protocol"] = std::move(report.protocol);
  return o;
}

std::uint64_t latency_ms(std::chrono::nanoseconds elapsed) {
  // Returning early for negative times keeps the cast to unsigned from wrapping to a huge number.
  // Positive times are cut, not rounded: 999,999 ns gives 0.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace kiv
