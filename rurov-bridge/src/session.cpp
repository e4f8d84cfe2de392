#include "rurov/bridge/session.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include "rurov/bridge/validate.hpp"
#include "rurov/protocol/handshake.hpp"

namespace rurov::bridge {

namespace {

using protocol::Body;
using protocol::Message;
using protocol::ProtocolError;

// What the session answers for one frame body.
Message answer(const protocol::Frame& frame, BridgeHandler& handler, bool allow_local,
               std::stop_token stop) {
    auto decoded = protocol::decode_message(frame);
    Result<void, ProtocolError> checked =
        decoded ? validate_request(*decoded, allow_local)
                : Result<void, ProtocolError>(fail(ProtocolError::bad_message(decoded.error())));
    if (!checked) {
        return Message{protocol::kProtocolVersion, protocol::peek_message_id(frame),
                       protocol::error_body(checked.error())};
    }
    Body reply = handler.handle(decoded->body, stop);
    return Message{protocol::kProtocolVersion, decoded->id, std::move(reply)};
}

// A reply too long for a frame would otherwise end the connection silently,
// which the browser's host reads as success; it is answered with an error.
std::string encode_reply(const Message& reply) {
    std::string text = protocol::encode_message(reply);
    if (text.size() <= protocol::kMaxFrame)
        return text;
    return protocol::encode_message(
        {protocol::kProtocolVersion, reply.id,
         protocol::msg::Error{protocol::ErrorCode::failed, ProtocolError::too_large().text()}});
}

}  // namespace

void serve_connection(platform::UniqueFd socket, std::shared_ptr<const std::string> token,
                      std::shared_ptr<BridgeHandler> handler, PushReceiver push, bool allow_local,
                      const SessionOptions& options) {
    using Clock = std::chrono::steady_clock;
    const int fd = socket.get();
    {
        protocol::FdStream stream(fd);
        stream.set_stop_fd(options.stop_fd);
        stream.set_deadline(protocol::FdStream::Clock::now() + options.auth_timeout);
        if (!protocol::server_handshake(stream, *token)) {
            if (options.unproven_end)
                options.unproven_end();
            return;
        }
    }
    if (options.proven)
        options.proven();
    if (!push.make_waitable())
        return;  // no descriptor left: this connection ends, nothing else
    protocol::FdStream in(fd);
    in.set_nonblocking_reads(true);
    protocol::FdStream out(fd);
    out.set_stop_fd(options.stop_fd);
    protocol::FrameReader reader;
    std::minstd_rand coin(std::random_device{}());
    // When the frame being read last received a byte.
    Clock::time_point last_byte = Clock::now();

    for (;;) {
        int timeout_ms = -1;
        if (reader.in_progress()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                last_byte + options.frame_timeout - Clock::now());
            if (left.count() <= 0)
                return;  // stuck inside a frame: the client is not coming back
            timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        pollfd fds[3] = {{fd, POLLIN, 0}, {push.fd(), POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
        const int n = ::poll(fds, options.stop_fd >= 0 ? 3 : 2, timeout_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0)
            continue;  // the deadline is looked at again above
        if (options.stop_fd >= 0 && fds[2].revents != 0)
            return;
        const bool frame_ready = fds[0].revents != 0;
        const bool push_ready = fds[1].revents != 0;
        const bool take_frame = frame_ready && (!push_ready || (coin() & 1) == 0);

        if (take_frame) {
            if (!reader.in_progress())
                last_byte = Clock::now();
            auto got = reader.read(in);
            if (!got) {
                last_byte = Clock::now();
                continue;  // part of a frame; the rest comes later
            }
            if (!*got)
                return;  // cut, oversize or failed: end without a word
            const protocol::FrameOutcome& outcome = **got;
            const protocol::Frame* frame = outcome ? &*outcome : nullptr;
            if (frame == nullptr)
                return;  // the client has gone
            const Message reply = answer(*frame, *handler, allow_local, options.stop);
            if (!protocol::write_frame(out, encode_reply(reply)))
                return;
            continue;
        }
        PushReceived received = push.try_recv();
        if (auto* body = std::get_if<Body>(&received)) {
            if (!protocol::write_frame(
                    out, protocol::encode_message({protocol::kProtocolVersion, 0, *body}))) {
                return;
            }
        } else if (std::holds_alternative<sync::Closed>(received)) {
            return;
        }  // a lag notice is skipped: the oldest value still held comes next
    }
}

}  // namespace rurov::bridge
