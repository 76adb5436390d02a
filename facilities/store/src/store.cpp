/*
 * Persists a JSON object of named entries to one file. serialize and deserialize fix the file's
 * form. Each Store guards its table with its own mutex: set arms a timer on the shared runtime's
 * workers, and the timer's save runs only if no later set or save has bumped the generation. A
 * save writes through a temporary file and a rename, after moving an unloadable earlier file
 * aside. The registry keeps one Store per normalized path, and build loads it before any other
 * caller can reach it.
 */
#include "store/store.hpp"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include "framework/runtime.hpp"
#include "log/log.hpp"
#include "oslayer/system.hpp"
#include "oslayer/temp_files.hpp"
#include "oslayer/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pelmark::store {
namespace fs = std::filesystem;

namespace {

// Nesting from which a file no longer counts as a store (a guard for the recursive writer).
constexpr int max_depth = 128;

// Keeps only the operating system's message text; the numeric code is dropped.
fw::Err<StoreError> os_error(const std::error_code& ec) { return fw::Err{StoreError{ec.message()}}; }

// Opens by the path's native form, so folders with non-ASCII names work on Windows too.
std::FILE* open_file(const fs::path& p, bool write) {
#ifdef _WIN32
  return ::_wfopen(p.c_str(), write ? L"wb" : L"rb");
#else
  return std::fopen(p.c_str(), write ? "wb" : "rb");
#endif
}

// Writes `bytes` to `target` through a temporary file in the same folder, so a crash leaves either the
// old or the new content, never a mix. Errors carry the operating system's own code and text.
#ifdef _WIN32
std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::error_code write_atomically(const fs::path& target, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = oslayer::temp_file_for(target, counter++);
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  std::size_t done = 0;
  while (!ec && done < bytes.size()) {
    // WriteFile takes a DWORD count, so large buffers go in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) ec = last_error();
    // Bytes written before a failure still count; the set error code ends the loop.
    done += written;
  }
  // Flushed before the close and the move, so the new content is on disk before the name points at
  // it.
  if (!ec && !::FlushFileBuffers(h)) ec = last_error();
  if (!::CloseHandle(h) && !ec) ec = last_error();
  if (!ec && !::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ec = last_error();
  // On any failure the temporary file is deleted and the target keeps its old content.
  if (ec) ::DeleteFileW(tmp.c_str());
  return ec;
}
#else
std::error_code last_errno() { return {errno, std::generic_category()}; }

std::error_code write_atomically(const fs::path& target, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = oslayer::temp_file_for(target, counter++);
  std::error_code ec;
  std::FILE* f = open_file(tmp, true);
  if (f == nullptr) return last_errno();
  // A short write counts as failure, with errno as the reason.
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (!ok) ec = last_errno();
  if (ok && std::fflush(f) != 0) {
    ok = false;
    ec = last_errno();
  }
  // fsync makes the content durable before the rename swaps the name over.
  if (ok && ::fsync(::fileno(f)) != 0) {
    ok = false;
    ec = last_errno();
  }
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    ec = last_errno();
  }
  // fs::rename replaces an existing target; on failure it sets ec and the cleanup below runs.
  if (ok) fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return ec;
}
#endif

// "<stem>.damaged-<YYYY-MM-DD_HH-MM-SS, UTC><extension>" beside `file`, with "-2", "-3", ... before the
// extension when that name is taken.
fs::path damaged_name(const fs::path& file, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto second = floor<seconds>(when);
  // Splits the second into whole days since the epoch and the time within that day, both UTC.
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u_%02d-%02d-%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  auto named = [&](const std::string& suffix) {
    fs::path name = file.stem();
    name += ".damaged-";
    name += stamp;
    name += suffix;
    name += file.extension();
    return file.parent_path() / name;
  };
  fs::path candidate = named("");
  std::error_code ec;
  // The search stops at "-999" and returns that name whether or not it is taken; an error from
  // exists also ends the search with the current name.
  for (int n = 2; fs::exists(candidate, ec) && n < 1000; ++n) candidate = named("-" + std::to_string(n));
  return candidate;
}

struct Registry {
  std::mutex m;
  std::map<fs::path::string_type, std::shared_ptr<Store>> stores;  // by the path's own form
};

Registry& registry() {
  // The registry is never deleted, so it is still valid during static destruction at exit.
  static auto* r = new Registry();  // stores live until the process ends
  return *r;
}

}  // namespace

// Indent 2, no ASCII escaping, and invalid UTF-8 replaced instead of throwing.
std::string serialize(const fw::json& table) { return table.dump(2, ' ', false, fw::json::error_handler_t::replace); }

