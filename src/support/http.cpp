#include "support/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/curl_library.hpp"
#include "support/http_testing.hpp"
#include "support/root_store.hpp"

namespace zilvo::http {
namespace {

// Only called once `curl_library::library()` has loaded: the engine and `parse_target` check.
const curl_library::Functions& curl() {
    return *curl_library::library();
}

#include "ca_bundle.inc"

// ---------------------------------------------------------------------------------------------
// Texts

constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

Error make_error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Trust and test hooks

// The built-in roots in one store that every TLS context shares, and never freed: transfers still
// running while the program exits may use it. Only the roots chains end in stay parsed there;
// the whole bundle parsed holds about a megabyte with OpenSSL 3. One shared store also spares
// each new context its own copy, which adding certificates would re-sort once per certificate.
X509_STORE* make_trust_store(std::string_view extra_pem) {
    return root_store::make(kBuiltInRootCertificates, extra_pem);
}

X509_STORE* built_in_store() {
    static X509_STORE* const store = make_trust_store({});
    return store;
}

// Gives the new TLS context the store named by the transfer in place of the one libcurl made.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) {
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct HookState {
    curl_slist* connect_to = nullptr;
    std::string extra_ca;         // PEM trusted besides the built-in roots
    X509_STORE* store = nullptr;  // the built-in roots and `extra_ca`, when it is set
    unsigned time_scale = 1;

    HookState() = default;
    HookState(const HookState&) = delete;
    HookState& operator=(const HookState&) = delete;
    ~HookState() {
        if (connect_to != nullptr) {
            curl().slist_free_all(connect_to);
        }
        X509_STORE_free(store);
    }
};

std::mutex g_hooks_mutex;
std::shared_ptr<const HookState> g_hooks;

std::shared_ptr<const HookState> current_hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

// ---------------------------------------------------------------------------------------------
// The transfer engine: one multi handle, one worker thread.

using Clock = std::chrono::steady_clock;

// Why a transfer was ended on purpose before its body was all in; the answer then stands.
enum class BodyCut { None, Skipped, Excerpt };

// The transfers of one `send_all` that have ended, in the order they ended.
struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> indices;

    void add(std::size_t index) {
        {
            std::lock_guard lock(mutex);
            indices.push_back(index);
        }
        changed.notify_all();
    }

    bool any() {
        std::lock_guard lock(mutex);
        return !indices.empty();
    }

    std::vector<std::size_t> take() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !indices.empty(); });
        return std::exchange(indices, {});
    }
};

// The TLS sessions of one client's connections, resumed by its later connections to the same
// host, port and route. libcurl keys each session by all of these and by the TLS settings, so a
// session never reaches another host; a resumed connection still checks the host against the
// certificate its session was made with.
class SessionCache {
  public:
    SessionCache() {
        share_ = curl().share_init();
        if (share_ == nullptr) {
            return;
        }
        curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
        if (curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
            CURLSHE_OK) {
            curl().share_cleanup(share_);
            share_ = nullptr;
        }
    }
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;
    // Every transfer that used the share holds this cache, so none is attached any more.
    ~SessionCache() {
        if (share_ != nullptr) {
            curl().share_cleanup(share_);
        }
    }

    // Null when the share could not be made: connections then simply resume nothing.
    CURLSH* share() const { return share_; }

  private:
    static std::mutex& mutex_of(curl_lock_data data, void* user) {
        auto* self = static_cast<SessionCache*>(user);
        const auto index = static_cast<std::size_t>(data);
        return self->mutexes_[index < self->mutexes_.size() ? index : 0];
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        mutex_of(data, user).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { mutex_of(data, user).unlock(); }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

struct Transfer {
    CURL* easy = nullptr;
    std::shared_ptr<SessionCache> sessions;  // outlives `easy`, which may be attached to it
    curl_slist* header_list = nullptr;
    std::shared_ptr<const HookState> hooks;  // keeps the routes and the CA blob alive
    std::string body;
    std::size_t limit = 0;
    Response response;
    bool too_large = false;

    // Worker thread only.
    BodyPolicy body_read;
    std::chrono::milliseconds excerpt_timeout{0};
    std::size_t excerpt_max_bytes = 0;
    int head_status = 0;  // of the latest status line
    bool head_done = false;
    bool excerpt = false;
    BodyCut cut = BodyCut::None;
    std::optional<Clock::time_point> body_deadline;
    std::atomic<bool> cancelled{false};
    char error_buffer[CURL_ERROR_SIZE] = {};

    mutable std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool shut_down = false;
    CURLcode result = CURLE_OK;
    // Told of the end as well, when the transfer is one of several sent together.
    std::shared_ptr<Ended> ended;
    std::size_t index = 0;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr) {
            curl().easy_cleanup(easy);
        }
        curl().slist_free_all(header_list);
    }

