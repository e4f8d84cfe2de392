/*
 * Raises the descriptor limit, fills a BuiltContext on a second thread, waits for it and hands the
 * parts to DesktopApp, whose run gives the exit code. The join comes before the first read of the
 * context, so the two threads need no lock.
 */
#include "start.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "context.hpp"
#include "rurov/platform/limits.hpp"
#include "start_texts.hpp"

namespace rurov::shell {

namespace {

struct BuiltContext {
    std::optional<AssetTable> page;
    std::optional<AssetTable> icons;
    update::Config update;
};

void* build_context(void* out) {
    auto* ctx = static_cast<BuiltContext*>(out);
    ctx->page = embedded_page();
    ctx->icons = embedded_icons();
    ctx->update.endpoint = std::string(context::kUpdateEndpoint);
    ctx->update.public_key = std::string(context::kUpdatePublicKey);
    ctx->update.current_version = std::string(context::kVersion);
    ctx->update.user_agent = std::string(http::kUserAgent);
    return nullptr;
}

}  // namespace

int start(int argc, char** argv, TestHooks hooks) {
    // Downloads, SQLite, WebKit and the bridge's clients share one descriptor
    // limit; without the raise it stays at the usual soft 1,024.
    (void)platform::raise_open_file_limit();
    BuiltContext ctx;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, &build_context, &ctx);
    pthread_attr_destroy(&attr);
    // pthread_create returns the error code itself and does not set errno, so err goes straight
    // into the text.
    if (err != 0) {
        std::fprintf(stderr, "%s\n", start_failed_text(thread_failed_text(err)).c_str());
        return 101;
    }
    pthread_join(thread, nullptr);
    if (!ctx.page || !ctx.icons) {
        std::fprintf(stderr, "%s\n", start_failed_text(kTextContextBroken).c_str());
        return 101;
    }
    ShellOptions options;
    options.update = std::move(ctx.update);
    options.hooks = std::move(hooks);
    // ctx is declared before app and so destroyed after it, which keeps both tables alive for the
    // whole run.
    DesktopApp app(*ctx.page, *ctx.icons, std::move(options));
    return app.run(argc, argv);
}

}  // namespace rurov::shell
