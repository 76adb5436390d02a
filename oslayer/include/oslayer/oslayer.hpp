// The whole OS layer: System, the registry helpers and the text conversions.
#pragma once

#include "oslayer/registry.hpp"
#include "oslayer/status.hpp"
#include "oslayer/system.hpp"
#include "oslayer/text.hpp"
