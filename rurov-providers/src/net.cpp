/*
 * Downloads a small text over HTTP and turns what goes wrong into a ProviderError with a message
 * in Russian. fetch_text first refuses local addresses, then runs the request with two callbacks
 * that can cut the transfer short. After that it judges the outcome in a fixed order: transport
 * failure (map_transport_error), status (check_status), size. Only a body that passes all three is
 * repaired to UTF-8 and returned.
 */
#include "rurov/providers/net.hpp"

#include "errors_util.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/transport_errors.hpp"

namespace rurov::providers {
namespace {

using text::ascii_lower;
using text::is_printable_ascii_or_tab;

}  // namespace

// Gives success for 200 to 299 and an error for any other status: 206 passes, 304 falls through to
// the last return. `steps` goes only into the unsupported errors.
Status<core::ProviderError> check_status(std::uint16_t status,
                                         const std::vector<std::string>& steps) {
    const std::string code = std::to_string(status);
    if (status >= 200 && status <= 299)
        return {};
    if (status == 401) {
        return fail(detail::needs_auth_error(
            "Сервер требует авторизацию - RUROV пока не умеет скачивать с учётом входа на сайт."));
    }
    if (status == 403)
        return fail(detail::forbidden_error(403));
    if (status == 404 || status == 410)
        return fail(unsupported_error("Файл не найден (HTTP " + code + ")", steps));
    if (status >= 500 && status <= 599)
        return fail(detail::network_error("Сервер ответил ошибкой HTTP " + code));
    return fail(unsupported_error("Неожиданный ответ сервера (HTTP " + code + ")", steps));
}

std::string error_chain_text(const http::Error& error) {
    return error.chain_text();
}

// Specific causes are looked for before the general kind, so the more telling message wins: a
// blocked redirect is reported as blocked even when the error is also marked as `timeout` or
// `connecting`.
core::ProviderError map_transport_error(const http::Error& error) {
    if (error.find<core::BlockedRedirect>()) {
        return core::ProviderError::blocked(
            "Источник перенаправляет на локальный адрес - переход заблокирован",
            {"Перенаправление заблокировано: " + error.text});
    }
    if (error.find<core::BlockedAddress>()) {
        return core::ProviderError::blocked(
            "Адрес сервера указывает на локальную или внутреннюю сеть - подключение заблокировано",
            {error_chain_text(error)});
    }
    if (error.find<core::TooManyRedirects>())
        return detail::network_error("Слишком много перенаправлений");
    if (error.kind == http::ErrorKind::timeout)
        return detail::network_error("Сервер не ответил вовремя");
    if (error.connecting) {
        // The reason is told from words in the lowered chain text, so the words searched for must
        // be lower case. Name lookup is tested first: a chain holding both "lookup" and "tls"
        // gives the message that the server was not found.
        const std::string chain = ascii_lower(error_chain_text(error));
        auto has = [&](std::string_view w) { return chain.find(w) != std::string::npos; };
        if (has("dns") || has("resolve") || has("lookup")) {
            return detail::network_error(
                "Не удалось найти сервер - проверьте адрес и подключение к интернету");
        }
        if (has("certificate") || has("tls") || has("ssl")) {
            return detail::network_error(
                "Не удалось установить защищённое соединение (ошибка сертификата)");
        }
        return detail::network_error("Не удалось подключиться к серверу");
    }
    return detail::network_error("Ошибка соединения: " + core::transport_error_text(error));
}

std::string utf8_lossy(std::string_view bytes) {
    return text::repair_utf8(bytes);
}

Result<FetchedText, core::ProviderError> fetch_text(const ProviderHttp& http, const url::Url& url,
                                                    const RequestHeaders& headers,
                                                    std::string_view user_agent,
                                                    std::stop_token stop) {
    if (auto guard = core::check_url_not_local(http.allow_local, url); !guard)
        return fail(std::move(guard.error()));

    // The callbacks fill these three through references; they are read only after perform has
    // returned.
    std::string body;
    bool too_large = false;
    std::optional<http::Response> head;
    http::Request request;
    request.url = url.href();
    request.user_agent = std::string(user_agent);
    request.headers = headers;
    // The status and the declared length are judged before any body byte is read.
    request.on_head = [&](const http::Response& h) {
        head = h;
        if (h.status < 200 || h.status > 299)
            return false;
        if (auto length = h.content_length(); length && *length > kMaxFetchedText) {
            too_large = true;
            return false;
        }
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        // Counts the bytes that really arrive, because a declared length may be absent or wrong.
        // The test precedes the append, so `body` never grows past the limit, and a text of
        // exactly kMaxFetchedText bytes still passes.
        if (body.size() + piece.size() > kMaxFetchedText) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    auto response = http.client.perform(std::move(request), std::move(stop));
    // An aborted transfer with a recorded head is not reported as a connection failure: the checks
    // below name the status or the size as the reason.
    if (!response && (response.error().kind != http::ErrorKind::aborted || !head)) {
        return fail(map_transport_error(response.error()));
    }
    // Without a head, a failed response has already returned above, so `response` holds a value
    // here.
    if (!head)
        head = std::move(*response);

    const std::vector<std::string> steps{"GET " + url.href() + " → HTTP " +
                                         std::to_string(head->status)};
    if (auto ok = check_status(head->status, steps); !ok)
        return fail(std::move(ok.error()));
    if (too_large)
        return fail(detail::parse_error("Манифест слишком большой (больше 10 МБ)"));

    // The requested address stands unless the response's own address parses.
    FetchedText out{url, {}, std::nullopt};
    if (auto final_url = url::Url::parse(head->url))
        out.url = std::move(*final_url);
    if (auto ct = head->header("content-type"); ct && is_printable_ascii_or_tab(*ct))
        out.content_type = std::string(*ct);
    out.text = utf8_lossy(body);
    if (out.text.size() >= 3 && out.text.starts_with("\xEF\xBB\xBF"))
        out.text.erase(0, 3);
    return out;
}

}  // namespace rurov::providers