    void finish(CURLcode code, bool shutting_down = false) {
        {
            std::lock_guard lock(mutex);
            result = code;
            shut_down = shutting_down;
            done = true;
            finished.notify_all();
        }
        if (ended) {
            ended->add(index);
        }
    }

    void wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return done; });
    }

    bool is_done() const {
        std::lock_guard lock(mutex);
        return done;
    }
};

class Engine {
  public:
    // Without a worker, the threads that send drive the transfers themselves (`drive`).
    explicit Engine(bool with_worker = true) {
        if (!curl_library::library() || curl().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            return;
        }
        multi_ = curl().multi_init();
        if (multi_ == nullptr) {
            return;
        }
        curl().multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        if (with_worker) {
            worker_ = std::thread([this] { run(); });
        }
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    ~Engine() { shutdown(); }

    static std::shared_ptr<Engine> instance() {
        // Stops the worker before the libraries' own exit handlers run, since those were
        // registered while the engine was being built.
        struct Holder {
            std::shared_ptr<Engine> engine = std::make_shared<Engine>();
            ~Holder() { engine->shutdown(); }
        };
        static Holder holder;
        return holder.engine;
    }

    bool usable() const { return multi_ != nullptr; }

    bool submit(std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        if (stopping_ || multi_ == nullptr) {
            return false;
        }
        pending_.push_back(std::move(transfer));
        curl().multi_wakeup(multi_);
        return true;
    }

    void wake() {
        std::lock_guard lock(mutex_);
        if (!stopping_ && multi_ != nullptr) {
            curl().multi_wakeup(multi_);
        }
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            if (multi_ != nullptr) {
                curl().multi_wakeup(multi_);
            }
        }
        if (worker_.joinable()) {
            worker_.join();
        }
        std::lock_guard lock(mutex_);
        if (multi_ != nullptr) {
            curl().multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }

    // Runs the engine on the calling thread until `done()` holds; one thread at a time, so a
    // transfer of another sender that is still running waits for its own sender's turn.
    template <class Done>
    void drive(Done done) {
        std::lock_guard turn(drive_mutex_);
        while (step(driven_) && !done()) {
            curl().multi_poll(multi_, nullptr, 0, poll_wait(driven_), nullptr);
        }
    }

  private:
    void run() {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "zilvo-http");
#endif
        std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
        while (step(active)) {
            curl().multi_poll(multi_, nullptr, 0, poll_wait(active), nullptr);
        }
    }

    // Takes in new transfers, ends cancelled ones and moves every transfer on as far as it can
    // without waiting; false once the engine is shutting down (everything is then finished).
    bool step(std::unordered_map<CURL*, std::shared_ptr<Transfer>>& active) {
        std::vector<std::shared_ptr<Transfer>> incoming;
        bool stop = false;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(pending_);
            stop = stopping_;
        }
        if (stop) {
            for (auto& [easy, transfer] : active) {
                curl().multi_remove_handle(multi_, easy);
                transfer->finish(CURLE_ABORTED_BY_CALLBACK, true);
            }
            active.clear();
            for (auto& transfer : incoming) {
                transfer->finish(CURLE_ABORTED_BY_CALLBACK, true);
            }
            return false;
        }
        for (auto& transfer : incoming) {
            if (transfer->cancelled.load()) {
                transfer->finish(CURLE_ABORTED_BY_CALLBACK);
            } else if (curl().multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
                transfer->finish(CURLE_FAILED_INIT);
            } else {
                active.emplace(transfer->easy, std::move(transfer));
            }
        }
        // A cancelled transfer leaves at once instead of at its next progress callback; an
        // excerpt whose time is up ends with what it has.
        const Clock::time_point now = Clock::now();
        for (auto it = active.begin(); it != active.end();) {
            Transfer& transfer = *it->second;
            const bool cancelled = transfer.cancelled.load();
            const bool excerpt_over = transfer.body_deadline && *transfer.body_deadline <= now;
            if (cancelled || excerpt_over) {
                curl().multi_remove_handle(multi_, it->first);
                if (!cancelled) {
                    transfer.cut = BodyCut::Excerpt;
                }
                transfer.finish(cancelled ? CURLE_ABORTED_BY_CALLBACK : CURLE_OK);
                it = active.erase(it);
            } else {
                ++it;
            }
        }

