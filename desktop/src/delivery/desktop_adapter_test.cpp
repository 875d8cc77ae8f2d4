/*
 * Exercises the delivery adapter against a scripted fake desktop, from the JSON request down to
 * the keys, field text and clipboard contents that result. The fixture builds two windows, an
 * editor with a text field and a terminal without one, and wires the fake's services into a real
 * adapter. A typical test captures a target, disturbs the desktop, delivers, then compares both
 * the answer and what reached the field. Checkpoint hooks run test code at named moments inside a
 * delivery, and most waiting uses the fake's clock, moved on by hand. Captures and paste targets
 * carry generations, so the order of capture, invalidation and delivery matters throughout.
 */
#include "delivery/desktop_adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "delivery/delivery_texts.hpp"
#include "ports/fake/fake_desktop.hpp"

namespace kiv::delivery {
namespace {

using namespace std::chrono_literals;
using ports::FakeDesktop;
using ports::Selection;

constexpr ports::WindowId kEditor = 0x10;
constexpr ports::WindowId kTerminal = 0x20;
constexpr std::uint32_t kEditorPid = 100;

// Expected refusal for a delivery that stopped before its keys went out. The text is spelled out
// here, so a change to the wording users see makes these tests fail.
std::string unverifiable() {
  return std::string(
      "无法验证原输入框或光标，结果已保留供复制 / Original input or caret could not be verified; copy the result");
}

// Gives each test a fresh desktop with the editor in front and its field focused. Tests change the
// desktop through desk and the adapter's surroundings through live and main_thread.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    // Process 1 stands for the application itself: a window of this process yields an empty target
    // and is refused as a place to paste.
    desk.add_process(1, {3, "kiv", true});
    desk.add_process(kEditorPid, {5, "editor", true});
    desk.add_process(200, {6, "xterm", true});
    // The last value selects the paste keys. The editor gets Control and v with the clipboard,
    // while the terminal gets Shift and Insert with the primary selection.
    desk.add_window(kEditor, {kEditorPid, 0x11, true, false, ports::PasteChord::ctrl_v});
    desk.add_window(kTerminal, {200, 0, true, false, ports::PasteChord::shift_insert_primary});
    ports::ElementInfo edit;
    edit.control_type = ports::kControlEdit;
    edit.enabled = edit.focusable = edit.editable = edit.has_text = edit.can_set_text = true;
    edit.pid = kEditorPid;
    FakeDesktop::FakeElement field;
    field.window = kEditor;
    field.info = edit;
    field.text = u"hello world";
    // An empty selection at offset 5 is a caret between "hello" and the space. Text "X" delivered
    // here therefore gives "helloX world", which is the pattern behind most expected values below.
    field.selections = {{5, 5}};
    entry = desk.add_element(field);
    // The terminal's element is neither editable nor has text, so it cannot be captured with a
    // receipt. It can still be reached by pasting into the current focus or by the compatible
    // paste.
    FakeDesktop::FakeElement terminal;
    terminal.window = kTerminal;
    terminal.info.control_type = ports::kControlWindow;
    terminal.info.enabled = true;
    terminal.info.pid = 200;
    term = desk.add_element(terminal);
    desk.focus_element(entry);
    make_platform();
  }

  // Wires the adapter to this fixture. The callbacks capture this, so the adapter must not outlive
  // the fixture's members.
  void make_platform() {
    PlatformParts parts;
    parts.windows = desk.window_system();
    parts.clipboard = desk.clipboard();
    // Accessibility is passed as a factory rather than an object, so nothing is created until the
    // adapter asks for it.
    parts.accessibility = [this] { return desk.accessibility(); };
    parts.random = &random;
    // Traces can come from a thread other than the test's, hence the lock here and in traced().
    parts.trace = [this](json::Value v) {
      std::lock_guard lock(trace_mutex);
      traces.push_back(std::move(v));
    };
    // Read again at each call, so a test can switch the mode by assigning live after the adapter
    // has been built.
    parts.live = [this] { return live.load(); };
    // A default-constructed thread id equals no running thread, so this answers false until a test
    // assigns main_thread.
    parts.on_main_thread = [this] { return std::this_thread::get_id() == main_thread; };
    platform = std::make_unique<DesktopAdapter>(std::move(parts));
  }

  Result<json::Value> act(json::Value request) { return platform->perform(std::move(request)); }
  // Captures the focused field. The result is dereferenced without a check, which relies on the
  // target action answering with a value even when there is nothing to capture.
  json::Value target() { return *act({{"action", "target"}, {"selection", false}}); }
  // Sends text to an earlier capture. With paste false the adapter types or writes the value
  // directly; with paste true it goes through the clipboard, which also permits line breaks.
  Result<json::Value> deliver(const json::Value& t, const std::string& text, bool paste = false) {
    return act({{"action", "deliver"}, {"target", t}, {"text", text}, {"paste", paste}});
  }
  // Pastes into whatever has the focus now. The generation is read at the moment of the call, so
  // the request is current unless something invalidates it in between; tests of outdated
  // generations build their request by hand.
  Result<json::Value> deliver_current(const std::string& text) {
    return act({{"action", "deliver_current"}, {"text", text}, {"generation", platform->paste_target_generation()}});
  }
  // Searches everything traced since the fixture was built or traces was last cleared. A test that
  // loops over cases has to clear it, or an earlier case's stage would count for a later one.
  bool traced(const std::string& stage) {
    std::lock_guard lock(trace_mutex);
    for (auto& t : traces)
      if (t.contains("uia_stage") && t["uia_stage"] == stage) return true;
    return false;
  }
  // Copies the text under the desktop's mutex, because the adapter's own threads may be changing
  // the field.
  std::u16string field_text() {
    std::lock_guard l(desk.mutex());
    return desk.element(entry).text;
  }

  FakeDesktop desk;
  FakeRandom random;
  std::atomic<bool> live{true};
  // The thread the adapter takes for the main thread (none unless set).
  std::thread::id main_thread;
  std::mutex trace_mutex;
  std::vector<json::Value> traces;
  int entry = 0;
  int term = 0;
  // Declared last so that it is destroyed first: the adapter's threads and callbacks use the
  // desktop, the random source and the trace list, which must still exist while it shuts down.
  std::unique_ptr<DesktopAdapter> platform;
};

// ---- the adapter's own rules ----------------------------------------------

TEST_F(DeliveryTest, RequestsOfTheWrongShapeAreUnsupported) {
  // Action names match exactly, so a capital letter or a trailing space is enough for a refusal. A
  // transfer action is unsupported here too, because the fixture supplies no transfer callback.
  const json::Value requests[] = {json::Value::array(),
                                  json::Value::object(),
                                  {{"action", 3}},
                                  {{"action", "Copy"}},
                                  {{"action", "copy "}},
                                  {{"action", "probe_clipboard"}},
                                  {{"action", "dictionary_import"}}};
  for (const auto& r : requests) {
    auto answer = act(r);
    ASSERT_FALSE(answer) << r.dump();
    EXPECT_EQ(answer.error(), ports::kUnsupportedPlatformAction) << r.dump();
  }
}

