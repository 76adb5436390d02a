// The temporary files of atomic saves: a save writes "<target>.tmp-<pid>-<n>" beside the target and
// renames it over the target; a process killed between the two leaves the temporary file behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace oslayer {

// "<target>.tmp-<this process's id>-<n>", in the target's folder.
std::filesystem::path temp_file_for(const std::filesystem::path& target, std::uint64_t n);

// True while a process with this id runs (a process we may not inspect counts as running).
bool process_running(std::uint64_t pid);

// A leftover older than this is stale even when a process of its id runs: that id now belongs to
// another process (a save takes milliseconds).
inline constexpr std::chrono::minutes stale_temp_age{10};

// Removes the leftovers of interrupted saves of `target`: files in its folder named exactly
// "<target's file name>.tmp-<pid>-<n>" (both decimal) whose writer no longer runs, or that are older
// than stale_temp_age. A file that another running process may be writing right now is left alone,
// and so is every other name. Failures are ignored; answers how many files were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& target);

}  // namespace oslayer