        int running = 0;
        curl().multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            curl().multi_remove_handle(multi_, easy);
            if (auto it = active.find(easy); it != active.end()) {
                it->second->finish(code);
                active.erase(it);
            }
        }
        return true;
    }

    // Until the nearest excerpt deadline, at most a second; with nothing in flight only a new
    // transfer, a cancel or the shutdown wakes the worker (curl's own timers still cut the wait
    // short), so an idle client costs no wake-ups.
    static int poll_wait(const std::unordered_map<CURL*, std::shared_ptr<Transfer>>& active) {
        if (active.empty()) {
            return 60'000;
        }
        auto wait = std::chrono::milliseconds(1000);
        const Clock::time_point now = Clock::now();
        for (const auto& [easy, transfer] : active) {
            if (transfer->body_deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*transfer->body_deadline - now);
                wait = std::clamp(left, std::chrono::milliseconds(0), wait);
            }
        }
        return static_cast<int>(wait.count());
    }

    std::mutex mutex_;
    CURLM* multi_ = nullptr;
    std::vector<std::shared_ptr<Transfer>> pending_;
    bool stopping_ = false;
    std::thread worker_;
    // Engines without a worker: the transfers in flight, touched only under the drive lock.
    std::mutex drive_mutex_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> driven_;
};

// ---------------------------------------------------------------------------------------------
// Callbacks (run on the worker thread)

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string& body = transfer->response.body;
    if (length > transfer->limit - body.size()) {
        if (transfer->excerpt) {
            body.append(data, transfer->limit - body.size());
            transfer->cut = BodyCut::Excerpt;
        } else {
            transfer->too_large = true;
        }
        return 0;  // anything but `length` ends the transfer
    }
    body.append(data, length);
    return length;
}

// The code of a status line ("HTTP/1.1 401 Unauthorized", "HTTP/2 401"); 0 when unreadable.
int status_of_line(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) {
        return 0;
    }
    int code = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        code = code * 10 + (c - '0');
    }
    return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    Headers& headers = transfer->response.headers;
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) answer's headers are not the final answer's.
        headers.clear();
        transfer->head_status = status_of_line(line);
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        // The end of a head: the final answer's decides what becomes of its body.
        if (transfer->head_done || transfer->head_status < 200) {
            return length;
        }
        transfer->head_done = true;
        const BodyRead read =
            transfer->body_read ? transfer->body_read(transfer->head_status) : BodyRead::Whole;
        if (read == BodyRead::Skip) {
            transfer->cut = BodyCut::Skipped;
            return 0;
        }
        if (read == BodyRead::Excerpt) {
            transfer->excerpt = true;
            transfer->limit = std::min(transfer->limit, transfer->excerpt_max_bytes);
            transfer->body_deadline = Clock::now() + transfer->excerpt_timeout;
        }
        return length;
    }
    if (line.starts_with(' ') || line.starts_with('\t')) {
        // Obsolete line folding continues the previous value.
        if (!headers.empty()) {
            const std::string_view more = trim_ows(line);
            if (!more.empty()) {
                headers.back().value.append(" ").append(more);
            }
        }
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return length;  // the blank line ending the block, or junk
    }
    Header header;
    header.name.reserve(colon);
    for (char c : line.substr(0, colon)) {
        header.name.push_back(ascii_lower(c));
    }
    header.value = std::string(trim_ows(line.substr(colon + 1)));
    headers.push_back(std::move(header));
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Request preparation

struct Target {
    std::string scheme;
    std::string origin;  // scheme://host[:port], for error texts: never the path or the query
};

