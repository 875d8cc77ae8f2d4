#pragma once
// Targets the input self-test owns: a bare X window that takes pastes but
// offers nothing to read back (it counts Ctrl+V and Return and checks the
// clipboard text it was offered), and the synthetic clipboard on which the
// restore rules of the clipboard transaction are played through.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "delivery/desktop_adapter.hpp"
#include "ports/opaque_host.hpp"

namespace kiv::delivery {

inline constexpr std::string_view kOpaqueHostUnavailable = "Opaque synthetic host unavailable";
inline constexpr std::string_view kOpaqueFocusUnavailable = "Opaque synthetic focus unavailable";
inline constexpr std::string_view kUnknownOpaqueOperation = "Unknown opaque synthetic operation";
inline constexpr std::string_view kUnknownClipboardOperation = "Unknown synthetic clipboard operation";

// The host window's counters.
struct OpaqueHostCounters {
  std::atomic<std::uint64_t> pastes{0};
  std::atomic<std::uint64_t> enters{0};
  std::atomic<bool> text_matches{false};
};

class InputFixtures {
 public:
  using HostFactory = std::function<std::unique_ptr<ports::OpaqueHost>()>;

  InputFixtures(DesktopAdapter& platform, HostFactory host) : platform_(platform), make_host_(std::move(host)) {}
  ~InputFixtures();

  // "capture", "hide", "status".
  Result<json::Value> opaque_operation(std::string_view name);
  // "seed", "race", "status".
  Result<json::Value> clipboard_operation(std::string_view name);

  // Starts the host thread once and waits up to 3 s for its window; 0 when
  // there is none.
  std::uint64_t start_opaque_host();
  const OpaqueHostCounters& counters() const { return counters_; }

 private:
  void host_thread(std::promise<std::uint64_t> ready, std::stop_token stop);

  DesktopAdapter& platform_;
  HostFactory make_host_;
  std::unique_ptr<ports::OpaqueHost> host_window_;
  OpaqueHostCounters counters_;
  std::once_flag host_once_;
  std::uint64_t host_ = 0;
  std::jthread host_thread_;
};

}  // namespace kiv::delivery