// Builds its own adapter because the fixture's has no file chooser. The callback answers with a
// path made from the action it was given, which shows that both the name and the answer pass
// through unchanged.
TEST_F(DeliveryTest, TheFourTransferActionsGoToTheFileChooser) {
  std::vector<std::string> asked;
  PlatformParts parts;
  parts.windows = desk.window_system();
  parts.clipboard = desk.clipboard();
  parts.accessibility = [this] { return desk.accessibility(); };
  parts.random = &random;
  parts.transfer = [&asked](std::string_view action) -> Result<json::Value> {
    asked.emplace_back(action);
    return json::Value{{"path", "/tmp/" + std::string(action)}};
  };
  DesktopAdapter with_dialogs(std::move(parts));
  for (const char* action : {"dictionary_import", "dictionary_export", "corrections_import", "corrections_export"}) {
    auto answer = with_dialogs.perform({{"action", action}});
    ASSERT_TRUE(answer) << action;
    EXPECT_EQ(*answer, (json::Value{{"path", "/tmp/" + std::string(action)}}));
  }
  // The miscapitalised name must be refused before the chooser is asked; the list of asked actions
  // below would otherwise hold a fifth entry.
  auto other = with_dialogs.perform({{"action", "Dictionary_import"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ports::kUnsupportedPlatformAction);
  EXPECT_EQ(asked, (std::vector<std::string>{"dictionary_import", "dictionary_export", "corrections_import",
                                             "corrections_export"}));
}

// The limit is 524288 bytes, which is 512 KiB: that length is accepted and one byte more is
// refused. A NUL inside the text is refused as well, while empty text is a valid copy.
TEST_F(DeliveryTest, CopyChecksItsTextAndWritesTheClipboard) {
  struct Case {
    json::Value request;
    std::string error;
  };
  const Case cases[] = {
      {{{"action", "copy"}}, "Missing clipboard text"},
      {{{"action", "copy"}, {"text", 5}}, "Missing clipboard text"},
      {{{"action", "copy"}, {"text", std::string(524289, 'a')}}, "Invalid clipboard text"},
      {{{"action", "copy"}, {"text", std::string("a\0b", 3)}}, "Invalid clipboard text"},
      {{{"action", "copy"}, {"text", std::string(524288, 'a')}}, ""},
      {{{"action", "copy"}, {"text", ""}}, ""},
      {{{"action", "copy"}, {"text", "中文"}}, ""},
  };
  for (const auto& c : cases) {
    auto answer = act(c.request);
    // An empty error string marks a case that must succeed. The clipboard is then read back, since
    // an ok answer alone would not prove that the text arrived.
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, json::Value({{"ok", true}}));
      auto items = desk.clipboard_items(Selection::clipboard);
      ASSERT_FALSE(items.empty());
      EXPECT_EQ(items[0].data, c.request["text"].get<std::string>());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  // The clipboard cannot be taken.
  const std::pair<ports::OwnFailure, std::string_view> failures[] = {
      {ports::OwnFailure::write_failed, "无法写入剪贴板 / Clipboard write failed"},
      {ports::OwnFailure::owner_unavailable, "Clipboard owner unavailable"},
  };
  // The two ways of failing to take the clipboard keep separate messages, so a caller can tell a
  // failed write from a missing owner.
  for (const auto& [failure, text] : failures) {
    desk.fail_own(failure);
    auto answer = act({{"action", "copy"}, {"text", "lost"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), text);
  }
}

TEST_F(DeliveryTest, ACopyOnTheMainThreadWhileAPasteRunsIsRefusedAtOnce) {
  // Makes the test's own thread count as the main thread, which is where a copy must not block
  // behind a paste that is under way.
  main_thread = std::this_thread::get_id();
  // Two promises fix the interleaving: pasting says that the paste has taken the clipboard, and
  // copied releases it once the copy has been answered. Without them the copy could run before or
  // after the paste and prove nothing.
  std::promise<void> pasting;
  std::promise<void> copied;
  std::shared_future<void> copy_done = copied.get_future().share();
  bool first = true;
  desk.on_checkpoint([&](const std::string& name) {
    // Only the first take of the clipboard is held up. Taking it again for the restore would
    // otherwise call set_value a second time, and a promise throws on that.
    if (name != "own" || !first) return;
    first = false;
    pasting.set_value();
    // A copy that waits for the paste instead of refusing comes after this.
    (void)copy_done.wait_for(20s);
  });
  auto delivery = std::async(std::launch::async, [&] { return deliver_current("粘贴"); });
  pasting.get_future().wait();
  auto busy = act({{"action", "copy"}, {"text", "copied"}});
  // Released before delivery.get(), because the paste is still parked in the hook. In the other
  // order the test would sit out the hook's full 20 seconds.
  copied.set_value();
  EXPECT_TRUE(delivery.get());
  desk.on_checkpoint(nullptr);  // the restore still to come must not reach this test's locals
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "剪贴板正被占用，请重试 / Clipboard busy");
}

TEST_F(DeliveryTest, TargetIdentifiesTheApplicationAndCapturesItsField) {
  auto t = target();
  EXPECT_EQ(t["app"], "editor");
  EXPECT_EQ(t["bundle"], "editor");
  EXPECT_EQ(t["pid"], kEditorPid);
  EXPECT_EQ(t["hwnd"], kEditor);
  EXPECT_EQ(t["input_adapter"], "uia_unicode");
  EXPECT_EQ(t["delivery_supported"], true);
  // The length counts the selected text, not the field: the caret selects nothing, so it is 0
  // although the field holds 11 characters.
  EXPECT_EQ(t["length"], 0);
  EXPECT_EQ(t["input_token"].get<std::string>().size(), 32u);
  EXPECT_TRUE(traced("request_capture"));
  // Keys come out in byte order.
  EXPECT_TRUE(
      json::write(t).starts_with("{\"app\":\"editor\",\"bundle\":\"editor\",\"delivery_supported\":true,\"hwnd\""));
}

// Whatever is in front, the answer is a value. No window or the application's own window gives an
// empty object; a window that cannot take a verified delivery still names its application but says
// that delivery is unsupported.
TEST_F(DeliveryTest, TargetNeverFails) {
  struct Case {
    std::function<void()> arrange;
    json::Value expected_subset;
  };
  const Case cases[] = {
      {[&] { desk.set_foreground(0); }, json::Value::object()},
      {[&] {
         desk.add_window(0x30, {1, 0});
         desk.set_foreground(0x30);
       },
       json::Value::object()},
      {[&] {
         // Process details that cannot be had blank the names only. The field itself can still be
         // captured, so delivery stays supported.
         desk.add_process(kEditorPid, {5, "editor", false});
       },
       {{"app", ""}, {"name", ""}, {"delivery_supported", true}}},
      {[&] { desk.element(entry).info.password = true; },
       {{"app", "editor"}, {"delivery_supported", false}, {"selection", ""}, {"length", 0}}},
      {[&] { desk.set_foreground(kTerminal); }, {{"app", "xterm"}, {"delivery_supported", false}}},
  };
  for (const auto& c : cases) {
    // Brings the editor back to the front after a case that moved the foreground. The process
    // entry and the password flag are put back at the end of the loop.
    desk.focus_element(entry);
    c.arrange();
    auto t = target();
    // An empty expectation means that the whole answer must be empty; otherwise only the listed
    // keys are compared.
    if (c.expected_subset.empty()) {
      EXPECT_EQ(t, json::Value::object());
    }
    for (auto& [k, v] : c.expected_subset.items()) EXPECT_EQ(t[k], v) << k;
    desk.add_process(kEditorPid, {5, "editor", true});
    desk.element(entry).info.password = false;
  }
}

// ---- typed delivery with a receipt -----------------------------------------

TEST_F(DeliveryTest, TypedDeliveryIsVerifiedAndUsesTheCaptureUp) {
  auto t = target();
  auto answer = deliver(t, "中文🙂");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", true}, {"input_adapter", "uia_unicode"}}));
  EXPECT_EQ(field_text(), u"hello中文🙂 world");
  EXPECT_TRUE(traced("unicode_receipt_verified"));
  // A capture serves one delivery. The second is refused even though the field is still focused,
  // so a repeated request cannot insert text twice.
  auto again = deliver(t, "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), unverifiable());
  EXPECT_EQ(field_text(), u"hello中文🙂 world");
}

// Separates two refusals that tell the user different things. If nothing was typed, the original
// could not be verified and copying is harmless; once any key went out, the receipt is unconfirmed
// and the user must look at the field first.
TEST_F(DeliveryTest, TypedDeliveryRefusesOrReportsTheReceipt) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void()> arrange;  // after the capture
    std::string error;
    bool typed_anything;
  };
  const std::string receipt(
      "输入框未确认完整接收，请检查原文后复制，避免重复 / Receipt not confirmed; inspect the original field before copying to avoid duplication");
  const Case cases[] = {
      {"empty text", "", [] {}, unverifiable(), false},
      {"line break without paste", "a\nb", [] {}, unverifiable(), false},
      {"control character", "a\tb", [] {}, unverifiable(), false},
      {"user typed since", "x", [&] { desk.element(entry).text = u"hello there"; }, unverifiable(), false},
      {"new capture since", "x", [&] { target(); }, unverifiable(), false},
      {"keys held", "x", [&] { desk.set_keys_held(true); }, unverifiable(), false},
      {"application rewrites", "abc",
       [&] {
         desk.element(entry).rewrite = [](std::u16string s) {
           for (auto& c : s) c = static_cast<char16_t>(std::toupper(c));
           return s;
         };
       },
       receipt, true},
      {"no keys accepted", "abc", [&] { desk.accept_only(0); }, unverifiable(), false},
      {"short send", "abcdef",
       [&] {
         // Part of the six characters goes out and then the keys are cut short. The round size is
         // not reset at the top of the loop, so a case added after this one would also run with
         // rounds of two.
         desk.accept_only(2);
         desk.set_round_size(2);
       },
       receipt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk.element(entry).text = u"hello world";
    desk.element(entry).selections = {{5, 5}};
    desk.element(entry).rewrite = nullptr;
    desk.set_keys_held(false);
    desk.accept_only(-1);
    desk.focus_element(entry);
    // The typed log keeps growing across the cases, so only its growth during this delivery says
    // whether keys went out.
    const auto typed_before = desk.typed().size();
    auto t = target();
    c.arrange();
    auto answer = deliver(t, c.text);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(desk.typed().size() > typed_before, c.typed_anything);
  }
}

// A timed-out read is tried again: one or two timeouts still give a usable capture. A count of -1
// keeps the application silent for good, and the capture then gives up instead of hanging.
TEST_F(DeliveryTest, CaptureAsksAnApplicationTooBusyToAnswerAgain) {
  struct Case {
    const char* name;
    int timeouts;  // element reads that time out from the start of the capture
    bool supported;
  };
  const Case cases[] = {
      {"answers at once", 0, true},
      {"one call times out", 1, true},
      {"two calls time out", 2, true},
      {"never answers", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk.time_out_element_info(c.timeouts);
    // Measured on the desktop's clock, so the bound holds for simulated time and does not depend
    // on how fast the machine is.
    const auto before = desk.now();
    auto t = target();
    desk.time_out_element_info(0);
    EXPECT_EQ(t["delivery_supported"], c.supported);
    EXPECT_EQ(traced("capture_call_timed_out"), c.timeouts != 0);
    // However long the application stays silent, the capture has an end.
    EXPECT_LE(desk.now() - before, std::chrono::seconds(6));
    // Taken only after the last call to traced(), which locks the same non-recursive mutex.
    // Clearing keeps this case's timeout trace from satisfying the next one.
    std::lock_guard lock(trace_mutex);
    traces.clear();
  }
}

TEST_F(DeliveryTest, ReceiptWaitsOutAnApplicationTooBusyToAnswerForAWhile) {
  struct Case {
    const char* name;
    int timeouts;  // element reads that time out once the typing is done
    bool verified;
  };
  const Case cases[] = {
      {"answers at once", 0, true},
      {"two calls time out", 2, true},
      {"never answers again", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk.element(entry).text = u"hello world";
    desk.element(entry).selections = {{5, 5}};
    desk.focus_element(entry);
    auto t = target();
    // The application falls silent as the text arrives.
    desk.element(entry).rewrite = [&](std::u16string text) {
      desk.time_out_element_info(c.timeouts);
      return text;
    };
    const auto before = desk.now();
    auto answer = deliver(t, "abc");
    desk.element(entry).rewrite = nullptr;
    desk.time_out_element_info(0);
    EXPECT_EQ(answer.has_value(), c.verified) << (answer ? "" : answer.error());
    if (!answer) {
      EXPECT_EQ(
          answer.error(),
          "输入框未确认完整接收，请检查原文后复制，避免重复 / Receipt not confirmed; inspect the original field before copying to avoid duplication");
    }
    // Holds in the unconfirmed case too: the text did arrive, and only the proof is lacking. This
    // is why the message warns about duplication.
    EXPECT_EQ(field_text(), u"helloabc world");
    // However long the application stays silent, the wait has an end.
    EXPECT_LE(desk.now() - before, std::chrono::seconds(8));
  }
}

// A page that mirrors its field into its title renames the window while
// the keys go out, so the window's own element is not found again from the
// window: the receipt still reads the field captured inside it.
TEST_F(DeliveryTest, ReceiptHoldsWhenTheWindowsOwnElementCannotBeFoundAgain) {
  auto t = target();
  // Done after the capture, so the target itself is complete and only the later lookup from the
  // window fails.
  desk.lose_window_elements();
  auto answer = deliver(t, "标题");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["verified"], true);
  EXPECT_EQ(field_text(), u"hello标题 world");
}

TEST_F(DeliveryTest, TheRightTextWithTheCaretElsewhereIsNotConfirmed) {
  auto t = target();
  // The application keeps the text but puts the caret back at the start.
  desk.on_checkpoint([&](const std::string& name) {
    // Three characters typed at offset 5 should leave the caret at 8. Moving it to 0 leaves the
    // text right and the position wrong, and the receipt requires both.
    if (name == "typed") desk.element(entry).selections = {{0, 0}};
  });
  auto answer = deliver(t, "abc");
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error(),
      "输入框未确认完整接收，请检查原文后复制，避免重复 / Receipt not confirmed; inspect the original field before copying to avoid duplication");
  EXPECT_EQ(field_text(), u"helloabc world");
}

TEST_F(DeliveryTest, TypingStopsWhenTheFocusMovesBetweenRounds) {
  // With rounds of two, "abcdef" would take three rounds. The focus moves at the first round's
  // checkpoint, so "ab" is out and "cdef" must stay unsent instead of landing in the terminal.
  desk.set_round_size(2);
  auto t = target();
  desk.on_checkpoint([&](const std::string& name) {
    if (name == "type_round") desk.set_foreground(kTerminal);
  });
  auto answer = deliver(t, "abcdef");
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error(),
      "输入框未确认完整接收，请检查原文后复制，避免重复 / Receipt not confirmed; inspect the original field before copying to avoid duplication");
  EXPECT_EQ(desk.typed(), u"ab");
}

// The typing can outlast its caller's wait (a slow target on a loaded
// machine). Once keys went out, "not delivered" would invite the user to
// paste the text a second time: the caller waits for the worker's answer.
TEST_F(DeliveryTest, ACallerThatWaitedOutTheTypingStillGetsTheWorkersAnswer) {
  // One character per round gives "ab" a checkpoint partway through the typing, where the worker
  // can be stalled after keys have begun to go out.
  desk.set_round_size(1);
  auto t = target();
  bool stalled = false;
  desk.on_checkpoint([&](const std::string& name) {
    // Stalls once only, so the second round finishes promptly after the caller's first wait has
    // run out.
    if (name != "type_round" || stalled) return;
    stalled = true;
    std::this_thread::sleep_for(5300ms);  // the caller waits on the real clock
  });
  auto answer = deliver(t, "ab");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", true}, {"input_adapter", "uia_unicode"}}));
  EXPECT_EQ(field_text(), u"helloab world");
}

TEST_F(DeliveryTest, SelectionIsReplacedAndReturnSourceBringsTheWindowBack) {
  // Offsets 6 to 11 cover "world", so the capture reports that word with length 5, and a delivery
  // must replace it instead of inserting beside it.
  desk.element(entry).selections = {{6, 11}};
  auto t = target();
  EXPECT_EQ(t["selection"], "world");
  EXPECT_EQ(t["length"], 5);
  desk.set_foreground(kTerminal);
  auto back = act({{"action", "return_source"}, {"target", t}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, json::Value({{"ok", true}}));
  EXPECT_EQ(desk.window_system()->foreground_window(), kEditor);

  desk.element(entry).selections = {{6, 11}};
  t = target();
  // The terminal is in front when the delivery starts, so the delivery has to bring the editor
  // back itself before it types.
  desk.set_foreground(kTerminal);
  auto typed = deliver(t, "there");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(field_text(), u"hello there");
}

TEST_F(DeliveryTest, ActivationThatIsRefusedOrNeverComesIsUnverifiable) {
  // Covers a window system that refuses the activation and one that silently does nothing. In both
  // the adapter must notice that the window did not come forward and type nothing into the
  // terminal.
  for (auto policy : {FakeDesktop::Activation::deny, FakeDesktop::Activation::ignore}) {
    desk.focus_element(entry);
    auto t = target();
    desk.set_foreground(kTerminal);
    desk.set_activation(policy);
    auto answer = deliver(t, "x");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), unverifiable());
    desk.set_activation(FakeDesktop::Activation::grant);
  }
  EXPECT_EQ(field_text(), u"hello world");
}

