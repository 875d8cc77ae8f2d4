/*
 * Checks the command line, reads the fixtures and the stored settings, then sends each fixture to
 * the text model in turn and gathers the answers into one JSON report. The mode function parses
 * first and only then runs the replay, so a malformed command line touches neither file nor model.
 * The replay settles profile, connection, consent and key before its loop, and a problem there
 * ends it with an error text. Inside the loop a failed request is an entry in the report instead,
 * and two counters, attempts charged and failures in a row, decide when to stop early.
 */
#include "probes/writing_replay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <set>

#include "context/build_info.hpp"
#include "core/base/utf8.hpp"
#include "core/completion/semantic.hpp"
#include "core/profile/profile.hpp"
#include "core/session/session_phase.hpp"
#include "core/writing/writing.hpp"
#include "models/credentials.hpp"
#include "models/routes.hpp"
#include "store/database.hpp"
#include "store/diagnostic.hpp"
#include "store/profile_store.hpp"
#include "store/records.hpp"
#include "store/settings.hpp"

namespace kiv {
namespace {

constexpr std::string_view kBadPairs = "Unknown, duplicate or missing writing replay argument";
// A name's position here is its slot in `values` in the argument parser, which reads slots 0 to 8
// by number. Reordering this list means changing those numbers too.
constexpr std::array<std::string_view, 9> kOptionNames = {
    "--verify-writing-fixtures", "--writing-database",        "--writing-route",
    "--writing-profile",         "--writing-connection",      "--writing-completion",
    "--writing-books",           "--writing-credential-slot", "--writing-budget"};
constexpr std::size_t kMaxFixtures = 40;
constexpr std::string_view kBadFixtureSet = "Expected 1-40 unique bounded text fixtures";
// Compared for equality with the stored consent version, so a stored consent to any other version
// refuses a hosted connection.
constexpr std::string_view kTrialConsent = "2026-10-18";

bool is_option_name(std::string_view text) {
  for (auto name : kOptionNames) {
    if (name == text) return true;
  }
  return false;
}

// "+5" and "5" are whole numbers; "+", "5a", "-1" are not.
std::optional<std::uint32_t> parse_budget(std::string_view text) {
  // Any decimal whole number, leading zeros included; the value stops
  // growing once it is past the range, so no length overflows it.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // A value of at most 80 grows to at most 809, and later digits are only checked to be digits.
    // "99999" stays at 99 and fails the range check below, while "0005" gives 5.
    if (value <= 80) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > 80) return std::nullopt;
  return value;
}

// Kept apart because the callers give each outcome its own message.
enum class BoundedRead { ok, missing, too_large, unreadable };

// Reads at most `limit` + 1 bytes whatever the file claims to be, so a FIFO,
// a device or a growing file neither hangs nor fills memory.
BoundedRead read_bounded(const std::filesystem::path& path, std::size_t limit, std::string& out) {
  int fd;
  do {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. An open interrupted by a signal is tried again.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? BoundedRead::missing : BoundedRead::unreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return BoundedRead::unreadable;
  }
  // Refuses an oversized file before any buffer is made. The size may still change afterwards, so
  // the count of bytes read decides again at the end.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return BoundedRead::too_large;
  }
  // A folder can be opened for reading, so it gets this far and is turned away here, as FIFOs and
  // devices are.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return BoundedRead::unreadable;
  }
  out.clear();
  // The one byte beyond the limit tells a file of exactly `limit` bytes, which passes, from a
  // longer one. After too_large `out` holds that extra byte, so its text is of use only after ok.
  out.resize(limit + 1);
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return BoundedRead::unreadable;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return have > limit ? BoundedRead::too_large : BoundedRead::ok;
}

bool only_white_space(std::string_view text) { return utf8::trim(text).empty(); }

json::Value plan_object(const WritingPlan& plan) {
  json::Value v = json::Value::object();
  v["preset"] = std::string(word(plan.preset));
  v["scene"] = std::string(word(plan.scene));
  v["layout"] = std::string(word(plan.layout));
  v["layout_source"] = std::string(word(plan.layout_source));
  v["single_paragraph"] = plan.single_paragraph;
  return v;
}

json::Value strings_value(const std::vector<std::string>& list) {
  json::Value v = json::Value::array();
  for (const auto& s : list) v.push_back(s);
  return v;
}