std::expected<Target, Error> parse_target(const std::string& url) {
    if (const auto& loaded = curl_library::library(); !loaded) {
        return std::unexpected(
            make_error(ErrorKind::Other, "http request error: " + loaded.error()));
    }
    CURLU* handle = curl().url();
    if (handle == nullptr) {
        return std::unexpected(make_error(ErrorKind::Other, "http request error: out of memory"));
    }
    std::expected<Target, Error> result;
    if (CURLUcode code = curl().url_set(handle, CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
        result = std::unexpected(make_error(
            ErrorKind::Other,
            fmt::format("http request error: invalid URL: {}", curl().url_strerror(code))));
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        curl().url_get(handle, CURLUPART_SCHEME, &scheme, 0);
        curl().url_get(handle, CURLUPART_HOST, &host, 0);
        curl().url_get(handle, CURLUPART_PORT, &port, 0);
        Target target;
        target.scheme = scheme != nullptr ? scheme : "";
        target.origin = fmt::format("{}://{}{}{}", target.scheme, host != nullptr ? host : "",
                                    port != nullptr ? ":" : "", port != nullptr ? port : "");
        curl().free(scheme);
        curl().free(host);
        curl().free(port);
        if (target.scheme != "http" && target.scheme != "https") {
            result = std::unexpected(make_error(
                ErrorKind::Other,
                fmt::format("http request error: unsupported URL scheme \"{}\"", target.scheme)));
        } else {
            result = std::move(target);
        }
    }
    curl().url_cleanup(handle);
    return result;
}

std::optional<Error> check_header(const Header& header) {
    if (!is_valid_header_name(header.name)) {
        return make_error(ErrorKind::InvalidHeader,
                          "http invalid header: a header name is not a valid token");
    }
    if (!is_valid_header_value(header.value)) {
        // The value itself is never shown: it may be a credential.
        return make_error(ErrorKind::InvalidHeader,
                          fmt::format("http invalid header: the value of \"{}\" holds a control "
                                      "character",
                                      header.name));
    }
    return std::nullopt;
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return iequals(h.name, name); });
}

bool append_line(curl_slist*& list, const std::string& line) {
    curl_slist* grown = curl().slist_append(list, line.c_str());
    if (grown == nullptr) {
        return false;
    }
    list = grown;
    return true;
}

Error transport_error(const Transfer& transfer, CURLcode code, const Target& target,
                      std::size_t limit) {
    std::string detail = transfer.error_buffer;
    if (detail.empty()) {
        detail = curl().easy_strerror(code);
    }
    if (transfer.shut_down) {
        return make_error(
            ErrorKind::Other,
            fmt::format("http request error: {}: the HTTP client has shut down", target.origin));
    }
    if (transfer.cancelled.load()) {
        return make_error(ErrorKind::Cancelled,
                          fmt::format("http request cancelled: {}", target.origin));
    }
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return make_error(ErrorKind::BodyTooLarge,
                          fmt::format("http body too large: {}: the answer exceeds {} bytes",
                                      target.origin, limit));
    }
    long proxy_status = 0;
    curl().easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return make_error(ErrorKind::Timeout,
                              fmt::format("http timeout: {}: {}", target.origin, detail));
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return make_error(ErrorKind::Connect,
                              fmt::format("http connect error: {}: {}", target.origin, detail));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return make_error(ErrorKind::Tls,
                              fmt::format("http tls error: {}: {}", target.origin, detail));
        default:
            break;
    }
    if (proxy_status != 0 && proxy_status != 200) {
        // The proxy answered the tunnel request with a refusal.
        return make_error(ErrorKind::Connect,
                          fmt::format("http connect error: {}: {}", target.origin, detail));
    }
    return make_error(ErrorKind::Other,
                      fmt::format("http request error: {}: {}", target.origin, detail));
}

std::string version_text(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0:
            return "1.0";
        case CURL_HTTP_VERSION_1_1:
            return "1.1";
        case CURL_HTTP_VERSION_2_0:
            return "2";
        case CURL_HTTP_VERSION_3:
            return "3";
        default:
            return "";
    }
}

