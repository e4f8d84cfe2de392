/*
 * Pins down the two forms an error takes on its way out: the Russian sentence shown to the user
 * and the JSON that write_engine_error produces. Each case builds an error through its factory
 * function and compares the complete string, so a changed word, key or key order fails the test.
 * Provider errors are checked alone first, then wrapped in an EngineError.
 */
#include <gtest/gtest.h>

#include "rurov/core/errors.hpp"

namespace json = rurov::json;
using namespace rurov::core;

namespace {

TEST(ProviderErrorText, EveryKind) {
    // The variable part of each error lands inside its sentence. Status 65535, the largest 16-bit
    // value, must print as it is and not turn negative. The DRM names here are display names,
    // unlike the camel-case ones in the JSON.
    const std::pair<ProviderError, std::string> cases[] = {
        {ProviderError::unsupported("нет"), "Источник не поддерживается: нет"},
        {ProviderError::needs_auth("войдите"), "Нужна авторизация: войдите"},
        {ProviderError::forbidden(403), "Доступ запрещён (HTTP 403)"},
        {ProviderError::forbidden(65535), "Доступ запрещён (HTTP 65535)"},
        {ProviderError::expired(), "Ссылка устарела, нужно получить новую"},
        {ProviderError::drm(DrmSystem::unknown),
         "Видео защищено DRM (Unknown), скачивание невозможно"},
        {ProviderError::drm(DrmSystem::play_ready),
         "Видео защищено DRM (PlayReady), скачивание невозможно"},
        {ProviderError::tool_missing("ytDlp"),
         "Для этого источника нужен инструмент ytDlp, он не установлен"},
        {ProviderError::network("timeout"), "Сетевая ошибка: timeout"},
        {ProviderError::parse("bad xml"), "Не удалось разобрать ответ источника: bad xml"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.text(), text);
}

// An input or provider error gains no prefix when wrapped; a store failure puts its own before the
// message.
TEST(EngineErrorText, CarriesTheInnerText) {
    EXPECT_EQ(EngineError::from(InputError{InputErrorKind::empty, ""}).text(),
              "Вставьте ссылку на видео");
    EXPECT_EQ(EngineError::from(InputError{InputErrorKind::unsupported_scheme, "ftp"}).text(),
              "Схема «ftp» не поддерживается - нужна ссылка http(s)");
    EXPECT_EQ(EngineError::from(ProviderError::forbidden(403)).text(),
              "Доступ запрещён (HTTP 403)");
    EXPECT_EQ(EngineError::store_failure("disk I/O error").text(),
              "Ошибка хранилища: disk I/O error");
}

TEST(EngineErrorJson, MembersInByteOrder) {
    // Keys are sorted, so "error" precedes "kind" and "detail" precedes "reason". "detail" appears
    // for the unsupported scheme and is left out where the input error carries none. An
    // unsupported error writes its "steps" array even when empty. A store failure has a plain
    // string under "error" where the others have an object, and quotes in it are escaped while
    // Cyrillic stays as UTF-8.
    const std::pair<EngineError, std::string> cases[] = {
        {EngineError::from(InputError{InputErrorKind::empty, ""}),
         R"({"error":{"reason":"empty"},"kind":"input"})"},
        {EngineError::from(InputError{InputErrorKind::invalid, ""}),
         R"({"error":{"reason":"invalid"},"kind":"input"})"},
        {EngineError::from(InputError{InputErrorKind::unsupported_scheme, "ftp"}),
         R"({"error":{"detail":"ftp","reason":"unsupportedScheme"},"kind":"input"})"},
        {EngineError::from(InputError{InputErrorKind::local_address_blocked, ""}),
         R"({"error":{"reason":"localAddressBlocked"},"kind":"input"})"},
        {EngineError::from(ProviderError::unsupported("r")),
         R"({"error":{"diagnostics":{"steps":[]},"kind":"unsupported","reason":"r"},"kind":"provider"})"},
        {EngineError::from(ProviderError::unsupported("r", {"a: b", "GET x → HTTP 404"})),
         R"({"error":{"diagnostics":{"steps":["a: b","GET x → HTTP 404"]},"kind":"unsupported","reason":"r"},"kind":"provider"})"},
        {EngineError::from(ProviderError::needs_auth("h")),
         R"({"error":{"hint":"h","kind":"needsAuth"},"kind":"provider"})"},
        {EngineError::from(ProviderError::forbidden(403)),
         R"({"error":{"kind":"forbidden","status":403},"kind":"provider"})"},
        {EngineError::from(ProviderError::expired()),
         R"({"error":{"kind":"expired"},"kind":"provider"})"},
        {EngineError::from(ProviderError::drm(DrmSystem::fair_play)),
         R"({"error":{"kind":"drm","system":"fairPlay"},"kind":"provider"})"},
        {EngineError::from(ProviderError::tool_missing("ytDlp")),
         R"({"error":{"kind":"toolMissing","tool":"ytDlp"},"kind":"provider"})"},
        {EngineError::from(ProviderError::network("m")),
         R"({"error":{"kind":"network","message":"m"},"kind":"provider"})"},
        {EngineError::from(ProviderError::parse("m")),
         R"({"error":{"kind":"parse","message":"m"},"kind":"provider"})"},
        {EngineError::store_failure("не открыть \"db\""),
         R"({"error":"не открыть \"db\"","kind":"store"})"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(json::write(write_engine_error(error)), text);
}

}  // namespace
