#pragma once
// The choice of the real adapters: the delivery layer on this machine's X
// display, its clipboard and the accessibility bus.
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "ports/platform_adapter.hpp"

namespace kiv {

// `on_main_thread` tells the clipboard whether it runs on the shell's loop;
// `transfer` answers the import and export actions (unsupported when empty).
std::unique_ptr<ports::PlatformAdapter> make_platform_adapter(
    std::function<bool()> on_main_thread = {},
    std::function<Result<json::Value>(std::string_view action)> transfer = {});

}  // namespace kiv
