/*
 * Checks how a path asked for by the page becomes a file's body and type. A table holds brotli
 * streams by key; serve_path tidies the path, looks it up and falls back to the document where no
 * entry can be decoded. The fixture packs a small table of its own for this, while two of its
 * tests read the embedded tables instead. The last test needs no table and covers content types
 * and the policy text.
 */
#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rurov::shell {
namespace {

std::vector<unsigned char> compress(std::string_view s) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 64);
    // Goes in as the room in the buffer and comes back as the number of bytes written, which the
    // resize then cuts the buffer to.
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
    out.resize(n);
    return out;
}

// Members are built in the order they are declared, so the order matters: the texts come first,
// then their streams, then the entries with plain pointers into those streams, then the table.
// Resizing doc_z or script_z in a test would leave the entries pointing at freed memory.
class AssetsTest : public ::testing::Test {
  protected:
    const std::string doc = "<!doctype html><title>RUROV</title>";
    const std::string script = "console.log('x');";
    std::vector<unsigned char> doc_z = compress(doc);
    std::vector<unsigned char> script_z = compress(script);
    const unsigned char broken[4] = {1, 2, 3, 4};
    // The two numbers are the length of the stream and the length of the text once decoded; for
    // the script the second is 17.
    std::vector<AssetEntry> entries = {
        {"/assets/broken.css", broken, sizeof broken, 10},
        {"/assets/index-abc.js", script_z.data(), script_z.size(), script.size()},
        {"/index.html", doc_z.data(), doc_z.size(), doc.size()},
    };
    AssetTable table{entries};
};

TEST_F(AssetsTest, PathsAnswerWithTheirFileOrTheDocument) {
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    // A query or fragment is cut off, doubled slashes count as one and a missing leading slash is
    // added, so "//assets//index-abc.js#x" finds "/assets/index-abc.js".
    const Case cases[] = {
        {"/index.html", "/index.html"},
        {"index.html", "/index.html"},
        {"/index.html?view=mini", "/index.html"},
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/assets/index-abc.js", "/assets/index-abc.js"},
        {"//assets//index-abc.js#x", "/assets/index-abc.js"},
        {"/assets/INDEX-abc.js", "/index.html"},  // case matters: falls back to the document
        {"/no/such/file", "/index.html"},
        {"/assets/broken.css", "/index.html"},  // a stream that does not decode counts as absent
    };
    for (const auto& c : cases) {
        auto served = serve_path(table, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
    }
    // The loop compares keys only; here the body must equal the text that was compressed, which
    // shows it was decoded.
    auto d = serve_path(table, "/index.html?view=mini");
    EXPECT_EQ(d->body, doc);
    EXPECT_EQ(d->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(serve_path(table, "/assets/index-abc.js")->content_type,
              "text/javascript; charset=utf-8");
}

TEST_F(AssetsTest, EmbeddedTablesHoldTheDocumentAndTheIcons) {
    const AssetTable page = embedded_page();
    auto index = page.get("/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<html"), std::string::npos);
    // Getting each entry decodes it, so a damaged stream is reported by its key.
    for (const auto& e : page.entries())
        EXPECT_TRUE(page.get(e.key)) << e.key;
    const AssetTable icons = embedded_icons();
    auto png = icons.get("/icon-32.png");
    ASSERT_TRUE(png);
    // A PNG file opens with the byte 0x89 and then these three letters, hence the offset of 1.
    EXPECT_EQ(png->substr(1, 3), "PNG");
}

// The page fetches some of its scripts later than the first (its views,
// the mini panel's code): every script a script of the page names must be a
// file of the table, or the view it holds would never show.
TEST_F(AssetsTest, EveryScriptThePageNamesIsInTheTable) {
    const AssetTable page = embedded_page();
    std::size_t scripts = 0;
    for (const auto& e : page.entries()) {
        if (!e.key.ends_with(".js"))
            continue;
        ++scripts;
        const auto body = page.get(e.key);
        ASSERT_TRUE(body) << e.key;
        const std::string_view text = *body;
        // Keeps the last slash: "/assets/index-abc.js" gives "/assets/".
        const std::string_view dir = e.key.substr(0, e.key.rfind('/') + 1);
        // Names relative to the script, in any of the language's quotes:
        // "./x.js" in static imports, `./x.js` in the later ones.
        for (std::size_t at = text.find("./"); at != std::string_view::npos;
             at = text.find("./", at + 1)) {
            // A quote must stand right before the dot, so "../x.js" is passed over: the match
            // there begins at its second dot. Position 0 is tested first because it has no
            // character before it.
            if (at == 0 || std::string_view("\"'`").find(text[at - 1]) == std::string_view::npos)
                continue;
            // The name ends at the same kind of quote that opened it.
            const std::size_t end = text.find(text[at - 1], at);
            if (end == std::string_view::npos)
                continue;
            // With the quote at 0 and "./x.js" after it, at is 1 and end is 7, which leaves the 4
            // characters of "x.js".
            const std::string_view name = text.substr(at + 2, end - at - 2);
            if (!name.ends_with(".js") || name.find_first_of("/\\ ") != std::string_view::npos)
                continue;
            EXPECT_TRUE(page.get(std::string(dir) + std::string(name)))
                << e.key << " names " << name << ", which the table does not hold";
        }
    }
    // Without this, a table with no scripts would pass with nothing checked.
    EXPECT_GE(scripts, 1u);
}

TEST(Assets, ContentTypesAndPolicy) {
    EXPECT_EQ(content_type_for("/a/b.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/f.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/f.woff"), "font/woff");
    EXPECT_EQ(content_type_for("/x"), "application/octet-stream");
    const std::string_view csp = content_policy();
    EXPECT_TRUE(
        csp.starts_with("default-src 'self'; img-src 'self' data:; "
                        "style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
                        "connect-src 'self'"));
    // With no script-src of their own, scripts fall under default-src 'self', so the inline
    // allowance given to styles does not reach them.
    EXPECT_EQ(csp.find("script-src"), std::string_view::npos);
    // No image from the network: posters reach the page as data addresses.
    EXPECT_EQ(csp.find("https:"), std::string_view::npos);
    EXPECT_EQ(csp.find("http:"), std::string_view::npos);
}

}  // namespace
}  // namespace rurov::shell