TEST_F(DeliveryTest, ValueWayWritesOnceAndPlacesTheCaret) {
  // With live false, a field that allows direct writing has its value set in one step. The typed
  // log must therefore stay empty.
  live = false;
  auto t = target();
  EXPECT_EQ(t["input_adapter"], "uia_value");
  auto answer = deliver(t, "X");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", true}, {"input_adapter", "uia_value"}}));
  EXPECT_EQ(field_text(), u"helloX world");
  // The caret was at 5 and one character was inserted, so it belongs at 6. Setting a whole value
  // does not by itself leave the caret there, so the adapter has to place it.
  EXPECT_EQ(desk.element(entry).selections[0].start, 6u);
  EXPECT_TRUE(desk.typed().empty());
  // A field without a direct write (a web page's) takes the typing way
  // with its receipt instead, in this mode too.
  desk.element(entry).info.can_set_text = false;
  t = target();
  EXPECT_EQ(t["input_adapter"], "uia_unicode");
  answer = deliver(t, "Y");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["input_adapter"], "uia_unicode");
  EXPECT_EQ(field_text(), u"helloXY world");
}

// Each case changes one property of an otherwise acceptable field, and the capture must then
// report delivery as unsupported. Where a stage is given, the trace must also name that reason.
TEST_F(DeliveryTest, SnapshotRefusesShapesItCannotExpress) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop::FakeElement&)> arrange;
    const char* stage;  // nullptr: refused without a detail
  };
  const Case cases[] = {
      {"read-only", [](auto& e) { e.info.editable = false; }, "patterns_rejected"},
      {"password", [](auto& e) { e.info.password = true; }, nullptr},
      {"document control", [](auto& e) { e.info.control_type = ports::kControlDocument; }, nullptr},
      {"8192 bytes",
       [](auto& e) {
         // The bound is on bytes, and each of these letters takes one, so 8192 of them are already
         // too many.
         e.text = std::u16string(8192, u'a');
         e.selections = {{0, 0}};
       },
       "value_byte_bound_rejected"},
      {"two selections",
       [](auto& e) {
         e.selections = {{0, 1}, {2, 3}};
       },
       "selection_count_rejected"},
      {"split surrogate",
       [](auto& e) {
         // Offsets count UTF-16 units: the emoji occupies units 1 and 2, so a caret at 2 lies
         // between its halves and no valid text could be inserted there.
         e.text = u"a🙂b";
         e.selections = {{2, 2}};
       },
       nullptr},
      {"beyond the end",
       [](auto& e) {
         // The field has 11 units, so a selection that ends at 40 cannot describe a real range.
         e.selections = {{3, 40}};
       },
       "selection_bounds_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(desk.mutex());
      // Rebuilt from a default element for each case, so that no flag, text or selection from the
      // previous one remains.
      desk.element(entry) = FakeDesktop::FakeElement{};
      auto& e = desk.element(entry);
      e.window = kEditor;
      e.info.control_type = ports::kControlEdit;
      e.info.enabled = e.info.focusable = e.info.editable = e.info.has_text = e.info.can_set_text = true;
      e.info.pid = kEditorPid;
      e.text = u"hello world";
      e.selections = {{5, 5}};
      c.arrange(e);
    }
    desk.focus_element(entry);
    {
      // The lock ends with this block because target() writes traces, which takes the same mutex.
      std::lock_guard lock(trace_mutex);
      traces.clear();
    }
    EXPECT_EQ(target()["delivery_supported"], false);
    if (c.stage) {
      EXPECT_TRUE(traced(c.stage));
    }
  }
}

