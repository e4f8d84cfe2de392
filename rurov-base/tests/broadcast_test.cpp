/*
 * Checks a broadcast channel in which each subscriber reads the values sent after it subscribed.
 * Results come back as a Received variant: a value, or one of the markers Empty, Lagged and
 * Closed. The tests use try_recv() to look without waiting and recv() to block.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "rurov/base/broadcast.hpp"

namespace rurov::sync {
namespace {

// Reports an unexpected marker as a failure and hands back a default T, so the test goes on
// instead of throwing from std::get.
template <class T>
T value_of(const Received<T>& r) {
    EXPECT_EQ(r.index(), 0u);
    return r.index() == 0 ? std::get<0>(r) : T{};
}

TEST(Broadcast, EverySubscriberGetsEveryLaterValueInOrder) {
    BroadcastSender<int> sender(256);
    EXPECT_EQ(sender.send(0), 0u);  // nobody listens: dropped
    auto a = sender.subscribe();
    EXPECT_EQ(sender.send(1), 1u);
    auto b = sender.subscribe();
    EXPECT_EQ(sender.send(2), 2u);

    EXPECT_EQ(value_of(a.try_recv()), 1);
    EXPECT_EQ(value_of(a.try_recv()), 2);
    EXPECT_EQ(a.try_recv(), (Received<int>(Empty{})));
    EXPECT_EQ(value_of(b.try_recv()), 2);
    EXPECT_EQ(b.try_recv(), (Received<int>(Empty{})));
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenGetsTheOldestHeld) {
    BroadcastSender<int> sender(256);
    auto slow = sender.subscribe();
    auto fast = sender.subscribe();
    for (int i = 0; i < 300; ++i) {
        sender.send(i);
        EXPECT_EQ(value_of(fast.try_recv()), i);
    }
    // 300 values went through 256 slots, so the oldest 300 - 256 = 44 are gone and reading resumes
    // at value 44.
    EXPECT_EQ(slow.try_recv(), (Received<int>(Lagged{44})));
    for (int i = 44; i < 300; ++i)
        ASSERT_EQ(value_of(slow.try_recv()), i);
    EXPECT_EQ(slow.try_recv(), (Received<int>(Empty{})));
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceDrained) {
    std::optional<BroadcastSender<std::string>> sender(std::in_place, 4);
    auto rx = sender->subscribe();
    {
        BroadcastSender<std::string> copy = *sender;
        copy.send("a");
    }
    // The copy is already destroyed, so this drops the last sender. The queued "a" must still
    // arrive before Closed.
    sender.reset();
    EXPECT_EQ(value_of(rx.try_recv()), "a");
    EXPECT_EQ(rx.recv(), (Received<std::string>(Closed{})));
}

TEST(Broadcast, RecvWaitsForASendAndEndsOnStop) {
    BroadcastSender<int> sender(8);
    auto rx = sender.subscribe();
    std::jthread producer([&] { sender.send(7); });
    EXPECT_EQ(value_of(rx.recv()), 7);
    producer.join();

    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    // The sender is still alive, so a stopped wait gives Empty, not Closed, whether the stop comes
    // before or during it.
    EXPECT_EQ(rx.recv(stop.get_token()), (Received<int>(Empty{})));
}

}  // namespace
}  // namespace rurov::sync
