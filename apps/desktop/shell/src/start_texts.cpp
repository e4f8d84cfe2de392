/*
 * Builds the messages of a failed start by joining fixed phrases with core::file_error_text for
 * the system's code; each call returns a new string.
 */
#include "start_texts.hpp"

#include "context.hpp"
#include "rurov/core/file_errors.hpp"

namespace rurov::shell {

std::string start_failed_text(std::string_view why) {
    return std::string(context::kTextStartFailed) + ": " + std::string(why);
}

std::string thread_failed_text(int code) {
    return "не удалось создать поток программы: " + core::file_error_text(code);
}

std::string runtime_folder_text(const platform::RuntimeFolderError& error) {
    std::string text = "нет личной папки для сокетов программы";
    // The first folder follows ": " and later ones "; ", so two failures end in ": /a - reason; /b
    // - reason". With no folder tried, the bare sentence is returned.
    std::string_view separator = ": ";
    for (const auto& [folder, os] : error.tried) {
        text += separator;
        text += folder.string() + " - " + core::file_error_text(os.code);
        separator = "; ";
    }
    return text;
}

std::string instance_failed_text(int code) {
    return "не удалось узнать, запущен ли уже RUROV: " + core::file_error_text(code);
}

std::string lock_unusable_text(const std::filesystem::path& path, int code) {
    return "Файл блокировки " + path.string() + " - не обычный файл, и заменить его не удалось (" +
           core::file_error_text(code) + "). Удалите его и запустите RUROV снова.";
}

}  // namespace rurov::shell
