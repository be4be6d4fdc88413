/*
 * Fetches one http or https address with libcurl and hands the body to the caller in pieces as it
 * arrives. http_get sets up the handle and a Transfer record on its stack, which the libcurl
 * callbacks share for the length of the blocking call. The callbacks never throw through libcurl:
 * they note in the record why they stop the transfer and return an aborting value. After the
 * transfer http_get reads those notes before libcurl's own result code and turns them into
 * exceptions. The text helpers word the failures in Portuguese.
 */
#include "library/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "media/run_context.hpp"
#include "library/interrupt.hpp"

namespace movelira {
namespace {

// Serves both as the receive buffer size asked of libcurl and as the largest piece given to
// on_chunk.
constexpr size_t kChunkBytes = 8192;

// call_once lets several threads make their first request at the same time while the global set-up
// still runs once.
void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Everything the write callback needs while the transfer runs.
struct Transfer {
    CURL* handle = nullptr;
    // Both pointers borrow http_get's parameters, which outlive the transfer. The functions they
    // point to may be empty and are tested before each call.
    const std::function<void(const HttpResponseInfo&)>* on_response = nullptr;
    const std::function<void(std::string_view)>* on_chunk = nullptr;
    bool response_reported = false;
    // An exception thrown by on_response or on_chunk, parked here until libcurl has returned.
    std::exception_ptr callback_error;
    // Stall watch: the last moment anything arrived (or a connection was made).
    std::chrono::milliseconds stall_timeout{0};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_connect_time = 0;
    bool stalled = false;
    // Limits of the whole transfer, and which one ended it.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::milliseconds time_limit{0};
    std::uint64_t max_bytes = 0;
    std::uint64_t body_bytes = 0;
    // A finished message for the user; when it is not empty, http_get throws it in place of
    // libcurl's error.
    std::string stopped_because;
    bool cancelled = false;  // the current run was cancelled
    void touch() { last_activity = std::chrono::steady_clock::now(); }
};

HttpResponseInfo response_info(CURL* h) {
    HttpResponseInfo info;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &info.status);
    const char* ct = nullptr;
    // libcurl owns the returned strings and frees them with the handle, so they are copied into
    // info. A missing header gives a null pointer and leaves the field as it was.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) info.content_type = ct;
    const char* eff = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) info.effective_url = eff;
    // libcurl gives -1 for an unknown length; content_length is then left unset, which keeps
    // "unknown" apart from a length of 0.
    curl_off_t len = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
        info.content_length = static_cast<long long>(len);
    return info;
}

void report_response_once(Transfer& t) {
    if (t.response_reported) return;
    // Set before the call, so a throwing on_response is not called a second time.
    t.response_reported = true;
    if (*t.on_response) (*t.on_response)(response_info(t.handle));
}

// True while the body being delivered belongs to a redirect that is about to be
// followed; such bodies are not the resource and are dropped.
bool is_followed_redirect(CURL* h) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status >= 400) return false;
    const char* next = nullptr;
    // A 3xx status without a target, such as 304, is not a redirect to follow, and its body counts
    // as the resource.
    return curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr;
}

