#include "lib/run.hpp"

#include <cstdlib>

namespace app_lib {

void run() { std::exit(0); }

}  // namespace app_lib
