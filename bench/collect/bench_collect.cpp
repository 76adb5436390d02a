// Collecting the device record on this machine (no wmic on PATH) against reading the same facts with
// standard shell tools in one shell run. Prints both medians and their ratio; the goal is a collector
// at least 10x faster than the tools and under 5 ms median.
//
// Usage: bench_collect [collections=200] [tool runs=30]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oslayer/system.hpp"
#include "store/store.hpp"
#include "sys_metrics/collect.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The same facts: host name, processors, memory, block devices and their sizes, adapter addresses,
// architecture.
constexpr const char* shell_tools =
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin; hostname; nproc; grep MemTotal /proc/meminfo; "
    "lsblk -b -n -o NAME,SIZE,TYPE,MOUNTPOINT; df -B1 --output=size,target -x tmpfs -x devtmpfs; "
    "ip -o link; uname -m; grep -m1 'model name' /proc/cpuinfo";

}  // namespace

int main(int argc, char** argv) {
  int collections = argc > 1 ? std::atoi(argv[1]) : 200;
  int tool_runs = argc > 2 ? std::atoi(argv[2]) : 30;

  std::string tmpl = (fs::temp_directory_path() / "pelmark-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  fs::create_directories(root / "empty-bin");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("PATH", (root / "empty-bin").c_str(), 1);  // no wmic

  auto& sys = oslayer::real_system();
  pelmark::store::StoreBuilder store(pelmark::store::roaming_app_folder(sys, "com.pelmark.bench"), "store.json");
  auto warm = app_lib::sys_metrics::collect_system_info(sys, store);  // first run creates the identifier
  if (!warm.ok()) {
    std::fprintf(stderr, "collection failed: %s\n", warm.error().display().c_str());
    return 1;
  }

  std::vector<double> collect;
  for (int i = 0; i < collections; ++i) {
    auto t0 = clock_type::now();
    auto info = app_lib::sys_metrics::collect_system_info(sys, store);
    auto t1 = clock_type::now();
    if (!info.ok() || info.value().id != warm.value().id) return 1;
    collect.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }

  std::vector<double> tools;
  std::string command = std::string("/bin/sh -c \"") + shell_tools + "\" > /dev/null 2>&1";
  for (int i = 0; i < tool_runs; ++i) {
    auto t0 = clock_type::now();
    int rc = std::system(command.c_str());
    auto t1 = clock_type::now();
    if (rc != 0) std::fprintf(stderr, "shell tools exited with %d\n", rc);
    tools.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }

  double c = median_ms(collect), t = median_ms(tools);
  std::printf("collect_system_info median: %.3f ms over %d runs (goal: under 5 ms)\n", c, collections);
  std::printf("shell tools median:         %.3f ms over %d runs\n", t, tool_runs);
  std::printf("ratio tools / collector:    %.1fx (goal: at least 10x)\n", t / c);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
