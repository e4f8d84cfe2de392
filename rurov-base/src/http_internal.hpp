#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "rurov/base/http.hpp"

namespace rurov::http::detail {

struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// An idle pair of a multi handle (which keeps the connection cache) and an
// easy handle, ready for the next blocking request.
struct Session {
    MultiHandle multi;
    EasyHandle easy;
};

struct ClientImpl {
    ClientConfig config;
    // Shared name-lookup cache and TLS sessions. Connections are not shared
    // this way (libcurl does not support that across threads); each pooled
    // session keeps its own.
    std::unique_ptr<CURLSH, ShareDeleter> share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::unique_ptr<curl_slist, SlistDeleter> resolve;

    std::mutex pool_mutex;
    std::vector<Session> pool;  // idle sessions, at most kMaxIdle

    static constexpr std::size_t kMaxIdle = 8;

    Session acquire();
    void release(Session session);
};

}  // namespace rurov::http::detail
