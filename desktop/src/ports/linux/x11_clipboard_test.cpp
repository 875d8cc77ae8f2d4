// The X clipboard owner against other clients on the test screen: each
// peer below is a client of its own, speaking the selection protocol by
// hand so that it can be slow, malformed or a clipboard manager.
#include "ports/linux/x11_clipboard.hpp"
#include "ports/linux/x_display.hpp"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::ports {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One X client with a window of its own.
class Peer {
 public:
  Peer() {
    c_ = connect_x_display();
    if (xcb_connection_has_error(c_)) return;
    const auto root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
  }
  ~Peer() { xcb_disconnect(c_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_connection_t* connection() { return c_; }
  xcb_window_t window() const { return window_; }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    int format = 0;
    std::string bytes;
  };
  Property read(xcb_window_t window, xcb_atom_t property, bool remove = false) {
    Property p;
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, remove, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 16 * 1024 * 1024), nullptr);
    if (!r) return p;
    p.type = r->type;
    p.format = r->format;
    p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r)),
                   static_cast<std::size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    xcb_flush(c_);
    return p;
  }
  void write(xcb_atom_t property, xcb_atom_t type, int format, const void* data, std::size_t units) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, property, type, static_cast<std::uint8_t>(format),
                        static_cast<std::uint32_t>(units), data);
    xcb_flush(c_);
  }

  // Waits for the first event `match` accepts; false on time-out.
  template <class Match>
  bool wait(Clock::duration limit, Match match) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      while (auto* e = xcb_poll_for_event(c_)) {
        const bool hit = match(e);
        std::free(e);
        if (hit) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !ok()) return false;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
  }

  // Asks the owner of `selection` for `target` into `property`; answers the
  // property the owner named (None: refused), nullopt when nobody answered.
  std::optional<xcb_atom_t> convert(xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property) {
    xcb_convert_selection(c_, window_, selection, target, property, XCB_CURRENT_TIME);
    xcb_flush(c_);
    std::optional<xcb_atom_t> answer;
    wait(10s, [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      if (n->requestor != window_ || n->selection != selection || n->target != target) return false;
      answer = n->property;
      return true;
    });
    return answer;
  }

  // Converts a text target and answers its bytes; "<refused>" or "<silent>".
  std::string text(xcb_atom_t selection, const std::string& target) {
    const auto property = atom("PEER_TEXT");
    auto got = convert(selection, atom(target), property);
    if (!got) return "<silent>";
    if (*got == XCB_ATOM_NONE) return "<refused>";
    return read(window_, property, true).bytes;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  return data;
}

class X11ClipboardScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    clipboard = make_x11_clipboard();
    ASSERT_TRUE(peer.ok());
    selection = peer.atom("CLIPBOARD");
  }
  std::unique_ptr<Clipboard> clipboard;
  Peer peer;
  xcb_atom_t selection = XCB_ATOM_NONE;
};

TEST_F(X11ClipboardScreen, ASlowRequestorGetsALargeItemInIncrementsWhileOthersAreServed) {
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  ASSERT_TRUE(clipboard->own(Selection::clipboard,
                             {{"image/png", "image/png", 8, big}, {"UTF8_STRING", "UTF8_STRING", 8, "small 文字"}}));
  const auto property = peer.atom("PEER_BIG");
  auto got = peer.convert(selection, peer.atom("image/png"), property);
  ASSERT_TRUE(got && *got == property);
  auto first = peer.read(peer.window(), property, true);
  ASSERT_EQ(first.type, peer.atom("INCR"));
  // Each chunk is asked for by deleting the property; between chunks another
  // client takes the time of a whole conversion of its own.
  Peer other;
  std::string received;
  int chunks = 0;
  for (;;) {
    ASSERT_TRUE(peer.wait(10s,
                          [&](xcb_generic_event_t* e) {
                            if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                            return p->window == peer.window() && p->atom == property &&
                                   p->state == XCB_PROPERTY_NEW_VALUE;
                          }))
        << "chunk " << chunks << " never came";
    EXPECT_EQ(other.text(selection, "UTF8_STRING"), "small 文字");
    auto chunk = peer.read(peer.window(), property, true);
    if (chunk.bytes.empty()) {
      EXPECT_EQ(chunk.type, peer.atom("image/png"));
      break;
    }
    received += chunk.bytes;
    ++chunks;
  }
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(received == big) << received.size() << " bytes of " << big.size();
}

