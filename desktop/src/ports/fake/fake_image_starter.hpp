/*
 * Seals a file by copying its bytes from a descriptor into memory, then logs each start's
 * arguments and image bytes in two parallel lists, where the same index belongs to the same start.
 */
#pragma once
// An image starter that starts nothing: it keeps the bytes it sealed and
// records every start.
#include <unistd.h>

#include <mutex>

#include "ports/program_image.hpp"

namespace kiv::ports {

class FakeImageStarter final : public ImageStarter {
 public:
  struct Image final : SealedImage {
    std::vector<std::uint8_t> data;
    std::span<const std::uint8_t> bytes() const override { return data; }
  };

  Result<std::unique_ptr<SealedImage>> seal(int fd, std::size_t limit) override {
    if (!seal_works) return fail("cannot read");
    auto image = std::make_unique<Image>();
    std::uint8_t buffer[65536];
    // Reads at the offset already collected, so short reads add up and the descriptor's own
    // position does not move. With a limit of 100000, a large file gives at most 65536 bytes, then
    // 34464.
    while (image->data.size() < limit) {
      const ssize_t n = ::pread(fd, buffer, std::min(sizeof buffer, limit - image->data.size()),
                                static_cast<off_t>(image->data.size()));
      if (n < 0) return fail("cannot read");
      if (n == 0) break;
      image->data.insert(image->data.end(), buffer, buffer + n);
    }
    return std::unique_ptr<SealedImage>(std::move(image));
  }

  Status start(const SealedImage& image, const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    // Recorded before start_works is checked, so a refused start is listed too.
    started.push_back(argv);
    started_bytes.emplace_back(image.bytes().begin(), image.bytes().end());
    if (!start_works) return fail("cannot start");
    return {};
  }

  bool seal_works = true;
  bool start_works = true;
  std::vector<std::vector<std::string>> started;
  std::vector<std::vector<std::uint8_t>> started_bytes;

 private:
  std::mutex mutex_;
};

}  // namespace kiv::ports
