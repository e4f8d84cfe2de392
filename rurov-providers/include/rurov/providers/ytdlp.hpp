#pragma once

// The "ytdlp" provider: any site that the external yt-dlp tool understands.
// Known video sites score high, every other web link lowest (Kinescope pages
// and HLS/DASH manifests excepted). Analysis runs yt-dlp once and reads its
// single JSON answer; a plan reuses that answer and starts nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/guard_proxy.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/core/provider.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/providers/ytdlp_process.hpp"

namespace rurov::providers {

inline constexpr std::string_view kYtdlpProviderName = "ytdlp";

// Whether the link is on one of the built-in video sites (any subdomain of a
// listed host; VK's main domain only for video and clip links).
[[nodiscard]] bool is_known_video_site(const url::Url& link);

// 0 for Kinescope pages and .m3u8/.mpd paths, 80 for known video sites, else 5.
[[nodiscard]] std::uint8_t ytdlp_score(const core::AnalysisRequest& request);

// The value of the first "Referer" header (ASCII case ignored), else the page
// URL, else nothing.
[[nodiscard]] std::optional<std::string> choose_referer(const core::AnalysisRequest& request);

// yt-dlp options that must not appear on a command line, where every local
// user can read them: they go into a file readable by the owner only (mode
// 0600), which yt-dlp loads through "--config-locations". The file is
// removed when the object goes away. Move-only.
class YtdlpOptionsFile {
  public:
    // Writes `options` (each one yt-dlp argument) into a new private file in
    // the system's temporary folder, named after this process. The first call
    // of a run removes the files that crashed runs left behind.
    [[nodiscard]] static Result<YtdlpOptionsFile, platform::OsError> create(
        std::span<const std::string> options);

    // Removes options files whose process no longer runs; returns how many.
    static std::size_t remove_leftovers();

    YtdlpOptionsFile(YtdlpOptionsFile&& other) noexcept;
    YtdlpOptionsFile& operator=(YtdlpOptionsFile&& other) noexcept;
    YtdlpOptionsFile(const YtdlpOptionsFile&) = delete;
    YtdlpOptionsFile& operator=(const YtdlpOptionsFile&) = delete;
    ~YtdlpOptionsFile();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    explicit YtdlpOptionsFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;  // empty once moved from
};

// The text of an options file: each option quoted so that yt-dlp's reader
// gives it back unchanged.
[[nodiscard]] std::string ytdlp_options_text(std::span<const std::string> options);

// "--add-header" and "Name:Value" for every header except Referer (ASCII
// case ignored), in order.
[[nodiscard]] std::vector<std::string> ytdlp_header_options(const core::Headers& headers);

// True when the link carries a user name or password.
[[nodiscard]] bool link_has_credentials(const url::Url& link);

// What goes into a run's private options file: "--referer" and `referer`
// when there is one, the header options, and the link itself when it
// carries a user name or password (the command line then leaves it out).
[[nodiscard]] std::vector<std::string> ytdlp_private_options(
    const std::optional<std::string>& referer, const core::Headers& headers, const url::Url& link);
// The same for an analysis: choose_referer, the request's headers and link.
[[nodiscard]] std::vector<std::string> ytdlp_private_options(const core::AnalysisRequest& request);

// The local-address guard of one yt-dlp run (analysis or download) when
// local addresses are not allowed: yt-dlp looks names up, follows redirects
// and reads pages again with its own code, so all its traffic goes through
// a GuardProxy of this run. yt-dlp hands the proxy on to the FFmpeg it
// starts for network reads. A download's proxy also pays the shared speed
// limit for every byte it relays, so that yt-dlp's traffic counts against
// the one limit of all downloads. Move-only; the proxy stops when it goes
// away.
class YtdlpGuard {
  public:
    // With `allow_local` the proxy lets every target through and only paces,
    // and there is none (the run connects directly) unless `speed_limit`
    // holds a limit when the run starts.
    [[nodiscard]] static Result<YtdlpGuard, platform::OsError> start(
        bool allow_local, std::shared_ptr<core::SpeedLimit> speed_limit = nullptr);

