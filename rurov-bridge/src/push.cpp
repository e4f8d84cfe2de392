#include "rurov/bridge/push.hpp"

#include <optional>

namespace rurov::bridge {

namespace detail {

void PushWakeups::signal_all() {
    std::lock_guard lock(mutex);
    std::erase_if(receivers, [](const std::weak_ptr<platform::EventFd>& w) {
        auto e = w.lock();
        if (!e)
            return true;
        e->signal();
        return false;
    });
}

void PushWakeups::add(const std::shared_ptr<platform::EventFd>& e) {
    std::lock_guard lock(mutex);
    receivers.push_back(e);
}

// The one sending end all copies of a PushSender share. Its end closes the
// channel, and every receiver is woken to see that.
struct PushCore {
    explicit PushCore(std::size_t capacity)
        : sender(std::in_place, capacity), wakeups(std::make_shared<PushWakeups>()) {}
    ~PushCore() {
        sender.reset();
        wakeups->signal_all();
    }
    std::optional<sync::BroadcastSender<protocol::Body>> sender;
    std::shared_ptr<PushWakeups> wakeups;
};

}  // namespace detail

PushSender::PushSender(std::size_t capacity)
    : core_(std::make_shared<detail::PushCore>(capacity)) {}

std::size_t PushSender::send(protocol::Body body) const {
    const std::size_t n = core_->sender->send(std::move(body));
    if (n > 0)
        core_->wakeups->signal_all();
    return n;
}

std::size_t PushSender::receiver_count() const {
    return core_->sender->receiver_count();
}

PushReceiver PushSender::subscribe() const {
    return PushReceiver(core_->sender->subscribe(), core_->wakeups);
}

Result<void, platform::OsError> PushReceiver::make_waitable() {
    if (wakeup_)
        return {};
    auto made = platform::EventFd::create();
    if (!made)
        return fail(made.error());
    wakeup_ = std::make_shared<platform::EventFd>(std::move(*made));
    wakeups_->add(wakeup_);
    // Whatever came before (or the channel's end) is seen at the first wait.
    wakeup_->signal();
    return {};
}

PushReceived PushReceiver::try_recv() {
    PushReceived got = rx_.try_recv();
    if (!std::holds_alternative<sync::Empty>(got) || !wakeup_)
        return got;
    // Nothing left: clear the wake-up, then look once more for a value sent
    // between the two steps (it would otherwise wait for the next signal).
    wakeup_->clear();
    got = rx_.try_recv();
    if (!std::holds_alternative<sync::Empty>(got))
        wakeup_->signal();
    return got;
}

}  // namespace rurov::bridge
