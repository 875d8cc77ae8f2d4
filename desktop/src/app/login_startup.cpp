/*
 * Keeps the desktop entry that starts the program at login: reads whether it is there, writes it
 * and takes it away. An executable path becomes one exact command string, which is written as Exec
 * and later compared with what the file holds, so both sides must come from
 * `login_startup_command`. The file is the only state; nothing is cached, and every change ends by
 * reading the file again. A switch-off found in an old entry is carried through rewriting and
 * disabling alike.
 */
#include "app/login_startup.hpp"

#include <optional>
#include <vector>

#include "context/build_info.hpp"
#include "core/base/utf8.hpp"
#include "ports/autostart_files.hpp"
#include "ports/executable.hpp"

namespace kiv {

namespace {

// Applies to the whole command, not the path alone. Two quotes and " --autostart" take 14 units,
// which leaves 246 for a path without escapes.
constexpr std::size_t kMaxCommandUnits = 260;
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr std::string_view kGroup = "[Desktop Entry]";

// Length in UTF-16 code units of valid UTF-8 text.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  // Code points above 0xFFFF need a surrogate pair: "é" counts 1, an emoji such as U+1F600 counts
  // 2.
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) { units += cp > 0xFFFF ? 2 : 1; });
  return units;
}

bool has_control(std::string_view text) {
  // `unsigned char` matters: where plain char is signed, the bytes of non-ASCII letters would be
  // negative, fall below 0x20 and be taken for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Escapes for a quoted argument of the Exec key: backslash, backquote and
// dollar sign take a backslash; a percent sign is doubled so it is never a
// field code.
std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // This is the inner of two layers; `escape_value` adds the outer one. The path /opt/$a becomes
    // "/opt/\$a" here and "/opt/\\$a" in the file.
    if (c == '\\' || c == '`' || c == '$' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The escapes of a string value in a desktop entry file.
std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Line breaks and tabs need no case here, because `login_startup_command` has already refused
    // control characters.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ' ' && i == 0) {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes `escape_value`. An unknown escape keeps its backslash, and so does a lone one at the end,
// so no input is lost or read past its end.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    char n = value[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += n;
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct EntryLine {
  std::string key;  // empty for lines that are not key=value
  std::string raw;
  std::string value;  // raw value after '=' with leading blanks dropped
};

// An absent key leaves its optional empty, unlike a key with an empty value. When a key is
// repeated, the last one counts.
struct ParsedEntry {
  std::vector<EntryLine> main_group;  // lines of [Desktop Entry]
  std::optional<std::string> exec;
  std::optional<std::string> hidden;
  std::optional<std::string> autostart_enabled;
};

ParsedEntry parse_entry(std::string_view text) {
  ParsedEntry e;
  bool in_main = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. A final newline adds no empty line, since the loop stops
    // once the rest is empty.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto trimmed = trim_blanks(line);
    if (!trimmed.empty() && trimmed.front() == '[') {
      // Any other group header ends the main group, so an Exec line that belongs to a desktop
      // action is not taken for the entry's own.
      in_main = trimmed == kGroup;
      continue;
    }
    if (!in_main) continue;
    EntryLine l;
    l.raw = std::string(line);
    auto eq = line.find('=');
    if (!trimmed.empty() && trimmed.front() != '#' && eq != std::string_view::npos) {
      l.key = std::string(trim_blanks(line.substr(0, eq)));
      auto v = line.substr(eq + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      // Only the carriage return goes. Trailing blanks stay part of the value, so an Exec with one
      // differs from the expected command.
      if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
      l.value = std::string(v);
      // Removes the outer layer only; the argument quoting stays, as it does in the command this
      // is compared with.
      if (l.key == "Exec") e.exec = unescape_value(l.value);
      if (l.key == "Hidden") e.hidden = std::string(trim_blanks(l.value));
      if (l.key == "X-GNOME-Autostart-enabled") e.autostart_enabled = std::string(trim_blanks(l.value));
    }
    e.main_group.push_back(std::move(l));
  }
  return e;
}

bool switched_off(const ParsedEntry& e) {
  return (e.hidden && (*e.hidden == "true" || *e.hidden == "1")) ||
         (e.autostart_enabled && (*e.autostart_enabled == "false" || *e.autostart_enabled == "0"));
}

// The entry with the command, or without any Exec line when `command` is
// empty (a switched-off entry that no longer starts anything).
std::string entry_text(std::string_view command, const std::optional<ParsedEntry>& old) {
  std::string text;
  text += kGroup;
  text += "\nType=Application\nName=Kiv\n";
  if (!command.empty()) {
    text += "Exec=";
    text += escape_value(command);
    text += "\nTerminal=false\n";
  }
  // The user's switch-off stays as the user left it.
  if (old) {
    // Nothing else of the old entry survives. Lines are copied raw and in order, so reading them
    // back gives the same switch state.
    for (const auto& line : old->main_group) {
      if (line.key == "Hidden" || line.key == "X-GNOME-Autostart-enabled") {
        text += line.raw;
        text += '\n';
      }
    }
  }
  return text;
}

}  // namespace

json::Ordered login_startup_json(const LoginStartupStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["available"] = s.available;
  o["registered"] = s.registered;
  o["system_disabled"] = s.system_disabled;
  return o;
}

Result<StartupEntryPlace> default_startup_place() {
  auto folder = ports::autostart_folder();
  if (!folder) return fail(folder.error());
  return StartupEntryPlace{*folder, kAppIdentifier};
}

Result<std::string> login_startup_command(std::string_view path) {
  // Must come first: counting UTF-16 units below relies on valid UTF-8.
  if (!utf8::is_valid(path)) return fail(kUnsupportedStartupPath);
  if (path.empty() || path.front() != '/') return fail(kUnsupportedStartupPath);
  // NUL and double quotes are refused, and so are the other control
  // characters, which a desktop entry value cannot hold.
  if (path.find('"') != std::string_view::npos || has_control(path)) return fail(kUnsupportedStartupPath);
  std::string command = quote_exec_argument(path) + " --autostart";
  if (utf16_units(command) > kMaxCommandUnits) return fail(kStartupPathTooLong);
  return command;
}

Result<LoginStartupStatus> read_startup_entry(const StartupEntryPlace& place, std::string_view expected_command) {
  auto text = ports::read_entry_file(place.file(), kMaxEntryBytes);
  if (!text) return fail(text.error());
  LoginStartupStatus status;
  status.available = true;
  // No entry at all is a normal answer: available, not registered.
  if (!*text) return status;
  auto entry = parse_entry(**text);
  // The match is exact, so an entry written for another location of the executable counts as not
  // registered.
  status.registered = entry.exec && *entry.exec == expected_command;
  // A switch-off in some other command's entry is not reported as ours.
  status.system_disabled = status.registered && switched_off(entry);
  return status;
}

Result<LoginStartupStatus> read_login_startup() {
  auto exe = ports::running_executable_path();
  if (!exe) return fail(kCouldNotReadExecutablePath);
  auto command = login_startup_command(*exe);
  // Passed on unchanged, so the caller learns whether the path is unsupported or too long; other
  // failures get one general message.
  if (!command) return fail(command.error());
  auto place = default_startup_place();
  if (!place) return fail(kCouldNotReadLoginStartup);
  auto status = read_startup_entry(*place, *command);
  if (!status) return fail(kCouldNotReadLoginStartup);
  return status;
}

Result<LoginStartupStatus> write_login_startup(const StartupEntryPlace& place, std::string_view executable_path,
                                               bool enabled) {
  auto command = login_startup_command(executable_path);
  if (!command) return fail(command.error());
  if (enabled) {
    // Read before writing, because the new text replaces the old. If this fails, nothing is
    // written, as a switch-off could be lost.
    auto old = ports::read_entry_file(place.file(), kMaxEntryBytes);
    if (!old) return fail(kCouldNotChangeLoginStartup);
    std::optional<ParsedEntry> parsed;
    if (*old) parsed = parse_entry(**old);
    std::error_code ec;
    std::filesystem::create_directories(place.autostart_dir, ec);
    if (ec) return fail(kCouldNotChangeLoginStartup);
    if (!ports::write_entry_file(place.file(), entry_text(*command, parsed))) return fail(kCouldNotChangeLoginStartup);
  } else {
    auto current = read_startup_entry(place, *command);
    if (!current) return fail(kCouldNotChangeLoginStartup);
    // Only this executable's own entry is removed; another one stays. The
    // user's switch-off outlives the entry, so that enabling again finds
    // it still in force: such an entry keeps the switch and loses its Exec.
    if (current->registered && current->system_disabled) {
      // The status holds only flags, so the lines to keep are read again. Afterwards the file has
      // no Exec and reads as not registered, and disabling once more changes nothing.
      auto old = ports::read_entry_file(place.file(), kMaxEntryBytes);
      if (!old || !*old) return fail(kCouldNotChangeLoginStartup);
      if (!ports::write_entry_file(place.file(), entry_text("", parse_entry(**old)))) {
        return fail(kCouldNotChangeLoginStartup);
      }
    } else if (current->registered && !ports::remove_entry_file(place.file())) {
      return fail(kCouldNotChangeLoginStartup);
    }
  }
  // The answer is what the file now says, not what was asked for: after enabling, `registered` and
  // `system_disabled` can both be true.
  auto status = read_startup_entry(place, *command);
  if (!status) return fail(kCouldNotChangeLoginStartup);
  return status;
}

Result<LoginStartupStatus> apply_login_startup(bool enabled) {
  auto exe = ports::running_executable_path();
  if (!exe) return fail(kCouldNotReadExecutablePath);
  auto place = default_startup_place();
  if (!place) return fail(kCouldNotChangeLoginStartup);
  return write_login_startup(*place, *exe, enabled);
}

}  // namespace kiv