json::Value trace_object(const RefinementOutcome& outcome) {
  const auto& d = outcome.diagnostic;
  json::Value v = json::Value::object();
  v["text"] = outcome.text;
  v["repair_attempted"] = d.repair_attempted;
  v["used_original"] = d.used_original;
  v["policy_version"] = d.policy_version;
  v["semantic_effective"] = d.semantic_effective;
  v["completion_requested"] = d.completion_requested;
  v["completion_effective"] = d.completion_effective;
  v["actual_route"] = d.route;
  v["actual_model"] = d.model;
  v["actual_protocol"] = d.protocol;
  v["generation_attempts"] = d.generation_attempts;
  v["first_output"] = outcome.first_output;
  // The key is present without a repair too, as null, so a reader of the report can tell "no
  // repair" from a repair that gave empty text.
  v["repair_output"] = outcome.repair_output ? json::Value(*outcome.repair_output) : json::Value(nullptr);
  v["first_issues"] = strings_value(d.first_issues);
  v["final_issues"] = strings_value(d.final_issues);
  v["completion_review"] = d.completion_review;
  v["completion_applied"] = d.completion_applied;
  v["completion_issues"] = strings_value(d.completion_issues);
  return v;
}

// Builds the profile in memory: "current" loads the stored one, "fresh" is a default one, and the
// other two teach a default one a single layout for three scenes. The taught feedback goes into
// the local profile and not into `db`.
Result<Profile> replay_profile(const std::string& choice, Database& db) {
  if (choice == "current") return load_profile(db.handle());
  Profile profile;
  if (choice == "fresh") return profile;
  // Any word but "numbered" ends up as paragraph here, so the caller has to check the choice
  // beforehand.
  Layout layout = choice == "numbered" ? Layout::numbered : Layout::paragraph;
  const std::array<Scene, 3> scopes = {Scene::chat, Scene::tasks, Scene::technical};
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    auto taught = record_feedback(profile, static_cast<std::int64_t>(i), scopes[i], layout, true);
    if (!taught) return std::unexpected(taught.error());
  }
  return profile;
}

}  // namespace

// Walks name and value pairs from index 1, behind the program path, and afterwards checks the
// collected values in a fixed order, which decides the message when several things are wrong. With
// both completion options and no database, the completion message wins.
Result<WritingReplayOptions> parse_writing_replay_arguments(const ArgumentList& args) {
  std::set<std::string_view> seen;
  std::optional<std::string> values[kOptionNames.size()];
  for (std::size_t i = 1; i < args.size(); i += 2) {
    // An odd number of arguments leaves a last name without its value.
    if (i + 1 >= args.size()) return std::unexpected(std::string(kBadPairs));
    std::string_view name = args[i];
    const std::string& value = args[i + 1];
    if (!is_option_name(name)) return std::unexpected(std::string(kBadPairs));
    // Catches a forgotten value: in "--writing-database --writing-route custom" the second name
    // would otherwise be taken as the path. A single "-" is accepted as a value.
    if (value.size() >= 2 && value.starts_with("--")) return std::unexpected(std::string(kBadPairs));
    if (!seen.insert(name).second) return std::unexpected(std::string(kBadPairs));
    for (std::size_t k = 0; k < kOptionNames.size(); ++k) {
      if (kOptionNames[k] == name) values[k] = value;
    }
  }
  auto& fixtures = values[0];
  auto& database = values[1];
  auto& route = values[2];
  auto& profile = values[3];
  auto& connection = values[4];
  auto& completion = values[5];
  auto& books = values[6];
  auto& slot = values[7];
  auto& budget = values[8];
  if (books && completion) return std::unexpected(std::string("Use one completion option"));
  if (!database) return std::unexpected(std::string("Expected --writing-database path (opened read-only)"));
  if (!route) {
    return std::unexpected(std::string("Expected --writing-route custom/trial; this sends fixture text to that model"));
  }
  WritingReplayOptions options;
  // The two options are spellings of one switch. Both together were refused above, so at most one
  // is set, and a bad value of either gets the same message.
  const auto& switch_value = completion ? completion : books;
  if (switch_value) {
    if (*switch_value != "on" && *switch_value != "off") {
      return std::unexpected(std::string("Expected --writing-completion on/off"));
    }
    options.completion = *switch_value == "on";
  }
  if (budget) {
    auto parsed = parse_budget(*budget);
    if (!parsed) return std::unexpected(std::string("Expected --writing-budget 1-80"));
    options.budget = *parsed;
  }
  // The pair walk saw --verify-writing-fixtures before any mode ran us, but a
  // command line without it cannot reach this mode; keep the check honest.
  if (!fixtures) return std::unexpected(std::string(kBadPairs));
  options.fixtures = *fixtures;
  options.database = *database;
  // Route, profile and slot are copied as typed. Their words are checked in run_writing_replay, so
  // a wrong one ends the mode as a set-up error and not as a usage error.
  options.route = *route;
  if (profile) options.profile = *profile;
  options.connection = connection;
  options.credential_slot = slot;
  return options;
}

