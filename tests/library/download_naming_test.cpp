// File names of direct downloads: extension, name filter, length and counter.
#include "library/download_naming.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movelira {
namespace {

TEST(DirectExtension, UrlFirstInTableOrderThenContentType) {
    struct Case {
        std::string url, content_type, expected;
    };
    const std::vector<Case> cases = {
        {"https://h.org/a.png?x=b.gif", "", ".png"},              // the query is cut first
        {"https://h.org/a.gif.png", "", ".gif"},                  // table order, not position
        {"https://h.org/x.png/y.gif", "", ".gif"},
        {"https://h.org/anim.gifv", "", ".gif"},
        {"https://h.org/photo.jpeg", "", ".jpeg"},                // ".jpg" does not occur in it
        {"https://h.org/IMG_1.PNG", "", ".png"},                  // the URL is lower-cased
        {"https://cdn.mp4.example/clip", "", ".mp4"},             // the host counts too
        {"https://h.org/a.webp", "", ".webp"},
        {"https://h.org/noext", "image/webp", ".jpg"},
        {"https://h.org/noext", "video/webm", ".mp4"},
        {"https://h.org/noext", "application/mp4", ".mp4"},
        {"https://h.org/noext", "image/gif", ".gif"},
        {"https://h.org/noext", "image/png; charset=x", ".png"},
        {"https://h.org/noext", "IMAGE/PNG", ".jpg"},            // compared as sent
        {"https://h.org/noext", "", ".jpg"},
        {"https://h.org/view?file=cat.png", "image/gif", ".gif"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_direct_extension(c.url, c.content_type), c.expected) << c.url << " / " << c.content_type;
    }
}

TEST(DirectBaseName, FiltersCodePointsOfAnyScript) {
    struct Case {
        std::string url, expected;
    };
    const std::vector<Case> cases = {
        {"https://h.org/my%20cat.PNG", "my_20cat"},
        {"https://h.org/anim.gifv", "anim"},
        {"https://h.org/a/b/photo.jpeg?w=100", "photo"},
        {"https://h.org/folder/", "meme_download"},
        {"https://h.org/ab", "meme_download"},          // shorter than 3 characters
        {"https://h.org/abc", "abc"},
        {"https://h.org/a b+c=d.png", "a_b_c_d"},
        {"https://h.org/a.b.c.png", "a.b.c"},
        {"https://h.org/.hidden.png", ".hidden"},       // a leading dot does not begin an extension
        {"https://h.org/...", "..."},
        {"https://h.org/ação_猫-1.gif", "ação_猫-1"},   // letters of any script stay
        {"https://h.org/٣٤٥x.png", "٣٤٥x"},              // so do digits of any script
        {"https://h.org/ok😀ok.png", "ok_ok"},           // one character, one "_", whatever its bytes
        {"https://h.org/é", "meme_download"},           // one character, though two bytes
        {"https://h.org/\xff\xfe" "abc.png", "__abc"},   // bytes that are not UTF-8
        {"https://h.org/pic.png?next=/x", "meme_download"},  // after the last "/", then cut at "?"
    };
    for (const auto& c : cases) EXPECT_EQ(_direct_base_name(c.url), c.expected) << c.url;
}

TEST(CandidateName, FiftyCharactersThenFortyFiveAndACounter) {
    const std::string sixty(60, 'a');
    std::string accents;
    for (int i = 0; i < 60; ++i) accents += "é";
    std::string fifty_accents, forty_five_accents;
    for (int i = 0; i < 50; ++i) fifty_accents += "é";
    for (int i = 0; i < 45; ++i) forty_five_accents += "é";
    struct Case {
        std::string base;
        int counter;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"cat", 0, "cat.png"},
        {"cat", 1, "cat_1.png"},
        {"cat", 12, "cat_12.png"},
        {sixty, 0, std::string(50, 'a') + ".png"},
        {sixty, 1, std::string(45, 'a') + "_1.png"},
        {accents, 0, fifty_accents + ".png"},      // characters, not bytes
        {accents, 2, forty_five_accents + "_2.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(_candidate_name(c.base, ".png", c.counter), c.expected) << c.base;
}

}  // namespace
}  // namespace movelira
