// Permissions, configuration, embedded assets and voice-bar geometry.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "context/assets.hpp"
#include "context/configuration.hpp"
#include "context/webview_permissions.hpp"
#include "views/voicebar.hpp"

namespace kiv {
namespace {

// Counts the granted names by family and compares the whole map, so a family too many fails as
// well as a wrong count. The nine counts add up to the 92 checked first.
TEST(ShellPermissions, GrantsTheCoreDefaultSetPerFamily) {
  auto granted = granted_shell_commands();
  ASSERT_EQ(granted.size(), 92u);
  std::map<std::string, int> per_family;
  for (auto name : granted) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // In "plugin:window|title" the prefix takes 7 characters and the bar stands at 13, so
    // substr(7, 6) yields "window". A name without a bar would be counted under all of its
    // remaining text and show up as an unexpected family.
    auto bar = name.find('|');
    per_family[std::string(name.substr(7, bar - 7))]++;
  }
  EXPECT_EQ(per_family, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
}

// Walks one table through route_page_call, which decides from the command name, the label of the
// calling window and the origin of the page. Names and labels match exactly: a trailing space in
// "title ", the capital in "Window" or the label "Main" is enough for a refusal. An own command is
// routed without asking whether it exists, as "no_such_command" shows.
TEST(ShellPermissions, VerdictsPerCallerAndOrigin) {
  struct Case {
    const char* name;
    const char* window;
    PageOrigin origin;
    CallRoute route;
  };
  const auto L = PageOrigin::local;
  const auto R = PageOrigin::remote;
  const Case cases[] = {
      {"plugin:window|title", "main", L, CallRoute::shell_command},
      {"plugin:window|title", "voicebar", L, CallRoute::shell_command},
      {"plugin:window|is_visible", "voicebar", L, CallRoute::shell_command},
      {"plugin:app|name", "main", L, CallRoute::shell_command},
      {"plugin:event|listen", "voicebar", L, CallRoute::shell_command},
      {"plugin:event|unlisten", "main", L, CallRoute::shell_command},
      {"plugin:event|emit", "main", L, CallRoute::shell_command},
      {"plugin:event|emit_to", "voicebar", L, CallRoute::shell_command},
      // In the core default set, but no command of the shell answers them.
      {"plugin:window|inner_size", "voicebar", L, CallRoute::refused},
      {"plugin:window|scale_factor", "main", L, CallRoute::refused},
      {"plugin:window|internal_toggle_maximize", "main", L, CallRoute::refused},
      {"plugin:webview|internal_toggle_devtools", "main", L, CallRoute::refused},
      {"plugin:tray|new", "main", L, CallRoute::refused},
      {"plugin:menu|popup", "voicebar", L, CallRoute::refused},
      {"plugin:window|set_size", "voicebar", L, CallRoute::refused},
      {"plugin:window|show", "main", L, CallRoute::refused},
      {"plugin:window|hide", "voicebar", L, CallRoute::refused},
      {"plugin:window|set_focus", "main", L, CallRoute::refused},
      {"plugin:window|start_dragging", "voicebar", L, CallRoute::refused},
      {"plugin:window|toggle_maximize", "main", L, CallRoute::refused},
      {"plugin:window|maximize", "main", L, CallRoute::refused},
      {"plugin:window|unmaximize", "main", L, CallRoute::refused},
      {"plugin:webview|set_webview_zoom", "main", L, CallRoute::refused},
      {"plugin:app|app_show", "main", L, CallRoute::refused},
      {"plugin:window|title ", "main", L, CallRoute::refused},
      {"plugin:Window|title", "main", L, CallRoute::refused},
      {"plugin:shell|open", "main", L, CallRoute::refused},
      // Only the two windows hold the grant.
      {"plugin:window|title", "input-cover", L, CallRoute::refused},
      {"plugin:window|title", "Main", L, CallRoute::refused},
      // Own commands pass from local pages without a grant, in any window.
      {"snapshot", "voicebar", L, CallRoute::own_command},
      {"snapshot", "main", L, CallRoute::own_command},
      {"no_such_command", "main", L, CallRoute::own_command},
      // A remote page can call nothing.
      {"snapshot", "main", R, CallRoute::refused},
      {"report_frontend_state", "voicebar", R, CallRoute::refused},
      {"plugin:event|listen", "main", R, CallRoute::refused},
      {"plugin:window|title", "voicebar", R, CallRoute::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_page_call(c.name, c.window, c.origin), c.route)
        << c.name << " from " << c.window << (c.origin == R ? " (remote)" : "");
  }
  // The refusal text quotes the full command name, with its plugin prefix.
  EXPECT_EQ(acl_refusal("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
}

TEST(ShellPermissions, PassExactlyTheCommandsTheShellAnswers) {
  // Every answered command is in the core default set, and of that set only
  // the answered ones pass.
  std::vector<std::string_view> passed;
  for (auto name : granted_shell_commands()) {
    if (route_page_call(name, "main", PageOrigin::local) == CallRoute::shell_command) passed.push_back(name);
  }
  // The vectors are compared position by position, so the granted list must name the served
  // commands in the same order as the served table, not just contain them.
  EXPECT_EQ(passed, std::vector<std::string_view>(std::begin(ports::kServedShellCommands),
                                                  std::end(ports::kServedShellCommands)));
  EXPECT_TRUE(std::is_sorted(std::begin(ports::kServedShellCommands), std::end(ports::kServedShellCommands)));
}

// Names here leave out the "plugin:" prefix, which the loop puts in front: "app|app_hide" is asked
// as "plugin:app|app_hide".
TEST(ShellPermissions, RefusesEveryOtherCoreCommand) {
  const char* refused[] = {
      "app|app_hide",
      "app|app_show",
      "app|default_window_icon",
      "app|fetch_data_store_identifiers",
      "app|remove_data_store",
      "app|set_app_theme",
      "app|set_dock_visibility",
      "webview|clear_all_browsing_data",
      "webview|create_webview",
      "webview|create_webview_window",
      "webview|print",
      "webview|reparent",
      "webview|set_webview_auto_resize",
      "webview|set_webview_background_color",
      "webview|set_webview_focus",
      "webview|set_webview_position",
      "webview|set_webview_size",
      "webview|set_webview_zoom",
      "webview|webview_close",
      "webview|webview_hide",
      "webview|webview_show",
      "window|center",
      "window|close",
      "window|create",
      "window|destroy",
      "window|hide",
      "window|maximize",
      "window|minimize",
      "window|request_user_attention",
      "window|set_always_on_bottom",
      "window|set_always_on_top",
      "window|set_background_color",
      "window|set_badge_count",
      "window|set_badge_label",
      "window|set_closable",
      "window|set_content_protected",
      "window|set_cursor_grab",
      "window|set_cursor_icon",
      "window|set_cursor_position",
      "window|set_cursor_visible",
      "window|set_decorations",
      "window|set_effects",
      "window|set_enabled",
      "window|set_focus",
      "window|set_focusable",
      "window|set_fullscreen",
      "window|set_icon",
      "window|set_ignore_cursor_events",
      "window|set_max_size",
      "window|set_maximizable",
      "window|set_min_size",
      "window|set_minimizable",
      "window|set_overlay_icon",
      "window|set_position",
      "window|set_progress_bar",
      "window|set_resizable",
      "window|set_shadow",
      "window|set_simple_fullscreen",
      "window|set_size",
      "window|set_size_constraints",
      "window|set_skip_taskbar",
      "window|set_theme",
      "window|set_title",
      "window|set_title_bar_style",
      "window|set_visible_on_all_workspaces",
      "window|show",
      "window|start_dragging",
      "window|start_resize_dragging",
      "window|toggle_maximize",
      "window|unmaximize",
      "window|unminimize",
  };
  // Pins the length of the list, so an entry lost or added while editing it does not go unnoticed.
  ASSERT_EQ(std::size(refused), 71u);
  for (const char* name : refused) {
    // Both windows that hold the grant are tried from a local page, so the refusal can only come
    // from the command name.
    for (const char* window : {"main", "voicebar"}) {
      EXPECT_EQ(route_page_call(std::string("plugin:") + name, window, PageOrigin::local), CallRoute::refused) << name;
    }
  }
}

TEST(ApplicationConfiguration, WindowsPolicyAndAutostart) {
  auto c = build_application_context();
  // The two literals join into one string, and the space after the first semicolon pair belongs to
  // the policy text. The comparison is exact, so a changed order of directives fails too.
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: kiv://ipc.localhost; object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(c.identifier, "app.zenmar.windows");
  EXPECT_EQ(c.version, "0.2.6");
  ASSERT_EQ(c.windows.size(), 2u);
  // Both are references into c.windows and are used until the end of the test, so c must not be
  // changed in between. The order is part of the check: the main window comes first, the voice bar
  // second.
  const auto& main = c.windows[0];
  const auto& bar = c.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Kiv");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1080.0, 780.0));
  EXPECT_EQ(main.min_width, 820.0);
  EXPECT_EQ(main.min_height, 650.0);
  // Flags expected to be true are joined with && and those expected to be false with ||, so one
  // wrong flag fails the whole line without telling which it was.
  EXPECT_TRUE(main.center && main.visible && main.focus && main.resizable && main.decorations);
  EXPECT_FALSE(main.always_on_top || main.skip_taskbar || main.transparent);
  EXPECT_EQ(bar.label, "voicebar");
  EXPECT_EQ(bar.url, "index.html?bar=1");
  EXPECT_EQ(bar.title, "Kiv Voice Bar");
  EXPECT_EQ(std::make_pair(bar.width, bar.height), std::make_pair(380.0, 148.0));
  EXPECT_FALSE(bar.visible || bar.focus || bar.resizable || bar.decorations || bar.center);
  EXPECT_TRUE(bar.transparent && bar.always_on_top && bar.skip_taskbar && bar.accept_first_mouse);

  // A second context takes the autostart change, which leaves c as the untouched reference.
  // Autostart hides the main window and takes its focus, while the voice bar must keep the values
  // it has in c.
  auto started = build_application_context_on_thread();
  apply_autostart(started, true);
  EXPECT_FALSE(started.windows[0].visible);
  EXPECT_FALSE(started.windows[0].focus);
  EXPECT_EQ(started.windows[1].visible, bar.visible);
  EXPECT_EQ(started.windows[1].title, bar.title);

  // The list holds the voice bar alone at first, then the same entry labelled "main " with a
  // trailing space. Neither is the main window, and the lookup answers with a null pointer instead
  // of falling back to the first entry.
  std::vector<ports::WindowConfig> none{bar};
  EXPECT_EQ(find_main_window_config(none), nullptr);
  none[0].label = "main ";
  EXPECT_EQ(find_main_window_config(none), nullptr);
}

TEST(ApplicationConfiguration, DefaultIconIsOpaqueInsideAndClearInTheCorners) {
  const auto& icon = default_icon_rgba();
  // 16 × 16 pixels of 4 bytes each make 1024 bytes.
  EXPECT_EQ(icon.size(), 1024u);
  // Alpha is the fourth byte of a pixel, so index 3 belongs to the first pixel.
  EXPECT_EQ(icon[3], 0);                        // corner pixel transparent
  // Row 8, column 8 is pixel 136, whose alpha byte lies at 136 × 4 + 3 = 547.
  EXPECT_EQ(icon[(8 * 16 + 8) * 4 + 3], 0xFF);  // centre opaque
}

// Reads in binary mode because the result is compared byte for byte and hashed; any translation of
// line ends would change both.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Walks the ui folder on disk and looks up each regular file among the embedded assets, comparing
// bytes and script digest. The totals are compared after the walk, which covers the other
// direction: an asset with no file behind it makes the counts differ.
TEST(EmbeddedAssets, HoldEveryUiFileWithScriptDigests) {
  // sodium_init answers 0 the first time, 1 when the library is already set up and -1 on failure,
  // so anything from 0 up is good.
  ASSERT_GE(sodium_init(), 0);
  std::filesystem::path ui = std::filesystem::path(KIV_SOURCE_DIR) / "ui";
  std::size_t files = 0;
  std::size_t scripts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Asset paths start at the ui folder with a slash and use forward slashes on every platform:
    // ui/index.html is looked up as "/index.html".
    std::string path = "/" + std::filesystem::relative(entry.path(), ui).generic_string();
    const EmbeddedAsset* asset = find_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    auto bytes = asset_bytes(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    std::string original = read_file(entry.path());
    EXPECT_EQ(*bytes, original) << path;
    // The recorded size may exceed the original by 15 bytes at most. The margin lets a small or
    // empty file take slightly more room than its content.
    EXPECT_LT(asset->size, original.size() + 16) << path;
    if (path.ends_with(".js")) {
      ++scripts;
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(original.data()), original.size());
      // A digest of 32 bytes becomes 44 characters of base64, and the macro counts one more for
      // the closing zero.
      char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
      sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
      // The digest is kept in the form a content security policy expects, with the single quotes
      // included.
      EXPECT_EQ(std::string(asset->script_hash), std::string("'sha256-") + b64 + "'");
      // Two quotes, the 7 characters of "sha256-" and 44 of base64 make 53.
      EXPECT_EQ(std::string(asset->script_hash).size(), 53u);
    } else {
      // Files other than scripts carry an empty string here, not a null pointer, which
      // EXPECT_STREQ would tell apart.
      EXPECT_STREQ(asset->script_hash, "");
    }
  }
  EXPECT_EQ(embedded_assets().size(), files);
  EXPECT_EQ(script_hashes().size(), scripts);
  EXPECT_NE(find_asset("/index.html"), nullptr);
  // Lookup is exact: neither another case nor a path without the leading slash finds the page.
  EXPECT_EQ(find_asset("/Index.html"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);
}

TEST(EmbeddedAssets, MediaTypesByExtension) {
  EXPECT_EQ(media_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(media_type("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(media_type("/assets/logo.svg"), "image/svg+xml");
  // The dot belongs to the folder name, so the file has no known extension and gets the general
  // binary type.
  EXPECT_EQ(media_type("/a.b/noext"), "application/octet-stream");
}

// Checks where the voice bar lands on a display and how fractional sizes become pixels. Without an
// anchor the bar is centred and sits 28 units above the bottom edge, a gap that grows with the
// scale.
TEST(VoicebarGeometry, PlacementAndSizing) {
  struct Case {
    ports::DisplayInfo display;
    // The width is already in pixels and is not scaled, while the height is multiplied by the
    // display scale: at 1.5, width 570 stays 570 and height 74 becomes 111.
    std::int32_t width;
    double height;
    // An anchor gives the left and the bottom edge of the bar. {100, 900} with height 148 puts the
    // top at 900 - 148 = 752. {1800, 50} would give left 1800 and top -98, so the bar is moved to
    // 1920 - 380 = 1540 and 0.
    std::optional<OverlayAnchor> anchor;
    ports::WindowRect expected;
  };
  // The four integers are edges, not a size: the display that begins at 1920 ends at 3840.
  const ports::DisplayInfo hd{0, 0, 1920, 1040, 1.0};
  const ports::DisplayInfo hd15{0, 0, 1920, 1040, 1.5};
  // On the first display the left edge is (1920 - 380) / 2 = 770 and the top 1040 - 74 - 28 = 938.
  // At scale 1.5 the gap is 42, so the top is 1040 - 111 - 42 = 887. Heights are held between 74
  // and 360 before scaling, and a height that is not a number counts as 74. A display of 300
  // pixels narrows the bar to 300. On the display starting at 1920 the left edge is 1920 + (1920 -
  // 380) / 2 = 2690.
  const Case cases[] = {
      {hd, 380, 74, std::nullopt, {770, 938, 380, 74}},
      {hd15, 570, 74, std::nullopt, {675, 887, 570, 111}},
      {hd15, 570, 500, std::nullopt, {675, 458, 570, 540}},  // 360 × 1.5
      {hd15, 570, 10, std::nullopt, {675, 887, 570, 111}},   // 74 × 1.5
      {ports::DisplayInfo{0, 0, 300, 1040, 1.0}, 380, 74, std::nullopt, {0, 938, 300, 74}},
      {ports::DisplayInfo{1920, 0, 3840, 1080, 1.0}, 380, 74, std::nullopt, {2690, 978, 380, 74}},
      {hd, 380, 148, OverlayAnchor{100, 900}, {100, 752, 380, 148}},
      {hd, 380, 148, OverlayAnchor{1800, 50}, {1540, 0, 380, 148}},  // kept inside the work area
      {hd, 380, std::nan(""), std::nullopt, {770, 938, 380, 74}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_rect(c.display, c.width, c.height, c.anchor), c.expected)
        << c.display.right << "x" << c.display.bottom << " @" << c.display.scale << " h" << c.height;
  }
  // Halves round away from zero on both sides.
  EXPECT_EQ(to_pixels(2.5), 3);
  EXPECT_EQ(to_pixels(-2.5), -3);
  // Values beyond the 32-bit range stop at its ends, and NaN becomes 0, because converting such
  // numbers directly to an integer is undefined.
  EXPECT_EQ(to_pixels(1e12), 2147483647);
  // The lowest value is written as a difference because 2147483648 does not fit an int.
  EXPECT_EQ(to_pixels(-1e12), -2147483647 - 1);
  EXPECT_EQ(to_pixels(std::nan("")), 0);
}

}  // namespace
}  // namespace kiv
