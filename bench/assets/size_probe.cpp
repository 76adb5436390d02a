// Prints the number of stored bytes of the table it links, so the linker keeps all of it.
#include <cstdio>

#include "framework/assets.hpp"

#ifdef WITH_TABLE
namespace app_lib {
fw::EmbeddedAssetDescriptor embedded_asset_descriptor();
}
#endif

int main() {
  unsigned long long stored = 0;
#ifdef WITH_TABLE
  const fw::EmbeddedAssetDescriptor d = app_lib::embedded_asset_descriptor();
  for (const fw::AssetEntry& e : d.asset_entries.span()) stored += e.data_len + e.data[0];
#endif
  std::printf("%llu\n", stored);
  return 0;
}
