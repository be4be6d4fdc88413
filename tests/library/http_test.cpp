// The streamed GET against a real server on 127.0.0.1.
#include "library/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "test_server.hpp"

namespace movelira {
namespace {

using test::loopback_server;
using test::server_pattern;

// What the two callbacks of one transfer delivered. responses is a list rather than a single value
// so that tests can tell one report from none or several.
struct Collected {
    std::vector<HttpResponseInfo> responses;
    std::string body;
    size_t largest_chunk = 0;
    size_t chunks = 0;
};

// Runs http_get with callbacks that fill c and returns what http_get itself returns, so a test can
// compare the two accounts. After a throw, c still holds whatever had arrived by then.
HttpResponseInfo fetch(const std::string& url, Collected& c, const HttpOptions& options = {}) {
    return http_get(
        url, [&](const HttpResponseInfo& info) { c.responses.push_back(info); },
        [&](std::string_view piece) {
            c.body.append(piece);
            c.largest_chunk = std::max(c.largest_chunk, piece.size());
            ++c.chunks;
        },
        options);
}

// Sets the stall limit to one second, so the cases where the server goes quiet end quickly.
HttpOptions short_stall() {
    HttpOptions o;
    o.stall_timeout = std::chrono::milliseconds(1000);
    return o;
}

TEST(HttpGet, StreamsALargeBodyIntactInChunksOfAtMost8192Bytes) {
    Collected c;
    const auto info = fetch(loopback_server().url("/bytes/300000/big.bin?ct=application/octet-stream"), c);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.content_length, 300000);
    EXPECT_EQ(c.body, server_pattern(300000));
    EXPECT_LE(c.largest_chunk, 8192u);
    // 300000 / 8192 is 36 in whole numbers, and 36 full chunks carry only 294912 bytes. At least
    // 37 calls are therefore needed if the chunk bound holds.
    EXPECT_GT(c.chunks, 300000u / 8192u);
    ASSERT_EQ(c.responses.size(), 1u);
    EXPECT_EQ(c.responses[0].content_type, "application/octet-stream");
    EXPECT_EQ(c.responses[0].status, 200);
}

TEST(HttpGet, FollowsRedirectsAndReportsTheFinalResponseOnce) {
    Collected c;
    const auto info = fetch(loopback_server().url("/redirect/redirect/bytes/1000/x.gif?ct=image/gif"), c);
    EXPECT_EQ(info.status, 200);
    // Both "redirect" segments are gone from the final address while the query is kept. The
    // response callback must stay silent for the intermediate answers, hence the single entry
    // expected below.
    EXPECT_EQ(info.effective_url, loopback_server().url("/bytes/1000/x.gif?ct=image/gif"));
    EXPECT_EQ(c.body, server_pattern(1000));
    ASSERT_EQ(c.responses.size(), 1u);
    EXPECT_EQ(c.responses[0].content_type, "image/gif");
}

// With no bytes to deliver, the response callback is the one sign that the transfer took place, so
// it cannot depend on a first chunk. A missing content type is reported as empty text.
TEST(HttpGet, AnEmptyBodyStillReportsTheResponse) {
    Collected c;
    fetch(loopback_server().url("/bytes/0/empty"), c);
    ASSERT_EQ(c.responses.size(), 1u);
    EXPECT_EQ(c.responses[0].content_type, "");
    EXPECT_TRUE(c.body.empty());
}

TEST(HttpGet, FailuresAreHttpErrorsWithTheClientsText) {
    struct Case {
        std::string path;
        std::vector<std::string> must_contain;
    };
    const std::vector<Case> cases = {
        {"/status/404/cat.png", {"erro HTTP 404", "127.0.0.1"}},
        {"/status/500/x", {"500"}},
        {"/redirect/status/403/y", {"403"}},
        {"/truncated/cut.png", {"caiu no meio", "127.0.0.1"}},
        {"/stall/silent/a.png", {"Tempo esgotado"}},
        {"/stall/headers/b.png", {"Tempo esgotado"}},
    };
    // Only HttpError is caught, so an exception of another type leaves the loop and fails the
    // test. The trace names the path being tried.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        Collected c;
        try {
            fetch(loopback_server().url(tc.path), c, short_stall());
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            for (const auto& piece : tc.must_contain) EXPECT_NE(std::string(e.what()).find(piece), std::string::npos) << e.what();
        }
        // An error status has to be raised before the response callback runs, also when it follows
        // a redirect. A caller may then prepare its output in that callback without doing so for
        // an error page. The truncated and stalled paths are not held to this.
        if (tc.path.find("status") != std::string::npos) {
            EXPECT_TRUE(c.responses.empty());
        }
    }
}

TEST(HttpGet, RefusesSchemesOtherThanHttp) {
    Collected c;
    EXPECT_THROW(fetch("file:///etc/hostname", c), HttpError);
    EXPECT_TRUE(c.body.empty());
}

TEST(HttpGet, AnExceptionFromACallbackEndsTheTransferUnchanged) {
    // A type known only to this test: catching it with its text intact shows that http_get neither
    // wraps nor replaces what a callback throws.
    struct Stop : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    size_t seen = 0;
    try {
        http_get(
            loopback_server().url("/bytes/200000/z.png"), [](const HttpResponseInfo&) {},
            [&](std::string_view piece) {
                seen += piece.size();
                throw Stop("disk full");
            });
        ADD_FAILURE() << "no error";
    } catch (const Stop& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    // The throw comes in the first call, so seen can hold one chunk at most. More would mean the
    // callback was called again after it had failed.
    EXPECT_LE(seen, 8192u);
}

TEST(HttpGet, ConnectionRefusedIsAnError) {
    // Port 1 on the loopback interface has nobody listening.
    Collected c;
    EXPECT_THROW(fetch("http://127.0.0.1:1/x.png", c), HttpError);
}

}  // namespace
}  // namespace movelira
