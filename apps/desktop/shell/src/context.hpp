#pragma once

// The program's compiled-in configuration: identity, the main window, the
// update source. Every value is a constant of the build.

#include <string_view>

#include "rurov/base/http.hpp"
#include "rurov/base/version.hpp"
#include "rurov/platform/folders.hpp"

namespace rurov::shell::context {

inline constexpr std::string_view kProductName = "RUROV";
inline constexpr std::string_view kVersion = rurov::kVersion;
// Names the per-user data folder and the single-instance files.
inline constexpr std::string_view kIdentifier = platform::kAppIdentifier;
inline constexpr std::string_view kDescription = "RUROV Desktop";
inline constexpr std::string_view kPackageName = "rurov-desktop";

// The page's origin: the program's own pages are served only from here.
inline constexpr std::string_view kScheme = "rurov";
inline constexpr std::string_view kPageOrigin = "rurov://app/";
inline constexpr std::string_view kMainPage = "rurov://app/index.html";
inline constexpr std::string_view kMiniPage = "rurov://app/index.html?view=mini";

// The main window.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kMainTitle = "RUROV";
inline constexpr int kMainWidth = 1200;
inline constexpr int kMainHeight = 760;
inline constexpr int kMainMinWidth = 960;
inline constexpr int kMainMinHeight = 620;
// What the window shows before the page has painted: rgb(14, 18, 26).
inline constexpr double kBackgroundRed = 14 / 255.0;
inline constexpr double kBackgroundGreen = 18 / 255.0;
inline constexpr double kBackgroundBlue = 26 / 255.0;

// The mini panel window.
inline constexpr std::string_view kMiniLabel = "mini";
inline constexpr std::string_view kMiniTitle = "RUROV - загрузки";

// The update source: build options; an empty endpoint turns updates off.
inline constexpr std::string_view kUpdateEndpoint = RUROV_UPDATE_ENDPOINT;
inline constexpr std::string_view kUpdatePublicKey = RUROV_UPDATE_PUBKEY;

// Texts of the close-to-tray notification.
inline constexpr std::string_view kTrayNoteTitle = "RUROV работает в трее";
inline constexpr std::string_view kTrayNoteBody =
    "Загрузки продолжаются. Щёлкните значок RUROV, чтобы увидеть их.";
// Without a tray host to show the icon, closing while downloads run asks
// first: keep them going in the minimised window, or quit (they pause and
// go on at the next start). The texts name no panel: a desktop without a
// tray may have no task bar either.
inline constexpr std::string_view kQuitQuestionTitle = "Выход из RUROV";
inline constexpr std::string_view kQuitQuestion = "Загрузки ещё идут";
inline constexpr std::string_view kQuitQuestionDetail =
    "Если выйти, загрузки встанут на паузу и продолжатся при следующем запуске RUROV.";
inline constexpr std::string_view kQuitKeepButton = "Продолжить в свёрнутом окне";
inline constexpr std::string_view kQuitLeaveButton = "Выйти";
// The notification when the user keeps the downloads going.
inline constexpr std::string_view kBackgroundNoteTitle = "RUROV работает в фоне";
inline constexpr std::string_view kBackgroundNoteBody =
    "Загрузки продолжаются в свёрнутом окне. Чтобы вернуться к нему, запустите RUROV ещё раз.";

// Start-up failure texts.
inline constexpr std::string_view kTextStartFailed = "не удалось запустить RUROV";

}  // namespace rurov::shell::context
