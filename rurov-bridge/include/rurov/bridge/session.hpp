#pragma once

// One connection of a browser host: the handshake, then requests answered one
// at a time with the handler's reply under the request's id, and pushes
// forwarded with id 0, the two sources taken with even odds when both are
// ready. A frame that does not decode or is refused is answered with an error
// under its peeked id and the connection goes on; any other failure ends the
// connection without a word.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "rurov/bridge/push.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "rurov/protocol/message.hpp"

namespace rurov::bridge {

// How a connection reaches the application. One object serves every
// connection, from several threads at once; each connection makes one call at
// a time. Failures are reported inside the reply (an error body with code
// failed); `stop` is requested when the program shuts the bridge down.
class BridgeHandler {
  public:
    virtual ~BridgeHandler() = default;
    [[nodiscard]] virtual protocol::Body handle(const protocol::Body& request,
                                                std::stop_token stop) = 0;
};

struct SessionOptions {
    std::chrono::milliseconds auth_timeout = std::chrono::seconds(5);
    // How long a proven client may leave a begun frame without a further
    // byte before the connection ends. Between frames there is no limit.
    std::chrono::milliseconds frame_timeout = std::chrono::seconds(30);
    // Readable when the bridge shuts down: every wait of the session ends then.
    int stop_fd = -1;
    std::stop_token stop;
    // Called once, on the session's thread, when the client has proved itself.
    std::function<void()> proven;
    // Called once, on the session's thread, when the handshake failed, before
    // the socket is closed.
    std::function<void()> unproven_end;
};

// Serves one connected socket until the client goes, the stream fails, the
// push channel closes or the bridge stops; closes the socket at the end.
// Until the handshake has succeeded nothing is held for the client but the
// socket: its frames are refused on their header when they announce more
// than the handshake needs, and the push wake-up descriptor is made after it.
// A resource that cannot be had (descriptor, memory) ends this connection.
// Runs on the calling thread.
void serve_connection(platform::UniqueFd socket, std::shared_ptr<const std::string> token,
                      std::shared_ptr<BridgeHandler> handler, PushReceiver push, bool allow_local,
                      const SessionOptions& options);

}  // namespace rurov::bridge
