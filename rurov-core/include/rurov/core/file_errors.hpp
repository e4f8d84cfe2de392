#pragma once

// Our own Russian words for the file-system failures that reach the user.
// The system's texts come in the C locale's English, whatever the user reads.

#include <string>

namespace rurov::core {

// The Russian text, in lower case and without a full stop, for the errno
// value `code` of a failed file or folder operation: a sentence of ours for
// every failure a download or a folder check can meet, else "ошибка
// файловой системы (код N)".
[[nodiscard]] std::string file_error_text(int code);

// The same for the errno value `code` of a failed read of bytes this
// program wrote itself: "не удалось прочитать записанное с диска" and the
// reason, never a refusal of permission (a file system that lost track of a
// file's clusters, as fusefat does, refuses the read with EPERM).
[[nodiscard]] std::string read_back_error_text(int code);

// The same for the errno value `code` of a program that could not be
// started, or whose run could not be followed (FFmpeg, yt-dlp): a program
// that is missing, may not be run or is no program has words of its own.
[[nodiscard]] std::string start_error_text(int code);

}  // namespace rurov::core
