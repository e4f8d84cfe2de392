/*
 * Asks an installed tool for its version and compares version numbers. probe_tool finds the tool
 * through locate_tool, runs it with its version switch under a time limit and hands its output to
 * read_version; what went wrong is put in the status as a text for the user. is_newer_version
 * stands apart from the probe and compares two version texts part by part, using
 * parse_version_parts.
 */
#include "rurov/media/version_probe.hpp"

#include <charconv>

#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/platform/process.hpp"
#include "text.hpp"

namespace rurov::media {

namespace {

constexpr std::string_view version_switch(ToolKind kind) {
    return kind == ToolKind::yt_dlp ? "--version" : "-version";
}

}  // namespace

// yt-dlp prints the bare version, so its line is taken whole. The FFmpeg tools print a sentence,
// from which the word after "version" is taken; a line that ends at "version" or lacks it gives
// nullopt.
std::optional<std::string> read_version(ToolKind kind, std::string_view stdout_bytes) {
    const std::string output = text::repair_utf8(stdout_bytes);
    for (std::string_view line : detail::split_lines(output)) {
        line = text::trim_white_space(line);
        if (line.empty())
            continue;
        // Only the first non-blank line is looked at.
        if (kind == ToolKind::yt_dlp)
            return std::string(line);
        const auto words = text::split_words(line);
        for (size_t i = 0; i < words.size(); ++i) {
            if (words[i] == "version") {
                if (i + 1 < words.size())
                    return std::string(words[i + 1]);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

ToolStatus probe_tool(const ToolRegistry& registry, ToolKind kind,
                      std::chrono::milliseconds limit) {
    ToolStatus status;
    status.tool = kind;

    // Kept apart from the run's result, because locate_tool may still find another copy: the
    // status then has a path and a source as well as this problem.
    std::optional<std::string> custom_problem;
    if (auto custom = registry.custom_paths.find(kind);
        custom != registry.custom_paths.end() && !is_custom_tool_file(custom->second)) {
        custom_problem = "Указанный файл не найден: " + path_text(custom->second);
    }

    auto found = locate_tool(registry, kind);
    if (!found) {
        status.problem = std::move(custom_problem);
        return status;
    }
    status.path = path_text(found->first);
    status.source = found->second;

    auto command = platform::hidden_command(found->first);
    command.arg(std::string(version_switch(kind)));
    // Counted on the steady clock, so a change of the system time neither shortens nor extends the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto run = platform::run_captured(std::move(command), {}, deadline);

    std::optional<std::string> run_problem;
    if (!run) {
        switch (run.error().kind) {
            case platform::RunError::Kind::timed_out:
            case platform::RunError::Kind::stopped:
                run_problem = "Инструмент не ответил за 15 секунд";
                break;
            case platform::RunError::Kind::os:
                run_problem =
                    "Не удалось запустить: " + core::start_error_text(run.error().os.code);
                break;
        }
    } else if (run->status.code != 0) {
        run_problem = "Завершился с кодом " + std::to_string(run->status.code);
    } else {
        // A run that ends with code 0 but prints no readable version leaves both version and
        // problem empty.
        status.version = read_version(kind, run->stdout_bytes);
    }

    // A missing chosen file is reported ahead of a failed run, as it is the setting the user has
    // to correct.
    status.problem = custom_problem ? std::move(custom_problem) : std::move(run_problem);
    return status;
}

// A piece that is not a number counts as 0 and one leading plus is dropped: "1.+2.x" gives 1, 2,
// 0. Empty text gives a single 0, so the result is never empty.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    for (;;) {
        auto dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        if (!piece.empty() && piece.front() == '+')
            piece.remove_prefix(1);
        parts.push_back(text::parse_decimal<std::uint64_t>(piece).value_or(0));
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

// Parts are compared as numbers, so "1.10" is newer than "1.9". When the shared parts are equal
// the longer version wins: "1.2.0" is newer than "1.2", and equal versions give false.
bool is_newer_version(std::string_view latest, std::string_view current) {
    const std::string a_text = text::repair_utf8(latest);
    const std::string b_text = text::repair_utf8(current);
    const auto a = parse_version_parts(text::trim_white_space(a_text));
    const auto b = parse_version_parts(text::trim_white_space(b_text));
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i];
    }
    return a.size() > b.size();
}

}  // namespace rurov::media
