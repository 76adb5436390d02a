#pragma once
// A fresh folder under the temporary directory, removed with everything in it at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "store/store.hpp"

namespace pelmark::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
#ifdef _WIN32
    // A new folder of a random name (creating it fails when the name is taken).
    std::random_device rd;
    for (;;) {
      char name[32];
      std::snprintf(name, sizeof name, "pelmark-sysinfo-%08x", static_cast<unsigned>(rd()));
      path = std::filesystem::temp_directory_path() / name;
      if (std::filesystem::create_directory(path)) break;
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmark-sysinfo-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A builder for "store.json" straight in `folder`.
inline pelmark::store::StoreBuilder store_in(const std::filesystem::path& folder) {
  return pelmark::store::StoreBuilder(
      [folder]() -> fw::Result<std::filesystem::path, pelmark::store::StoreError> { return folder; }, "store.json");
}

}  // namespace pelmark::testing
