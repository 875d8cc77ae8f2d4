#pragma once
// The hand-over between the input callback and the recording's processing
// thread: a bounded first-in-first-out queue of 16 kHz mono chunks with one
// sending and one receiving end. Sending never waits; receiving waits until
// a chunk arrives or the sender is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::audio {

// 16-bit signed samples at 16 kHz, mono. May be empty.
using Chunk = std::vector<std::int16_t>;

inline constexpr std::size_t kChunkQueueCapacity = 64;

namespace detail {
struct ChunkQueueState {
  explicit ChunkQueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<Chunk> chunks;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

class ChunkSender {
 public:
  ChunkSender() = default;
  ChunkSender(ChunkSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ChunkSender& operator=(ChunkSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender() { close(); }

  // Queues the chunk without waiting. False (and the chunk is dropped) when
  // the queue is full or the receiving end is gone.
  bool try_send(Chunk chunk) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->chunks.size() >= state_->capacity) return false;
      state_->chunks.push_back(std::move(chunk));
    }
    state_->readable.notify_one();
    return true;
  }

  // Lets go of the sending end; the receiver drains what is queued and then
  // learns that nothing more comes.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->readable.notify_all();
    state_.reset();
  }

 private:
  friend std::pair<ChunkSender, class ChunkReceiver> make_chunk_queue(std::size_t);
  explicit ChunkSender(std::shared_ptr<detail::ChunkQueueState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChunkQueueState> state_;
};

class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  ChunkReceiver(ChunkReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver() { close(); }

  // The next chunk in order; nullopt once the queue is empty and the sender
  // is gone.
  std::optional<Chunk> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->chunks.empty() || !state_->sender_alive; });
    return pop_locked();
  }

  // Like receive, but gives up at the deadline (nullopt, `timed_out` set).
  std::optional<Chunk> receive_until(std::chrono::steady_clock::time_point deadline, bool* timed_out = nullptr) {
    if (timed_out) *timed_out = false;
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    bool ready =
        state_->readable.wait_until(lock, deadline, [&] { return !state_->chunks.empty() || !state_->sender_alive; });
    if (!ready) {
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
    return pop_locked();
  }

  // Chunks waiting right now.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->chunks.size();
  }

  // Lets go of the receiving end: later hand-overs fail.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->chunks.clear();
    }
    state_.reset();
  }

 private:
  friend std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t);
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkQueueState> s) : state_(std::move(s)) {}
  std::optional<Chunk> pop_locked() {
    if (state_->chunks.empty()) return std::nullopt;
    Chunk c = std::move(state_->chunks.front());
    state_->chunks.pop_front();
    return c;
  }
  std::shared_ptr<detail::ChunkQueueState> state_;
};

// A fresh queue holding at most `capacity` chunks.
inline std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t capacity = kChunkQueueCapacity) {
  auto state = std::make_shared<detail::ChunkQueueState>(capacity);
  return {ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace kiv::audio
