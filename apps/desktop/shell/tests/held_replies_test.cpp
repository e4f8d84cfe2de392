#include "held_replies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rurov/base/json.hpp"

namespace rurov::shell {
namespace {

struct Kept {
    std::uint64_t number = 0;
    std::uint64_t pieces = 0;
};

// The number and count of pieces a kept reply's message answers with.
Kept kept_of(const std::string& answer) {
    auto value = json::parse(answer);
    EXPECT_TRUE(value.has_value()) << answer;
    const json::Value* number = value ? value->find("held") : nullptr;
    const json::Value* pieces = value ? value->find("pieces") : nullptr;
    EXPECT_TRUE(number != nullptr && number->as_u64() != nullptr) << answer;
    EXPECT_TRUE(pieces != nullptr && pieces->as_u64() != nullptr) << answer;
    if (number == nullptr || number->as_u64() == nullptr || pieces == nullptr ||
        pieces->as_u64() == nullptr)
        return {};
    return {*number->as_u64(), *pieces->as_u64()};
}

std::string task_list(int count) {
    std::string list = R"({"ok":[)";
    for (int i = 0; i < count; ++i)
        list += (i > 0 ? "," : "") + std::string(R"({"id":"task-)") + std::to_string(i) + "\"}";
    return list + "]}";
}

// A short reply goes in the message itself; one from the bound on is kept,
// and its pieces, joined in order, are the reply; each is given once, to the
// window the reply answers, and the reply goes with its last piece.
TEST(HeldReplies, ALongReplyIsKeptForItsWindowAndGivenInPiecesOnce) {
    HeldReplies held;
    const std::string short_reply = R"({"ok":null})";
    EXPECT_EQ(held.hand_over("main", short_reply), short_reply);
    const std::string just_short(HeldReplies::kHeldFrom - 1, 'x');
    EXPECT_EQ(held.hand_over("main", just_short), just_short);
    EXPECT_EQ(held.size(), 0U);

    const std::string list = task_list(50'000);
    ASSERT_GE(list.size(), 2 * HeldReplies::kPieceSize);
    const Kept main = kept_of(held.hand_over("main", list));
    const Kept mini = kept_of(held.hand_over("mini", list));
    EXPECT_NE(main.number, mini.number);
    EXPECT_EQ(main.pieces, (list.size() + HeldReplies::kPieceSize - 1) / HeldReplies::kPieceSize);

    // Not another window's, not an unknown reply, not a piece past the end.
    EXPECT_FALSE(held.piece("mini", main.number, 0));
    EXPECT_FALSE(held.piece("main", main.number + mini.number + 1, 0));
    EXPECT_FALSE(held.piece("main", main.number, main.pieces));

    // Out of order as well as in order.
    std::vector<std::string> pieces(main.pieces);
    for (std::uint64_t i = main.pieces; i-- > 0;) {
        auto piece = held.piece("main", main.number, i);
        ASSERT_TRUE(piece) << i;
        EXPECT_FALSE(piece->empty());
        EXPECT_LE(piece->size(), HeldReplies::kPieceSize);
        pieces[i] = std::move(*piece);
        EXPECT_FALSE(held.piece("main", main.number, i)) << "given once: " << i;
    }
    std::string joined;
    for (const auto& p : pieces)
        joined += p;
    EXPECT_EQ(joined, list);
    EXPECT_EQ(held.size(), 1U);  // gone with its last piece; the mini panel's is kept
}

// Each piece becomes a text of its own in the page: none ends inside a
// character, however the reply's Russian titles fall on the pieces' bounds.
TEST(HeldReplies, NoPieceEndsInsideACharacter) {
    for (const std::string& ahead : {std::string(), std::string("x")}) {
        HeldReplies held;
        std::string reply = ahead;
        while (reply.size() < 3 * HeldReplies::kPieceSize)
            reply += "Загрузка видео — ";  // two and three bytes a character
        const Kept kept = kept_of(held.hand_over("main", reply));
        std::string joined;
        for (std::uint64_t i = 0; i < kept.pieces; ++i) {
            auto piece = held.piece("main", kept.number, i);
            ASSERT_TRUE(piece) << i;
            ASSERT_FALSE(piece->empty());
            EXPECT_LE(piece->size(), HeldReplies::kPieceSize);
            EXPECT_NE(static_cast<unsigned char>(piece->front()) & 0xC0, 0x80) << "piece " << i;
            joined += *piece;
        }
        EXPECT_EQ(joined, reply);
        EXPECT_EQ(held.size(), 0U);
    }
}

// A window whose page loads afresh, or goes, leaves nothing kept for it.
TEST(HeldReplies, DropLeavesOtherWindowsReplies) {
    HeldReplies held;
    const std::string reply(HeldReplies::kHeldFrom, 'x');
    const Kept main = kept_of(held.hand_over("main", reply));
    (void)held.hand_over("main", reply);
    const Kept mini = kept_of(held.hand_over("mini", reply));
    held.drop("main");
    EXPECT_EQ(held.size(), 1U);
    EXPECT_FALSE(held.piece("main", main.number, 0));
    EXPECT_EQ(held.piece("mini", mini.number, 0), reply.substr(0, HeldReplies::kPieceSize));
}

}  // namespace
}  // namespace rurov::shell