// Picks the largest unit that divides evenly: 120000 ms gives "2 min", 90000 gives "90 s" and 1500
// gives "1500 ms".
std::string duration_text(std::chrono::milliseconds ms) {
    if (ms.count() % 60000 == 0) return std::to_string(ms.count() / 60000) + " min";
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

std::string size_limit_text(std::uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return "O arquivo passa do limite de " + std::to_string(bytes / (1024 * 1024)) + " MB.";
    return "O arquivo passa do limite de " + std::to_string(bytes) + " bytes.";
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    // Headers count as activity too, so a server that sends them slowly is not taken for a stalled
    // one. Returning less than the full size would make libcurl fail the transfer.
    static_cast<Transfer*>(user)->touch();
    return size * count;
}

// Called often while data flows and about once a second while nothing does.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    // The tests run from the outside in: a cancelled run wins over an interrupt, then come the
    // total time and the stall. Only the first one that applies is recorded.
    if (cancel_requested()) {  // aborts the transfer; the run is being stopped
        t.cancelled = true;
        return 1;
    }
    if (interrupt_signal() != 0) {
        t.stopped_because = "Download interrompido.";
        return 1;
    }
    // The clock starts when the Transfer is built, so connecting and redirects count towards the
    // limit. Zero means no limit.
    if (t.time_limit.count() > 0 && std::chrono::steady_clock::now() - t.started >= t.time_limit) {
        t.stopped_because = "O download passou do tempo limite de " + duration_text(t.time_limit) + ".";
        return 1;
    }
    curl_off_t connect_time = 0;
    curl_easy_getinfo(t.handle, CURLINFO_CONNECT_TIME_T, &connect_time);
    if (connect_time == 0 || connect_time != t.last_connect_time) {
        // Still connecting (the connect time-out governs that), or a new
        // connection after a redirect: the wait for data starts now.
        t.last_connect_time = connect_time;
        t.touch();
        return 0;
    }
    // Zero does not switch this limit off, unlike time_limit and max_bytes: the condition would
    // hold as soon as a connection exists.
    if (std::chrono::steady_clock::now() - t.last_activity >= t.stall_timeout) {
        t.stalled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

std::string stall_detail(std::chrono::milliseconds ms) {
    if (ms.count() == 1000) return "1 segundo";
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " segundos";
    return std::to_string(ms.count()) + " milissegundos";
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    t.touch();
    try {
        if (is_followed_redirect(t.handle)) return total;
        if (t.max_bytes > 0) {
            // Bytes are counted before they are passed on, so the block that crosses the limit is
            // never delivered. With a limit of 100000 and 98304 bytes already counted, another
            // 8192 make 106496 and stop the transfer; a body of exactly 100000 passes. A larger
            // announced length stops it at the first block, before on_response is called.
            t.body_bytes += total;
            curl_off_t announced = -1;
            curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (t.body_bytes > t.max_bytes || (announced > 0 && static_cast<std::uint64_t>(announced) > t.max_bytes)) {
                t.stopped_because = size_limit_text(t.max_bytes);
                return 0;
            }
        }
        report_response_once(t);
        // Larger blocks are split: 20000 bytes reach on_chunk as 8192, 8192 and 3616.
        for (size_t off = 0; off < total; off += kChunkBytes) {
            const size_t n = std::min(kChunkBytes, total - off);
            if (*t.on_chunk) (*t.on_chunk)(std::string_view(data + off, n));
        }
    } catch (...) {
        // An exception must not unwind through libcurl's C frames, so it is kept here and http_get
        // throws it again.
        t.callback_error = std::current_exception();
        return 0;  // makes libcurl stop the transfer
    }
    return total;
}

// The server's name in an address: "https://exemplo.com:8080/a" gives "exemplo.com".
std::string host_of(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string host = url.substr(start, url.find_first_of("/?#", start) - start);
    // Drops a "user:password@" part, which keeps login data out of the messages. This has to come
    // before the cut at ":", which would otherwise stop inside it.
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    // An IPv6 address has colons of its own, so it ends at its bracket: "[::1]:8080" gives
    // "[::1]".
    if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

// What went wrong, in Portuguese, naming the server and the HTTP status.
std::string error_text(CURLcode code, CURL* h, const std::string& url, const std::string& stall = {}) {
    char* eff = nullptr;
    // After a redirect the effective URL names the server that really failed, not the one first
    // asked.
    const std::string where =
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff ? std::string(eff) : url;
    const std::string host = "\"" + host_of(where) + "\"";
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    switch (code) {
        case CURLE_HTTP_RETURNED_ERROR:
            return "O servidor " + host + " respondeu com o erro HTTP " + std::to_string(status) +
                   (status == 404 ? " (não encontrado)." : status == 403 ? " (acesso negado)." : ".");
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Não foi possível encontrar o servidor " + host + " (endereço errado ou sem internet).";
        case CURLE_COULDNT_RESOLVE_PROXY: return "Não foi possível encontrar o proxy configurado.";
        case CURLE_COULDNT_CONNECT: return "Não foi possível conectar ao servidor " + host + ".";
        case CURLE_OPERATION_TIMEDOUT:
            // Only a stall passes the extra text; libcurl's own time-out, such as the one for
            // connecting, gets the shorter message.
            return stall.empty() ? "Tempo esgotado esperando o servidor " + host + "."
                                 : "Tempo esgotado: o servidor " + host + " não mandou nada por " + stall + ".";
        case CURLE_TOO_MANY_REDIRECTS: return "O servidor " + host + " redirecionou vezes demais.";
        case CURLE_UNSUPPORTED_PROTOCOL: return "Endereço não aceito: só http:// e https:// são baixados.";
        case CURLE_URL_MALFORMAT: return "Endereço inválido: " + url;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return "Falha na conexão segura (HTTPS) com o servidor " + host + ".";
        case CURLE_GOT_NOTHING: return "O servidor " + host + " fechou a conexão sem responder.";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return "A conexão com o servidor " + host + " caiu no meio da transferência.";
        case CURLE_WRITE_ERROR: return "Não foi possível gravar o que veio do servidor " + host + ".";
        default:
            return "Falha na transferência do servidor " + host + " (erro " + std::to_string(static_cast<int>(code)) +
                   " do curl).";
    }
}

}  // namespace

HttpResponseInfo http_get(const std::string& url, const std::function<void(const HttpResponseInfo&)>& on_response,
                          const std::function<void(std::string_view)>& on_chunk, const HttpOptions& options) {
    ensure_curl_global_init();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw HttpError("Não foi possível iniciar a transferência.");
    CURL* h = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& line : options.headers) {
        // The append returns the list's head, or null with the old list untouched, which `headers`
        // then still frees. On success ownership is released first, because the head is usually
        // the same pointer and reset() would free the list just extended.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw HttpError("Memória insuficiente para montar o pedido.");
        headers.release();
        headers.reset(next);
    }

    Transfer transfer;
    transfer.handle = h;
    transfer.on_response = &on_response;
    transfer.on_chunk = &on_chunk;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Only web addresses are fetched, also after a redirect: a pasted file:// or
    // other scheme never reads local files or talks other protocols.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    // With no extra headers this is a null pointer, which libcurl takes as none. The list is not
    // copied, so it has to live until the transfer is over.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // A status of 400 or more ends as CURLE_HTTP_RETURNED_ERROR, so an error page never reaches
    // on_chunk as if it were the file.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its time-outs, which would be unsound in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Each wait for data is limited by the stall time-out; the transfer as a whole
    // has no limit.
    transfer.stall_timeout = options.stall_timeout;
    transfer.time_limit = options.time_limit;
    transfer.max_bytes = options.max_bytes;
    // The progress callback is off by default; without this line cancelling, the interrupt, the
    // time limit and the stall watch would not work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    // The recorded reasons come before rc, which would only say that a callback aborted or that
    // writing failed. The caller's own exception goes first and keeps its type.
    if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
    if (transfer.cancelled) throw Cancelled();
    if (!transfer.stopped_because.empty()) throw HttpError(transfer.stopped_because);
    if (transfer.stalled)
        throw HttpError(error_text(CURLE_OPERATION_TIMEDOUT, h, url, stall_detail(options.stall_timeout)));
    if (rc != CURLE_OK) throw HttpError(error_text(rc, h, url));

    // A response without a body never reached the write callback.
    report_response_once(transfer);
    // Read again after the transfer, so the caller also gets the final details when it passed no
    // on_response.
    return response_info(h);
}

}  // namespace movelira
