/*
 * Connects the audio port to the chunk queue. open_microphone checks device, configuration and
 * format in turn, then gives the port two callbacks: one converts buffers and sends chunks, the
 * other records a disconnection. The sending end lives in the data callback's state, so the
 * receiver learns of the end when that callback is destroyed.
 */
#include "audio/microphone.hpp"

namespace kiv::audio {

using ports::SampleFormat;

// Replaces any text already in the slot, including kAudioBufferBusy.
void on_microphone_error(ErrorSlot& error) { error.set(kMicrophoneDisconnected); }

// Must accept the same formats as on_input_buffer converts; one accepted only here would open a
// stream that never delivers a chunk.
bool is_supported_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::f64:
    case SampleFormat::f32:
    case SampleFormat::i32:
    case SampleFormat::i16:
    case SampleFormat::u16: return true;
    case SampleFormat::i8:
    case SampleFormat::i64:
    case SampleFormat::u8:
    case SampleFormat::u32:
    case SampleFormat::u64: return false;
  }
  return false;
}

void on_input_buffer(InputCallbackState& state, const ports::InputBuffer& buffer) {
  switch (buffer.format) {
    case SampleFormat::f64: return on_audio_samples<double>(state, buffer.bytes);
    case SampleFormat::f32: return on_audio_samples<float>(state, buffer.bytes);
    case SampleFormat::i32: return on_audio_samples<std::int32_t>(state, buffer.bytes);
    case SampleFormat::i16: return on_audio_samples<std::int16_t>(state, buffer.bytes);
    case SampleFormat::u16: return on_audio_samples<std::uint16_t>(state, buffer.bytes);
    case SampleFormat::i8:
    case SampleFormat::i64:
    case SampleFormat::u8:
    case SampleFormat::u32:
    case SampleFormat::u64: return;
  }
}

Result<MicrophoneStream> open_microphone(ChunkSender chunk_sender, std::shared_ptr<LevelMeter> level,
                                         std::shared_ptr<ErrorSlot> error, ports::AudioPort& port) {
  auto device = port.default_input_device();
  if (!device) return fail(kNoMicrophone);
  auto config = port.default_input_config(*device);
  // A rate or channel count of zero cannot be converted (it would divide by
  // zero or never advance the resampler): treat it as unreadable.
  if (!config || config->sample_rate == 0 || config->channels == 0) return fail(kMicrophoneConfigUnreadable);
  if (!is_supported_format(config->format)) return fail(kMicrophoneFormatUnsupported);

  // The error slot is copied rather than moved because the error callback below needs its own
  // share.
  auto state = std::make_shared<InputCallbackState>(std::move(chunk_sender), std::move(level), error, config->channels,
                                                    static_cast<double>(config->sample_rate));
  ports::InputDataCallback on_data = [state](const ports::InputBuffer& buffer) { on_input_buffer(*state, buffer); };
  ports::InputErrorCallback on_error = [error](std::string_view) { on_microphone_error(*error); };
  state.reset();  // the data callback holds the only share now

  auto stream = port.build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
  // Covers both a reported error and a success that carries a null stream, which play() could not
  // be called on.
  if (!stream || !*stream) return fail(kMicrophoneOpenFailed);
  // On failure the local stream is destroyed on return, so the caller never holds one that was
  // opened but not started.
  if (auto started = (*stream)->play(); !started) return fail(kMicrophoneStartFailed);
  return std::move(*stream);
}

bool default_microphone_present(ports::AudioPort& port) { return port.default_input_device().has_value(); }

}  // namespace kiv::audio