TEST_F(DeliveryTest, EndCaretAndEmptyParagraphAreAccepted) {
  // Offset 11 equals the length of "hello world". A caret just behind the last character is a
  // valid position and not out of bounds.
  desk.element(entry).selections = {{11, 11}};
  auto t = target();
  ASSERT_EQ(t["delivery_supported"], true);
  ASSERT_TRUE(deliver(t, "!"));
  EXPECT_EQ(field_text(), u"hello world!");
}

// ---- paste into the current focus ------------------------------------------

TEST_F(DeliveryTest, DeliverCurrentPastesRestoresTheUsersClipboardLater) {
  desk.user_copy(Selection::clipboard, {{"image/png", "image/png", 8, std::string(1000, '\x89')}});
  auto answer = deliver_current("粘贴");
  ASSERT_TRUE(answer) << answer.error();
  // The answer is ok but verified is false: a paste into the current focus has no captured field
  // to read back.
  EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", false}, {"input_adapter", "current_paste"}}));
  EXPECT_EQ(field_text(), u"hello粘贴 world");
  EXPECT_EQ(desk.key_log(), (std::vector<std::string>{"Control_L down", "v down", "v up", "Control_L up"}));
  // The pasted text stays until the application has fetched it and things were quiet.
  EXPECT_EQ(desk.clipboard_items(Selection::clipboard)[0].target, "UTF8_STRING");
  // Moves the clock past the quiet time after the fetch. The explicit poll then runs the due
  // restore on this thread, so the result does not depend on when the watcher wakes.
  desk.advance(400ms);
  platform->clipboard().poll_pending();
  ASSERT_EQ(desk.clipboard_items(Selection::clipboard).size(), 1u);
  EXPECT_EQ(desk.clipboard_items(Selection::clipboard)[0].target, "image/png");
}