std::optional<fw::json> deserialize(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; a file that starts with one is not a store.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  bool too_deep = false;
  // The callback only observes: it keeps every value and flags any array or object that opens at
  // depth max_depth - 1 or deeper.
  auto guard = [&](int depth, fw::json::parse_event_t event, fw::json&) {
    if ((event == fw::json::parse_event_t::object_start || event == fw::json::parse_event_t::array_start) &&
        depth >= max_depth - 1)
      too_deep = true;
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  fw::json parsed = fw::json::parse(bytes.begin(), bytes.end(), guard, /*allow_exceptions=*/false);
  if (too_deep || parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

struct Store::Timer {
  explicit Timer(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
};

Store::Store(fs::path path, std::chrono::milliseconds auto_save)
    : path_(std::move(path)),
      auto_save_(auto_save),
      timer_(std::make_unique<Timer>(fw::rt::workers().get_executor())) {}

Store::~Store() = default;

// Runs once, from build, before the store is shared, so only the final merge needs the lock.
void Store::load() {
  std::FILE* f = open_file(path_, false);
  if (f == nullptr) {
    std::error_code ec;
    // A missing file is not damaged; a file that exists but cannot be opened is.
    damaged_ = fs::is_regular_file(path_, ec);  // there, but it cannot be read
    return;
  }
  std::string bytes;
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  auto table = failed ? std::nullopt : deserialize(bytes);
  if (!table) {
    // An empty file holds nothing to keep; any other file is kept aside before a save replaces it.
    std::error_code ec;
    // An empty file simply starts an empty store, while a read error or unparsable content marks
    // the file for keeping aside.
    damaged_ = (failed || !bytes.empty()) && fs::is_regular_file(path_, ec);
    return;
  }
  std::lock_guard l(m_);
  // Merges the loaded members into the table.
  for (auto& [key, value] : table->items()) table_[key] = std::move(value);
}

std::optional<fw::json> Store::get(std::string_view key) const {
  std::lock_guard l(m_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string key, fw::json value) {
  std::lock_guard l(m_);
  table_[std::move(key)] = std::move(value);
  // Each set moves the save back by the full delay, so steady writes postpone the save.
  arm_locked();
}

fw::Result<void, StoreError> Store::save() {
  std::lock_guard l(m_);
  return save_locked();
}

void Store::arm_locked() {
  // expires_after cancels the pending wait, whose handler then gets an error and returns; the new
  // generation marks this wait as the current one.
  std::uint64_t generation = ++generation_;
  armed_ = true;
  timer_->timer.expires_after(auto_save_);
  // The handler holds a weak pointer, so a pending wait never keeps the store alive.
  std::weak_ptr<Store> self = weak_from_this();
  timer_->timer.async_wait([self, generation](const std::error_code& ec) {
    if (ec) return;
    if (auto store = self.lock()) store->on_timer(generation);
  });
}

void Store::on_timer(std::uint64_t generation) {
  std::lock_guard l(m_);
  // A later set or save has taken over this timer's job.
  if (!armed_ || generation != generation_) return;
  (void)save_locked();  // nobody waits for an automatic save; the next save tries again
}

fw::Result<void, StoreError> Store::save_locked() {
  // Disarming and bumping the generation first means a timer that has already fired and is waiting
  // for the lock will skip its save.
  armed_ = false;
  ++generation_;
  timer_->timer.cancel();

  std::error_code ec;
  if (path_.has_parent_path()) {
    fs::create_directories(path_.parent_path(), ec);
    if (ec) return os_error(ec);
  }
  // The damaged file is moved aside before it can be overwritten; if that fails, nothing is
  // written.
  if (damaged_) {
    if (auto moved = move_damaged_aside_locked(); !moved.ok()) return moved;
  }
  oslayer::remove_stale_temp_files(path_);
  // table_ stays as it was whether the write succeeds or not.
  if (auto werr = write_atomically(path_, serialize(table_))) return os_error(werr);
  return {};
}

fw::Result<void, StoreError> Store::move_damaged_aside_locked() {
  const fs::path aside = damaged_name(path_, std::chrono::system_clock::now());
  std::error_code ec;
  fs::rename(path_, aside, ec);
  std::error_code gone;
  // A rename that fails because the file is already gone counts as success, and damaged_ is still
  // cleared.
  if (ec && fs::exists(path_, gone)) return os_error(ec);  // a file gone meanwhile needs no keeping
  damaged_ = false;
  if (!ec)
    pelmark::log::warn(log_target, "Store file " + oslayer::path_to_utf8(path_) +
                                       " could not be loaded; moved it aside to " + oslayer::path_to_utf8(aside));
  return {};
}

BaseFolder roaming_app_folder(oslayer::System& sys, std::string app_identifier) {
  // sys is captured by reference, so it must outlive every call of the returned function.
  return [&sys, id = std::move(app_identifier)]() -> fw::Result<fs::path, StoreError> {
    auto roaming = sys.roaming_app_data_dir();
    if (!roaming.ok() || roaming.value.empty()) return fw::Err{StoreError{std::string(unknown_path_text)}};
    return oslayer::path_from_utf8(roaming.value) / oslayer::path_from_utf8(id);
  };
}

StoreBuilder::StoreBuilder(BaseFolder base, fs::path relative_path)
    : base_(std::move(base)), relative_(std::move(relative_path)) {}

StoreBuilder& StoreBuilder::auto_save(std::chrono::milliseconds delay) {
  auto_save_ = delay;
  return *this;
}

fw::Result<std::shared_ptr<Store>, StoreError> StoreBuilder::build() const {
  // A builder without a base function fails the same way as an unknown roaming folder.
  auto base = base_ ? base_() : fw::Result<fs::path, StoreError>(fw::Err{StoreError{std::string(unknown_path_text)}});
  if (!base.ok()) return fw::Err{base.error()};
  // Normalizing means, for example, that "prefs/./a.json" and "prefs/a.json" share one Store.
  fs::path path = (base.value() / relative_).lexically_normal();

  Registry& r = registry();
  std::lock_guard l(r.m);
  // The registry lock is held through load, so a second build of the same path waits and then gets
  // the loaded store.
  auto& slot = r.stores[path.native()];
  if (!slot) {
    auto store = std::make_shared<Store>(path, auto_save_);
    store->load();
    slot = std::move(store);
  }
  return slot;
}

}  // namespace pelmark::store
