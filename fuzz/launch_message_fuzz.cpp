// The single-instance socket: a later launch's framed message (a 32-bit
// length, then the working folder and the arguments, each ending in NUL).
// An accepted message is read within its frame and has exactly one
// encoding; a refused one is refused without reading past its length.
#include <cstring>

#include "fuzz_check.hpp"
#include "ports/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using namespace kiv::ports;
  const std::string_view stream = fuzz::as_text(data, size);
  std::size_t consumed = 0;
  auto launch = read_launch_message([&](char* out, std::size_t n) {
    if (stream.size() - consumed < n) return false;
    std::memcpy(out, stream.data() + consumed, n);
    consumed += n;
    return true;
  });
  fuzz::check(consumed <= 4 + kMaxLaunchMessage, "nothing read past the largest frame");
  if (!launch) return 0;
  std::uint32_t length = 0;
  std::memcpy(&length, stream.data(), sizeof length);
  fuzz::check(consumed == 4 + std::size_t{length}, "exactly one frame read");
  const std::string_view body = stream.substr(4, length);
  fuzz::check(encode_launch(*launch) == body, "an accepted message is the encoding of what it gives");
  auto again = decode_launch(encode_launch(*launch));
  fuzz::check(again.has_value() && *again == *launch, "the request survives its encoding");
  return 0;
}
