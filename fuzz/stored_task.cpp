// A stored task row whose JSON columns and status word come from the input:
// line 1 is selection_json, line 2 plan_json, line 3 error_json and line 4
// the status word (an empty line 2 or 3 stores NULL; a missing or empty line
// 4 stores "queued"). The store reads the row exactly when each column reads
// on its own; a row it reads is written back and read again unchanged.

#include <array>

#include "check.hpp"
#include "rurov/core/task.hpp"
#include "rurov/db/task_repo.hpp"
#include "task_json.hpp"
#include "temp_database.hpp"

namespace {

using namespace rurov;

// The JSON texts round-trip through their own writers.
void check_columns(std::string_view selection, std::string_view plan, std::string_view error) {
    if (auto s = db::detail::selection_from_json(selection)) {
        const std::string written = db::detail::selection_to_json(*s);
        auto back = db::detail::selection_from_json(written);
        FUZZ_CHECK(back && *back == *s);
    }
    if (auto p = db::detail::plan_from_json(plan)) {
        const auto written = db::detail::plan_to_json(*p);
        FUZZ_CHECK(written.has_value());
        auto back = db::detail::plan_from_json(*written);
        FUZZ_CHECK(back && *back == *p);
    }
    if (auto e = db::detail::error_from_json(error)) {
        const auto written = db::detail::error_to_json(*e);
        FUZZ_CHECK(written.has_value());
        auto back = db::detail::error_from_json(*written);
        FUZZ_CHECK(back && *back == *e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::string_view, 4> lines{};
    std::string_view text = fuzz::as_text(data, size);
    for (std::size_t i = 0; i < lines.size() && !text.empty(); ++i) {
        const std::size_t end = i + 1 < lines.size() ? text.find('\n') : std::string_view::npos;
        lines[i] = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    const auto [selection, plan, error, status] = lines;
    check_columns(selection, plan, error);

    db::DatabasePool& pool = fuzz::temp_database();
    FUZZ_CHECK(pool.execute("DELETE FROM tasks").has_value());
    auto optional_text = [](std::string_view t) -> db::Value {
        if (t.empty())
            return std::monostate{};
        return std::string(t);
    };
    auto inserted = pool.execute(
        "INSERT INTO tasks(id, source_url, provider, selection_json, plan_json, status, error_json,"
        " created_at, updated_at) VALUES ('t', 'https://example.com/v', 'http', ?1, ?2, ?3, ?4, 1, "
        "2)",
        {std::string(selection), optional_text(plan),
         status.empty() ? std::string("queued") : std::string(status), optional_text(error)});
    FUZZ_CHECK(inserted.has_value());

    db::SqliteTaskRepository repository(pool);
    auto got = repository.get("t");
    const bool readable = db::detail::selection_from_json(selection).has_value() &&
                          (plan.empty() || db::detail::plan_from_json(plan).has_value()) &&
                          (error.empty() || db::detail::error_from_json(error).has_value()) &&
                          core::parse_task_status(status.empty() ? "queued" : status).has_value();
    FUZZ_CHECK(got.has_value() == readable);
    if (!got) {
        FUZZ_CHECK(!got.error().empty());
        return 0;
    }
    FUZZ_CHECK(got->has_value());
    const core::Task& task = **got;
    FUZZ_CHECK(task.plan.has_value() == !plan.empty());
    FUZZ_CHECK(task.error.has_value() == !error.empty());

    FUZZ_CHECK(repository.update(task).has_value());
    auto again = repository.get("t");
    FUZZ_CHECK(again && again->has_value() && **again == task);
    return 0;
}
