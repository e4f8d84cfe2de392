/*
 * Writes the settings as the JSON object the page uses and reads them back. Both functions list
 * the same keys in the same order, and both lists must change together: a key missing from one
 * would be lost on the way, and the array form is read by position.
 */
#include "settings_json.hpp"

namespace rurov::app {

std::string settings_json(const core::Settings& s) {
    json::Writer w;
    w.begin_object();
    w.key("downloadDir").optional_string(s.download_dir);
    w.key("maxConcurrent").u64(s.max_concurrent);
    w.key("connectionsPerTask").u64(s.connections_per_task);
    w.key("speedLimitKbps").optional_u32(s.speed_limit_kbps);
    w.key("clipboardMonitor").boolean(s.clipboard_monitor);
    w.key("notifications").boolean(s.notifications);
    w.key("ytdlpPath").optional_string(s.ytdlp_path);
    w.key("ffmpegPath").optional_string(s.ffmpeg_path);
    w.key("autoUpdateTools").boolean(s.auto_update_tools);
    w.key("autoUpdateApp").boolean(s.auto_update_app);
    w.key("autoResume").boolean(s.auto_resume);
    w.key("openFolderWhenDone").boolean(s.open_folder_when_done);
    w.end_object();
    return std::move(w).take();
}

json::Result<core::Settings> read_settings(const json::Value& v, const json::Context& cx) {
    // Each field entry names the member that read_struct fills. On an error this local object is
    // dropped, so the caller gets either complete settings or the error, not a half-filled mix.
    core::Settings s;
    auto st = json::read_struct(
        v, cx, "struct Settings",
        {json::field("downloadDir", s.download_dir), json::field("maxConcurrent", s.max_concurrent),
         json::field("connectionsPerTask", s.connections_per_task),
         json::field("speedLimitKbps", s.speed_limit_kbps),
         json::field("clipboardMonitor", s.clipboard_monitor),
         json::field("notifications", s.notifications), json::field("ytdlpPath", s.ytdlp_path),
         json::field("ffmpegPath", s.ffmpeg_path),
         json::field("autoUpdateTools", s.auto_update_tools),
         json::field("autoUpdateApp", s.auto_update_app), json::field("autoResume", s.auto_resume),
         json::field("openFolderWhenDone", s.open_folder_when_done)});
    if (!st)
        return fail(std::move(st.error()));
    return s;
}

}  // namespace rurov::app
