/*
 * Checks the exact lookup of compressed assets, the fallback order for page requests, the messages
 * logged on the way and the content types. Each resolver or store test builds a small
 * `TestAssets`, which compresses the given files and owns the bytes, and asks a store made over
 * it.
 */
#include "ui/shell/asset_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "commons/base/log.h"

namespace installer_ui_lib::shell {
namespace {

using Files = std::map<std::string, std::string>;

// A store over files given as plain text, compressed the way the generator does.
class TestAssets {
public:
    // The entries point into the packed strings, so they are taken in a second pass: growing
    // `packed_` afterwards could move the strings and leave the pointers dangling. The map hands
    // out its files sorted by path, which the store's binary search needs.
    explicit TestAssets(Files files) {
        for (auto& [path, content] : files) packed_.emplace_back(path, compress_asset(content));
        for (auto& [path, packed] : packed_)
            entries_.push_back({path, reinterpret_cast<const unsigned char*>(packed.data()), packed.size()});
    }
    // The store's entries point into this object, which therefore has to outlive the store.
    AssetStore store() const { return AssetStore(entries_); }

private:
    std::vector<std::pair<std::string, std::string>> packed_;
    std::vector<EmbeddedAsset> entries_;
};

TEST(AssetStore, DecompressesExactKeysOnly) {
    // Larger than the decoder's 65536-byte buffer, so that decompression takes at least four
    // rounds and the joining of the pieces is tested.
    std::string big(200000, 'x');
    TestAssets assets({{"/a.js", "let a = 1;"}, {"/big.txt", big}});
    auto store = assets.store();
    EXPECT_EQ(store.get("/a.js"), "let a = 1;");
    EXPECT_EQ(store.get("/big.txt"), big);
    EXPECT_EQ(store.get("a.js"), std::nullopt);
    EXPECT_EQ(store.get("/A.js"), std::nullopt);
    EXPECT_EQ(store.entries().size(), 2u);
}

TEST(AssetResolver, ServesTheRequestedAssetOrItsFallback) {
    TestAssets assets({
        {"/index.html", "root page"},
        {"/about.html", "about page"},
        {"/docs/index.html", "docs page"},
        {"/assets/app 1.js", "script"},
        {"/assets/style.css", "style"},
    });
    auto store = assets.store();
    struct Case {
        std::string request;
        std::string key;
    };
    // "/docs/" loses its slash, misses "/docs" and "/docs.html", then hits the folder's page.
    // "/wizard/step/3" misses three names and ends at the index page. "/%zz" keeps its "%" because
    // "zz" is no hexadecimal number, and ends there too.
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/style.css", "/assets/style.css"},
        {"/assets/app%201.js", "/assets/app 1.js"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/wizard/step/3", "/index.html"},
        {"/assets/style.css?v=2", "/assets/style.css"},
        {"/%zz", "/index.html"},
    };
    for (const auto& c : cases) {
        auto served = resolve_asset(store, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
    }
}

// Four names are tried but three messages are expected, because a message is written only after a
// miss and the fourth name is found.
TEST(AssetResolver, LogsEachFallback) {
    TestAssets assets(Files{{"/index.html", "root page"}});
    installer_commons::base::log::CaptureSink capture;
    auto served = resolve_asset(assets.store(), "/missing");
    ASSERT_TRUE(served);
    std::vector<std::string> texts;
    for (const auto& record : capture.records()) texts.push_back(record.text);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Asset `missing` not found; fallback to missing.html",
                         "Asset `missing` not found; fallback to missing/index.html",
                         "Asset `missing` not found; fallback to index.html",
                     }));
}

// "%FF" decodes to a single byte that is not valid UTF-8 and is replaced by U+FFFD, the character
// in the stored name.
TEST(AssetResolver, AnEscapeThatIsNotUtf8IsLookedUpAndLoggedAsText) {
    TestAssets assets(Files{{"/index.html", "root page"}, {"/a\uFFFD.js", "script"}});
    installer_commons::base::log::CaptureSink capture;
    auto served = resolve_asset(assets.store(), "/a%FF.js");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/a\uFFFD.js");
    // A direct hit logs nothing, so the first record checked below belongs to the second request.
    EXPECT_TRUE(capture.records().empty());
    ASSERT_TRUE(resolve_asset(assets.store(), "/%ff"));
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records().front().text, "Asset `\uFFFD` not found; fallback to \uFFFD.html");
}

// A direct hit needs no index page; "/b.js" misses all four names and gives the error.
TEST(AssetResolver, FailsOnlyWithoutTheIndexPage) {
    TestAssets assets(Files{{"/a.js", "script"}});
    EXPECT_TRUE(resolve_asset(assets.store(), "/a.js"));
    auto missing = resolve_asset(assets.store(), "/b.js");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "asset not found");
}

TEST(AssetResolver, NamesContentTypes) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/font.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace installer_ui_lib::shell
