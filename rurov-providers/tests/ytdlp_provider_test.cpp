#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rurov/core/net.hpp"
#include "rurov/providers/ytdlp.hpp"
#include "rurov/testing/scoped_env.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::providers {
namespace {

using core::AnalysisRequest;
using core::ProviderError;

url::Url parse_url(std::string_view text) {
    auto u = url::Url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u ? *u : url::Url{};
}

AnalysisRequest request_for(std::string_view link, core::Headers headers = {},
                            std::optional<std::string_view> page = std::nullopt) {
    AnalysisRequest r;
    r.url = parse_url(link);
    r.headers = std::move(headers);
    if (page)
        r.page_url = parse_url(*page);
    return r;
}

// Answers every run with a fixed result and remembers what it was asked.
class FakeRunner final : public ProcessRunner {
  public:
    explicit FakeRunner(Result<ToolOutput, RunError> result) : result_(std::move(result)) {}

    Result<ToolOutput, RunError> run(const std::filesystem::path& program,
                                     std::span<const std::string> args, std::stop_token,
                                     std::span<const platform::EnvChange> env = {}) const override {
        ++calls;
        last_env.assign(env.begin(), env.end());
        last_program = program;
        last_args.assign(args.begin(), args.end());
        // The options file must exist while the tool runs.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--config-locations") {
                std::ifstream in(args[i + 1]);
                std::stringstream s;
                s << in.rdbuf();
                options_text = s.str();
                struct stat st {};
                options_mode = ::stat(args[i + 1].c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
            }
        }
        if (during)
            during();
        return result_;
    }

    // Plays the tool's own traffic while it runs.
    std::function<void()> during;
    mutable int calls = 0;
    mutable std::filesystem::path last_program;
    mutable std::vector<std::string> last_args;
    mutable std::vector<platform::EnvChange> last_env;
    mutable std::string options_text;
    mutable unsigned options_mode = 0;

  private:
    Result<ToolOutput, RunError> result_;
};