// The watcher sleeps while no restore is pending; a paste wakes it, and the
// restore then runs by itself once it is due.
TEST_F(DeliveryTest, APendingRestoreRunsWithoutBeingAskedAfterTheWatcherSlept) {
  desk.user_copy(Selection::clipboard, {{"image/png", "image/png", 8, std::string(1000, '\x89')}});
  ASSERT_TRUE(deliver_current("粘贴"));
  desk.advance(400ms);
  // Real time limits this wait, because the watcher is a real thread, although the restore became
  // due through the fake clock. The loop ends as soon as the image is back, and the 30 seconds
  // matter only when it never returns.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (desk.clipboard_items(Selection::clipboard)[0].target != "image/png" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(desk.clipboard_items(Selection::clipboard)[0].target, "image/png");
  EXPECT_FALSE(platform->clipboard().has_pending());
}

// The application that reads its paste only after the user's clipboard is
// back still gets the dictated text; a later paste and other applications
// get the user's content.
TEST_F(DeliveryTest, ALateReaderOfThePasteGetsTheTextOthersTheUsersClipboard) {
  // The editor leaves the paste unread, so the restore has to come from the longer wait and not
  // from a completed fetch.
  desk.set_paste_fetches(false);
  desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "user"}});
  std::uint32_t keys = 0;
  desk.on_checkpoint([&](const std::string& name) {
    // Keeps the server time of the paste keys, by which a read belonging to this paste can be told
    // from a later one.
    if (name == "paste") keys = desk.server_time();
  });
  ASSERT_TRUE(deliver_current("听写"));
  desk.on_checkpoint({});
  desk.advance(6s);
  platform->clipboard().poll_pending();
  const auto text = [&](ports::WindowId window, std::uint32_t time) {
    auto items = desk.read_paste(Selection::clipboard, window, time);
    return items.empty() ? std::string() : items[0].data;
  };
  // Both the window and the time have to match. The editor asking with the time of the paste keys
  // gets the dictated text; the editor with a later time, or the terminal with the same time, gets
  // the user's content.
  EXPECT_EQ(text(kEditor, keys), "听写");
  EXPECT_EQ(text(kEditor, desk.server_time()), "user");
  EXPECT_EQ(text(kTerminal, keys), "user");
  EXPECT_EQ(desk.clipboard_items(Selection::clipboard)[0].data, "user");
}

TEST_F(DeliveryTest, PendingRestoreGivesWayToALaterUserCopy) {
  desk.set_paste_fetches(false);
  desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "old"}});
  ASSERT_TRUE(deliver_current("new"));
  // The user copies while the restore is still pending. When it comes due it must find that the
  // clipboard has changed hands and drop the old content instead of overwriting the new.
  desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "mine"}});
  desk.advance(3100ms);
  platform->clipboard().poll_pending();
  EXPECT_EQ(desk.clipboard_items(Selection::clipboard)[0].data, "mine");
}

