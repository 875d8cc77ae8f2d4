/*
 * Finds the capture source and records from it through PulseAudio, turning the library's callbacks
 * into blocking calls. PulseConnection::open() brings up a loop thread and a context; a query then
 * starts an operation, and finish_locked() sleeps until the callback has filled an answer on the
 * caller's stack and signalled the loop. PulseInputStream takes over such a connection: connect()
 * prepares a paused stream, play() lets audio flow, and on_read() passes it through forward() to
 * the caller's data callback. The loop's lock guards the state that the caller's thread and the
 * loop thread share.
 */
#include "ports/linux/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>
#include <vector>

#include "ports/linux/handles.hpp"

namespace kiv::ports {

namespace {

// Bounds each single wait, not a whole request. default_input_device() can wait three times, for
// the connection, the server info and the source info, so about 15 s at worst.
constexpr pa_usec_t kWaitLimit = 5 * PA_USEC_PER_SEC;
// The capture fragment: each one wakes the loop thread and the recorder's
// processing thread, so it is as long as the level meter allows (the voice
// bar reads it about every 90 ms) and far below the silence timing's
// seconds. 20 ms fragments cost 1.8 times the CPU.
constexpr pa_usec_t kFragment = 50 * PA_USEC_PER_MSEC;

// A connected context on its own threaded main loop. Members are touched
// with the loop's lock held, except during construction and destruction.
class PulseConnection {
 public:
  static Result<std::unique_ptr<PulseConnection>> open() {
    // Owned from the start, so every early return below runs the destructor, which copes with a
    // half-built connection: null pointers and a loop that was not started.
    std::unique_ptr<PulseConnection> c(new PulseConnection);
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail("main loop unavailable");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Kiv");
    if (!c->ctx_) return fail("context unavailable");
    // Set before connecting, so that no state change is missed. The loop thread does not run yet,
    // which is why no lock is needed up to the start call.
    pa_context_set_state_callback(c->ctx_, &PulseConnection::on_context_state, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(pa_strerror(pa_context_errno(c->ctx_)));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("main loop did not start");
    c->started_ = true;
    Lock lock(*c);
    // A failed or terminated context ends the wait as well, so a refused connection returns at
    // once instead of using up the limit. The state is then read again to tell the two endings
    // apart.
    bool ready = c->wait_locked([&] {
      auto s = pa_context_get_state(c->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) return fail("not connected");
    return c;
  }

  ~PulseConnection() {
    // The loop thread may be inside a callback, so the context is taken down under the lock. An
    // unstarted loop has no thread to keep out.
    if (started_) pa_threaded_mainloop_lock(loop_);
    closing_ = true;
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (started_) {
      // Stopping joins the loop thread, which needs the lock to finish its round; stopping with
      // the lock held would deadlock. The loop is freed last, once nothing runs on it.
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(PulseConnection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    // The loop is kept rather than the connection, because open() moves its unique_ptr into the
    // result before its Lock is destroyed. Where a function holds both, the Lock is declared after
    // the connection and so is released before the connection goes away.
    pa_threaded_mainloop* loop;
  };

  // With the lock held: waits until `done` holds or the wait limit passes.
  template <class Pred>
  bool wait_locked(Pred done) {
    // Lives on this stack frame, so the time event that points to it has to be freed before the
    // function returns.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_};
    auto on_timer = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
      auto* t = static_cast<Timer*>(ud);
      t->fired = true;
      pa_threaded_mainloop_signal(t->loop, 0);
    };
    // One timer covers the whole wait. Signals for other events wake the loop below too, and they
    // must not restart the limit.
    pa_time_event* ev = pa_context_rttime_new(ctx_, pa_rtclock_now() + kWaitLimit, on_timer, &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    // Asked once more, so a condition that came true together with the timeout still counts as
    // success.
    const bool ok = done();
    if (ev) pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    return ok;
  }

  // With the lock held: waits for an operation to finish.
  bool finish_locked(pa_operation* started) {
    // Takes over the caller's reference to the operation. The request functions return null when
    // they cannot start one, and that counts as not finished.
    const Owned<pa_operation, pa_operation_unref> op(started);
    if (!op) return false;
    bool done = wait_locked([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
    // The callback writes into an answer on the caller's stack. Without the cancel, a late reply
    // would write there after the caller has returned.
    if (!done) pa_operation_cancel(op.get());
    // True means no longer running, which includes an operation cancelled because the connection
    // broke. Callers must therefore look at their answer too.
    return done;
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  bool closing() const { return closing_; }

  // Called on the loop's thread when the connection breaks after it was up.
  void (*on_broken)(void*) = nullptr;
  // Passed to on_broken as its argument. Both are set under the lock, since the loop thread reads
  // them.
  void* on_broken_data = nullptr;

 private:
  PulseConnection() = default;
  static void on_context_state(pa_context* ctx, void* ud) {
    auto* self = static_cast<PulseConnection*>(ud);
    auto s = pa_context_get_state(ctx);
    // While open() is still waiting on_broken is null, so a failure then just wakes the waiter and
    // comes back as its return value.
    if (!PA_CONTEXT_IS_GOOD(s) && !self->closing_ && self->on_broken) self->on_broken(self->on_broken_data);
    self->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  bool closing_ = false;
};

struct SourceFacts {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
};

// With the lock held.
std::optional<std::string> default_source_name(PulseConnection& c) {
  struct Answer {
    PulseConnection* c;
    std::optional<std::string> name;
  } answer{&c, std::nullopt};
  // The info and its strings last only as long as the callback, so the name is copied. A missing
  // or empty default leaves the answer unset.
  auto cb = [](pa_context*, const pa_server_info* info, void* ud) {
    auto* a = static_cast<Answer*>(ud);
    if (info && info->default_source_name && *info->default_source_name) a->name = info->default_source_name;
    a->c->signal();
  };
  if (!c.finish_locked(pa_context_get_server_info(c.context(), cb, &answer))) return std::nullopt;
  return answer.name;
}

// With the lock held.
std::optional<SourceFacts> source_facts(PulseConnection& c, const std::string& name) {
  struct Answer {
    PulseConnection* c;
    std::optional<SourceFacts> facts;
  } answer{&c, std::nullopt};
  auto cb = [](pa_context*, const pa_source_info* info, int eol, void* ud) {
    auto* a = static_cast<Answer*>(ud);
    // The callback runs once for the source with eol 0 and again with a non-zero eol for the end
    // of the list or an error. An unknown name brings just the latter, and facts stays empty.
    if (eol == 0 && info) {
      SourceFacts f;
      f.name = info->name ? info->name : "";
      f.description = info->description ? info->description : f.name;
      f.spec = info->sample_spec;
      f.map = info->channel_map;
      // A monitor source plays back what a sink outputs; other sources have no sink index here.
      f.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      a->facts = std::move(f);
    }
    a->c->signal();
  };
  if (!c.finish_locked(pa_context_get_source_info_by_name(c.context(), name.c_str(), cb, &answer))) {
    return std::nullopt;
  }
  return answer.facts;
}

// The format the stream asks for: the source's own when it is one we read
// directly, else single-precision float (the server converts).
std::pair<SampleFormat, pa_sample_format_t> stream_format(pa_sample_format_t source) {
  // A 24-bit source, for example, falls to the default and is read as f32. The first half of the
  // pair goes into InputConfig, and pulse_format() maps it back when the stream is built.
  switch (source) {
    case PA_SAMPLE_S16NE: return {SampleFormat::i16, PA_SAMPLE_S16NE};
    case PA_SAMPLE_S32NE: return {SampleFormat::i32, PA_SAMPLE_S32NE};
    default: return {SampleFormat::f32, PA_SAMPLE_FLOAT32NE};
  }
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16: return PA_SAMPLE_S16NE;
    case SampleFormat::i32: return PA_SAMPLE_S32NE;
    case SampleFormat::f32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16: return 2;
    case SampleFormat::i32:
    case SampleFormat::f32: return 4;
    // build_input_stream() has rejected other formats through pulse_format() before it asks for a
    // size, so its frame size is not zero.
    default: return 0;
  }
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<PulseConnection> conn, SampleFormat format, std::size_t frame_bytes,
                   InputDataCallback on_data, InputErrorCallback on_error)
      : conn_(std::move(conn)),
        format_(format),
        frame_bytes_(frame_bytes),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PulseInputStream() override {
    {
      // The lock keeps on_read() and on_state() out while the callbacks are removed. It must be
      // released before conn_ is reset, because that stops the loop thread.
      PulseConnection::Lock lock(*conn_);
      closing_ = true;
      conn_->on_broken = nullptr;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    conn_.reset();  // stops the loop thread; no callback runs after this
  }

  Status connect(const std::string& device, const pa_sample_spec& spec, const pa_channel_map* map) {
    PulseConnection::Lock lock(*conn_);
    stream_ = pa_stream_new(conn_->context(), "Dictation", &spec, map);
    if (!stream_) return fail(pa_strerror(pa_context_errno(conn_->context())));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    // From here the loop thread can reach this object through the connection, until the destructor
    // clears on_broken.
    conn_->on_broken = &PulseInputStream::on_connection_broken;
    conn_->on_broken_data = this;
    pa_buffer_attr attr;
    // All bits set means "server's choice" for each field; the fragment size alone is then given.
    // At 48,000 Hz, 16-bit stereo, 50 ms is 2,400 frames of 4 bytes, so 9,600 bytes.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    // Starting corked holds the audio back until play(). The latency flag lets the server tune the
    // source to the fragment size, and the stream stays on the chosen source instead of being
    // moved to another.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
      return fail(pa_strerror(pa_context_errno(conn_->context())));
    }
    // on_state() signals the loop at each change, which makes this condition run again.
    bool ready = conn_->wait_locked([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("stream not ready");
    return {};
  }

  Status play() override {
    PulseConnection::Lock lock(*conn_);
    struct Answer {
      PulseConnection* c;
      bool success = false;
    } answer{conn_.get()};
    auto cb = [](pa_stream*, int success, void* ud) {
      auto* a = static_cast<Answer*>(ud);
      a->success = success != 0;
      a->c->signal();
    };
    // Both tests are needed: the operation can end without success, and a cancelled one ends
    // without its callback being run.
    if (!conn_->finish_locked(pa_stream_cork(stream_, 0, cb, &answer)) || !answer.success) {
      return fail("stream did not start");
    }
    // Enables error reports. Before this point a failure reaches the caller as the returned Status
    // of connect() or play(), not through on_error_.
    playing_ = true;
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    auto state = pa_stream_get_state(s);
    if (!PA_STREAM_IS_GOOD(state) && self->playing_ && !self->closing_) self->report("stream failed");
    self->conn_->signal();
  }

  static void on_connection_broken(void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (self->playing_ && !self->closing_) self->report("connection lost");
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    // Several fragments may have piled up since the last call, so the queue is drained.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        self->report("read failed");
        return;
      }
      // Leaves before the drop, which is not allowed when peek returned nothing.
      if (n == 0) break;  // nothing buffered
      if (data) self->forward(static_cast<const std::byte*>(data), n);
      // Must come after forward(), since data points into the library's buffer and is valid until
      // the drop.
      pa_stream_drop(s);  // also skips a hole (data == nullptr)
    }
  }

  // Hands over whole frames only; a partial frame waits for the next read.
  void forward(const std::byte* data, std::size_t n) {
    if (closing_ || !on_data_) return;
    // The direct path needs an empty carry_, or the new bytes would overtake those held back.
    if (carry_.empty() && n % frame_bytes_ == 0) {
      on_data_(InputBuffer{format_, std::span<const std::byte>(data, n)});
      return;
    }
    carry_.insert(carry_.end(), data, data + n);
    // With 4-byte frames, 10 bytes give whole = 8 and leave 2 in carry_; the next 6 bytes make 8,
    // which go out in full. The span points into carry_, so the erase waits until the callback has
    // returned.
    const std::size_t whole = carry_.size() - carry_.size() % frame_bytes_;
    if (whole == 0) return;
    on_data_(InputBuffer{format_, std::span<const std::byte>(carry_.data(), whole)});
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  void report(std::string_view detail) {
    if (on_error_) on_error_(detail);
  }

  std::unique_ptr<PulseConnection> conn_;
  pa_stream* stream_ = nullptr;
  SampleFormat format_;
  std::size_t frame_bytes_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  std::vector<std::byte> carry_;
  bool playing_ = false;
  bool closing_ = false;
};

}  // namespace

std::optional<InputDevice> PulseAudioPort::default_input_device() {
  auto conn = PulseConnection::open();
  if (!conn) return std::nullopt;  // no server: no device
  PulseConnection::Lock lock(**conn);
  // A source named in the constructor wins, and the server is then not asked for its default.
  auto name = source_ ? source_ : default_source_name(**conn);
  if (!name) return std::nullopt;
  auto facts = source_facts(**conn, *name);
  if (!facts || facts->monitor) return std::nullopt;  // a monitor is no microphone
  return InputDevice{facts->name, facts->description};
}

Result<InputConfig> PulseAudioPort::default_input_config(const InputDevice& device) {
  auto conn = PulseConnection::open();
  if (!conn) return fail(conn.error());
  PulseConnection::Lock lock(**conn);
  auto facts = source_facts(**conn, device.id);
  if (!facts) return fail("source not found");
  if (facts->monitor) return fail("not a capture device");
  InputConfig config;
  config.sample_rate = facts->spec.rate;
  config.channels = facts->spec.channels;
  // Announces the format the stream will deliver, which differs from the source's own when the
  // server has to convert.
  config.format = stream_format(facts->spec.format).first;
  return config;
}

Result<std::unique_ptr<InputStream>> PulseAudioPort::build_input_stream(const InputDevice& device,
                                                                        const InputConfig& config,
                                                                        InputDataCallback on_data,
                                                                        InputErrorCallback on_error) {
  auto format = pulse_format(config.format);
  if (!format) return fail("format not available");
  pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  // The count is checked before narrowing as well: 257 would become 1 in eight bits and pass as a
  // valid specification.
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return fail("invalid configuration");
  auto conn = PulseConnection::open();
  if (!conn) return fail(conn.error());
  // The source's own channel map avoids remixing; any other count gets the
  // default layout.
  pa_channel_map map;
  {
    // The scope ends the lock before the connection moves into the stream, whose connect() takes
    // the lock itself.
    PulseConnection::Lock lock(**conn);
    auto facts = source_facts(**conn, device.id);
    if (!facts) return fail("source not found");
    if (facts->map.channels == spec.channels && pa_channel_map_valid(&facts->map)) {
      map = facts->map;
    } else {
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
  }
  const std::size_t frame_bytes = sample_bytes(config.format) * config.channels;
  auto stream = std::make_unique<PulseInputStream>(std::move(*conn), config.format, frame_bytes, std::move(on_data),
                                                   std::move(on_error));
  // On failure the stream's destructor disconnects it and closes the connection.
  if (auto ok = stream->connect(device.id, spec, &map); !ok) return fail(ok.error());
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace kiv::ports
