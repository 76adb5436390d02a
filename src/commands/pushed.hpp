#pragma once
// The registration flag "pushed" of "store.json", apart from the application handle.
#include "framework/result.hpp"
#include "lib/app_error.hpp"
#include "store/store.hpp"

namespace app_lib {

// Sets "pushed" to {"value": true} and saves.
fw::Result<fw::Unit, AppError> set_pushed(const pelmark::store::StoreBuilder& store);

// False when "data" is an object with a member "value" (nothing written); otherwise sets "pushed" like
// set_pushed and answers true.
fw::Result<bool, AppError> read_pushed(const pelmark::store::StoreBuilder& store);

}  // namespace app_lib
