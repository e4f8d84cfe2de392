/*
 * Holds one connection and the stream over it. A test constructs it, looks at connected(),
 * completes the handshake and then sends and reads. The raw calls carry text or bytes as given, so
 * that a test can send what encode_message would not produce; send and read add the message
 * encoding on top of them.
 */
#pragma once

// A bridge client for the tests: connects to the socket, proves itself and
// speaks messages, as rurov-host would.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/frame.hpp"
#include "rurov/protocol/handshake.hpp"
#include "rurov/protocol/message.hpp"

namespace rurov::bridge::testing {

class Client {
  public:
    // A failed connect is not reported here: fd_ stays empty and connected() returns false.
    explicit Client(const std::filesystem::path& path) {
        auto fd = platform::connect_local(path);
        if (fd)
            fd_ = std::move(*fd);
        stream_ = std::make_unique<protocol::FdStream>(fd_.get());
        // One point in time for the whole life of the client, not a limit for each call; no method
        // here renews it.
        stream_->set_deadline(protocol::FdStream::Clock::now() + std::chrono::seconds(60));
    }

    [[nodiscard]] bool connected() const { return fd_.valid(); }
    [[nodiscard]] Result<void, protocol::ProtocolError> handshake(std::string_view token) {
        return protocol::client_handshake(*stream_, token);
    }
    [[nodiscard]] bool send_raw(std::string_view body) {
        return bool(protocol::write_frame(*stream_, body));
    }
    [[nodiscard]] bool send(const protocol::Message& m) {
        return send_raw(protocol::encode_message(m));
    }
    // Writes without a frame header, so a test can send a header alone or stop inside a frame. A
    // single write may take only part of the bytes, hence the loop.
    [[nodiscard]] bool send_bytes(std::span<const std::byte> b) {
        std::size_t done = 0;
        while (done < b.size()) {
            auto n = stream_->write_some(b.subspan(done));
            // Zero bytes written counts as failure; otherwise the loop could spin without
            // progress.
            if (!n || *n == 0)
                return false;
            done += *n;
        }
        return true;
    }
    // The next frame; nullopt when the connection ended (or failed).
    [[nodiscard]] std::optional<std::string> read_raw() {
        auto got = protocol::read_frame(*stream_);
        if (!got)
            return std::nullopt;
        // Two layers: got holds an error or a result, and that result may itself hold no frame.
        // Both cases become nullopt.
        auto* frame = *got ? &**got : nullptr;
        if (frame == nullptr)
            return std::nullopt;
        return std::string(protocol::as_text(*frame));
    }
    [[nodiscard]] std::optional<protocol::Message> read() {
        auto raw = read_raw();
        if (!raw)
            return std::nullopt;
        auto m = protocol::decode_message(*raw);
        // A frame that does not decode fails the test and shows its text, while an ended
        // connection gives only nullopt, which a caller may be expecting.
        EXPECT_TRUE(m) << *raw;
        if (!m)
            return std::nullopt;
        return *m;
    }
    [[nodiscard]] int fd() const { return fd_.get(); }

  private:
    // Owns the descriptor that stream_ was built on. Declared first, so it is destroyed last and
    // the stream does not outlive it.
    platform::UniqueFd fd_;
    std::unique_ptr<protocol::FdStream> stream_;
};

}  // namespace rurov::bridge::testing