// Each refusal must come before the clipboard is written, so the epoch stays the same and no paste
// is counted. A null generation in a case means the current one.
TEST_F(DeliveryTest, DeliverCurrentRefusals) {
  struct Case {
    const char* name;
    json::Value generation;
    std::function<void()> arrange;
    std::string text;
    std::string error;
    bool clipboard_touched;
  };
  const std::string no_focus(
      "当前没有可用的外部输入位置，请复制历史结果 / No external input focus; copy the saved result");
  const Case cases[] = {
      {"negative generation", -1, [] {}, "x", unverifiable(), false},
      {"fraction", 1.5, [] {}, "x", unverifiable(), false},
      {"own window", nullptr,
       [&] {
         desk.add_window(0x30, {1, 0});
         desk.set_foreground(0x30);
       },
       "x", no_focus, false},
      {"stale generation", nullptr, [&] { platform->clear_paste_target(); }, "x", no_focus, false},
      {"read-only field", nullptr,
       [&] {
         desk.element(entry).info.editable = false;
         desk.element(entry).read_only_attribute = true;
         desk.element(entry).info.can_set_text = false;
       },
       "x", unverifiable(), false},
      {"empty text", nullptr, [] {}, "", std::string("输入文字无效"), false},
      {"C1 control", nullptr, [] {}, "a\u0085", std::string("输入文字无效"), false},
      {"keys held", nullptr, [&] { desk.set_keys_held(true); }, "x", std::string("请松开按键，结果已保留"), false},
      {"busy backup", nullptr, [&] { desk.fail_backup(std::string(kClipboardFormatUnsupported)); }, "x",
       std::string(kClipboardFormatUnsupported), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk.focus_element(entry);
    desk.set_keys_held(false);
    desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "mine"}});
    const auto epoch = desk.clipboard_epoch(Selection::clipboard);
    // Read before arrange runs. That order makes the stale case work: clear_paste_target then
    // moves the adapter on, and the number taken here is out of date.
    json::Value generation = c.generation.is_null() ? json::Value(platform->paste_target_generation()) : c.generation;
    c.arrange();
    auto answer = act({{"action", "deliver_current"}, {"text", c.text}, {"generation", generation}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(desk.clipboard_epoch(Selection::clipboard) != epoch, c.clipboard_touched);
    EXPECT_EQ(desk.pastes(), 0);
    // Makes the field editable again for the next case. Held keys and the focus are reset at the
    // top of the loop.
    auto& e = desk.element(entry);
    e.info.editable = e.info.can_set_text = true;
    e.read_only_attribute = false;
  }
}

// A paste is four key events: Control down, v down, v up, Control up. If the system accepts only
// the first few, the adapter releases what it pressed, so that no key stays down for the user.
TEST_F(DeliveryTest, ShortPasteSendsTheOwedKeyUps) {
  struct Case {
    int accepted;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"Control_L down", "Control_L up"}},
      {2, {"Control_L down", "v down", "v up", "Control_L up"}},
      {3, {"Control_L down", "v down", "v up", "v up", "Control_L up"}},
  };
  for (const auto& c : cases) {
    desk.accept_only(c.accepted);
    const auto before = desk.key_log().size();
    auto answer = deliver_current("x");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "粘贴接收未确认，请检查原框后复制；不会自动重试 / Paste not confirmed; inspect before copying");
    auto log = desk.key_log();
    // Compares just the events added by this case, since the key log runs on through the loop.
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.log)
        << c.accepted;
    desk.accept_only(-1);
  }
}

TEST_F(DeliveryTest, KeysPressedAfterTheWriteStopThePasteAndGiveTheClipboardBack) {
  desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "mine"}});
  desk.on_checkpoint([&](const std::string& name) {
    // Falls after the clipboard has been taken but before the paste keys. Sent now, the shortcut
    // would combine with keys the user is holding, so the paste stops and the clipboard goes back
    // to the user's content.
    if (name == "own") desk.set_keys_held(true);
  });
  auto answer = deliver_current("dictated");
  desk.set_keys_held(false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "按键状态变化，结果已保留");
  EXPECT_EQ(desk.pastes(), 0);
  ASSERT_FALSE(desk.clipboard_items(Selection::clipboard).empty());
  EXPECT_EQ(desk.clipboard_items(Selection::clipboard)[0].data, "mine");
}

TEST_F(DeliveryTest, ACopyRightAfterTheWriteIsNeverPastedOver) {
  bool copied = false;
  desk.on_checkpoint([&](const std::string& name) {
    // The user's copy arrives between the write and the keys. Pasting would now insert the user's
    // content instead of the dictated text, so the keys must not be sent, and nothing may be
    // restored over the copy.
    if (name == "own" && !copied) {
      copied = true;
      desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "mine"}});
    }
  });
  auto answer = deliver_current("x");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "剪贴板已变化，未派发粘贴，结果已保留 / Clipboard changed; paste not dispatched");
  EXPECT_EQ(desk.pastes(), 0);
  EXPECT_EQ(desk.clipboard_items(Selection::clipboard)[0].data, "mine");
}

TEST_F(DeliveryTest, TerminalPasteUsesPrimaryWithShiftInsert) {
  desk.focus_element(term);
  desk.user_copy(Selection::primary, {{"UTF8_STRING", "UTF8_STRING", 8, "selected"}});
  auto answer = deliver_current("ls");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(desk.key_log(), (std::vector<std::string>{"Shift_L down", "Insert down", "Insert up", "Shift_L up"}));
  // The terminal's paste uses the primary selection alone, so the ordinary clipboard, empty from
  // the start, must still be empty.
  EXPECT_TRUE(desk.clipboard_items(Selection::clipboard).empty());
}

// A terminal's shell may run each pasted line at once: its paste carries no
// line break, while another application's keeps them.
TEST_F(DeliveryTest, LineBreaksBecomeSpacesOnlyInATerminalsPaste) {
  struct Case {
    int element;
    std::string text;
    std::string pasted;
  };
  const Case cases[] = {
      {term, "ls\n", "ls "},
      {term, "echo a > f\r\necho b\rrm f\nend", "echo a > f echo b rm f end"},
      {term, "\n\n中文\t", "  中文\t"},
      {entry, "a\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    desk.focus_element(c.element);
    desk.set_paste_fetches(false);
    auto answer = deliver_current(c.text);
    ASSERT_TRUE(answer) << answer.error();
    const auto selection = c.element == term ? Selection::primary : Selection::clipboard;
    EXPECT_EQ(desk.clipboard_items(selection)[0].data, c.pasted);
    // Lets this case's restore come due and run, so that the next case starts without one pending.
    desk.advance(3100ms);
    platform->clipboard().poll_pending();
  }
}

// The compatible paste is for a window whose content cannot be read. The check returns a target
// that goes through the ordinary deliver action, but the answer stays unverified because there is
// no field to compare.
TEST_F(DeliveryTest, CompatPasteServesTheOpaqueWindowOnce) {
  desk.focus_element(term);
  auto t = platform->compat_paste_class_check(kTerminal, 200);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["input_adapter"], "compat_paste");
  EXPECT_EQ((*t)["receipt_supported"], false);
  auto answer = deliver(*t, "echo");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", false}, {"input_adapter", "compat_paste"}}));
  EXPECT_EQ(desk.pastes(), 1);
  // The target is used up by its first delivery, so repeating the request must not paste a second
  // time; the count stays at 1.
  auto again = deliver(*t, "echo");
  ASSERT_FALSE(again);
  EXPECT_EQ(desk.pastes(), 1);
  // An editable field is no compatible paste target.
  desk.focus_element(entry);
  EXPECT_FALSE(platform->compat_paste_class_check(kEditor, kEditorPid));
  // Expired after an hour.
  desk.focus_element(term);
  t = platform->compat_paste_class_check(kTerminal, 200);
  ASSERT_TRUE(t);
  // One second more than the 3600 in an hour, so an otherwise unused target has just run out.
  desk.advance(3601s);
  EXPECT_FALSE(deliver(*t, "echo"));
}

