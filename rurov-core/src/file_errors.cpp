/*
 * Turns errno values into Russian sentences for the user. file_error_text looks the code up in one
 * table and is the base for the other two functions, which handle the codes whose table wording
 * would not fit their situation and pass the rest on to it. Nothing here reads errno itself, so
 * the caller must save the code before another call overwrites it.
 */
#include "rurov/core/file_errors.hpp"

#include <cerrno>
#include <string_view>

namespace rurov::core {
namespace {

struct Text {
    int code;
    std::string_view text;
};

// Searched from the top, so the first entry with a code wins. The views point at string literals
// and stay valid for the whole run.
constexpr Text kTexts[] = {
    {ENOSPC, "на диске не осталось места"},
    {EDQUOT, "превышена дисковая квота"},
    {EROFS, "диск доступен только для чтения"},
    {EACCES, "нет прав на запись"},
    {EPERM, "нет прав на запись"},
    {EEXIST, "это имя уже занято файлом или ссылкой"},
    {ENOENT, "файл или папка не найдены"},
    {ENOTDIR, "в пути стоит файл там, где должна быть папка"},
    {EISDIR, "на месте файла находится папка"},
    {ELOOP, "на месте файла или папки стоит ссылка, или ссылки в пути зациклены"},
    {ENAMETOOLONG, "слишком длинное имя файла или путь"},
    {EFBIG, "файл слишком велик для этой файловой системы"},
    {EOVERFLOW, "файл слишком велик для этой файловой системы"},
    {EINVAL, "файловая система не принимает это имя или эту операцию"},
    {ENOTSUP, "файловая система не поддерживает эту операцию"},
    {ENOSYS, "файловая система не поддерживает эту операцию"},
    {EXDEV, "файл нельзя перенести на другой диск"},
    {EMLINK, "в папке или у файла слишком много ссылок"},
    {ENOTEMPTY, "папка не пуста"},
    {EBUSY, "файл или папка заняты"},
    {ETXTBSY, "файл занят другой программой"},
    {EIO, "ошибка ввода-вывода: диск не смог прочитать или записать данные"},
    {EUCLEAN, "файловая система повреждена"},
    {EMFILE, "открыто слишком много файлов"},
    {ENFILE, "открыто слишком много файлов"},
    {ENOMEM, "не хватает памяти"},
    {EAGAIN, "ресурс временно недоступен"},
    {EINTR, "операция прервана"},
    {EBADF, "файл уже закрыт"},
    {ENXIO, "устройство недоступно"},
    {ENODEV, "устройство недоступно"},
    {ESTALE, "сетевая папка больше недоступна"},
    {ENOTCONN, "диск отключён"},
    {ETIMEDOUT, "диск не ответил вовремя"},
    {ECANCELED, "операция отменена"},
};

}  // namespace

std::string file_error_text(int code) {
    for (const Text& t : kTexts) {
        if (t.code == code)
            return std::string(t.text);
    }
    // Codes missing from the table keep their number: 9999 gives "ошибка файловой системы (код
    // 9999)".
    return "ошибка файловой системы (код " + std::to_string(code) + ")";
}

std::string read_back_error_text(int code) {
    std::string text = "не удалось прочитать записанное с диска";
    // The table words both codes as missing rights to write, which would mislead after a failed
    // read, so they get the bare sentence.
    if (code != EPERM && code != EACCES)
        text += ": " + file_error_text(code);
    return text;
}

std::string start_error_text(int code) {
    // Starting a program gives these codes another meaning than file access does. ENOENT can also
    // mean that the interpreter or loader the file names is missing, hence the wider wording.
    switch (code) {
        case ENOENT:
            return "программа или нужный ей файл не найдены";
        case EACCES:
        case EPERM:
            return "нет прав на запуск этого файла";
        case ENOEXEC:
            return "этот файл не программа";
        default:
            return file_error_text(code);
    }
}

}  // namespace rurov::core
