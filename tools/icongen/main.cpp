// icongen --input <file.png> --output <file.cpp> --function <qualified name> --size <pixels> --ground r,g,b
// Makes the default window icon's pixels from the application's icon file: a PNG of exactly the given
// size, laid on an opaque ground.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "icon.hpp"

int main(int argc, char** argv) {
  const char* usage =
      "usage: icongen --input <file.png> --output <file.cpp> --function <qualified name> --size <pixels> "
      "--ground r,g,b\n";
  std::map<std::string, std::string> opts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::cerr << "icongen: unexpected argument '" << arg << "'\n" << usage;
      return 2;
    }
    opts[arg.substr(2)] = argv[++i];
  }
  for (const char* key : {"input", "output", "function", "size", "ground"}) {
    if (!opts.count(key)) {
      std::cerr << "icongen: --" << key << " missing\n" << usage;
      return 2;
    }
  }
  try {
    const icongen::Image image = icongen::read_png(opts["input"]);
    const std::string side = std::to_string(image.width);
    if (image.width != image.height || side != opts["size"]) {
      std::cerr << "icongen: '" << opts["input"] << "' is " << image.width << " x " << image.height << " pixels, not "
                << opts["size"] << " x " << opts["size"] << "\n";
      return 1;
    }
    const auto flat = icongen::flatten(image, icongen::parse_rgb(opts["ground"]));
    const std::string source =
        icongen::emit_source(flat, opts["function"], std::filesystem::path(opts["input"]).filename().string());
    // Written beside the target and renamed, so an interrupted run leaves no half file behind.
    const std::string tmp = opts["output"] + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << source;
      out.flush();
      if (!out) {
        std::cerr << "icongen: cannot write '" << tmp << "'\n";
        return 1;
      }
    }
    std::filesystem::rename(tmp, opts["output"]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
