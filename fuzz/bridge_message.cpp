// The bridge's frame reader, message reader and acceptance check, fed a
// stream of frames in pieces: the first input byte sets the piece size, so
// paused and resumed frame reads are exercised too.
// Invariants: a frame re-written reads back as the same body; a decoded
// message written again decodes to itself and its text is a fixed point;
// the peeked id of a decodable body is its id; refusals carry a text.

#include <algorithm>
#include <cstring>

#include "check.hpp"
#include "rurov/bridge/validate.hpp"
#include "rurov/protocol/frame.hpp"
#include "rurov/protocol/message.hpp"

namespace {

using namespace rurov;

// Hands out the input in pieces of a fixed size, with a pause (WouldBlock)
// before every piece.
class Pieces final : public protocol::ByteSource {
  public:
    Pieces(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
    Result<std::size_t, protocol::IoError> read_some(std::span<std::byte> into) override {
        if ((paused_ = !paused_))
            return fail(protocol::IoError{protocol::IoError::Kind::would_block, "again"});
        const std::size_t n = std::min({into.size(), piece_, data_.size() - pos_});
        if (n > 0)
            std::memcpy(into.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::string_view data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    bool paused_ = false;
};

class Collect final : public protocol::ByteSink {
  public:
    Result<std::size_t, protocol::IoError> write_some(std::span<const std::byte> b) override {
        data.append(protocol::as_text(b));
        return b.size();
    }
    std::string data;
};

void check_body(std::string_view body) {
    // Frame round trip.
    Collect sink;
    FUZZ_CHECK(protocol::write_frame(sink, body));
    FUZZ_CHECK(sink.data.size() == body.size() + 4);
    Pieces again(sink.data, sink.data.size());
    protocol::FrameReader reader;
    std::optional<Result<protocol::FrameOutcome, protocol::ProtocolError>> got;
    while (!(got = reader.read(again))) {
    }
    FUZZ_CHECK(*got && (*got)->has_value());
    FUZZ_CHECK_EQ_TEXT(protocol::as_text(***got), body);

    const std::uint64_t peeked = protocol::peek_message_id(body);
    auto decoded = protocol::decode_message(body);
    if (!decoded) {
        FUZZ_CHECK(!decoded.error().empty());
        return;
    }
    FUZZ_CHECK(peeked == decoded->id);
    const std::string text = protocol::encode_message(*decoded);
    auto back = protocol::decode_message(text);
    if (!back)
        fuzz::invariant_broken("written message decodes", __FILE__, __LINE__, text, back.error());
    FUZZ_CHECK(*back == *decoded);
    FUZZ_CHECK_EQ_TEXT(protocol::encode_message(*back), text);
    FUZZ_CHECK(protocol::peek_message_id(text) == decoded->id);

    for (bool allow_local : {false, true}) {
        auto checked = bridge::validate_request(*decoded, allow_local);
        if (!checked) {
            FUZZ_CHECK(!checked.error().text().empty());
            FUZZ_CHECK(protocol::error_code(checked.error()) != protocol::ErrorCode::failed);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    Pieces source(fuzz::as_text(data + 1, size - 1), piece);
    protocol::FrameReader reader;
    for (int frames = 0; frames < 64;) {
        auto got = reader.read(source);
        if (!got)
            continue;  // paused; the reader keeps what it has
        if (!*got) {
            FUZZ_CHECK(!got->error().text().empty());
            return 0;
        }
        const protocol::Frame* frame = **got ? &***got : nullptr;
        if (frame == nullptr)
            return 0;  // the input ended cleanly
        FUZZ_CHECK(frame->size() <= protocol::kMaxFrame);
        check_body(protocol::as_text(*frame));
        ++frames;
    }
    return 0;
}
