#pragma once
// The writing replay: a process mode that sends a file of sample transcripts
// through the same planning and refinement a dictation takes, against the
// settings of a given database opened read-only, and prints one compact JSON
// report of what the text model answered. It judges nothing itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/arguments.hpp"
#include "context/mode_io.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "models/model_service.hpp"
#include "ports/credential_store.hpp"

namespace kiv {

inline constexpr std::size_t kMaxFixtureFileBytes = 131'072;
inline constexpr std::size_t kMaxTestConnectionBytes = 8'192;

struct WritingFixture {
  std::string id;
  std::string text;
  std::string app;
  std::optional<std::string> selection;
  std::optional<std::string> translation;
  bool operator==(const WritingFixture&) const = default;
};

// The option values of the command line, checked for form.
struct WritingReplayOptions {
  std::string fixtures;
  std::string database;
  std::string route;
  std::string profile = "fresh";
  std::optional<std::string> connection;
  std::optional<std::string> credential_slot;
  std::optional<bool> completion;
  std::optional<std::uint32_t> budget;
};

// The usage checks of the command line; an error is the usage message.
Result<WritingReplayOptions> parse_writing_replay_arguments(const ArgumentList& args);

// Reads and checks the fixture file.
Result<std::vector<WritingFixture>> load_writing_fixtures(const std::filesystem::path& path);

// The status code named in a failure message after its first "HTTP ", when it
// is a number from 100 to 599.
std::optional<std::uint32_t> replay_http_status(std::string_view message);

// Runs the replay: the report, or a set-up error text.
Result<json::Value> run_writing_replay(const WritingReplayOptions& options, ModelService& models,
                                       ports::CredentialStore& credentials);

// The process mode: exit 0 with the report on standard output, 2 for a usage
// error, 3 for a set-up error.
int run_writing_replay_mode(const ArgumentList& args, ModeIo& io, ModelService& models,
                            ports::CredentialStore& credentials);

}  // namespace kiv
