#pragma once

// In-memory streams for the frame tests: a source that hands out its bytes in
// given pieces (and counts what was taken), a sink that collects.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "rurov/protocol/frame.hpp"

namespace rurov::protocol::testing {

inline std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}
inline std::vector<std::byte> bytes(std::string_view s) {
    auto b = as_bytes(s);
    return {b.begin(), b.end()};
}

class PieceSource final : public ByteSource {
  public:
    // `data` is handed out at most `piece` bytes per read (0: as asked).
    explicit PieceSource(std::vector<std::byte> data, std::size_t piece = 0)
        : data_(std::move(data)), piece_(piece) {}

    Result<std::size_t, IoError> read_some(std::span<std::byte> into) override {
        if (!errors_.empty()) {
            IoError e = errors_.front();
            errors_.pop_front();
            return fail(e);
        }
        std::size_t n = std::min(into.size(), data_.size() - pos_);
        if (piece_ > 0)
            n = std::min(n, piece_);
        if (n > 0)
            std::memcpy(into.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    void push_error(IoError e) { errors_.push_back(std::move(e)); }
    [[nodiscard]] std::size_t consumed() const { return pos_; }

  private:
    std::vector<std::byte> data_;
    std::size_t piece_ = 0;
    std::size_t pos_ = 0;
    std::deque<IoError> errors_;
};

class CollectSink final : public ByteSink {
  public:
    Result<std::size_t, IoError> write_some(std::span<const std::byte> b) override {
        ++writes;
        if (accept_nothing)
            return std::size_t{0};
        data.insert(data.end(), b.begin(), b.end());
        return b.size();
    }
    std::vector<std::byte> data;
    int writes = 0;
    bool accept_nothing = false;
};

}  // namespace rurov::protocol::testing
