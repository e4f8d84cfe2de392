#include "builtins.hpp"

#include <gtest/gtest.h>

namespace rurov::shell {
namespace {

TEST(FileDialog, TitlesAreRussianWhenThePageGivesNone) {
    EXPECT_EQ(file_dialog_title(false, true), "Выбор папки");
    EXPECT_EQ(file_dialog_title(false, false), "Выбор файла");
    EXPECT_EQ(file_dialog_title(true, false), "Сохранение файла");
}

// A name on disk that is not UTF-8 would reach the page with U+FFFD in it and
// name another folder; it is refused, the way the user can read it.
TEST(FileDialog, ANameThatIsNotUtf8IsRefusedWithARussianText) {
    struct Case {
        std::string_view chosen;
        bool directory;
        std::string_view refusal;  // empty: taken as it is
    };
    const Case cases[] = {
        {"/home/user/Видео/RUROV", true, ""},
        {"/home/user/clip.json", false, ""},
        // Latin-1 "é" in a folder name
        {"/home/user/Vid\xe9o", true,
         "Эту папку выбрать нельзя: в её имени или пути есть символы не в кодировке UTF-8 "
         "(«/home/user/Vid\xef\xbf\xbdo»). Переименуйте папку или выберите другую."},
        // a cut UTF-8 sequence in a parent folder of a file
        {"/home/user/\xd0/rurov-queue.json", false,
         "Этот файл выбрать нельзя: в его имени или пути есть символы не в кодировке UTF-8 "
         "(«/home/user/\xef\xbf\xbd/rurov-queue.json»). Переименуйте файл или выберите другой."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        const auto answer = dialog_choice(c.chosen, c.directory);
        if (c.refusal.empty()) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, c.chosen);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace rurov::shell
