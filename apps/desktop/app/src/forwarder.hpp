#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "rurov/app/shell.hpp"
#include "rurov/app/state.hpp"
#include "rurov/download/task.hpp"

namespace rurov::app {

// The name a notification shows for a task: its title unless blank, else
// the last component of its output path (either separator), else the whole
// output path.
[[nodiscard]] std::string notification_name(const core::Task& task);

// Turns every TaskEvent of one manager into the page events
// "downloads://changed", "downloads://removed" and "downloads://progress"
// for all windows, and shows the completion and failure notifications and
// reveals a finished file as the flags say, once per transition. Runs on a
// thread of its own until the manager's channel closes or it is destroyed.
class EventForwarder {
  public:
    EventForwarder(std::shared_ptr<Shell> shell, download::TaskEventReceiver events,
                   std::shared_ptr<UiFlags> flags);
    ~EventForwarder();  // stops and joins the thread
    EventForwarder(const EventForwarder&) = delete;
    EventForwarder& operator=(const EventForwarder&) = delete;

  private:
    void run(std::stop_token stop);
    void on_changed(const core::Task& task);

    std::shared_ptr<Shell> shell_;
    download::TaskEventReceiver events_;
    std::shared_ptr<UiFlags> flags_;
    std::unordered_map<std::string, core::TaskStatus> last_status_;
    std::jthread thread_;
};

}  // namespace rurov::app
