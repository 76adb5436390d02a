#pragma once
// The key-value store: a JSON object of named entries kept in a file under the user's roaming
// application-data folder.
//
// One Store exists per resolved file path for the life of the process; every build() of the same path
// returns it. Each get, set and save takes the store's lock for its own duration only. A set arms the
// auto-save timer (a task on the shared runtime); a further set restarts it and an explicit save
// disarms it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace oslayer {
class System;
}

namespace pelmark::store {

// Target of the store's log records.
inline constexpr std::string_view log_target = "pelmark_store";

// A failed open or save; display() is the text the callers pass on.
struct StoreError {
  std::string message;
  const std::string& display() const { return message; }
};

// The text of an open whose base folder cannot be determined.
inline constexpr std::string_view unknown_path_text = "unknown path";

// The written form of a table: pretty JSON with two-space indent, object members in byte order of their
// keys, no line break after the final brace, "{}" for an empty object. Never fails (text that is not
// valid UTF-8 is written with U+FFFD in its place).
std::string serialize(const fw::json& table);

// Parses file content into a table: the members of a top-level JSON object, or nothing when the bytes
// are anything else (empty, a byte-order mark, another top-level type, a syntax error, nesting deeper
// than 128 levels).
std::optional<fw::json> deserialize(std::string_view bytes);

class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(std::filesystem::path path, std::chrono::milliseconds auto_save);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of the entry's value, or nothing when absent.
  std::optional<fw::json> get(std::string_view key) const;
  // Replaces (or creates) the entry in memory and arms the auto-save timer.
  void set(std::string key, fw::json value);
  // Writes the whole table to the file now (folders created, temporary file then rename). Before the
  // first save replaces a file that was there but did not load, that file is moved aside to
  // "<stem>.damaged-<UTC time stamp><extension>" beside it (logged at Warn); temporary files that
  // interrupted saves left are removed. On failure the text is the operating system's message; the
  // table keeps its contents either way.
  fw::Result<void, StoreError> save();

  // Loads the file; a file that cannot be read or parsed leaves the store empty (used once, when the
  // store is first opened).
  void load();

 private:
  struct Timer;
  fw::Result<void, StoreError> save_locked();
  fw::Result<void, StoreError> move_damaged_aside_locked();
  void arm_locked();
  void on_timer(std::uint64_t generation);

  const std::filesystem::path path_;
  const std::chrono::milliseconds auto_save_;
  mutable std::mutex m_;
  fw::json table_ = fw::json::object();
  std::uint64_t generation_ = 0;  // bumped by every set and save; a timer fires only for its own
  bool armed_ = false;
  bool damaged_ = false;  // the file was there at load but did not load: keep it before replacing it
  std::unique_ptr<Timer> timer_;
};

// Finds the base folder, or fails with a text.
using BaseFolder = std::function<fw::Result<std::filesystem::path, StoreError>()>;

// The folder named like the application identifier inside the roaming application-data folder that
// `sys` reports; "unknown path" when that folder cannot be determined.
BaseFolder roaming_app_folder(oslayer::System& sys, std::string app_identifier);

class StoreBuilder {
 public:
  StoreBuilder(BaseFolder base, std::filesystem::path relative_path);
  StoreBuilder& auto_save(std::chrono::milliseconds delay);
  // The shared store of the resolved path, loading the file on the first open in the process.
  fw::Result<std::shared_ptr<Store>, StoreError> build() const;

 private:
  BaseFolder base_;
  std::filesystem::path relative_;
  std::chrono::milliseconds auto_save_{100};
};

}  // namespace pelmark::store
