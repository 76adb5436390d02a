#pragma once
// A child process the application may keep so that it can be killed when the application exits.
#include <memory>
#include <string>

#include "framework/result.hpp"
#include "framework/sync.hpp"

namespace app_lib {

class KillableChild {
 public:
  virtual ~KillableChild() = default;
  // Terminates the child with exit code 1. A child that has already ended counts as killed.
  virtual fw::Result<void, std::string> kill() = 0;
};

// The child handle behind a lock of its own, together with a further handle of the child that is
// released with the record.
struct ChildRecord {
  std::shared_ptr<fw::Mutex<std::unique_ptr<KillableChild>>> child;
  std::shared_ptr<void> extra_handle;
};

}  // namespace app_lib