long to_ms(std::chrono::milliseconds duration) {
    return static_cast<long>(duration.count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (iequals(h.name, name)) {
            return std::string_view(h.value);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> reason_phrase(int status) {
    const auto* end = std::end(kReasonPhrases);
    const auto* it =
        std::lower_bound(std::begin(kReasonPhrases), end, status,
                         [](const auto& entry, int code) { return entry.first < code; });
    if (it != end && it->first == status) {
        return it->second;
    }
    return std::nullopt;
}

std::string status_text(int status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

bool is_valid_header_name(std::string_view name) {
    constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kTokenPunctuation.find(c) != std::string_view::npos;
    });
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

ScopedTestHooks::ScopedTestHooks(TestHooks hooks) {
    auto state = std::make_shared<HookState>();
    for (const auto& [host, port] : hooks.routes) {
        append_line(state->connect_to, fmt::format("{}::127.0.0.1:{}", host, port));
    }
    state->extra_ca = std::move(hooks.extra_ca_pem);
    if (!state->extra_ca.empty()) {
        state->store = make_trust_store(state->extra_ca);
    }
    state->time_scale = std::max(hooks.time_scale, 1u);
    std::lock_guard lock(g_hooks_mutex);
    previous_ = std::exchange(g_hooks, std::move(state));
}

ScopedTestHooks::~ScopedTestHooks() {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::static_pointer_cast<const HookState>(std::move(previous_));
}

struct Client::State {
    ClientOptions options;

    // Made by the first request, so that libcurl is loaded only once something is sent.
    const std::shared_ptr<Engine>& engine() const {
        make_engine();
        return engine_;
    }

    // Set when the client resumes TLS sessions and its engine is usable.
    const std::shared_ptr<SessionCache>& sessions() const {
        make_engine();
        return sessions_;
    }

  private:
    void make_engine() const {
        std::call_once(engine_made_, [this] {
            engine_ = Engine::instance();
            if (engine_->usable() && options.on_calling_thread) {
                engine_ = std::make_shared<Engine>(false);
            }
            if (engine_->usable() && options.resume_tls_sessions) {
                sessions_ = std::make_shared<SessionCache>();
            }
        });
    }

    mutable std::once_flag engine_made_;
    mutable std::shared_ptr<Engine> engine_;
    mutable std::shared_ptr<SessionCache> sessions_;
};

namespace {

Error unusable_engine() {
    return make_error(
        ErrorKind::Other,
        "http client error: libcurl could not be initialised" +
            (curl_library::library() ? std::string() : ": " + curl_library::library().error()));
}

}  // namespace

Client::Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}

const ClientOptions& Client::options() const {
    return state_->options;
}

std::expected<Client, Error> Client::create(ClientOptions options) {
    if (options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0 ||
        options.excerpt_timeout.count() <= 0) {
        return std::unexpected(
            make_error(ErrorKind::Other, "http client error: time-outs must be positive"));
    }
    if (!is_valid_header_value(options.user_agent)) {
        return std::unexpected(
            make_error(ErrorKind::InvalidHeader,
                       "http invalid header: the user agent holds a control character"));
    }
    if (options.proxy.kind == Proxy::Kind::Url) {
        auto proxy = parse_target(options.proxy.url);
        if (!proxy) {
            return std::unexpected(make_error(
                ErrorKind::Other,
                fmt::format("http client error: invalid proxy: {}", proxy.error().message)));
        }
    }
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    return Client(std::move(state));
}

std::expected<Response, Error> Client::get(std::string url, Headers headers) const {
    Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return send(request);
}

namespace {

// A transfer handed to its engine, with what its answer is read by.
struct Sent {
    std::shared_ptr<Transfer> transfer;
    Target target;
    cancel::CallbackGuard cancel_guard;
};

// Checks and sets up one request and hands it to `engine`; `ended` (with the request's index)
// is told when it ends, as well as its own sender.
std::expected<Sent, Error> start(const ClientOptions& options,
                                 const std::shared_ptr<Engine>& engine,
                                 const std::shared_ptr<SessionCache>& sessions,
                                 const Request& request, std::shared_ptr<Ended> ended = {},
                                 std::size_t index = 0) {
    if (!engine->usable()) {
        return std::unexpected(unusable_engine());
    }
    auto target = parse_target(request.url);
    if (!target) {
        return std::unexpected(target.error());
    }
    for (const Header& header : request.headers) {
        if (auto error = check_header(header)) {
            return std::unexpected(*error);
        }
    }
    if (request.method == Method::Get && !request.body.empty()) {
        return std::unexpected(make_error(
            ErrorKind::Other,
            fmt::format("http request error: {}: a GET request carries no body", target->origin)));
    }
    const std::chrono::milliseconds total = request.total_timeout.value_or(options.total_timeout);
    if (total.count() <= 0) {
        return std::unexpected(make_error(
            ErrorKind::Other,
            fmt::format("http request error: {}: the time-out must be positive", target->origin)));
    }

    auto transfer = std::make_shared<Transfer>();
    transfer->ended = std::move(ended);
    transfer->index = index;
    transfer->easy = curl().easy_init();
    if (transfer->easy == nullptr) {
        return std::unexpected(make_error(
            ErrorKind::Other, fmt::format("http request error: {}: libcurl could not start a "
                                          "transfer",
                                          target->origin)));
    }
    transfer->hooks = current_hooks();
    transfer->body = request.body;
    transfer->limit = request.max_body_bytes.value_or(options.max_body_bytes);
    const unsigned scale = transfer->hooks ? transfer->hooks->time_scale : 1;
    transfer->body_read = request.body_read;
    transfer->excerpt_timeout = options.excerpt_timeout * scale;
    transfer->excerpt_max_bytes = options.excerpt_max_bytes;

    bool lines_ok = true;
    for (const Header& header : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        lines_ok =
            lines_ok && append_line(transfer->header_list, header.value.empty()
                                                               ? header.name + ";"
                                                               : header.name + ": " + header.value);
    }
    // No "Expect: 100-continue" round trip, and no form content type made up for a body.
    lines_ok = lines_ok && append_line(transfer->header_list, "Expect:");
    if (request.method != Method::Get && !has_header(request.headers, "content-type")) {
        lines_ok = lines_ok && append_line(transfer->header_list, "Content-Type:");
    }
    if (!lines_ok) {
        return std::unexpected(
            make_error(ErrorKind::Other,
                       fmt::format("http request error: {}: out of memory", target->origin)));
    }

    CURL* easy = transfer->easy;
    curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl().easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    if (!options.reuse_connections) {
        curl().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (sessions && sessions->share() != nullptr) {
        transfer->sessions = sessions;
        curl().easy_setopt(easy, CURLOPT_SHARE, sessions->share());
    }
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(options.connect_timeout * scale));
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_ms(total * scale));
    if (transfer->limit > 0) {
        // Refuses a declared length above the limit before any of the body is read.
        const auto declared_limit = std::min<std::uintmax_t>(
            transfer->limit, static_cast<std::uintmax_t>(std::numeric_limits<curl_off_t>::max()));
        curl().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                           static_cast<curl_off_t>(declared_limit));
    }
    if (!options.user_agent.empty()) {
        curl().easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    }
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);

    // TLS: 1.2 or newer, checked against the built-in roots only (no system folder or file).
    const long tls_version = CURL_SSLVERSION_TLSv1_2;
    curl().easy_setopt(easy, CURLOPT_SSLVERSION, tls_version);
    curl().easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, tls_version);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl().easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    curl().easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    // libcurl's own store cache would hand one context's store to the next.
    curl().easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A transfer with an extra certificate authority gets a store of its own, since libcurl
    // adds the blob below to whatever store the context has; without one it fails.
    const bool extra_ca = transfer->hooks && !transfer->hooks->extra_ca.empty();
    curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
    curl().easy_setopt(easy, CURLOPT_SSL_CTX_DATA,
                       extra_ca ? transfer->hooks->store : built_in_store());
    if (extra_ca) {
        // As a blob it also keeps connections made under it apart from all others.
        curl_blob extra{};
        extra.data = const_cast<char*>(transfer->hooks->extra_ca.data());
        extra.len = transfer->hooks->extra_ca.size();
        extra.flags = CURL_BLOB_COPY;
        curl().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &extra);
        curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &extra);
    }
    if (transfer->hooks && transfer->hooks->connect_to != nullptr) {
        curl().easy_setopt(easy, CURLOPT_CONNECT_TO, transfer->hooks->connect_to);
    }

    switch (options.proxy.kind) {
        case Proxy::Kind::None:
            // An empty proxy overrides http_proxy, https_proxy and all_proxy.
            curl().easy_setopt(easy, CURLOPT_PROXY, "");
            curl().easy_setopt(easy, CURLOPT_NOPROXY, "*");
            break;
        case Proxy::Kind::FromEnvironment:
            // The tunnel's own head must not pass for the answer's.
            curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            break;
        case Proxy::Kind::Url:
            curl().easy_setopt(easy, CURLOPT_PROXY, options.proxy.url.c_str());
            // Without this, libcurl would still let no_proxy from the environment bypass it.
            curl().easy_setopt(easy, CURLOPT_NOPROXY, "");
            curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            break;
    }

    switch (request.method) {
        case Method::Get:
            curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
        case Method::Put:
        case Method::Delete:
            if (request.method == Method::Delete && transfer->body.empty()) {
                curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            } else {
                curl().easy_setopt(easy, CURLOPT_POST, 1L);
                curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(transfer->body.size()));
                curl().easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
            }
            if (request.method == Method::Put) {
                curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
            } else if (request.method == Method::Delete) {
                curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            }
            break;
    }

    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());

    cancel::CallbackGuard cancel_guard;
    if (request.cancel) {
        // The callback may still run after the request has ended, so it holds its own references.
        cancel_guard = request.cancel->on_cancel([transfer, engine] {
            transfer->cancelled.store(true);
            engine->wake();
        });
        if (transfer->cancelled.load()) {
            return std::unexpected(make_error(
                ErrorKind::Cancelled, fmt::format("http request cancelled: {}", target->origin)));
        }
    }
    if (!engine->submit(transfer)) {
        return std::unexpected(make_error(
            ErrorKind::Other,
            fmt::format("http request error: {}: the HTTP client has shut down", target->origin)));
    }
    return Sent{std::move(transfer), std::move(*target), std::move(cancel_guard)};
}

