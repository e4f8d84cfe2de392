/*
 * Turns a failed transfer into one Russian sentence for the user. transport_error_text settles
 * what it can from a hook's error or the broad error kind and passes the rest to other_text, which
 * goes by the curl code. Both take the server's name from host_part, and the sentences are worded
 * to read whole when it comes back empty.
 */
#include "rurov/core/transport_errors.hpp"

#include "rurov/base/url.hpp"

namespace rurov::core {
namespace {

// " host" of the failed request's address, or nothing.
std::string host_part(const http::Error& error) {
    auto parsed = url::Url::parse(error.url);
    if (!parsed || parsed->hostname().empty())
        return {};
    // The space travels with the host, so callers append the result straight to a word and leave
    // no stray space when it is missing.
    return " " + parsed->hostname();
}

std::string other_text(const http::Error& error) {
    const std::string host = host_part(error);
    switch (error.code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "адрес не http и не https";
        case CURLE_URL_MALFORMAT:
            return "неверный адрес";
        case CURLE_TOO_MANY_REDIRECTS:
            return "слишком много перенаправлений";
        case CURLE_FILESIZE_EXCEEDED:
            return "ответ сервера больше допустимого";
        case CURLE_PARTIAL_FILE:
            return "сервер" + host + " оборвал ответ";
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return "связь с сервером" + host + " прервалась";
        case CURLE_GOT_NOTHING:
            return "сервер" + host + " закрыл соединение, ничего не ответив";
        case CURLE_BAD_CONTENT_ENCODING:
            return "ответ сервера" + host + " не удалось распаковать";
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return "сервер" + host + " ответил не по протоколу HTTP";
        case CURLE_OUT_OF_MEMORY:
            return "не хватает памяти";
        default:
            // A code without a sentence of its own keeps its number in the text, so the cause can
            // still be looked up.
            return "сбой связи с сервером" + host + " (код curl " +
                   std::to_string(static_cast<int>(error.code)) + ")";
    }
}

}  // namespace

std::string transport_error_text(const http::Error& error) {
    // Checked first: when a hook left an error, its text is the whole answer, and neither the kind
    // nor the curl code is looked at.
    if (error.hook)
        return error.hook->text();
    switch (error.kind) {
        case http::ErrorKind::invalid_request:
            return "запрос не удалось составить: неверный адрес или заголовок";
        case http::ErrorKind::resolve:
            return "не удалось найти сервер" + host_part(error);
        case http::ErrorKind::connect:
            return "не удалось подключиться к серверу" + host_part(error);
        case http::ErrorKind::tls:
            if (error.code == CURLE_PEER_FAILED_VERIFICATION)
                return "сертификат сервера" + host_part(error) + " не прошёл проверку";
            return "не удалось установить защищённое соединение с сервером" + host_part(error);
        case http::ErrorKind::timeout:
            return "сервер" + host_part(error) + " не ответил вовремя";
        case http::ErrorKind::cancelled:
            return "запрос отменён";
        case http::ErrorKind::aborted:
            return "запрос остановлен";
        // These kinds fall through to the curl code. With no default label here, a compiler that
        // warns about unhandled enumerators can point out a newly added kind.
        case http::ErrorKind::blocked_address:
        case http::ErrorKind::redirect_refused:
        case http::ErrorKind::other:
            break;
    }
    return other_text(error);
}

std::string http_status_text(std::uint16_t status) {
    return "сервер ответил ошибкой HTTP " + std::to_string(status);
}

}  // namespace rurov::core
