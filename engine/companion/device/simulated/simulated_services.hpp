// Virtual phones described in JSON, with fault injection and observable state.
#pragma once

#include <filesystem>
#include <memory>

#include "companion/device/services.hpp"

namespace pexora::device {

class SimulatedServices;

// Reads the JSON description of the virtual phones (the development mode's file).
std::shared_ptr<SimulatedServices> make_simulated_services(const std::filesystem::path& file);

}  // namespace pexora::device
