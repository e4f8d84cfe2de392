#pragma once

// Local HTTP servers for tests, bound to 127.0.0.1 on a free port.
//
// Link the test executable with cpp-httplib (PkgConfig::HTTPLIB, defined
// GLOBAL by rurov-base's CMakeLists.txt).

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rurov/testing/wait_for.hpp"

namespace rurov::testing {

// A cpp-httplib server on 127.0.0.1 and a port of its own. Register handlers
// on `server()`, then call `start()`; the server stops and its thread is
// joined when the object goes away. Handlers that wait for something must
// wait on `gate()` so that the destructor can release them.
class HttpServer {
  public:
    HttpServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            std::abort();
    }
    ~HttpServer() {
        gate_.open();
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    httplib::Server& server() { return server_; }

    // Starts serving; returns once the server accepts connections.
    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        if (!wait_for([this] { return server_.is_running(); }))
            std::abort();
    }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return origin() + std::string(path); }

    // A latch that stalling handlers wait on; opened by the destructor.
    class Gate {
      public:
        void open() {
            {
                std::lock_guard lock(mutex_);
                open_ = true;
            }
            cv_.notify_all();
        }
        // Waits until the gate opens or `timeout` passes; returns whether it opened.
        bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
            std::unique_lock lock(mutex_);
            return cv_.wait_for(lock, timeout, [this] { return open_; });
        }

      private:
        std::mutex mutex_;
        std::condition_variable cv_;
        bool open_ = false;
    };
    Gate& gate() { return gate_; }

  private:
    httplib::Server server_;
    Gate gate_;
    int port_ = 0;
    std::thread thread_;
};

// A TCP server on 127.0.0.1 that accepts connections and never answers (or
// reads) anything; connections are closed when the object goes away.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        std::lock_guard lock(mutex_);
                        clients_.push_back(c);
                        accepted_.fetch_add(1);
                    }
                }
            }
        });
    }
    ~SilentServer() {
        thread_.request_stop();
        thread_.join();
        for (int c : clients_)
            ::close(c);
        ::close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int accepted() const { return accepted_.load(); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::atomic<int> accepted_{0};
    std::jthread thread_;
};

}  // namespace rurov::testing
