/*
 * Follows task events from the download channel to the shell. A test sends events, the forwarder's
 * own thread turns each into a page event, and a task's move to completed or failed may also raise
 * a notification or reveal the file. The forwarder remembers the last status of each id to tell a
 * real transition from a first sight. As the work happens on another thread, tests call settle
 * before they look at what the shell recorded.
 */
#include "forwarder.hpp"

#include <gtest/gtest.h>
#include <fstream>

#include "rurov/app/downloads.hpp"
#include "rurov/app/testing/fake_shell.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::app {
namespace {

using core::TaskStatus;
using Note = rurov::app::testing::FakeShell::Notification;

core::Task task(std::string id, TaskStatus status, std::optional<std::string> title = "Кино",
                std::string output = "/d/Кино.mp4",
                std::optional<std::string> error = std::nullopt) {
    core::Task t;
    t.id = std::move(id);
    t.status = status;
    t.title = std::move(title);
    t.output_path = std::move(output);
    t.error = std::move(error);
    return t;
}

// Member order matters: the forwarder is built from the shell, the sender and the flags, so it
// comes after them. It is also destroyed before them, while the channel is still open.
struct ForwarderFixture {
    std::shared_ptr<rurov::app::testing::FakeShell> shell =
        std::make_shared<rurov::app::testing::FakeShell>();
    std::shared_ptr<UiFlags> flags = std::make_shared<UiFlags>();
    download::TaskEventSender sender{download::kTaskEventCapacity};
    std::unique_ptr<EventForwarder> forwarder =
        std::make_unique<EventForwarder>(shell, sender.subscribe(), flags);
    // Compared with the shell's event count in settle, which works because each event sent leads
    // to exactly one event emitted. Events must therefore go through send or changed.
    std::size_t sent = 0;

    void send(download::TaskEvent e) {
        sender.send(std::move(e));
        ++sent;
    }
    void changed(core::Task t) { send({download::TaskEvent::Changed{std::move(t)}}); }
    // Waits until every event sent so far has been emitted.
    void settle() {
        ASSERT_TRUE(rurov::testing::wait_for([&] { return shell->events().size() == sent; }));
    }
};

// Queued, downloading and processing count as active, paused does not. Of the tasks below only b,
// d, e and g go from an active status to a final one, which gives four notifications, in the order
// sent.
TEST(EventForwarder, NotifiesOncePerTransitionOutOfAnActiveStatus) {
    ForwarderFixture f;
    f.changed(task("a", core::TaskStatus::completed));  // first seen: nothing
    f.changed(task("b", core::TaskStatus::queued));
    f.changed(task("b", core::TaskStatus::failed, "Кино", "/d/x.mp4", "сеть"));
    f.changed(task("c", core::TaskStatus::paused));
    f.changed(task("c", core::TaskStatus::completed));  // from paused: nothing
    f.changed(task("d", core::TaskStatus::downloading));
    f.changed(task("d", core::TaskStatus::completed));
    f.changed(task("d", core::TaskStatus::completed));  // already completed: nothing
    f.changed(task("e", core::TaskStatus::processing, "Фильм", "/d/f.mp4", ""));
    f.changed(task("e", core::TaskStatus::failed, "Фильм", "/d/f.mp4", ""));
    f.changed(task("g", core::TaskStatus::downloading, "Без ошибки"));
    f.changed(task("g", core::TaskStatus::failed, "Без ошибки"));
    f.settle();
    const auto notes = f.shell->notifications();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].title, "Ошибка загрузки");
    // A failure's body is the name, a colon and the error. An empty error still adds the colon, as
    // for e, while no error at all leaves just the name, as for g.
    EXPECT_EQ(notes[0].body, "Кино: сеть");
    EXPECT_EQ(notes[1].title, "Загрузка завершена");
    EXPECT_EQ(notes[1].body, "Кино");
    EXPECT_EQ(notes[2].body, "Фильм: ");
    EXPECT_EQ(notes[3].body, "Без ошибки");
    // Every changed event still reaches the page, as the page form of a task.
    const auto events = f.shell->events();
    EXPECT_EQ(events.front().name, "downloads://changed");
    EXPECT_EQ(events.front().label, "");
    EXPECT_EQ(events.front().payload, task_json(task("a", core::TaskStatus::completed)));
}

