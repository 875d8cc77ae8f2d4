#pragma once
// A fresh folder for the running test, named after its suite and case, so that
// tests run side by side never share files.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kiv::testing {

inline std::filesystem::path fresh_test_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-a-test";
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised names
  auto dir = std::filesystem::path(KIV_BINARY_DIR) / "test-dirs" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace kiv::testing
