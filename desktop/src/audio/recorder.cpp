/*
 * Records on two threads that meet in one shared block. The starter creates the file and the chunk
 * queue, launches both threads and waits for the microphone thread to report whether the stream
 * opened. From then on the stream's callbacks feed the queue, and the processing thread writes
 * each chunk to the file and then updates voice activity. Shutdown takes the same path: the stop
 * request makes the microphone thread drop the stream, that closes the queue, and the processing
 * thread ends after the chunks still in it.
 */
#include "audio/recorder.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "audio/chunk_channel.hpp"
#include "audio/microphone.hpp"

namespace kiv::audio {

// What the recorder's threads and the recorder share.
struct Recorder::Shared {
  std::shared_ptr<RecordingFile> file;
  std::shared_ptr<LevelMeter> level = std::make_shared<LevelMeter>(0);
  std::shared_ptr<ErrorSlot> error = std::make_shared<ErrorSlot>();
  // Present with auto-stop.
  std::shared_ptr<std::mutex> activity_mutex = std::make_shared<std::mutex>();
  // Filled before the threads start and never emptied, so an empty value means recording without
  // auto-stop.
  std::optional<VoiceActivityStatus> activity;

  // Stop queue (recorder → microphone thread) and ready queue (microphone
  // thread → start).
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex, and never set back to false.
  bool stop_requested = false;
  // Guarded by mutex. Empty while the opening is still under way, then its success or its error.
  std::optional<Status> ready;
};

namespace {

// The stream is opened, held and dropped on this one thread. The port is only referenced, so it
// must outlive the thread.
void run_microphone_thread(std::shared_ptr<Recorder::Shared> shared, ChunkSender sender, ports::AudioPort& port) {
  auto stream = open_microphone(std::move(sender), shared->level, shared->error, port);
  {
    std::lock_guard lock(shared->mutex);
    shared->ready = stream ? Status{} : Status(fail(stream.error()));
  }
  shared->changed.notify_all();
  if (!stream) return;
  std::unique_lock lock(shared->mutex);
  // The condition is tested before sleeping, so a stop requested while the stream was still
  // opening is not missed.
  shared->changed.wait(lock, [&] { return shared->stop_requested; });
  // Dropping the stream can take time and needs nothing from the shared block, so the lock is
  // released first.
  lock.unlock();
  stream->reset();  // stops the capture and releases the chunk queue's sender
}

void run_processing_thread(std::shared_ptr<Recorder::Shared> shared, ChunkReceiver receiver,
                           std::optional<VoiceActivityTracker> tracker) {
  while (auto chunk = receiver.receive()) {
    // The file comes before the tracker: the sample count can run ahead of the published activity,
    // but never behind it.
    if (auto s = write_recording_chunk(*shared->file, *chunk); !s) {
      shared->error->set(s.error());
      return;  // the receiver goes, so the next hand-over fails
    }
    if (tracker) {
      // The tracker belongs to this thread, so it works without the lock; only the copy of its
      // result is guarded.
      auto status = vad_push(*tracker, *chunk);
      std::lock_guard lock(*shared->activity_mutex);
      shared->activity = status;
    }
  }
}

}  // namespace

Recorder::Recorder(std::shared_ptr<Shared> shared, std::thread microphone, std::thread processing,
                   std::uint8_t silence_seconds)
    : shared_(std::move(shared)),
      microphone_(std::move(microphone)),
      processing_(std::move(processing)),
      silence_seconds_(silence_seconds) {}

Recorder::~Recorder() { stop(); }

void Recorder::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop_requested = true;
  }
  shared_->changed.notify_all();
  // The microphone thread must be joined first, as its end closes the queue that the processing
  // thread waits on. After a first stop neither thread is joinable, so the destructor can call
  // this again.
  if (microphone_.joinable()) microphone_.join();
  if (processing_.joinable()) processing_.join();
}

std::optional<RecordingStatus> Recorder::status() const {
  std::optional<VoiceActivityStatus> activity;
  {
    std::lock_guard lock(*shared_->activity_mutex);
    activity = shared_->activity;
  }
  if (!activity) return std::nullopt;
  bool interrupted = shared_->error->has_text();
  return RecordingStatus{silence_seconds_, activity->silence_ms, activity->speech_seen,
                         activity->failed || interrupted};
}

// Relaxed is enough for a meter value, since no other data is read on the strength of it.
std::uint32_t Recorder::level() const { return shared_->level->load(std::memory_order_relaxed); }

std::uint64_t Recorder::samples() const { return shared_->file->samples(); }

Recording Recorder::recording() const { return Recording{shared_->error->get(), shared_->file}; }

Result<std::unique_ptr<Recorder>> start_recorder(bool auto_stop, std::uint8_t silence_seconds, ports::AudioPort& port,
                                                 TrackerFactory tracker) {
  auto file = create_recording_file();
  if (!file) return fail(file.error());
  auto shared = std::make_shared<Recorder::Shared>();
  shared->file = std::move(*file);
  auto [sender, receiver] = make_chunk_queue(kChunkQueueCapacity);
  std::optional<VoiceActivityTracker> vad;
  if (auto_stop) {
    // Set before the threads run, so status() has an answer even before the first chunk.
    shared->activity = VoiceActivityStatus{};
    vad.emplace(tracker ? tracker() : VoiceActivityTracker(FrameClassifier()));
  }
  std::thread processing(run_processing_thread, shared, std::move(receiver), std::move(vad));
  // std::thread copies its arguments, so the port needs std::ref to arrive as a reference.
  std::thread microphone(run_microphone_thread, shared, std::move(sender), std::ref(port));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<Status> ready;
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait_until(lock, deadline, [&] { return shared->ready.has_value(); });
    ready = shared->ready;
    // Judged under the same lock that sets the stop request. A stream that becomes ready just
    // after the 30 s therefore finds the request and is dropped.
    if (!ready || !*ready) {
      // Let the threads end by themselves: the microphone thread finds the
      // stop request after opening, drops the stream, and the processing
      // thread ends with the chunk queue's sender.
      shared->stop_requested = true;
    }
  }
  if (!ready || !*ready) {
    shared->changed.notify_all();
    // Joining could block for as long as the opening hangs. Each thread holds its own reference to
    // the shared block, which therefore outlives this call.
    microphone.detach();
    processing.detach();
    return fail(ready ? ready->error() : std::string(kMicrophoneStartTimeout));
  }
  return std::make_unique<Recorder>(std::move(shared), std::move(microphone), std::move(processing), silence_seconds);
}

Result<Recording> take_recording(std::unique_ptr<Recorder> recorder) {
  // Stopping first makes the sample count and the error text final before they are read.
  recorder->stop();
  Recording recording = recorder->recording();
  // With samples in the file the error travels along in the recording. No error and no samples
  // still gives a recording, just an empty one.
  if (recording.error && recording.file->samples() == 0) return fail(*recording.error);
  return recording;
}

}  // namespace kiv::audio
