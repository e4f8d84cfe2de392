/*
 * Takes task events off one channel and passes them to the windows as JSON. The loop in run
 * handles removals and progress itself and hands a changed task to on_changed, which compares its
 * status with the last one recorded for that id to decide on a notification or on showing the
 * folder. That record is touched by the forwarder's thread alone, so it needs no lock. The flags
 * are read afresh at each transition, so a changed setting takes effect without a restart.
 */
#include "forwarder.hpp"

#include <filesystem>

#include "rurov/app/downloads.hpp"
#include "rurov/app/events.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"
#include "rurov/download/progress.hpp"
#include "rurov/platform/files.hpp"

namespace rurov::app {
namespace {

bool is_active(core::TaskStatus status) {
    return status == core::TaskStatus::queued || status == core::TaskStatus::downloading ||
           status == core::TaskStatus::processing;
}

}  // namespace

std::string notification_name(const core::Task& task) {
    // A title of white space alone counts as missing; otherwise the title is returned untrimmed.
    if (task.title && !text::trim_white_space(*task.title).empty())
        return *task.title;
    std::string_view path = task.output_path;
    // The last component, either separator, a trailing separator ignored.
    std::string_view rest = path;
    // "/videos/clip/" is cut to "/videos/clip" and then gives "clip". A path of separators alone
    // ends up empty and falls back to the whole path below.
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\'))
        rest.remove_suffix(1);
    const auto cut = rest.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (last.empty() || last == ".." || last == ".")
        return std::string(path);
    return std::string(last);
}

EventForwarder::EventForwarder(std::shared_ptr<Shell> shell, download::TaskEventReceiver events,
                               std::shared_ptr<UiFlags> flags)
    : shell_(std::move(shell)), events_(std::move(events)), flags_(std::move(flags)) {
    // Started last, once the members that run uses are all constructed.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

EventForwarder::~EventForwarder() {
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

void EventForwarder::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        auto received = events_.recv(stop);
        if (std::holds_alternative<sync::Closed>(received))
            return;
        auto* event = std::get_if<download::TaskEvent>(&received);
        // After a lag the next event is awaited; after a stop the loop condition ends the thread.
        if (event == nullptr)
            continue;  // lagged or stopped
        if (auto* changed = std::get_if<download::TaskEvent::Changed>(&event->event)) {
            on_changed(changed->task);
        } else if (auto* removed = std::get_if<download::TaskEvent::Removed>(&event->event)) {
            // Without this the map would keep an entry for every removed task.
            last_status_.erase(removed->id);
            shell_->emit_all(events::kDownloadsRemoved, json::quote(removed->id));
        } else if (auto* many = std::get_if<download::TaskEvent::RemovedMany>(&event->event)) {
            json::Writer w;
            w.begin_array();
            for (const auto& id : many->ids) {
                last_status_.erase(id);
                w.string(id);
            }
            w.end_array();
            shell_->emit_all(events::kDownloadsRemovedMany, w.text());
        } else if (auto* progress = std::get_if<download::TaskEvent::Progress>(&event->event)) {
            json::Writer w;
            download::write_progress(w, progress->items);
            shell_->emit_all(events::kDownloadsProgress, w.text());
        }
    }
}

void EventForwarder::on_changed(const core::Task& task) {
    std::optional<core::TaskStatus> previous;
    // The first event for an id only records its status and leaves previous empty, so a task first
    // seen as completed is not announced.
    if (auto [it, inserted] = last_status_.try_emplace(task.id, task.status); !inserted) {
        previous = it->second;
        it->second = task.status;
    }
    // Going from downloading to completed counts once: a second completed event finds completed as
    // the previous status and stays silent.
    const bool transition = previous && is_active(*previous);
    if (transition && flags_->notifications.load()) {
        if (task.status == core::TaskStatus::completed) {
            shell_->notify("Загрузка завершена", notification_name(task));
        } else if (task.status == core::TaskStatus::failed) {
            std::string body = notification_name(task);
            if (task.error) {
                body += ": ";
                body += *task.error;
            }
            shell_->notify("Ошибка загрузки", body);
        }
    }
    if (transition && flags_->open_folder_when_done.load() &&
        task.status == core::TaskStatus::completed && platform::is_regular_file(task.output_path)) {
        (void)shell_->reveal_in_folder(task.output_path);
    }
    // Sent for every change, whatever the flags and the transition say.
    shell_->emit_all(events::kDownloadsChanged, task_json(task));
}

}  // namespace rurov::app