TEST(EventForwarder, TheNotificationNameFallsBackToTheFileName) {
    // A title of nothing but whitespace counts as missing, while any other title is used
    // unchanged, leading spaces included. The file name is taken after either kind of slash, and a
    // slash at the end is ignored, so "/d/dir/" gives "dir". Where a path has no file name, as
    // with "/d/..", the whole path is used.
    EXPECT_EQ(notification_name(task("a", core::TaskStatus::completed, " \t ", "/d/clip.mp4")),
              "clip.mp4");
    EXPECT_EQ(
        notification_name(task("a", core::TaskStatus::completed, "  с пробелами", "/d/clip.mp4")),
        "  с пробелами");
    EXPECT_EQ(
        notification_name(task("a", core::TaskStatus::completed, std::nullopt, "C:\\dl\\clip.mp4")),
        "clip.mp4");
    EXPECT_EQ(notification_name(task("a", core::TaskStatus::completed, std::nullopt, "/d/dir/")),
              "dir");
    EXPECT_EQ(notification_name(task("a", core::TaskStatus::completed, std::nullopt, "/d/..")),
              "/d/..");
    EXPECT_EQ(notification_name(task("a", core::TaskStatus::completed, std::nullopt, "")), "");
    EXPECT_EQ(notification_name(task("a", core::TaskStatus::completed, std::nullopt, "/")), "/");
}

TEST(EventForwarder, FlagsAreReadAtEachEventAndRevealNeedsAnExistingFile) {
    // Declared before the fixture, so the folder outlives the forwarder's thread, which looks at
    // files in it.
    rurov::testing::TempDir dir;
    const std::string file = (dir / "done.mp4").string();
    std::ofstream(file) << "x";
    ForwarderFixture f;
    // Set after the forwarder has been built but before the first event is sent, so values copied
    // at construction would fail this test.
    f.flags->notifications = false;
    f.flags->open_folder_when_done = true;
    f.changed(task("a", core::TaskStatus::downloading, "A", file));
    f.changed(task("a", core::TaskStatus::completed, "A", file));
    f.changed(task("b", core::TaskStatus::downloading, "B", (dir / "gone.mp4").string()));
    f.changed(task("b", core::TaskStatus::completed, "B", (dir / "gone.mp4").string()));
    // The path of c exists but is a folder, and the file of b was never created, so of the three
    // finished tasks only a is revealed.
    f.changed(task("c", core::TaskStatus::downloading, "C", dir.path().string()));
    f.changed(task("c", core::TaskStatus::completed, "C", dir.path().string()));
    f.settle();
    EXPECT_TRUE(f.shell->notifications().empty());
    EXPECT_EQ(f.shell->revealed(), std::vector<std::string>{file});
}

// Seven sends give events 0 to 6. Task a goes from downloading to removed to completed, and since
// the removal clears its remembered status, no notification follows.
TEST(EventForwarder, RemovalsAndProgressReachThePage) {
    ForwarderFixture f;
    f.send({download::TaskEvent::Removed{"never-seen"}});
    f.changed(task("a", core::TaskStatus::downloading));
    f.send({download::TaskEvent::Removed{"a"}});
    // After its removal a reused id counts as first seen.
    f.changed(task("a", core::TaskStatus::completed));
    download::TaskProgress p;
    p.id = "a";
    f.send({download::TaskEvent::Progress{{p, p}}});
    // Removed together: one event with the list; each id counts as unseen after.
    f.send({download::TaskEvent::RemovedMany{{"a", "b\"c"}}});
    f.changed(task("a", core::TaskStatus::completed));
    f.settle();
    const auto events = f.shell->events();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].name, "downloads://removed");
    EXPECT_EQ(events[0].payload, "\"never-seen\"");
    EXPECT_EQ(events[4].name, "downloads://progress");
    // Both entries have the same id and both arrive: the forwarder does not merge progress.
    EXPECT_EQ(json::parse(events[4].payload)->as_array()->size(), 2u);
    EXPECT_EQ(events[5].name, "downloads://removed-many");
    EXPECT_EQ(events[5].payload, R"(["a","b\"c"])");
    EXPECT_TRUE(f.shell->notifications().empty());
}

TEST(EventForwarder, EndsWhenTheChannelCloses) {
    auto shell = std::make_shared<rurov::app::testing::FakeShell>();
    // The optional lets the test destroy the sender, and so close the channel, while the forwarder
    // is still alive. In the fixture the two go in the opposite order.
    std::optional<download::TaskEventSender> sender(std::in_place, download::kTaskEventCapacity);
    EventForwarder forwarder(shell, sender->subscribe(), std::make_shared<UiFlags>());
    sender.reset();
    // The destructor joins the thread; reaching the end of the test is the check.
}

}  // namespace
}  // namespace rurov::app
