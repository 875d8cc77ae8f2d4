// The messages of this module written out: rewording one in the code fails
// here instead of changing the expectation with it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "audio/capture_state.hpp"
#include "audio/microphone.hpp"
#include "audio/recording_file.hpp"

namespace kiv::audio {
namespace {

TEST(AudioMessages, ReadExactly) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kMicrophoneDisconnected, "麦克风连接中断，已保留此前录音 / Microphone disconnected"},
      {kAudioBufferBusy, "录音缓冲繁忙，已保留此前录音 / Audio buffer interrupted"},
      {kNoMicrophone, "未找到麦克风 / No microphone"},
      {kAudioStorageUnavailable, "无法创建安全录音缓冲 / Audio storage unavailable"},
      {kAudioBufferWriteFailed, "录音缓冲写入失败，已保留此前录音 / Audio buffer interrupted"},
      {kInvalidAudioRange, "无效的音频片段 / Invalid audio range"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv::audio