class FakeLocator final : public media::ToolLocator {
  public:
    explicit FakeLocator(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
    std::optional<std::filesystem::path> locate_ytdlp() const override { return path_; }

  private:
    std::optional<std::filesystem::path> path_;
};

Result<core::MediaInfo, ProviderError> analyze_with(
    const FakeRunner& runner, const AnalysisRequest& request,
    std::optional<std::filesystem::path> tool = "/opt/yt-dlp", bool allow_local = false) {
    return analyze_ytdlp(runner, FakeLocator(std::move(tool)), request, {}, allow_local);
}

FakeRunner answering(std::string stdout_text, std::uint32_t exit_code = 0,
                     std::string stderr_text = {}) {
    return FakeRunner(ToolOutput{exit_code, std::move(stdout_text), std::move(stderr_text)});
}

TEST(YtdlpScore, SiteListAndExclusions) {
    struct Case {
        const char* link;
        int score;
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=x", 80},
        {"https://m.youtube.com/watch?v=x", 80},
        {"https://music.youtube.com/watch?v=x", 80},
        {"https://youtu.be/abc", 80},
        {"https://www.youtube-nocookie.com/embed/abc", 80},
        {"https://vimeo.com/1", 80},
        {"https://www.twitch.tv/videos/1", 80},
        {"https://www.dailymotion.com/video/x", 80},
        {"https://dai.ly/x", 80},
        {"https://rutube.ru/video/abc/", 80},
        {"https://vkvideo.ru/anything/at/all", 80},
        {"https://vk.com/video-1_2", 80},
        {"https://m.vk.com/clips", 80},
        {"https://vk.com/clip-1_2", 80},
        {"https://vk.com/wall-1?z=video-1_2", 80},
        {"https://vk.com/wall-1?a=1&z=video-1_2&b=2", 80},
        {"https://vk.com/wall-1", 5},
        {"https://vk.com/wall-1#z=video-1_2", 5},
        {"https://vk.com/Video-1_2", 5},
        {"https://notyoutube.com/watch", 5},
        {"https://youtube.com.evil.example/watch", 5},
        {"https://example.com/page", 5},
        {"https://WWW.YOUTUBE.COM/watch", 80},
        {"https://kinescope.io/abc", 0},
        {"https://player.kinescope.io/embed/abc", 0},
        {"https://www.youtube.com/live.M3U8", 0},
        {"https://example.com/a/b.mpd", 0},
        {"https://example.com/a/b.mpd?token=1", 0},
        {"https://example.com/a.m3u8/page", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ytdlp_score(request_for(c.link)), c.score) << c.link;

    YtDlpProvider provider(std::make_shared<FakeRunner>(answering("")),
                           std::make_shared<FakeLocator>(std::nullopt));
    EXPECT_EQ(provider.name(), "ytdlp");
    EXPECT_EQ(provider.score(request_for("https://youtu.be/x")), 80);
}

TEST(YtdlpArguments, RefererHeadersAndLink) {
    const auto plain = ytdlp_analysis_args(request_for("https://example.com/v?a=1"), nullptr);
    EXPECT_EQ(plain,
              (std::vector<std::string>{"-J", "--ignore-config", "--no-playlist", "--flat-playlist",
                                        "--no-warnings", "--no-progress", "--encoding", "utf-8",
                                        "--", "https://example.com/v?a=1"}));

    // A Referer header wins over the page URL and is not repeated as a header.
    const auto with_header = request_for(
        "https://example.com/v",
        {{"Accept-Language", "ru"}, {"REFERER", "https://a/"}, {"referer", "https://b/"}},
        "https://page.example/");
    EXPECT_EQ(choose_referer(with_header), "https://a/");
    EXPECT_EQ(ytdlp_header_options(with_header.headers),
              (std::vector<std::string>{"--add-header", "Accept-Language:ru"}));
    const std::filesystem::path options = "/tmp/options-file";
    const auto args = ytdlp_analysis_args(with_header, &options);
    const std::vector<std::string> tail(args.begin() + 8, args.end());
    // The Referer goes into the private options file, not on the command line.
    EXPECT_EQ(tail, (std::vector<std::string>{"--config-locations", "/tmp/options-file", "--",
                                              "https://example.com/v"}));
    EXPECT_EQ(ytdlp_private_options(with_header),
              (std::vector<std::string>{"--referer", "https://a/", "--add-header",
                                        "Accept-Language:ru"}));

    const auto page_only = request_for("https://example.com/v", {}, "https://page.example/p?q=1");
    EXPECT_EQ(choose_referer(page_only), "https://page.example/p?q=1");
    EXPECT_TRUE(ytdlp_header_options(page_only.headers).empty());
    EXPECT_FALSE(choose_referer(request_for("https://example.com/v")).has_value());
}

TEST(YtdlpArguments, OptionsFileTextQuotesEveryOption) {
    const std::vector<std::string> options = {"--add-header", "Cookie:a=1; b='2' # not a comment",
                                              "x\"y\\z"};
    EXPECT_EQ(ytdlp_options_text(options),
              "# coding: utf-8\n"
              "'--add-header'\n"
              "'Cookie:a=1; b='\\''2'\\'' # not a comment'\n"
              "'x\"y\\z'\n");
}

TEST(YtdlpArguments, OptionsFileIsPrivateAndRemoved) {
    std::filesystem::path path;
    {
        const std::vector<std::string> options = {"--add-header", "Authorization:Bearer secret"};
        auto file = YtdlpOptionsFile::create(options);
        ASSERT_TRUE(file.has_value()) << file.error().message();
        path = file->path();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_EQ(s.str(), ytdlp_options_text(options));
        YtdlpOptionsFile moved = std::move(*file);
        EXPECT_EQ(moved.path(), path);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(YtdlpAnalyze, MissingToolStartsNothing) {
    FakeRunner runner = answering("{}");
    EXPECT_EQ(analyze_with(runner, request_for("https://www.youtube.com/watch?v=x"), std::nullopt)
                  .error(),
              ProviderError::tool_missing("ytDlp"));
    EXPECT_EQ(
        analyze_with(runner, request_for("https://example.com/page"), std::nullopt).error(),
        ProviderError::unsupported("Источник не распознан",
                                   {"yt-dlp не установлен - общий разбор страницы пропущен"}));
    EXPECT_EQ(runner.calls, 0);
}

TEST(YtdlpAnalyze, RunsTheLocatedToolWithHeadersInAPrivateFile) {
    // Local addresses allowed: no guard proxy, so the file holds only what
    // the request brings.
    FakeRunner runner = answering(R"({"id":"x","formats":[{"format_id":"18"}]})");
    const auto analyze_with = [](const FakeRunner& r, const AnalysisRequest& request) {
        return rurov::providers::analyze_with(r, request, "/opt/yt-dlp", true);
    };
    const auto request = request_for("https://example.com/v", {{"Cookie", "session=s3cr3t"},
                                                               {"Authorization", "Bearer t0k3n"},
                                                               {"Referer", "https://r/"}});
    ASSERT_TRUE(analyze_with(runner, request).has_value());
    EXPECT_EQ(runner.last_program, "/opt/yt-dlp");
    for (const auto& arg : runner.last_args) {
        EXPECT_EQ(arg.find("s3cr3t"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("t0k3n"), std::string::npos) << arg;
    }
    EXPECT_EQ(runner.options_mode, 0600u);
    EXPECT_EQ(runner.options_text,
              "# coding: "
              "utf-8\n'--referer'\n'https://r/"
              "'\n'--add-header'\n'Cookie:session=s3cr3t'\n'--add-header'\n'Authorization:"
              "Bearer t0k3n'\n");
    ASSERT_GE(runner.last_args.size(), 2u);
    EXPECT_EQ(runner.last_args[runner.last_args.size() - 2], "--");
    EXPECT_EQ(runner.last_args.back(), "https://example.com/v");
    // The file is gone once the analysis is over.
    const auto at = std::ranges::find(runner.last_args, "--config-locations");
    ASSERT_NE(at, runner.last_args.end());
    EXPECT_FALSE(std::filesystem::exists(*(at + 1)));

    // A Referer alone goes into the file too; with nothing private no file is used.
    ASSERT_TRUE(
        analyze_with(runner, request_for("https://example.com/v", {{"referer", "https://r/"}}))
            .has_value());
    EXPECT_EQ(std::ranges::count(runner.last_args, "--config-locations"), 1);
    EXPECT_EQ(std::ranges::count(runner.last_args, "https://r/"), 0);
    ASSERT_TRUE(analyze_with(runner, request_for("https://example.com/v")).has_value());
    EXPECT_EQ(std::ranges::count(runner.last_args, "--config-locations"), 0);

    // A user name and password in the link stay off the command line: the
    // link itself goes into the file.
    ASSERT_TRUE(analyze_with(runner, request_for("https://user:pa55@example.com/v")).has_value());
    for (const auto& arg : runner.last_args)
        EXPECT_EQ(arg.find("pa55"), std::string::npos) << arg;
    EXPECT_EQ(std::ranges::count(runner.last_args, "--"), 0);
    EXPECT_EQ(runner.options_text, "# coding: utf-8\n'https://user:pa55@example.com/v'\n");
}

TEST(YtdlpAnalyze, GuardedRunGoesThroughTheRunsProxy) {
    FakeRunner runner = answering("", 1, "ERROR: [generic] v: HTTP Error 403: Forbidden");
    // The tool asks the proxy for an internal host, as a page or redirect
    // read at run time could make it do.
    int proxy_status = 0;
    runner.during = [&] {
        const std::string prefix = "'--proxy'\n'http://rurov:";
        const auto at = runner.options_text.find(prefix);
        ASSERT_NE(at, std::string::npos) << runner.options_text;
        const std::string link = runner.options_text.substr(at + prefix.size());
        const auto token = link.substr(0, link.find('@'));
        const auto host = link.substr(link.find('@') + 1, link.find('\'') - link.find('@') - 1);
        EXPECT_EQ(token.size(), 48u);
        ASSERT_TRUE(host.starts_with("127.0.0.1:")) << host;
        httplib::Client tool("10.20.30.40", 8080);
        tool.set_proxy("127.0.0.1", std::stoi(host.substr(10)));
        tool.set_proxy_basic_auth("rurov", token);
        auto got = tool.Get("/media.mp4");
        ASSERT_TRUE(got);
        proxy_status = got->status;
    };
    const auto result = analyze_with(runner, request_for("https://example.com/v"));
    EXPECT_EQ(proxy_status, 403);
    // The refusal is the guard's, not the tool's "forbidden".
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), core::blocked_address_error("10.20.30.40"));
    // The token is only in the private file, and hosts listed for bypassing
    // a proxy cannot bypass this one.
    for (const auto& arg : runner.last_args)
        EXPECT_EQ(arg.find("rurov:"), std::string::npos) << arg;
    EXPECT_EQ(runner.options_mode, 0600u);
    EXPECT_EQ(runner.last_env, (std::vector<platform::EnvChange>{{"no_proxy", std::nullopt},
                                                                 {"NO_PROXY", std::nullopt}}));
}

TEST(YtdlpArguments, LeftoversOfCrashedRunsAreRemoved) {
    // A temporary folder of this test's own: other test processes clean the
    // shared one when they write their first options file.
    const rurov::testing::TempDir tmp;
    const rurov::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    const auto dir = std::filesystem::temp_directory_path();
    // A pid that cannot be running (above the kernel's limit), one that is
    // (this process), and a name of another shape.
    const auto dead = dir / "rurov-ytdlp-999999999-test01";
    const auto alive = dir / ("rurov-ytdlp-" + std::to_string(::getpid()) + "-test02");
    const auto other = dir / "rurov-ytdlp-notapid-test03";
    for (const auto& p : {dead, alive, other})
        std::ofstream(p) << "x";
    EXPECT_GE(YtdlpOptionsFile::remove_leftovers(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(alive));
    EXPECT_TRUE(std::filesystem::exists(other));
    std::filesystem::remove(alive);
    std::filesystem::remove(other);
}

TEST(YtdlpAnalyze, RunFailures) {
    const auto request = request_for("https://example.com/v");
    FakeRunner io(fail(RunError{RunError::Kind::io, "программа или нужный ей файл не найдены"}));
    EXPECT_EQ(analyze_with(io, request).error(),
              ProviderError::network(
                  "Не удалось запустить yt-dlp: программа или нужный ей файл не найдены"));
    FakeRunner timed_out(fail(RunError{RunError::Kind::timed_out, {}}));
    EXPECT_EQ(analyze_with(timed_out, request).error(),
              ProviderError::network(
                  "yt-dlp не ответил за 90 секунд - проверьте подключение к интернету"));

    // A failed run is judged by its error output alone, even with a document on stdout.
    FakeRunner failed = answering(R"({"formats":[{"format_id":"18"}]})", 1,
                                  "ERROR: Unsupported URL: https://example.com/v\n");
    EXPECT_EQ(analyze_with(failed, request).error(),
              ProviderError::unsupported("Сайт не поддерживается yt-dlp",
                                         {"yt-dlp: Unsupported URL: https://example.com/v"}));
    // A successful run with error lines is judged by its document.
    FakeRunner noisy =
        answering(R"({"formats":[{"format_id":"18"}]})", 0, "ERROR: something odd\n");
    EXPECT_TRUE(analyze_with(noisy, request).has_value());
}

// yt-dlp cuts long texts by UTF-16 units: half of an emoji may stand alone.
TEST(YtdlpAnalyze, LoneSurrogatesReadAsReplacementCharacters) {
    const auto request = request_for("https://example.com/v");
    FakeRunner runner =
        answering(R"({"title":"Клип \ud83d","description":"конец \ude00 и \ud83d\u0041",)"
                  R"("formats":[{"format_id":"18","format_note":"\ud83d\ud83d\ude00"}]})");
    const auto info = analyze_with(runner, request);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->title, "Клип \xEF\xBF\xBD");
    ASSERT_EQ(info->variants.size(), 1u);

    // Everything else stays strict.
    FakeRunner broken = answering(R"({"title":"\ud83d\uZZZZ","formats":[{"format_id":"1"}]})");
    EXPECT_EQ(analyze_with(broken, request).error().kind, core::ProviderErrorKind::parse);
}

TEST(YtdlpAnalyze, OutputAndMemoryBoundsHaveTheirOwnTexts) {
    const auto request = request_for("https://example.com/v");
    FakeRunner endless(fail(RunError{RunError::Kind::too_much_output, {}}));
    EXPECT_EQ(analyze_with(endless, request).error(),
              ProviderError::parse("Ответ yt-dlp слишком большой (больше 64 МБ) - страница не "
                                   "похожа на одно видео, разбор остановлен"));
    FakeRunner memory = answering("", 1,
                                  "Traceback (most recent call last):\n"
                                  "  File \"/usr/lib/python3/dist-packages/yt_dlp/YoutubeDL.py\"\n"
                                  "MemoryError\n");
    EXPECT_EQ(analyze_with(memory, request).error(),
              ProviderError::parse("yt-dlp занял больше 1 ГБ памяти и был остановлен - страница "
                                   "слишком велика для разбора"));
}

TEST(YtdlpAnalyze, AnswerChecks) {
    const auto request = request_for("https://example.com/v");
    for (const char* text :
         {"", "  \n", "not json", R"({"formats":[]} trailing)", R"({"formats":null})"}) {
        FakeRunner runner = answering(text);
        const auto e = analyze_with(runner, request).error();
        EXPECT_EQ(e.kind, core::ProviderErrorKind::parse) << text;
        EXPECT_TRUE(e.message().starts_with("ответ yt-dlp: ")) << e.message();
    }
    FakeRunner bad_width = answering(R"({"formats":[{"format_id":"a","width":720.0}]})");
    EXPECT_EQ(analyze_with(bad_width, request).error(),
              ProviderError::parse("ответ yt-dlp: поле «width»: ожидается целое число от 0 до "
                                   "4294967295, а стоит число 720.0 (строка 1, столбец 42)"));

    const std::string playlist_reason =
        "Плейлисты и каналы пока не поддерживаются - откройте отдельное видео и вставьте его "
        "ссылку";
    FakeRunner playlist =
        answering(R"({"_type":"playlist","title":"Mix","formats":[{"format_id":"1"}]})");
    EXPECT_EQ(analyze_with(playlist, request).error(),
              ProviderError::unsupported(playlist_reason, {"yt-dlp: playlist «Mix»"}));
    FakeRunner multi = answering(R"({"_type":"multi_video"})");
    EXPECT_EQ(analyze_with(multi, request).error(),
              ProviderError::unsupported(playlist_reason, {"yt-dlp: multi_video «»"}));
    for (const char* type : {"Playlist", "video", "url"}) {
        FakeRunner other =
            answering(std::string(R"({"_type":")") + type + R"(","formats":[{"format_id":"1"}]})");
        EXPECT_TRUE(analyze_with(other, request).has_value()) << type;
    }

    const std::string none_reason = "yt-dlp не нашёл на странице видео для загрузки";
    FakeRunner no_formats = answering(R"({"id":"x"})");
    EXPECT_EQ(analyze_with(no_formats, request).error(),
              ProviderError::unsupported(none_reason, {"форматов в ответе: 0"}));
    FakeRunner storyboards = answering(
        R"({"formats":[{"format_id":"sb0","format_note":"storyboard"},{"format_id":"sb1","format_note":"storyboard"},{"format_id":"sb2","format_note":"storyboard"}]})");
    EXPECT_EQ(analyze_with(storyboards, request).error(),
              ProviderError::unsupported(none_reason, {"форматов в ответе: 3"}));
    FakeRunner drm = answering(
        R"({"formats":[{"format_id":"a","has_drm":true},{"format_id":"b","has_drm":true}]})");
    EXPECT_EQ(analyze_with(drm, request).error(), ProviderError::drm(core::DrmSystem::unknown));
}

TEST(YtdlpAnalyze, DescriptionFromTheAnswer) {
    FakeRunner runner =
        answering(R"({"id":"abc","title":"Клип","duration":12.5,"thumbnail":"not a url",
        "formats":[{"format_id":"140","vcodec":"none","acodec":"mp4a.40.2","abr":128,"language":"en"},
                   {"format_id":"137","ext":"mp4","vcodec":"avc1","acodec":"none","width":1920,"height":1080}]})");
    const auto info = analyze_with(runner, request_for("https://EXAMPLE.com/v?x=1"));
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->provider, "ytdlp");
    EXPECT_EQ(info->source_url, "https://example.com/v?x=1");
    EXPECT_EQ(info->title, "Клип");
    EXPECT_EQ(info->duration_secs, 12.5);
    EXPECT_EQ(info->thumbnail_url, "not a url");
    EXPECT_TRUE(info->protection.is_clear());
    ASSERT_EQ(info->variants.size(), 2u);
    EXPECT_EQ(info->variants[0].id, "137");
    EXPECT_EQ(info->variants[1].id, "140");
    ASSERT_EQ(info->audio_tracks.size(), 1u);
    EXPECT_EQ(info->audio_tracks[0].language, "en");

    FakeRunner id_only = answering(R"({"id":"abc","formats":[{"format_id":"1"}]})");
    EXPECT_EQ(analyze_with(id_only, request_for("https://example.com/v"))->title, "abc");
    FakeRunner nothing = answering(R"({"formats":[{"format_id":"1"}]})");
    const auto bare = analyze_with(nothing, request_for("https://example.com/v"));
    EXPECT_FALSE(bare->title.has_value());
    EXPECT_FALSE(bare->duration_secs.has_value());
}

// A page may name itself with millions of characters.
TEST(YtdlpAnalyze, LongTitlesAreCut) {
    std::string title;
    for (int i = 0; i < 999; ++i)
        title += "я";
    const std::string kept = title + "\\ud83d\\ude00";  // an emoji, the thousandth
    const std::string answer = R"({"title":")" + kept + std::string(3'000'000, 'z') +
                               R"(","formats":[{"format_id":"1"}]})";
    FakeRunner runner = answering(answer);
    const auto info = analyze_with(runner, request_for("https://example.com/v"));
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->title, title + "\xF0\x9F\x98\x80");

    FakeRunner by_id =
        answering(R"({"id":")" + std::string(5000, 'i') + R"(","formats":[{"format_id":"1"}]})");
    EXPECT_EQ(analyze_with(by_id, request_for("https://example.com/v"))->title,
              std::string(1000, 'i'));
}

