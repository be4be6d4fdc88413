// Streamed HTTP GET (libcurl): used by the meme downloads and the model store.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/progress.hpp"

namespace movelira {

struct HttpOptions {
    std::chrono::milliseconds connect_timeout{20000};  // to establish the connection
    std::chrono::milliseconds stall_timeout{20000};    // longest wait for data
    std::chrono::milliseconds time_limit{0};           // the whole transfer; 0: no limit
    std::uint64_t max_bytes = 0;                       // the largest body; 0: no limit
    std::vector<std::string> headers{"User-Agent: Mozilla/5.0"};
};

struct HttpResponseInfo {
    long status = 0;
    std::string content_type;  // as the server sent it; empty when absent
    std::string effective_url; // after redirects
    long long content_length = -1;  // -1 when unknown
};

// The error of a failed transfer; what() is the HTTP client's own text
// (for a status of 400 or above it names the status, e.g. "HTTP 404").
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// GETs `url`, following redirects. When the response headers are in and the
// status is below 400, `on_response` is called once; then `on_chunk` gets the
// body piece by piece (at most 8192 bytes each) as it arrives. Throws HttpError
// on any failure (connection, time-out, status >= 400, a body announced or
// grown past max_bytes, the time limit passed, a signal recorded by an
// InterruptWatch), and Cancelled when the current run (media/run_context.hpp)
// is cancelled; an exception thrown by a callback ends the transfer and is
// rethrown unchanged.
HttpResponseInfo http_get(const std::string& url, const std::function<void(const HttpResponseInfo&)>& on_response,
                          const std::function<void(std::string_view)>& on_chunk, const HttpOptions& options = {});

}  // namespace movelira