TEST_F(DeliveryTest, CompatPasteChecksTheCapturedWindowNotTheOneInFrontNow) {
  // The start captured the terminal; before its check runs the user moved
  // to another terminal window. The check must not bind the paste there.
  constexpr ports::WindowId kOther = 0x30;
  // The second terminal has a process of its own and would be acceptable by itself. Being refused
  // therefore comes from the mismatch with the captured window and not from its kind.
  desk.add_process(300, {7, "xterm", true});
  desk.add_window(kOther, {300, 0, true, false, ports::PasteChord::shift_insert_primary});
  FakeDesktop::FakeElement other;
  other.window = kOther;
  other.info.control_type = ports::kControlWindow;
  other.info.enabled = true;
  other.info.pid = 300;
  const int elsewhere = desk.add_element(other);
  desk.focus_element(elsewhere);
  auto moved = platform->compat_paste_class_check(kTerminal, 200);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), unverifiable());
  // A window that does not belong to the captured process is refused too.
  EXPECT_FALSE(platform->compat_paste_class_check(kOther, 200));
  EXPECT_EQ(desk.pastes(), 0);
}

TEST_F(DeliveryTest, PasteWayOfTheCaptureVerifiesAndRestoresAtOnce) {
  desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "mine"}});
  auto t = target();
  // Unlike typing, the paste way accepts a line break. Its receipt reads the field back, so the
  // user's clipboard can return before the answer does; no clock step or poll is needed before the
  // check below.
  auto answer = deliver(t, "one\ntwo", true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["input_adapter"], "uia_paste");
  EXPECT_EQ(field_text(), u"helloone\ntwo world");
  EXPECT_EQ(desk.clipboard_items(Selection::clipboard)[0].data, "mine");
}

// ---- clipboard transaction --------------------------------------------------

// The application reads the paste seconds after the keys: the receipt waits
// for its fetch and then for the text to show, up to a limit.
TEST_F(DeliveryTest, PasteReceiptWaitsForAnApplicationThatReadsLate) {
  struct Case {
    std::chrono::milliseconds read_after;
    bool verified;
  };
  // The first two reads come within the limit and are confirmed. At 8000 ms the receipt has
  // already given up, so that limit lies somewhere above 5500 ms.
  const Case cases[] = {{2500ms, true}, {5500ms, true}, {8000ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_after.count());
    {
      std::lock_guard l(desk.mutex());
      desk.element(entry).text = u"hello world";
      desk.element(entry).selections = {{5, 5}};
    }
    desk.set_paste_fetches(false);
    auto t = target();
    bool fetched = false;
    ports::MonotonicTime keys{};
    // Plays an application that reads late. The time of the paste keys is noted, and at the first
    // sleep at least read_after later the paste is fetched once. The default time value means that
    // no keys have gone out yet, so earlier sleeps are ignored.
    desk.on_checkpoint([&](const std::string& name) {
      if (name == "paste") keys = desk.now();
      if (name == "sleep" && !fetched && keys != ports::MonotonicTime{} && desk.now() - keys >= c.read_after) {
        fetched = true;
        desk.fetch_paste(Selection::clipboard);
      }
    });
    auto answer = deliver(t, "迟到", true);
    // Removes the hook before its captured locals go out of scope, since a later sleep in the
    // adapter would still call it.
    desk.on_checkpoint({});
    if (c.verified) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["verified"], true);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), kReceiptNotConfirmed);
    }
  }
}

// A restore goes ahead only while the clipboard still holds that very transaction. The first is
// untouched and succeeds, the second finds a later copy, and the third carries a marker that no
// longer matches.
TEST_F(DeliveryTest, ClipboardRaceKeepsTheUsersCopies) {
  auto& layer = platform->clipboard();
  ASSERT_TRUE(layer.seed_synthetic("Kiv synthetic clipboard baseline"));
  auto t1 = layer.write_transaction(Selection::clipboard, "Kiv synthetic pending paste", {});
  ASSERT_TRUE(t1);
  EXPECT_TRUE(layer.restore(*t1));
  EXPECT_EQ(layer.check_synthetic("Kiv synthetic clipboard baseline", true), true);
  auto t2 = layer.write_transaction(Selection::clipboard, "Kiv synthetic pending paste", {});
  ASSERT_TRUE(t2);
  ASSERT_TRUE(layer.seed_synthetic("Kiv synthetic later user copy"));
  EXPECT_FALSE(layer.restore(*t2));
  EXPECT_EQ(layer.check_synthetic("Kiv synthetic later user copy", true), true);
  auto t3 = layer.write_transaction(Selection::clipboard, "Kiv synthetic pending paste", {});
  ASSERT_TRUE(t3);
  // Flipping one bit is enough to make the marker differ. The refused restore leaves the pending
  // text in place, so the earlier user copy is not found by the last check.
  t3->marker[0] ^= 1;
  EXPECT_FALSE(layer.restore(*t3));
  EXPECT_EQ(layer.check_synthetic("Kiv synthetic later user copy", false), false);
}

TEST_F(DeliveryTest, BackupLimits) {
  struct Case {
    std::size_t entries;
    std::size_t each;
    std::string error;
  };
  // Up to 64 items are accepted and the 65th is refused as unsupported. Two items of 8 MiB still
  // pass, while one more byte in each is too large. An item without data is valid and is kept in
  // the backup.
  const Case cases[] = {
      {64, 1, ""},
      {65, 1, std::string(kClipboardFormatUnsupported)},
      {2, 8 * 1024 * 1024, ""},
      {2, 8 * 1024 * 1024 + 1, std::string(kClipboardBackupTooLarge)},
      {1, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<ports::ClipboardItem> items;
    for (std::size_t i = 0; i < c.entries; ++i)
      items.push_back({"x-" + std::to_string(i), "x", 8, std::string(c.each, 'b')});
    desk.user_copy(Selection::clipboard, items);
    auto backup = platform->clipboard().backup(Selection::clipboard);
    if (c.error.empty()) {
      ASSERT_TRUE(backup) << c.entries;
      EXPECT_EQ(*backup, items);
    } else {
      ASSERT_FALSE(backup);
      EXPECT_EQ(backup.error(), c.error);
    }
  }
}

TEST_F(DeliveryTest, WriteWithAFailingRecheckLeavesTheClipboard) {
  desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "mine"}});
  const auto epoch = desk.clipboard_epoch(Selection::clipboard);
  // The recheck is the last chance to stop before the clipboard is taken. Its own error is handed
  // to the caller, and the unchanged epoch shows that ownership did not move even briefly.
  auto tx = platform->clipboard().write_transaction(Selection::clipboard, "x", [] { return Status(fail("gone")); });
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error(), "gone");
  EXPECT_EQ(desk.clipboard_epoch(Selection::clipboard), epoch);
}

