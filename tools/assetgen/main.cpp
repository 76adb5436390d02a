// assetgen --input <folder> --output <file.cpp> [--function <qualified name>]
// Compiles a folder of web files into the source of an embedded asset table.
#include <fstream>
#include <iostream>
#include <string>

#include "generator.hpp"

int main(int argc, char** argv) {
  std::string input;
  std::string output;
  std::string function = "pelmark::embedded_asset_descriptor";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Reads the argument after the current flag by advancing i, so the outer loop skips it; a flag
    // given last exits with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "assetgen: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    // A flag given twice keeps its last value.
    if (arg == "--input") {
      input = value();
    } else if (arg == "--output") {
      output = value();
    } else if (arg == "--function") {
      function = value();
    } else {
      std::cerr << "assetgen: unknown argument '" << arg << "'\n"
                << "usage: assetgen --input <folder> --output <file.cpp> [--function <qualified name>]\n";
      return 2;
    }
  }
  // Only --function has a default; a missing input or output is a usage error with status 2.
  if (input.empty() || output.empty()) {
    std::cerr << "usage: assetgen --input <folder> --output <file.cpp> [--function <qualified name>]\n";
    return 2;
  }
  try {
    const assetgen::Table table = assetgen::build_table(input);
    // The input path is passed unchanged as the origin.
    const std::string source = assetgen::emit_source(table, function, input);
    // Write next to the target and rename, so an interrupted run leaves no half file behind.
    const std::string tmp = output + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << source;
      out.flush();
      // Tested after flush so that a failed buffered write is reported before the rename.
      if (!out) {
        std::cerr << "assetgen: cannot write '" << tmp << "'\n";
        return 1;
      }
    }
    // A rename failure throws std::filesystem::filesystem_error, which the handler below turns
    // into status 1.
    std::filesystem::rename(tmp, output);
    std::size_t raw = 0;
    std::size_t stored = 0;
    // stored is parallel to files, so one index walks both for the raw and stored totals.
    for (std::size_t i = 0; i < table.files.size(); ++i) {
      raw += table.files[i].bytes.size();
      stored += table.stored[i].size();
    }
    std::cout << "assetgen: " << table.files.size() << " files, " << raw << " bytes -> " << stored << " bytes stored, "
              << table.placement.displacements.size() << " displacement pairs, " << table.script_digests.size()
              << " script digests\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