    // "--proxy" and the proxy's link first in `options`, the private
    // options of the run (the link holds the run's token). Nothing when
    // unguarded.
    void add_options(std::vector<std::string>& options) const;
    // The environment of a guarded run: no_proxy and NO_PROXY removed, as
    // yt-dlp and FFmpeg would connect directly to the hosts they list.
    [[nodiscard]] std::vector<platform::EnvChange> env() const;
    // The guard's refusal when the proxy refused a target during the run.
    [[nodiscard]] std::optional<core::ProviderError> refusal() const;

  private:
    std::unique_ptr<core::GuardProxy> proxy_;
};

// The analysis command line: the fixed options, "--config-locations" and
// `options_file` when given, then "--" and the link, unless the link carries
// a user name or password (it is then in the options file).
[[nodiscard]] std::vector<std::string> ytdlp_analysis_args(
    const core::AnalysisRequest& request, const std::filesystem::path* options_file);

// Runs yt-dlp on the request's link and describes what it offers. Blocks for
// at most the runner's limit; `stop` abandons the run (the process is killed)
// and the result is then meaningless. Unless `allow_local`, a link whose
// host name resolves to a local or internal address is refused before yt-dlp
// runs, yt-dlp runs behind its YtdlpGuard (a target the proxy refused ends
// the analysis as a guard refusal), and links yt-dlp reports (the final
// page, every format's media and manifest link) that name a local or
// internal host, or a name resolving to one, end the analysis the same way:
// yt-dlp itself follows pages and looks names up past the providers' guard.
[[nodiscard]] Result<core::MediaInfo, core::ProviderError> analyze_ytdlp(
    const ProcessRunner& runner, const media::ToolLocator& locator,
    const core::AnalysisRequest& request, std::stop_token stop, bool allow_local = false);

// The first link in yt-dlp's answer that the guard refuses, if any: the
// top-level "url" and "webpage_url", and "url", "manifest_url" and
// "fragment_base_url" of each entry of "formats" and "requested_formats".
// With `resolve_names`, also a link whose host name resolves to a refused
// address (core::name_resolves_to_refused; each name looked up once, on the
// calling thread).
[[nodiscard]] std::optional<std::string> refused_ytdlp_link(std::string_view answer,
                                                            bool resolve_names = false);

// The ytDlp plan for the selection: the chosen format ids joined by "+". Pure.
[[nodiscard]] Result<core::DownloadPlan, core::ProviderError> plan_ytdlp(
    const core::MediaInfo& info, const core::Selection& selection,
    const core::AnalysisRequest& request);

class YtDlpProvider final : public core::Provider {
  public:
    YtDlpProvider(std::shared_ptr<const ProcessRunner> runner,
                  std::shared_ptr<const media::ToolLocator> locator, bool allow_local = false);

    [[nodiscard]] std::string_view name() const override { return kYtdlpProviderName; }
    [[nodiscard]] std::uint8_t score(const core::AnalysisRequest& request) const override;
    // The engine's User-Agent is not passed to yt-dlp, which uses its own.
    [[nodiscard]] Result<core::MediaInfo, core::ProviderError> analyze(
        const core::AnalysisRequest& request, std::string_view user_agent,
        std::stop_token stop) const override;
    [[nodiscard]] Result<core::DownloadPlan, core::ProviderError> plan(
        const core::MediaInfo& info, const core::Selection& selection,
        const core::AnalysisRequest& request, std::stop_token stop) const override;

  private:
    std::shared_ptr<const ProcessRunner> runner_;
    std::shared_ptr<const media::ToolLocator> locator_;
    bool allow_local_ = false;
};

}  // namespace rurov::providers