TEST_F(X11ClipboardScreen, MultipleRequestsAreServedPairByPairAndMalformedOnesRefused) {
  ASSERT_TRUE(clipboard->own(
      Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "text"}, {"text/html", "text/html", 8, "<b>html</b>"}}));
  const auto list = peer.atom("PEER_LIST");
  const auto a = peer.atom("PEER_A");
  const auto b = peer.atom("PEER_B");
  const auto atom_pair = peer.atom("ATOM_PAIR");
  const auto multiple = peer.atom("MULTIPLE");
  struct Case {
    const char* name;
    std::vector<xcb_atom_t> pairs;  // empty: no list on the window
    xcb_atom_t type;
    int format;
    xcb_atom_t property;
  };
  const xcb_atom_t utf8 = peer.atom("UTF8_STRING");
  const xcb_atom_t html = peer.atom("text/html");
  const xcb_atom_t unknown = peer.atom("application/x-not-offered");
  const Case refused[] = {
      {"no property named", {utf8, a}, atom_pair, 32, XCB_ATOM_NONE},
      {"no list on the window", {}, atom_pair, 32, list},
      {"odd count", {utf8, a, html}, atom_pair, 32, list},
      {"wrong type", {utf8, a}, XCB_ATOM_STRING, 32, list},
      {"wrong format", {utf8, a}, atom_pair, 16, list},
      {"too long", std::vector<xcb_atom_t>(400, utf8), atom_pair, 32, list},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    xcb_delete_property(peer.connection(), peer.window(), list);
    if (!c.pairs.empty())
      peer.write(list, c.type, c.format, c.pairs.data(), c.pairs.size() * 4 / static_cast<std::size_t>(c.format / 8));
    auto got = peer.convert(selection, multiple, c.property);
    ASSERT_TRUE(got) << "no answer";
    EXPECT_EQ(*got, static_cast<xcb_atom_t>(XCB_ATOM_NONE));
    // The owner keeps serving.
    EXPECT_EQ(peer.text(selection, "UTF8_STRING"), "text");
  }
  // A good list: each pair on its own, the ones we cannot serve set to None.
  const std::vector<xcb_atom_t> pairs{utf8, a, unknown, b, multiple, b, html, b};
  peer.write(list, atom_pair, 32, pairs.data(), pairs.size());
  auto got = peer.convert(selection, multiple, list);
  ASSERT_TRUE(got && *got == list);
  auto answered = peer.read(peer.window(), list);
  std::vector<xcb_atom_t> back(answered.bytes.size() / 4);
  std::memcpy(back.data(), answered.bytes.data(), back.size() * 4);
  EXPECT_EQ(back, (std::vector<xcb_atom_t>{utf8, a, unknown, XCB_ATOM_NONE, multiple, XCB_ATOM_NONE, html, b}));
  EXPECT_EQ(peer.read(peer.window(), a).bytes, "text");
  EXPECT_EQ(peer.read(peer.window(), b).bytes, "<b>html</b>");
}

// The resident memory of this process (the clipboard serves from a thread
// in it), after the allocator handed its free pages back.
std::size_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Asks for the large item into `property` and answers whether the owner
// started an increment transfer (false: refused); the requestor then reads
// nothing, so the transfer stays open.
bool start_incr(Peer& p, xcb_atom_t selection, xcb_atom_t property) {
  auto got = p.convert(selection, p.atom("image/png"), property);
  if (!got) ADD_FAILURE() << "no answer";
  if (!got || *got == XCB_ATOM_NONE) return false;
  EXPECT_EQ(p.read(p.window(), property).type, p.atom("INCR"));
  return true;
}

// Receives a whole increment transfer already announced on `property`.
std::string receive_incr(Peer& p, xcb_atom_t property) {
  std::string received;
  xcb_delete_property(p.connection(), p.window(), property);
  xcb_flush(p.connection());
  for (;;) {
    const bool arrived = p.wait(20s, [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e);
      return n->window == p.window() && n->atom == property && n->state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!arrived) return received + "<stalled>";
    auto chunk = p.read(p.window(), property, true);
    if (chunk.bytes.empty()) return received;
    received += chunk.bytes;
  }
}

