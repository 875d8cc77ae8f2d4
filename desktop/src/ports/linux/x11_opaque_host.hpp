#pragma once
// The input self-test's opaque host as a plain X window of its own
// connection, titled and classed "KivSyntheticOpaqueHost".
#include <memory>

#include "ports/opaque_host.hpp"

namespace kiv::ports {

std::unique_ptr<OpaqueHost> make_x11_opaque_host();

}  // namespace kiv::ports
