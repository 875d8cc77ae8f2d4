/*
 * Assembles the application's fixed settings in two stages. build_application_context() gathers
 * identity, window configurations, policy and script hashes, either directly or on a thread with a
 * larger stack; shell_setup() then turns that context into what the shell takes, adding the icon
 * and the callbacks for pages and calls. apply_autostart() changes the window list in place, so it
 * has to run before the windows are created from it.
 */
#include "context/configuration.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <cstring>

#include "context/assets.hpp"
#include "context/build_info.hpp"
#include "context/fatal.hpp"
#include "context/webview_permissions.hpp"

namespace kiv {

namespace {

// A round dark badge with a light microphone, drawn at compile time.
constexpr std::array<std::uint8_t, 1024> make_icon() {
  // Zero-filled, so pixels skipped below keep alpha 0 and stay transparent.
  std::array<std::uint8_t, 1024> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Doubling puts the centre between pixels 7 and 8 without fractions: x = 0 gives -15 and x =
      // 15 gives 15. Pixel (1, 7) has 169 + 1 = 170, within 225, and is drawn; pixel (0, 7) has
      // 225 + 1 = 226 and is not.
      int dx = 2 * x - 15;
      int dy = 2 * y - 15;
      bool disc = dx * dx + dy * dy <= 15 * 15;
      bool capsule = x >= 6 && x <= 9 && y >= 3 && y <= 9;
      bool cup = (y == 8 || y == 9 || y == 10) && (x == 4 || x == 11);
      bool cup_bottom = y == 11 && x >= 5 && x <= 10;
      bool stem = (x == 7 || x == 8) && y >= 12 && y <= 13;
      // Four bytes per pixel, row by row: x = 1, y = 7 starts at byte (7 * 16 + 1) * 4 = 452.
      auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (!disc) continue;
      bool mic = capsule || cup || cup_bottom || stem;
      p[0] = mic ? 0xF4 : 0x1E;
      p[1] = mic ? 0xF4 : 0x6F;
      p[2] = mic ? 0xF4 : 0xE8;
      p[3] = 0xFF;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, 1024> kIcon = make_icon();

ports::WindowConfig main_window() {
  ports::WindowConfig w;
  w.label = std::string(kMainLabel);
  w.url = "index.html";
  w.title = "Kiv";
  w.width = 1080;
  w.height = 780;
  w.min_width = 820;
  w.min_height = 650;
  w.center = true;
  w.visible = true;
  w.focus = true;
  w.resizable = true;
  w.decorations = true;
  w.transparent = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.accept_first_mouse = false;
  return w;
}

ports::WindowConfig voicebar_window() {
  ports::WindowConfig w;
  w.label = std::string(kVoicebarLabel);
  // Same page as the main window; the query string is the only difference in the address.
  w.url = "index.html?bar=1";
  w.title = "Kiv Voice Bar";
  w.width = 380;
  w.height = 148;
  w.center = false;
  w.visible = false;
  w.focus = false;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.accept_first_mouse = true;
  return w;
}

}  // namespace

const std::array<std::uint8_t, 1024>& default_icon_rgba() { return kIcon; }

std::string content_security_policy() {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src ipc: {}; object-src 'none'; base-uri 'none'; form-action 'none'",
      kIpcOrigin);
}

ApplicationContext build_application_context() {
  ApplicationContext c;
  c.product_name = std::string(kProductName);
  c.version = kAppVersion;
  c.identifier = kAppIdentifier;
  c.package_name = std::string(kPackageName);
  c.windows = {main_window(), voicebar_window()};
  c.content_security_policy = content_security_policy();
  c.script_hashes = script_hashes();
  return c;
}

ApplicationContext build_application_context_on_thread() {
  // Lives on the caller's stack, which is valid for the new thread because this function does not
  // return before joining it.
  struct Job {
    ApplicationContext context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->context = build_application_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so rc is what gets
  // translated.
  if (rc != 0) fatal_error(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

ports::WindowConfig* find_main_window_config(std::vector<ports::WindowConfig>& windows) {
  for (auto& w : windows) {
    // The result points into the vector, so adding or removing windows can invalidate it.
    if (w.label == kMainLabel) return &w;
  }
  return nullptr;
}

void apply_autostart(ApplicationContext& context, bool autostart) {
  if (!autostart) return;
  if (auto* w = find_main_window_config(context.windows)) {
    w->visible = false;
    w->focus = false;
  }
}

ports::ShellSetup shell_setup(const ApplicationContext& context) {
  ports::ShellSetup setup;
  setup.product_name = context.product_name;
  setup.page_scheme = std::string(kAssetScheme);
  setup.page_host = std::string(kAssetHost);
  setup.content_security_policy = context.content_security_policy;
  setup.icon_rgba.assign(default_icon_rgba().begin(), default_icon_rgba().end());
  setup.icon_size = kIconSize;
  // Captures nothing, so the callback does not depend on the lifetime of `context`.
  setup.serve_page = [](std::string_view path) -> Result<ports::PageAsset> {
    const EmbeddedAsset* asset = find_asset(path);
    // The fallback also replaces the asset itself, so the media type below is that of the index
    // page and not one derived from the requested path.
    if (!asset) asset = find_asset("/index.html");
    if (!asset) return fail("missing index");
    auto bytes = asset_bytes(*asset);
    if (!bytes) return fail(bytes.error());
    return ports::PageAsset{std::move(*bytes), std::string(media_type(asset->path))};
  };
  setup.route_call = route_page_call;
  setup.refusal_text = acl_refusal;
  return setup;
}

}  // namespace kiv