// Checks the form of all fixtures first and their count and sizes after that, so a file with both
// kinds of problem reports the JSON one. One bad fixture refuses the whole file.
Result<std::vector<WritingFixture>> load_writing_fixtures(const std::filesystem::path& path) {
  std::string text;
  switch (read_bounded(path, kMaxFixtureFileBytes, text)) {
    case BoundedRead::missing: return std::unexpected(std::string("Fixture not found"));
    case BoundedRead::too_large: return std::unexpected(std::string("Fixture file too large"));
    case BoundedRead::unreadable: return std::unexpected(std::string("Could not read fixtures"));
    case BoundedRead::ok: break;
  }
  const std::string invalid = "Invalid fixtures JSON or unknown fixture field";
  if (!utf8::is_valid(text)) return std::unexpected(invalid);
  auto doc = json::parse_document(text);
  if (!doc || !doc->root().is_array()) return std::unexpected(invalid);
  std::vector<WritingFixture> fixtures;
  for (const auto& node : doc->root()) {
    if (!node.is_object()) return std::unexpected(invalid);
    // Problems with this object gather in the reader and are asked about once, after the last key:
    // a missing or mistyped text, and any key that was neither read nor marked as known.
    json::Reader r(*doc, node, json::Unknown::refuse);
    WritingFixture f;
    f.id = r.string("id");
    f.text = r.string("text");
    f.app = r.string("app");
    // A missing key and a null both mean "not given"; any other value that is not text is an
    // error. The key is marked as known before its value is looked at, so a null does not leave it
    // behind as an unknown one.
    auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
      if (!r.has(key)) return std::nullopt;
      const auto& v = node.at(std::string(key));
      r.known(key);
      if (v.is_null()) return std::nullopt;
      if (!v.is_string()) {
        r.set_error("wrong type");
        return std::nullopt;
      }
      return v.get<std::string>();
    };
    f.selection = optional_text("selection");
    f.translation = optional_text("translation");
    // Allowed in the file but dropped: their values are neither read nor checked, so they may have
    // any shape.
    for (std::string_view key :
         {"scene", "preset", "layout", "expect", "reject", "numbered_items", "single_paragraph", "check"}) {
      r.known(key);
    }
    if (!r.finish().has_value() || !r.ok()) return std::unexpected(invalid);
    fixtures.push_back(std::move(f));
  }
  if (fixtures.empty() || fixtures.size() > kMaxFixtures) return std::unexpected(std::string(kBadFixtureSet));
  std::set<std::string> ids;
  for (const auto& f : fixtures) {
    // Sizes are in bytes, so an id of 128 may be 128 ASCII letters but only 42 characters of three
    // bytes. A selection may be empty; a translation, when given, may not.
    bool bounded = !f.id.empty() && f.id.size() <= 128 && !only_white_space(f.text) && f.text.size() <= 20'000 &&
                   f.app.size() <= 512 && (!f.selection || f.selection->size() <= 20'000) &&
                   (!f.translation || (!f.translation->empty() && f.translation->size() <= 40));
    // Ids must differ because the report names each case by its id.
    if (!bounded || !ids.insert(f.id).second) return std::unexpected(std::string(kBadFixtureSet));
  }
  return fixtures;
}