core::MediaInfo info_with(std::vector<core::MediaVariant> variants,
                          std::vector<std::string> track_ids) {
    core::MediaInfo info;
    info.provider = "ytdlp";
    info.source_url = "https://other.example/";
    info.variants = std::move(variants);
    for (auto& id : track_ids)
        info.audio_tracks.push_back(core::AudioTrack{std::move(id), {}, {}, {}});
    return info;
}

core::MediaVariant variant(std::string id, core::VariantKind kind) {
    core::MediaVariant v;
    v.id = std::move(id);
    v.kind = kind;
    return v;
}

core::YtDlpPlan plan_of(const core::MediaInfo& info, core::Selection selection,
                        const AnalysisRequest& request = request_for("https://example.com/v")) {
    auto plan = plan_ytdlp(info, selection, request);
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().text());
    if (!plan)
        return {};
    EXPECT_TRUE(std::holds_alternative<core::YtDlpPlan>(*plan));
    return std::get<core::YtDlpPlan>(*plan);
}

TEST(YtdlpPlan, FormatStrings) {
    using core::OutputFormat;
    using core::VariantKind;
    const auto video_only = variant("137", VariantKind::video_only);
    const auto with_tracks = info_with({video_only, variant("22", VariantKind::video_audio),
                                        variant("251", VariantKind::audio_only)},
                                       {"251", "140"});

    auto p = plan_of(with_tracks, {"137", "140", OutputFormat::mp4});
    EXPECT_EQ(p.format, "137+140");
    EXPECT_EQ(p.merge_output, OutputFormat::mp4);
    EXPECT_EQ(p.url, "https://example.com/v");
    p = plan_of(with_tracks, {"137", "140", OutputFormat::original});
    EXPECT_EQ(p.format, "137+140");
    EXPECT_FALSE(p.merge_output.has_value());
    p = plan_of(with_tracks, {"137", std::nullopt, OutputFormat::mkv});
    EXPECT_EQ(p.format, "137+251");
    EXPECT_EQ(p.merge_output, OutputFormat::mkv);
    p = plan_of(with_tracks, {"22", std::nullopt, OutputFormat::mkv});
    EXPECT_EQ(p.format, "22");
    EXPECT_FALSE(p.merge_output.has_value());
    p = plan_of(with_tracks, {"251", "missing", OutputFormat::mp3});
    EXPECT_EQ(p.format, "251");
    EXPECT_FALSE(p.merge_output.has_value());

    const auto no_tracks = info_with({video_only}, {});
    p = plan_of(no_tracks, {"137", std::nullopt, OutputFormat::mp4});
    EXPECT_EQ(p.format, "137");
    EXPECT_FALSE(p.merge_output.has_value());
    EXPECT_EQ(plan_ytdlp(no_tracks, {"137", "140", OutputFormat::mp4},
                         request_for("https://example.com/v"))
                  .error(),
              ProviderError::parse("Аудиодорожка «140» не найдена"));
    EXPECT_EQ(plan_ytdlp(with_tracks, {"137", "x", OutputFormat::mp4},
                         request_for("https://example.com/v"))
                  .error(),
              ProviderError::parse("Аудиодорожка «x» не найдена"));
    EXPECT_EQ(plan_ytdlp(with_tracks, {"999", std::nullopt, OutputFormat::mp4},
                         request_for("https://example.com/v"))
                  .error(),
              ProviderError::parse("Вариант «999» не найден"));
}

TEST(YtdlpPlan, RefererAndHeaders) {
    const auto info = info_with({variant("22", core::VariantKind::video_audio)}, {});
    const core::Selection selection{"22", std::nullopt, core::OutputFormat::original};
    auto p = plan_of(info, selection,
                     request_for("https://example.com/v", {{"Referer", "A"}, {"Cookie", "c"}}));
    EXPECT_EQ(p.referer, "A");
    EXPECT_EQ(p.headers, (core::Headers{{"Cookie", "c"}}));
    p = plan_of(info, selection, request_for("https://example.com/v", {}, "https://page.example/"));
    EXPECT_EQ(p.referer, "https://page.example/");
    p = plan_of(info, selection);
    EXPECT_FALSE(p.referer.has_value());
    EXPECT_TRUE(p.headers.empty());
}

}  // namespace
}  // namespace rurov::providers