// The answer of a transfer that has ended.
std::expected<Response, Error> answer_of(Sent& sent) {
    const std::shared_ptr<Transfer>& transfer = sent.transfer;
    const Target* target = &sent.target;
    CURL* easy = transfer->easy;
    // An excerpt is what arrived, whatever stopped the rest; a skipped body was never wanted.
    const bool stands = !transfer->shut_down && !transfer->cancelled.load() &&
                        (transfer->cut != BodyCut::None || transfer->excerpt);
    if (stands && transfer->excerpt && transfer->result != CURLE_OK) {
        transfer->cut = BodyCut::Excerpt;
    }
    if (!stands && (transfer->result != CURLE_OK || transfer->shut_down)) {
        Error error = transport_error(*transfer, transfer->result, *target, transfer->limit);
        long answered = 0;
        curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answered);
        if (answered >= 200 && !transfer->shut_down) {
            error.status = static_cast<int>(answered);
        }
        return std::unexpected(std::move(error));
    }
    long status = 0;
    long version = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl().easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (status == 0) {
        status = transfer->head_status;
    }
    Response response = std::move(transfer->response);
    response.status = static_cast<int>(status);
    response.body_complete = transfer->cut == BodyCut::None;
    response.http_version = version_text(version);
    return response;
}

}  // namespace