// Requestors that ask for a 16 MiB item again and again and never read it:
// every request served the data from one shared copy, and the transfers in
// flight are bounded (beyond them a request is refused), so the memory stays
// flat. Before, each request copied the whole item and kept the copy until
// its requestor came back, which these never do: 24 requests held 384 MiB.
TEST_F(X11ClipboardScreen, StalledRequestsForALargeItemKeepMemoryFlat) {
  constexpr std::size_t kMiB = 1024 * 1024;
  ASSERT_TRUE(clipboard->own(Selection::clipboard, {{"image/png", "image/png", 8, pattern(16 * kMiB)}}));
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<Peer>> requestors;
  for (int i = 0; i < 3; ++i) requestors.push_back(std::make_unique<Peer>());
  std::size_t started = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 8; ++round) {
    for (auto& r : requestors) {
      ASSERT_TRUE(r->ok());
      const auto property = r->atom("PEER_BIG_" + std::to_string(round));
      (start_incr(*r, selection, property) ? started : refused) += 1;
    }
  }
  const std::size_t after = resident_bytes();
  std::printf("resident memory: %zu MiB before the requests, %zu MiB after\n", before / kMiB, after / kMiB);
  EXPECT_EQ(started, kMaxIncrTransfers);
  EXPECT_EQ(refused, 24 - kMaxIncrTransfers);
  EXPECT_LT(after, before + 48 * kMiB) << "resident memory went from " << before / kMiB << " MiB to " << after / kMiB
                                       << " MiB";
  // The owner still serves small conversions.
  ASSERT_TRUE(clipboard->own(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "small"}}));
  EXPECT_EQ(peer.text(selection, "UTF8_STRING"), "small");
}

// A requestor whose window goes away in the middle of a transfer frees its
// place at once: with every other place held by stalled requestors, a new
// one is refused until the vanished one's window is destroyed, and is then
// served the whole item.
TEST_F(X11ClipboardScreen, ARequestorThatVanishesMidTransferFreesItsPlace) {
  const std::string big = pattern(3 * 1024 * 1024 + 5);
  ASSERT_TRUE(clipboard->own(Selection::clipboard, {{"image/png", "image/png", 8, big}}));
  auto vanishing = std::make_unique<Peer>();
  const auto property = vanishing->atom("PEER_BIG");
  ASSERT_TRUE(start_incr(*vanishing, selection, property));
  // It takes the first chunk, then its program ends.
  xcb_delete_property(vanishing->connection(), vanishing->window(), property);
  xcb_flush(vanishing->connection());
  ASSERT_TRUE(vanishing->wait(10s, [&](xcb_generic_event_t* e) {
    if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
    auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e);
    return n->atom == property && n->state == XCB_PROPERTY_NEW_VALUE;
  }));
  std::vector<std::unique_ptr<Peer>> stalled;
  for (std::size_t i = 1; i < kMaxIncrTransfers; ++i) {
    stalled.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(start_incr(*stalled.back(), selection, property)) << "requestor " << i;
  }
  Peer late;
  EXPECT_FALSE(start_incr(late, selection, property)) << "served beyond the transfers in flight";
  vanishing.reset();  // disconnects: the server destroys its window
  // The owner learns of it from the server; the next request is served.
  bool served = false;
  const auto deadline = Clock::now() + 20s;
  while (!served && Clock::now() < deadline) {
    served = start_incr(late, selection, property);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(served) << "the vanished requestor kept its place";
  EXPECT_TRUE(receive_incr(late, property) == big);
}

