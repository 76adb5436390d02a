#pragma once
// JSON types used across the framework and the program.
#include <nlohmann/json.hpp>

namespace fw {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace fw