// ---- the worker ---------------------------------------------------------------

TEST_F(DeliveryTest, InvalidateBeforeAnyRequestStartsNoWorker) {
  // Invalidating only raises the generation, so two calls give 2. It needs no worker, and starting
  // one just to cancel nothing would be wasted effort.
  platform->invalidate_uia_captures();
  platform->invalidate_uia_captures();
  EXPECT_FALSE(platform->uia().started());
  EXPECT_EQ(platform->uia().generation(), 2u);
}

TEST_F(DeliveryTest, RequestOfAnOlderGenerationIsRefusedWithoutTouchingTheTree) {
  UiaRequest request;
  request.kind = UiaKind::capture;
  request.window = kEditor;
  request.process_id = kEditorPid;
  // Takes the current generation and lets it go stale before the call. The request must be turned
  // away before any capture work begins, which the absent trace confirms.
  request.generation = platform->uia().generation();
  platform->invalidate_uia_captures();
  auto answer = platform->uia().call(std::move(request));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), unverifiable());
  EXPECT_FALSE(traced("capture_worker"));
}

// Captures with typed and pasted deliveries, pastes into the current focus
// and invalidations, all at once. Whatever wins each race, a delivery that
// failed before its keys went out typed nothing, every confirmed text is in
// the field once, and the user's clipboard is back at the end.
class DeliveryRacesConcurrent : public DeliveryTest {};

TEST_F(DeliveryRacesConcurrent, DeliveriesPastesAndInvalidationsKeepTheFieldAndTheClipboardWhole) {
  desk.user_copy(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "user's"}});
  // Atomic because the counts are shared between threads. Typed and pasted deliveries are counted
  // apart, since they may fail in different ways.
  struct Tally {
    std::atomic<int> confirmed{0};
    std::atomic<int> after_dispatch{0};  // may or may not have arrived
    std::atomic<int> other{0};
  };
  Tally typed;
  Tally pasted;
  // Sorts an answer by what it allows in the field. A refusal made before dispatch is deliberately
  // counted nowhere: it promises that nothing was typed, and the upper bound on the letters below
  // would expose a broken promise.
  const auto count = [](Tally& tally, const Result<json::Value>& answer) {
    if (answer)
      ++tally.confirmed;
    else if (
        answer.error() ==
        "输入框未确认完整接收，请检查原文后复制，避免重复 / Receipt not confirmed; inspect the original field before copying to avoid duplication")
      ++tally.after_dispatch;
    else if (
        answer.error() !=
        "无法验证原输入框或光标，结果已保留供复制 / Original input or caret could not be verified; copy the result")
      ++tally.other;
  };
  constexpr int kRounds = 25;
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // Odd rounds paste and even rounds type, so the 25 rounds make 13 typed and 12 pasted
      // deliveries into the same field.
      for (int i = 0; i < kRounds; ++i) count(typed, deliver(target(), "x", i % 2 == 1));
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) count(pasted, deliver_current("y"));
    });
    threads.emplace_back([&] {
      // Makes captures and paste targets stale as fast as it can, so that invalidation lands at
      // many different points of the other two threads' work.
      while (!done.load()) {
        platform->invalidate_uia_captures();
        platform->clear_paste_target();
        std::this_thread::yield();
      }
    });
    threads[0].join();
    threads[1].join();
    // Set once both workers are finished and before the block ends. The jthread destructor joins
    // the invalidating thread, which would otherwise loop without end.
    done = true;
  }
  const auto text = field_text();
  // Neither x nor y occurs in "hello world", so each one found was delivered during the race.
  const auto xs = static_cast<int>(std::count(text.begin(), text.end(), u'x'));
  const auto ys = static_cast<int>(std::count(text.begin(), text.end(), u'y'));
  // At least the confirmed texts must be there, and at most those plus the ones whose arrival is
  // unknown. With 10 confirmed and 2 unknown, for example, 10 to 12 letters are acceptable.
  EXPECT_GE(xs, typed.confirmed.load());
  EXPECT_LE(xs, typed.confirmed.load() + typed.after_dispatch.load());
  EXPECT_EQ(typed.other.load(), 0);
  EXPECT_GE(ys, pasted.confirmed.load());
  EXPECT_LE(ys, pasted.confirmed.load() + pasted.after_dispatch.load() + pasted.other.load());
  // The original 11 characters plus the delivered letters account for the whole length, so nothing
  // was lost, replaced or added by an overlapping delivery.
  EXPECT_EQ(text.size(), 11u + static_cast<std::size_t>(xs + ys));
  // Pending restores run; then the clipboard is the user's again.
  desk.advance(3100ms);
  platform->clipboard().poll_pending();
  const auto items = desk.clipboard_items(Selection::clipboard);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].data, "user's");
  // The user's data alone is not enough: an item with the transaction's own target would mean that
  // the adapter's content is still on the clipboard.
  for (const auto& item : items) EXPECT_NE(item.target, "Kiv.Input.Transaction");
}

// Works on a worker directly, without the fixture, because the point is its very first use by
// several threads at once.
TEST(DeliveryConcurrent, FirstRequestsFromManyThreadsStartOneWorker) {
  FakeDesktop desk;
  desk.add_window(kEditor, {kEditorPid, 0});
  desk.add_process(kEditorPid, {5, "editor", true});
  desk.set_foreground(kEditor);
  auto windows = desk.window_system();
  auto clipboard = desk.clipboard();
  FakeRandom random;
  std::atomic<int> factories{0};
  // The environment is given the dereferenced services, so windows, clipboard and random are
  // declared before the worker and outlive it.
  DeliveryEnvironment env{*windows, *clipboard, random, nullptr, [] { return true; }};
  UiaWorker worker(env, [&] {
    // Counts how often accessibility is created. One creation for eight simultaneous first calls
    // shows that they shared a single start.
    ++factories;
    return desk.accessibility();
  });
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      UiaRequest request;
      request.kind = UiaKind::native_focus_check;
      request.window = kEditor;
      request.process_id = kEditorPid;
      request.generation = worker.generation();
      (void)worker.call(std::move(request));
      // Counts calls that returned, whatever their result. The test is about all eight callers
      // being answered, not about whether the focus check succeeds.
      ++answered;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(factories.load(), 1);
}

}  // namespace
}  // namespace kiv::delivery