std::expected<Response, Error> Client::send(const Request& request) const {
    const std::shared_ptr<Engine>& engine = state_->engine();
    auto sent = start(state_->options, engine, state_->sessions(), request);
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (state_->options.on_calling_thread) {
        engine->drive([&] { return sent->transfer->is_done(); });
    }
    sent->transfer->wait();
    return answer_of(*sent);
}

std::vector<std::expected<Response, Error>> Client::send_all(
    const std::vector<Request>& requests, const ResultCallback& on_result) const {
    const std::shared_ptr<Engine>& engine = state_->engine();
    auto ended = std::make_shared<Ended>();
    std::vector<std::optional<std::expected<Response, Error>>> results(requests.size());
    std::vector<std::optional<Sent>> sent(requests.size());
    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (auto started =
                start(state_->options, engine, state_->sessions(), requests[i], ended, i)) {
            sent[i] = std::move(*started);
        } else {
            results[i] = std::unexpected(std::move(started.error()));
            refused.push_back(i);
        }
    }
    auto deliver = [&](std::size_t i) {
        if (!results[i]) {
            results[i] = answer_of(*sent[i]);
        }
        if (on_result) {
            on_result(i, *results[i]);
        }
    };
    for (std::size_t i : refused) {
        deliver(i);
    }
    std::size_t open = requests.size() - refused.size();
    while (open > 0) {
        if (state_->options.on_calling_thread) {
            engine->drive([&] { return ended->any(); });
        }
        for (std::size_t i : ended->take()) {
            // Ended, so its answer is complete; `wait` only orders the reads after the end.
            sent[i]->transfer->wait();
            deliver(i);
            --open;
        }
    }
    std::vector<std::expected<Response, Error>> out;
    out.reserve(results.size());
    for (auto& result : results) {
        out.push_back(std::move(*result));
    }
    return out;
}

}  // namespace zilvo::http
