/*
 * Decodes the embedded test clip in one pass: parse the JSON, decode its Base64, check the format,
 * then join byte pairs into samples.
 */
#include "models/speech_test_clip.hpp"

#include <sodium.h>

#include "core/base/json.hpp"

namespace kiv {

Result<SpeechTestClip> read_speech_test_clip(std::string_view document) {
  constexpr const char* kInvalid = "内置测试音频无效 / Invalid test audio";
  constexpr const char* kBadFormat = "内置测试音频格式无效 / Invalid test audio format";
  auto value = json::parse(document);
  if (!value || !value->is_object()) return fail(kInvalid);
  auto b64 = value->find("pcm16_base64");
  if (b64 == value->end() || !b64->is_string()) return fail(kInvalid);
  const std::string& text = b64->get_ref<const std::string&>();
  // Room for three bytes per four characters, plus three for a remainder: 8 characters give 9
  // bytes where 6 are needed.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without failing, so the
  // end must be compared with the end of the text.
  if (sodium_init() < 0 ||
      sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail(kInvalid);
  }
  auto rate = value->find("sample_rate");
  if (rate == value->end() || !rate->is_number_integer() || *rate != 16000 || length == 0 || length % 2 != 0) {
    return fail(kBadFormat);
  }
  SpeechTestClip clip;
  auto input = value->find("input");
  // A missing sentence is no error and leaves `input` empty.
  if (input != value->end() && input->is_string()) clip.input = input->get<std::string>();
  clip.samples.resize(length / 2);
  for (std::size_t i = 0; i < clip.samples.size(); ++i) {
    // Low byte first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1.
    clip.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return clip;
}

}  // namespace kiv
