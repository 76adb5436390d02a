// The registration flag in "store.json".
#include "commands/pushed.hpp"

namespace app_lib {
namespace {

// Stores "pushed" as the object {"value": true} and saves right away. A failed save comes back as
// an Internal error carrying the store's display text.
fw::Result<fw::Unit, AppError> mark_pushed(pelmark::store::Store& store) {
  store.set("pushed", fw::json{{"value", true}});
  if (auto saved = store.save(); !saved.ok()) return fw::Err{AppError::Internal(saved.error().display())};
  return fw::Unit{};
}

}  // namespace

fw::Result<fw::Unit, AppError> set_pushed(const pelmark::store::StoreBuilder& builder) {
  auto store = builder.build();
  if (!store.ok()) return fw::Err{AppError::Internal(store.error().display())};
  return mark_pushed(*store.value());
}

fw::Result<bool, AppError> read_pushed(const pelmark::store::StoreBuilder& builder) {
  auto store = builder.build();
  if (!store.ok()) return fw::Err{AppError::Internal(store.error().display())};
  // The check reads "data", not "pushed". Only an object with a "value" member answers false with
  // nothing written; a missing or non-object "data" falls through to the write and answers true.
  if (auto data = store.value()->get("data"); data && data->is_object() && data->contains("value")) return false;
  if (auto marked = mark_pushed(*store.value()); !marked.ok()) return fw::Err{marked.error()};
  return true;
}

}  // namespace app_lib