// A clipboard manager as the freedesktop convention has it: owns
// CLIPBOARD_MANAGER; asked for SAVE_TARGETS it reads the clipboard's
// targets, fetches them in one MULTIPLE request and then answers.
class StandInManager {
 public:
  StandInManager() {
    manager_ = peer_.atom("CLIPBOARD_MANAGER");
    xcb_set_selection_owner(peer_.connection(), peer_.window(), manager_, XCB_CURRENT_TIME);
    // A round trip: the server has made us the owner before anyone asks
    // (a flushed request of ours may still wait behind another client's).
    auto* owner = xcb_get_selection_owner_reply(peer_.connection(),
                                                xcb_get_selection_owner(peer_.connection(), manager_), nullptr);
    owns_ = owner && owner->owner == peer_.window();
    std::free(owner);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  std::vector<std::pair<std::string, std::string>> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  int requests() const { return requests_.load(); }
  bool owns() const { return owns_; }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::optional<xcb_selection_request_event_t> request;
      peer_.wait(100ms, [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7F) != XCB_SELECTION_REQUEST) return false;
        request = *reinterpret_cast<xcb_selection_request_event_t*>(e);
        return true;
      });
      if (!request) continue;
      ++requests_;
      const bool saved = request->target == peer_.atom("SAVE_TARGETS") && save();
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.time = request->time;
      n.requestor = request->requestor;
      n.selection = request->selection;
      n.target = request->target;
      n.property = saved ? request->property : xcb_atom_t{XCB_ATOM_NONE};
      xcb_send_event(peer_.connection(), 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                     reinterpret_cast<const char*>(&n));
      xcb_flush(peer_.connection());
    }
  }

  bool save() {
    const auto clipboard = peer_.atom("CLIPBOARD");
    const auto targets_property = peer_.atom("MANAGER_TARGETS");
    auto got = peer_.convert(clipboard, peer_.atom("TARGETS"), targets_property);
    if (!got || *got == XCB_ATOM_NONE) return false;
    auto list = peer_.read(peer_.window(), targets_property, true);
    std::vector<xcb_atom_t> targets(list.bytes.size() / 4);
    std::memcpy(targets.data(), list.bytes.data(), targets.size() * 4);
    std::vector<xcb_atom_t> pairs;
    std::vector<std::string> names;
    for (auto t : targets) {
      auto* r = xcb_get_atom_name_reply(peer_.connection(), xcb_get_atom_name(peer_.connection(), t), nullptr);
      std::string name(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
      std::free(r);
      if (name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE") continue;
      pairs.push_back(t);
      pairs.push_back(peer_.atom("MANAGER_" + std::to_string(names.size())));
      names.push_back(name);
    }
    const auto pairs_property = peer_.atom("MANAGER_PAIRS");
    peer_.write(pairs_property, peer_.atom("ATOM_PAIR"), 32, pairs.data(), pairs.size());
    got = peer_.convert(clipboard, peer_.atom("MULTIPLE"), pairs_property);
    if (!got || *got == XCB_ATOM_NONE) return false;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < names.size(); ++i)
      saved_.emplace_back(names[i], peer_.read(peer_.window(), pairs[2 * i + 1], true).bytes);
    return true;
  }

  Peer peer_;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  bool owns_ = false;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

TEST_F(X11ClipboardScreen, AtExitTheClipboardGoesToARunningManager) {
  // Without a manager nothing waits.
  ASSERT_TRUE(clipboard->own(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "kept 保存"}}));
  const auto started = Clock::now();
  clipboard->hand_over();
  EXPECT_LT(Clock::now() - started, 3s);

  StandInManager manager;
  ASSERT_TRUE(manager.owns());
  ASSERT_TRUE(clipboard->own(Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "kept 保存"},
                                                    {"text/html", "text/html", 8, "<i>kept</i>"}}));
  clipboard->hand_over();
  EXPECT_EQ(manager.saved(), (std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", "kept 保存"},
                                                                               {"text/html", "<i>kept</i>"}}));
  // Nothing of ours on the clipboard: the manager is not asked.
  clipboard = make_x11_clipboard();
  const int before = manager.requests();
  clipboard->hand_over();
  EXPECT_EQ(manager.requests(), before);
}

// The owner thread serves while other threads own, read and ask for epochs
// through the same object.
TEST(X11ClipboardConcurrent, OwnsReadsAndEpochsFromManyThreads) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto clipboard = make_x11_clipboard();
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const std::string text = "thread " + std::to_string(t) + " item " + std::to_string(i);
        const auto selection = t == 2 ? Selection::primary : Selection::clipboard;
        auto epoch = clipboard->own(selection, {{"UTF8_STRING", "UTF8_STRING", 8, text}});
        if (!epoch) {
          ADD_FAILURE() << own_failure_text(epoch.error());
          ++failures;
          continue;
        }
        (void)clipboard->epoch(selection);
        (void)clipboard->last_text_fetch(selection, *epoch);
        // Another thread may own it again by now: only a read that fails
        // outright is wrong.
        if (auto b = clipboard->backup(selection); !b) {
          ADD_FAILURE() << b.error();
          ++failures;
        }
      }
    });
  Peer peer;
  const auto clipboard_atom = peer.atom("CLIPBOARD");
  for (int i = 0; i < 15; ++i) {
    const auto text = peer.text(clipboard_atom, "UTF8_STRING");
    if (text == "<silent>") ++failures;
    EXPECT_NE(text, "<silent>");
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kiv::ports
