// The session handshake and the other system messages.
#include "main/message_handler.h"

namespace krv {

void HandleSystemMessage(DatagramScope& scope, std::uint8_t id, const std::uint8_t* body,
                         std::size_t len) {
  (void)scope;
  (void)id;
  (void)body;
  (void)len;
}

}  // namespace krv