// Looks at the first "HTTP " alone: "HTTP x then HTTP 404" gives nothing. More than three digits
// are refused as a whole, so "HTTP 5030" is not read as 503 and no long number can overflow the
// value.
std::optional<std::uint32_t> replay_http_status(std::string_view message) {
  auto at = message.find("HTTP ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + 5);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 3) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint32_t>(rest[i] - '0');
  if (value < 100 || value > 599) return std::nullopt;
  return value;
}

// Every check that can refuse the run comes before the loop, so a set-up error means that no
// fixture text was sent. Once the loop starts a report is returned, even if each request fails.
Result<json::Value> run_writing_replay(const WritingReplayOptions& options, ModelService& models,
                                       ports::CredentialStore& credentials) {
  const auto& route = options.route;
  const auto& profile_choice = options.profile;
  if ((route != "custom" && route != "trial") || (profile_choice != "fresh" && profile_choice != "current" &&
                                                  profile_choice != "paragraph" && profile_choice != "numbered")) {
    return std::unexpected(std::string("Expected route custom/trial and profile fresh/current/paragraph/numbered"));
  }
  auto fixtures = load_writing_fixtures(options.fixtures);
  if (!fixtures) return std::unexpected(fixtures.error());

  auto db = open_store_read_only(options.database);
  if (!db) return std::unexpected(std::string("Could not read settings database"));
  // On top of the read-only open, this makes SQLite refuse statements that would change the
  // database on this connection.
  if (auto q = db->execute_batch("PRAGMA query_only=ON"); !q) return std::unexpected(q.error());
  Settings settings = load_settings(*db);

  auto profile = replay_profile(profile_choice, *db);
  if (!profile) return std::unexpected(profile.error());
  std::vector<std::string> dictionary;
  // With the other profiles the dictionary stays empty, so the stored words do not colour their
  // results.
  if (profile_choice == "current") dictionary = settings.dictionary;

  ConnectionConfig connection;
  bool provisioned = false;
  if (route == "custom") {
    connection = settings.llm;
    if (options.connection) {
      std::string text;
      switch (read_bounded(*options.connection, kMaxTestConnectionBytes, text)) {
        case BoundedRead::missing: return std::unexpected(std::string("Test connection missing"));
        case BoundedRead::too_large: return std::unexpected(std::string("Test connection too large"));
        case BoundedRead::unreadable: return std::unexpected(std::string("Test connection unreadable"));
        case BoundedRead::ok: break;
      }
      // Text that is not UTF-8 is turned into a parse error, so both cases end in the one message
      // below.
      auto parsed = utf8::is_valid(text) ? parse_test_connection(text) : Result<TestConnection>(std::unexpected(""));
      if (!parsed) {
        return std::unexpected(std::string("Invalid test connection; use only base/model/protocol, never credentials"));
      }
      // Replaces base, model and protocol together; nothing of the stored connection is mixed in.
      connection = ConnectionConfig{parsed->base, parsed->model, parsed->protocol};
    }
    if (connection.base.empty()) return std::unexpected(std::string("No custom LLM configured"));
  } else {
    // The trial route leaves `connection` as constructed, so a connection file would have no
    // effect there and is refused rather than ignored.
    if (options.connection) return std::unexpected(std::string("Test connection overrides require custom route"));
    auto present = credential_present(credentials, "trial_device");
    if (!present) return std::unexpected(present.error());
    provisioned = *present;
  }
  auto resolved = resolve_connection(connection, false, settings.trial_enabled, provisioned);
  if (!resolved) return std::unexpected(resolved.error());
  // Decided on the resolved connection and not on the route's name, and ahead of the first request
  // that would carry text.
  if (resolved->hosted && settings.trial_consent_version != kTrialConsent) {
    return std::unexpected(std::string("Trial privacy consent is required"));
  }
  std::string slot = options.credential_slot.value_or("llm");
  if (slot != "llm" && slot != "backup") return std::unexpected(std::string("Expected credential slot llm/backup"));
  auto key = connection_key(*resolved, slot, credentials);
  if (!key) return std::unexpected(key.error());
  // The command line wins over the stored setting, including an explicit "off".
  bool completion = options.completion.value_or(settings.complete_book_titles);

  const std::uint64_t twice = 2 * fixtures->size();
  // Two attempts for each fixture are the ceiling, and the option can only lower it: with 3
  // fixtures, 80 gives 6 and 3 gives 3.
  const std::uint64_t budget = options.budget && *options.budget <= twice ? *options.budget : twice;
  // `counted` is what the budget is charged, `successful` only the attempts of answered cases.
  // They part at the first failure.
  std::uint64_t counted = 0;
  std::uint64_t successful = 0;
  std::uint32_t failures_in_row = 0;
  json::Value results = json::Value::array();
  const ConnectionConfig call_connection{resolved->base, resolved->model, resolved->protocol};

  for (const auto& fixture : *fixtures) {
    if (counted >= budget) break;
    // A case gets at most 2 attempts and no more than are left. With a budget of 3 and a first
    // case that used 2, the second gets 1 and the third is not run.
    const std::uint64_t bound = std::min<std::uint64_t>(2, budget - counted);
    std::string semantic_text = find_number_fields(fixture.text);
    // Planning and the request both use the text returned by find_number_fields; the fixture's own
    // text is kept in the report as "source".
    WritingPlan plan = plan_writing(semantic_text, fixture.app, {}, *profile);

    json::Value c = json::Value::object();
    c["id"] = fixture.id;
    c["source"] = fixture.text;
    c["semantic_text"] = semantic_text;
    c["app"] = fixture.app;
    c["plan"] = plan_object(plan);
    // With both given, the selection names the operation, although the request carries the
    // translation too.
    c["operation"] = fixture.selection ? "selection_action" : fixture.translation ? "translation" : "dictation_cleanup";
    c["completion_requested"] = completion;

    RefinementRequest request{semantic_text, plan, dictionary, fixture.translation, fixture.selection, completion};
    auto started = std::chrono::steady_clock::now();
    auto answer = models.refine_with_review(std::stop_token{}, call_connection, *key, std::move(request),
                                            static_cast<std::uint32_t>(bound));
    c["latency_ms"] = latency_ms(std::chrono::steady_clock::now() - started);

    if (auto* outcome = std::get_if<RefinementOutcome>(&answer)) {
      successful += outcome->diagnostic.generation_attempts;
      counted += outcome->diagnostic.generation_attempts;
      failures_in_row = 0;
      c["output"] = outcome->text;
      c["repair_attempted"] = outcome->diagnostic.repair_attempted;
      c["used_original"] = outcome->diagnostic.used_original;
      c["trace"] = trace_object(*outcome);
    } else {
      // A stop cannot happen here (nothing requests one); it counts as a failure.
      const auto* error = std::get_if<ServiceError>(&answer);
      ++failures_in_row;
      // The error does not say how many attempts were made, so the whole bound is charged; the
      // real number may be lower.
      counted += bound;
      c["error"] = "model_request_failed";
      c["retryable"] = error != nullptr && error->retryable;
      // Without a ServiceError there is no message to read, and the status becomes null.
      auto status = error ? replay_http_status(error->message) : std::nullopt;
      c["http_status"] = status ? json::Value(*status) : json::Value(nullptr);
      c["attempts_upper_bound"] = bound;
    }
    results.push_back(std::move(c));
    // Tested after the entry is added, so the third failure is still in the results.
    if (failures_in_row > 2) break;
  }

  json::Value report = json::Value::object();
  report["policy_version"] = std::string(kRefinementPolicyVersion);
  report["route"] = route;
  report["model"] = resolved->model;
  report["protocol"] = resolved->protocol;
  report["profile"] = profile_choice;
  report["semantic_completion"] = completion;
  report["generation_budget"] = budget;
  report["successful_case_generation_attempts"] = successful;
  report["accounted_attempts_upper_bound"] = counted;
  // Each pass of the loop adds one result, so this difference cannot wrap below zero.
  report["unrun_cases"] = fixtures->size() - results.size();
  report["network_fallback"] = false;
  report["version"] = kAppVersion;
  report["build"] = kAppBuild;
  // Tells of the three failures and not of skipped cases: it is true also when the third failure
  // was the last fixture.
  report["stopped_after_consecutive_errors"] = failures_in_row >= 3;
  report["knowledge_source"] = completion ? "model knowledge inference; no retrieval" : "disabled";
  report["microphone"] = false;
  report["inserted_text"] = false;
  report["wrote_settings_or_feedback"] = false;
  report["results"] = std::move(results);
  return report;
}

// The exit code tells whether the replay ran, not how the model did: a report full of failed cases
// still ends with kExitOk. Errors go to the error stream alone, which leaves standard output empty
// for a caller that parses it.
int run_writing_replay_mode(const ArgumentList& args, ModeIo& io, ModelService& models,
                            ports::CredentialStore& credentials) {
  auto options = parse_writing_replay_arguments(args);
  if (!options) {
    io.err << options.error() << '\n';
    io.err.flush();
    return kExitBadArgument;
  }
  auto report = run_writing_replay(*options, models, credentials);
  if (!report) {
    io.err << report.error() << '\n';
    io.err.flush();
    return kExitFailed;
  }
  io.out << json::write(*report) << '\n';
  io.out.flush();
  return kExitOk;
}

}  // namespace kiv
