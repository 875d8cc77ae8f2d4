#pragma once
// Starting a program from bytes that can no longer change: the file is
// copied into sealed memory, the caller checks exactly those bytes, and
// exactly those bytes are started.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace kiv::ports {

class SealedImage {
 public:
  virtual ~SealedImage() = default;
  virtual std::span<const std::uint8_t> bytes() const = 0;
};

class ImageStarter {
 public:
  virtual ~ImageStarter() = default;
  // Reads the open file `fd` from its start to its end, at most `limit`
  // bytes, into sealed memory; an error when it cannot be read.
  virtual Result<std::unique_ptr<SealedImage>> seal(int fd, std::size_t limit) = 0;
  // Starts the image with `argv` (argv[0] names the program's file) in a
  // session of its own, with this process's environment and working folder
  // and no other open descriptors, and does not wait for it.
  virtual Status start(const SealedImage& image, const std::vector<std::string>& argv) = 0;
};

// The process's starter.
ImageStarter& system_image_starter();

}  // namespace kiv::ports
