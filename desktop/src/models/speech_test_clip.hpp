#pragma once
// The built-in speech test clip: a JSON document (made by
// scripts/make-speech-test-clip.sh, embedded at build time) holding one
// spoken English sentence as 16 kHz mono PCM in Base64.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace kiv {

std::string_view speech_test_clip_document();

struct SpeechTestClip {
  std::string input;  // the spoken sentence
  std::vector<std::int16_t> samples;
};

// Reads a clip document: "内置测试音频无效 / Invalid test audio" when it is not
// JSON or its Base64 does not decode, "内置测试音频格式无效 / Invalid test audio
// format" when the rate is not 16000 or the PCM is empty or of odd length.
Result<SpeechTestClip> read_speech_test_clip(std::string_view document);

}  // namespace kiv
