#pragma once

// The program's compiled-in configuration: identity, the main window, the
// update source. Every value is a constant of the build.

#include <string_view>

#include "rurov/base/http.hpp"
#include "rurov/base/version.hpp"
#include "rurov/platform/folders.hpp"

namespace rurov::shell::context {

inline constexpr std::string_view product_name = "RUROV";
inline constexpr std::string_view version = rurov::version;
inline constexpr std::string_view user_agent = http::user_agent;
// Names the per-user data folder and the single-instance files.
inline constexpr std::string_view identifier = platform::app_identifier;
inline constexpr std::string_view description = "RUROV Desktop";
inline constexpr std::string_view package_name = "rurov-desktop";

// The page's origin: the program's own pages are served only from here.
inline constexpr std::string_view scheme = "rurov";
inline constexpr std::string_view page_origin = "rurov://app/";
inline constexpr std::string_view main_page = "rurov://app/index.html";
inline constexpr std::string_view mini_page = "rurov://app/index.html?view=mini";

// The main window.
inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view main_title = "RUROV";
inline constexpr int main_width = 1200;
inline constexpr int main_height = 760;
inline constexpr int main_min_width = 960;
inline constexpr int main_min_height = 620;
// What the window shows before the page has painted: rgb(14, 18, 26).
inline constexpr double background_red = 14 / 255.0;
inline constexpr double background_green = 18 / 255.0;
inline constexpr double background_blue = 26 / 255.0;

// The mini panel window.
inline constexpr std::string_view mini_label = "mini";
inline constexpr std::string_view mini_title = "RUROV - загрузки";

// The update source: build options; an empty endpoint turns updates off.
inline constexpr std::string_view update_endpoint = RUROV_UPDATE_ENDPOINT;
inline constexpr std::string_view update_public_key = RUROV_UPDATE_PUBKEY;

// Texts of the close-to-tray notification.
inline constexpr std::string_view tray_note_title = "RUROV работает в трее";
inline constexpr std::string_view tray_note_body =
    "Загрузки продолжаются. Щёлкните значок RUROV, чтобы увидеть их.";
// The same without a tray host to show the icon: the window is minimised.
inline constexpr std::string_view background_note_title = "RUROV работает в фоне";
inline constexpr std::string_view background_note_body =
    "Загрузки продолжаются. Окно RUROV свёрнуто на панель задач.";

// Start-up failure texts.
inline constexpr std::string_view text_start_failed = "не удалось запустить RUROV";
inline constexpr std::string_view text_thread_failed = "unable to create thread with 8MiB stack";

}  // namespace rurov::shell::context
