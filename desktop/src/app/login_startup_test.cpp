/*
 * Runs the login start-up functions against real files in a temporary folder and checks both the
 * status they return and what is left on disk. The fixture gives each test its own place; tests
 * plant text with spit, change state through write_login_startup, and judge the outcome through
 * read, slurp and launched_argv. launched_argv parses the entry on its own instead of asking the
 * read functions, so a quoting mistake shared by writing and reading still shows. One test goes
 * through XDG_CONFIG_HOME and the running executable; the command and JSON tests touch no files.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/login_startup.hpp"
#include "ports/executable.hpp"
#include "testing/scoped_env.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  // A file that cannot be opened gives an empty string, so a comparison fails instead of throwing.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates the parent folders first, so a test can plant an entry before the program has written
// one. An existing file is replaced, not appended to.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// What a desktop would run for the entry: the key file's string value,
// field codes expanded (%% is a percent sign), split by the Exec quoting
// rules, which are those of a shell's double quotes.
std::vector<std::string> launched_argv(const fs::path& file) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  // A missing file, a missing Exec key and a value that does not parse all leave the list empty,
  // so an empty result means that no command would run.
  if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // This undoes the key file's own escaping, and the shell parse below undoes the Exec quoting.
    // Four backslashes in the file become two here and one in the final argument.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    if (exec) {
      std::string expanded;
      for (const char* p = exec; *p; ++p) {
        // Steps over the first sign of a pair so that one is kept: 100%% becomes 100%.
        if (*p == '%' && p[1] == '%') ++p;
        expanded += *p;
      }
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
        for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  g_key_file_free(kf);
  return out;
}

class LoginStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("kiv-login-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only the path is set here. The autostart folder does not exist until a test creates it,
    // which the first read of the round-trip test relies on.
    place_ = StartupEntryPlace{root_ / "config" / "autostart", "app.zenmar.windows"};
  }
  void TearDown() override { fs::remove_all(root_); }
  // A path that login_startup_command refuses comes back as that error, and the entry is not read.
  Result<LoginStartupStatus> read(const std::string& exe) {
    auto command = login_startup_command(exe);
    if (!command) return fail(command.error());
    return read_startup_entry(place_, *command);
  }
  fs::path root_;
  StartupEntryPlace place_;
};

// The values are available, registered and system_disabled, in that order. A switched-off entry
// still counts as registered because its Exec line names this executable.
constexpr LoginStartupStatus kOff{true, false, false};
constexpr LoginStartupStatus kOn{true, true, false};
constexpr LoginStartupStatus kSwitchedOff{true, true, true};

TEST(LoginStartupCommand, QuotesThePathAndAddsTheOption) {
  struct Case {
    std::string path;
    Result<std::string> command;
  };
  // One slash and 245 letters make 246; two quotes and the 12 characters of the blank and option
  // bring the command to 260. In the last two cases the final character takes four bytes in UTF-8
  // but counts two units, so 1 + 243 + 2 is again 246, and one more letter is refused.
  const std::string p246 = "/" + std::string(245, 'a');
  // The explicit length of 9 keeps the null byte inside the path; without it the string would end
  // there. A newline is refused because it would end the Exec line and begin another key.
  const Case cases[] = {
      {"/usr/bin/kiv", R"("/usr/bin/kiv" --autostart)"},
      {"/opt/My Apps/kiv", R"("/opt/My Apps/kiv" --autostart)"},
      {"/opt/$HOME/`id`/a\\b/100%/kiv", R"("/opt/\$HOME/\`id\`/a\\b/100%%/kiv" --autostart)"},
      {"/opt/kiv.EXE", R"("/opt/kiv.EXE" --autostart)"},
      {"usr/bin/kiv", fail(kUnsupportedStartupPath)},
      {"", fail(kUnsupportedStartupPath)},
      {"/opt/\"kiv\"", fail(kUnsupportedStartupPath)},
      {std::string("/opt/k\0iv", 9), fail(kUnsupportedStartupPath)},
      {"/opt/kiv\nExec=/bin/evil", fail(kUnsupportedStartupPath)},
      {"/opt/\xff/kiv", fail(kUnsupportedStartupPath)},
      // 246 units of path make a command of exactly 260.
      {p246, "\"" + p246 + "\" --autostart"},
      {p246 + "a", fail(kStartupPathTooLong)},
      // A character outside the Basic Multilingual Plane counts two units.
      {"/" + std::string(243, 'a') + "\xF0\x9F\x8E\xA4",
       "\"/" + std::string(243, 'a') + "\xF0\x9F\x8E\xA4\" --autostart"},
      {"/" + std::string(244, 'a') + "\xF0\x9F\x8E\xA4", fail(kStartupPathTooLong)},
  };
  for (const auto& c : cases) EXPECT_EQ(login_startup_command(c.path), c.command) << c.path;
}

// Follows one entry through its life. Each step starts from the file the step before left behind,
// so the order matters.
TEST_F(LoginStartup, EntriesRoundTripAndKeepTheUsersSwitchOff) {
  const std::string exe = "/opt/Kiv Preview/kiv";
  EXPECT_EQ(read(exe), Result<LoginStartupStatus>(kOff));  // no folder at all

  EXPECT_EQ(write_login_startup(place_, exe, true), Result<LoginStartupStatus>(kOn));
  EXPECT_EQ(launched_argv(place_.file()), (std::vector<std::string>{exe, "--autostart"}));
  struct stat st {};
  ASSERT_EQ(::stat(place_.file().c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // readable by the session's starter, written by the user only
  EXPECT_EQ(read(exe), Result<LoginStartupStatus>(kOn));
  EXPECT_EQ(read("/opt/kiv preview/kiv"), Result<LoginStartupStatus>(kOff));  // file names are case-sensitive

  // The user switches the entry off; rewriting it keeps the switch.
  spit(place_.file(), slurp(place_.file()) + "X-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(read(exe), Result<LoginStartupStatus>(kSwitchedOff));
  EXPECT_EQ(write_login_startup(place_, exe, true), Result<LoginStartupStatus>(kSwitchedOff));
  EXPECT_NE(slurp(place_.file()).find("X-GNOME-Autostart-enabled=false\n"), std::string::npos);

  // Disabling drops the command but not the user's switch: enabling again
  // finds the entry still switched off.
  EXPECT_EQ(write_login_startup(place_, exe, false), Result<LoginStartupStatus>(kOff));
  // An empty list could also mean that the file is gone. The switched-off status after the next
  // enable shows that the user's switch stayed on disk.
  EXPECT_EQ(launched_argv(place_.file()), std::vector<std::string>{});
  EXPECT_EQ(write_login_startup(place_, exe, true), Result<LoginStartupStatus>(kSwitchedOff));

  // Switched on again by the user: disabling removes the entry.
  auto text = slurp(place_.file());
  // 31 is the length of the text being replaced. The key must still be in the file, since replace
  // throws when find has no match.
  text.replace(text.find("X-GNOME-Autostart-enabled=false"), 31, "X-GNOME-Autostart-enabled=true");
  spit(place_.file(), text);
  EXPECT_EQ(read(exe), Result<LoginStartupStatus>(kOn));
  EXPECT_EQ(write_login_startup(place_, exe, false), Result<LoginStartupStatus>(kOff));
  // With no switch-off left to remember, the whole file goes.
  EXPECT_FALSE(fs::exists(place_.file()));
  EXPECT_EQ(write_login_startup(place_, exe, false), Result<LoginStartupStatus>(kOff));  // nothing to remove
}

// Each path must come back as one unchanged argument followed by the option. The loop keeps using
// the same place, so every enable after the first also replaces an entry for another path.
TEST_F(LoginStartup, SpecialCharactersCannotChangeTheCommand) {
  for (std::string exe : {"/tmp/a b/kiv", "/tmp/$(touch x)/kiv", "/tmp/`id`/kiv", "/tmp/a\\b/kiv", "/tmp/100%u/kiv",
                          "/tmp/semi;colon & amp/kiv", "/tmp/'single'/kiv", "/tmp/你好/kiv"}) {
    ASSERT_EQ(write_login_startup(place_, exe, true), Result<LoginStartupStatus>(kOn)) << exe;
    EXPECT_EQ(launched_argv(place_.file()), (std::vector<std::string>{exe, "--autostart"})) << exe;
  }
}

TEST_F(LoginStartup, ReadsTheUsersSwitchOff) {
  const std::string exe = "/usr/bin/kiv";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Kiv\nExec=\"/usr/bin/kiv\" --autostart\n";
  struct Case {
    std::string text;
    LoginStartupStatus status;
  };
  // Blanks around the equals sign are accepted, but the value itself must match exactly, down to a
  // trailing blank. Empty or malformed text reads as not registered, not as an error.
  const Case cases[] = {
      {entry, kOn},
      {entry + "Hidden=true\n", kSwitchedOff},
      {entry + "Hidden=false\n", kOn},
      {entry + "X-GNOME-Autostart-enabled=false\n", kSwitchedOff},
      {entry + "X-GNOME-Autostart-enabled=true\n", kOn},
      {entry + "Hidden=1\n", kSwitchedOff},
      {entry + "Hidden=0\n", kOn},
      {entry + "X-GNOME-Autostart-enabled=0\n", kSwitchedOff},
      {entry + "X-GNOME-Autostart-enabled=1\n", kOn},
      {entry + "[Other Group]\nHidden=true\n", kOn},  // only the main group counts
      {"[Desktop Entry]\nHidden=true\nExec = \"/usr/bin/kiv\" --autostart\n", kSwitchedOff},
      // Switched off, but not this executable's entry: neither flag.
      {"[Desktop Entry]\nExec=\"/usr/bin/other\" --autostart\nHidden=true\n", kOff},
      {"[Desktop Entry]\nExec=/usr/bin/kiv --autostart\n", kOff},          // without quotes
      {"[Desktop Entry]\nExec=\"/usr/bin/kiv\" --autostart \n", kOff},     // trailing blank
      {"[Desktop Entry]\nExec=\"/USR/BIN/KIV\" --autostart\n", kOff},      // other letter case
      {"[Desktop Entry]\nExec[de]=\"/usr/bin/kiv\" --autostart\n", kOff},  // localised key
      {"", kOff},
      {"\x01\x02 not an entry", kOff},
  };
  for (const auto& c : cases) {
    spit(place_.file(), c.text);
    EXPECT_EQ(read(exe), Result<LoginStartupStatus>(c.status)) << c.text;
  }
}

TEST_F(LoginStartup, DisableLeavesAnotherProgramsEntry) {
  const std::string other = "[Desktop Entry]\nExec=\"/opt/old/kiv\" --autostart\n";
  spit(place_.file(), other);
  EXPECT_EQ(write_login_startup(place_, "/usr/bin/kiv", false), Result<LoginStartupStatus>(kOff));
  // The bytes are compared because kOff alone would also fit an entry that had been deleted.
  EXPECT_EQ(slurp(place_.file()), other);
  // Enabling replaces it with this executable's entry.
  EXPECT_EQ(write_login_startup(place_, "/usr/bin/kiv", true), Result<LoginStartupStatus>(kOn));
}

TEST_F(LoginStartup, UnreadableEntriesAreErrorsNotAbsences) {
  // A folder in place of the file, and an oversized file.
  fs::create_directories(place_.file());
  EXPECT_FALSE(read("/usr/bin/kiv").has_value());
  EXPECT_EQ(write_login_startup(place_, "/usr/bin/kiv", true),
            Result<LoginStartupStatus>(fail(kCouldNotChangeLoginStartup)));
  // The folder is empty, so a plain remove is enough; it has to go before spit can create a file
  // of that name.
  fs::remove(place_.file());
  // 70 KiB of # is a single comment line, so it is the size that makes the read fail and not the
  // content.
  spit(place_.file(), std::string(70 * 1024, '#'));
  EXPECT_FALSE(read("/usr/bin/kiv").has_value());
  // The autostart folder being a file reads as no entry.
  fs::remove_all(place_.autostart_dir);
  // With a file where the folder should be, the entry cannot exist, which a read takes as absence.
  // A write needs the folder and so fails.
  spit(place_.autostart_dir, "x");
  EXPECT_EQ(read("/usr/bin/kiv"), Result<LoginStartupStatus>(kOff));
  EXPECT_EQ(write_login_startup(place_, "/usr/bin/kiv", true),
            Result<LoginStartupStatus>(fail(kCouldNotChangeLoginStartup)));
  // A path the entry cannot hold is refused before anything is touched.
  EXPECT_EQ(write_login_startup(place_, "relative/kiv", true),
            Result<LoginStartupStatus>(fail(kUnsupportedStartupPath)));
}

TEST_F(LoginStartup, RunningExecutableAtTheXdgPlace) {
  // Points the default place into the fixture's folder, so the test leaves the user's real
  // autostart folder alone.
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (root_ / "config").string());
  auto place = default_startup_place();
  ASSERT_TRUE(place);
  EXPECT_EQ(place->file(), root_ / "config" / "autostart" / "app.zenmar.windows.desktop");
  EXPECT_EQ(read_login_startup(), Result<LoginStartupStatus>(kOff));
  EXPECT_EQ(apply_login_startup(true), Result<LoginStartupStatus>(kOn));
  // The running executable is the test program itself, so the entry must name it.
  EXPECT_EQ(launched_argv(place->file()), (std::vector<std::string>{*ports::running_executable_path(), "--autostart"}));
  EXPECT_EQ(read_login_startup(), Result<LoginStartupStatus>(kOn));
  EXPECT_EQ(apply_login_startup(false), Result<LoginStartupStatus>(kOff));
}

TEST(LoginStartupJson, KeepsTheDeclaredOrder) {
  EXPECT_EQ(json::write(login_startup_json({true, false, false})),
            R"({"available":true,"registered":false,"system_disabled":false})");
}

}  // namespace
}  // namespace kiv
