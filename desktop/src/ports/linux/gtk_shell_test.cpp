// The real shell in this process: a page served from the embedded assets
// calls through the bridge and reports what it saw.
#include "ports/linux/gtk_shell.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kiv {
namespace {

constexpr const char* kPageScript = R"JS((async function () {
  const api = window.__KIV__;
  const out = { secure: window.isSecureContext, origin: location.origin };
  try { out.title = await api.invoke('plugin:window|title', {}); } catch (e) { out.title = 'E:' + e; }
  try { await api.invoke('plugin:window|set_size', {}); out.setSize = 'ok'; } catch (e) { out.setSize = e; }
  try { await api.invoke('no_such_command', {}); out.unknown = 'ok'; } catch (e) { out.unknown = e; }
  try { out.echo = await api.invoke('echo', { text: 'ü "q"' }); } catch (e) { out.echo = 'E:' + e; }
  try { await api.invoke('fails', {}); } catch (e) { out.fails = typeof e + ':' + e; }
  try { await fetch('kiv://localhost/app.js'); out.fetch = 'ok'; } catch (e) { out.fetch = 'blocked'; }
  out.popup = window.open('kiv://localhost/index.html') === null ? 'refused' : 'opened';
  const frame = document.createElement('iframe');
  frame.src = '/missing/page.html';
  await new Promise(function (resolve) { frame.onload = resolve; document.body.appendChild(frame); });
  out.fallback = frame.contentDocument && frame.contentDocument.getElementById('app') ? 'index' : 'other';
  await api.invoke('report', { stage: JSON.stringify(out) });
})();)JS";

TEST(GtkShell, ServesPagesAndBridgesCalls) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = std::filesystem::path(KIV_BINARY_DIR) / "test-gtk-shell";
  std::filesystem::create_directories(runtime);
  GtkShell* shell_ptr = nullptr;
  std::vector<std::string> loads;
  std::optional<json::Value> report;
  ShellHooks hooks;
  hooks.page_load = [&](const std::string& label, PageLoadEvent e) {
    loads.push_back(label + ":" + std::string(word(e)));
    if (e == PageLoadEvent::finished && loads.size() == 2) (void)shell_ptr->evaluate_script(label, kPageScript);
  };
  hooks.invoke = [&](Invocation&& call) {
    if (call.name == "echo") {
      call.reply.answer(json::Value(call.args));
      return true;
    }
    if (call.name == "fails") {
      call.reply.answer(fail("失败 / it failed"));
      return true;
    }
    if (call.name == "report") {
      report = json::parse(call.args["stage"].get<std::string>()).value_or(json::Value());
      call.reply.answer(json::Value());
      shell_ptr->exit(0);
      return true;
    }
    return false;
  };
  auto context = build_application_context();
  auto shell = GtkShell::create(context, std::move(hooks), runtime);
  ASSERT_TRUE(shell) << shell.error();
  shell_ptr = shell->get();
  context.windows[0].visible = false;
  ASSERT_TRUE((*shell)->create_window(context.windows[0]));
  // A deadline, so a broken bridge fails the test instead of hanging it.
  guint timeout = g_timeout_add_seconds(
      60, [](gpointer p) { static_cast<GtkShell*>(p)->exit(3); return G_SOURCE_REMOVE; }, shell_ptr);
  int code = (*shell)->run();
  if (code != 3) g_source_remove(timeout);
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_TRUE(report && report->is_object());
  const auto& r = *report;
  EXPECT_EQ(loads, (std::vector<std::string>{"main:Started", "main:Finished"}));
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["origin"], "kiv://localhost");
  EXPECT_EQ(r["title"], "Kiv");
  EXPECT_EQ(r["setSize"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  EXPECT_EQ(r["echo"], json::parse(R"({"text":"ü \"q\""})").value());
  EXPECT_EQ(r["fails"], "string:失败 / it failed");
  EXPECT_EQ(r["fetch"], "blocked");  // connect-src names only the bridge
  EXPECT_EQ(r["popup"], "refused");
  EXPECT_EQ(r["fallback"], "index");
}

}  // namespace
}  // namespace kiv
