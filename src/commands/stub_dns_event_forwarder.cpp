// Placeholder until the forwarder lands; delete this file in the commit that adds it.
#include "commands/commands.hpp"

namespace app_lib {

void dns_event_forwarder(fw::Receiver<DnsTrigger> receiver, fw::AppHandle) {
  while (receiver.recv()) {
  }
}

}  // namespace app_lib
