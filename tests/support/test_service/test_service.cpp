/*
 * Runs an HTTPS server on the loopback address whose answers a test can script down to pauses and
 * truncation. An acceptor thread polls the listening socket and an eventfd, and gives each
 * accepted connection a worker thread that handshakes, reads requests, picks an answer, records
 * the request and then writes the answer. Test calls and threads meet in `Impl`, under its mutex
 * and the `changed` condition variable; the built-in behaviour lives in `ServiceState`. The
 * constructor starts the acceptor last, and `stop` joins every thread before it closes the eventfd
 * they signal through.
 */
#include "test_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "service_checks.hpp"
#include "service_state.hpp"
#include "support/http.hpp"
#include "test_certificates.hpp"

namespace zilvo::test_service {

// ---- records and answers ---------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The first match wins; when a header was sent twice, the later value has to be read from
    // `headers` itself.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

HeaderList RecordedRequest::headers_with_prefix(std::string_view prefix) const {
    HeaderList found;
    for (const auto& entry : headers) {
        if (entry.first.size() >= prefix.size() &&
            iequals(std::string_view(entry.first).substr(0, prefix.size()), prefix)) {
            found.push_back(entry);
        }
    }
    return found;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
    // Names were decoded by `split_target`, so `key` must be given in decoded form. A parameter
    // without "=" yields an empty string, while an absent one yields nullopt.
    for (const auto& [name, value] : query) {
        if (name == key)
            return value;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> RecordedRequest::json_body() const {
    // The last argument turns off exceptions, so bad or empty input comes back as a discarded
    // value. A body of `null` is valid JSON and gives a null value, not nullopt.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

Answer Answer::json(int status, const nlohmann::json& body) {
    return text(status, body.dump(), "application/json");
}

Answer Answer::text(int status, std::string body, std::string content_type) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers.emplace_back("content-type", std::move(content_type));
    return answer;
}

Answer Answer::html(int status, std::string body) {
    return text(status, std::move(body), "text/html; charset=utf-8");
}

Answer Answer::empty(int status) {
    Answer answer;
    answer.status = status;
    return answer;
}

Answer Answer::redirect(int status, std::string location) {
    Answer answer = html(status, "<html><body>Moved</body></html>");
    answer.headers.emplace_back("location", std::move(location));
    return answer;
}

Answer Answer::dropped() {
    Answer answer;
    // `send_answer` tests this flag before anything else, so the status and body of such an answer
    // are not used.
    answer.drop_connection = true;
    return answer;
}

Answer& Answer::with_header(std::string name, std::string value) {
    // Appends without replacing, so using a name twice sends two header lines. The returned
    // reference allows chaining; when chained on a temporary, copy the result within the same
    // expression.
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Answer& Answer::delayed(std::chrono::milliseconds delay) {
    delay_before_status = delay;
    return *this;
}

Answer& Answer::stalled_mid_body(std::size_t after_bytes, std::chrono::milliseconds pause) {
    pause_after_bytes = after_bytes;
    pause_mid_body = pause;
    return *this;
}

Answer& Answer::cut_after(std::size_t bytes) {
    cut_after_bytes = bytes;
    return *this;
}

std::string_view reason_phrase(int status) {
    return http::reason_phrase(status).value_or("<unknown status code>");
}

// ---- the server ------------------------------------------------------------------------------
// A small HTTP/1.1 reader and writer of our own rather than cpp-httplib's server: that one keeps
// headers in a sorted map and answers through its own writer, while tests here must see headers
// in the order sent and control every byte and pause of the answer.

namespace {

// Checked before each further read, so the buffer can pass this limit by up to one 16 KiB chunk
// before the connection is given up.
constexpr std::size_t kMaxHead = 256 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

// Writing to a socket the peer has closed raises SIGPIPE, whose default action ends the whole
// process. Ignored, the write fails instead and `write_all` returns false. The setting is
// process-wide, so once is enough.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string trim_ows(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// Buffered reads from one TLS connection.
class TlsReader {
  public:
    explicit TlsReader(SSL* ssl) : ssl_(ssl) {}

    bool read_head(std::string& head) {
        while (true) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The kept part includes the last header's CRLF, so the parser finds a line end
                // after each header; the erased part also includes the blank line. What remains in
                // the buffer is the start of the body or of the next request.
                head = buffer_.substr(0, end + 2);
                buffer_.erase(0, end + 4);
                return true;
            }
            if (buffer_.size() > kMaxHead || !fill())
                return false;
        }
    }

    bool read_line(std::string& line) {
        while (true) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return true;
            }
            if (buffer_.size() > kMaxHead || !fill())
                return false;
        }
    }

    bool read_exact(std::size_t size, std::string& out) {
        while (buffer_.size() < size) {
            if (!fill())
                return false;
        }
        // Appends rather than assigns, which lets the chunked reader collect successive chunks in
        // one body.
        out.append(buffer_, 0, size);
        buffer_.erase(0, size);
        return true;
    }

  private:
    bool fill() {
        char chunk[16 * 1024];
        // Zero or less covers a closed connection, a TLS error and the receive timeout set in
        // `start_worker`. They are treated alike: reading stops and the connection ends.
        const int got = SSL_read(ssl_, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    SSL* ssl_;
    // Holds bytes received but not yet consumed. One read may bring in a head, its body and part
    // of the next request, so a connection must keep the same reader for its whole life.
    std::string buffer_;
};

bool write_all(SSL* ssl, std::string_view data) {
    // Empty data succeeds without calling SSL_write, whose behaviour for a zero length is
    // undefined; answers with empty bodies rely on this.
    while (!data.empty()) {
        const int sent = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void split_target(RecordedRequest& request) {
    const auto mark = request.target.find('?');
    // The path is kept as sent, without decoding, and routes are matched against this raw form.
    // With no "?" the whole target is the path.
    request.path = request.target.substr(0, mark);
    if (mark == std::string::npos)
        return;
    request.raw_query = request.target.substr(mark + 1);
    std::string_view rest = request.raw_query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        // For "a=1&&b" the pairs are "a=1", an empty one that is skipped, and "b", which is stored
        // with an empty value. Order and repeated names are kept.
        const std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            request.query.emplace_back(
                form_decode(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
}

// Reads one request; false when the peer sent something that is not a complete request.
bool read_request(SSL* ssl, TlsReader& reader, RecordedRequest& request) {
    std::string head;
    if (!reader.read_head(head))
        return false;
    const auto line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    // The line needs two separate spaces. In "GET /x HTTP/1.1" they are at 3 and 6, so the target
    // is the 2 characters from position 4. "GET /x" has one space and is rejected.
    if (first_space == std::string::npos || last_space == first_space)
        return false;
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, last_space - first_space - 1);
    split_target(request);

    std::size_t position = line_end + 2;
    while (position < head.size()) {
        // This search cannot fail, because `read_head` leaves a CRLF after the last header. With
        // no headers, `position` already equals the size and the loop is skipped.
        const auto end = head.find("\r\n", position);
        const std::string_view line(head.data() + position, end - position);
        position = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return false;
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     trim_ows(line.substr(colon + 1)));
    }

    // A client that sends this header may hold back its body until it sees the interim reply, so
    // the reply has to go out before the body is read.
    if (const auto expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
        if (!write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n"))
            return false;
    }
    const auto encoding = request.header("transfer-encoding");
    // Tested before content-length, so chunked framing wins when a request carries both.
    if (encoding && iequals(*encoding, "chunked")) {
        while (true) {
            std::string size_line;
            if (!reader.read_line(size_line))
                return false;
            // Parsing stops at the first character that is not a hex digit: "1a;name=x" gives 26
            // and the extension is ignored. A line with no digits throws, which `serve` catches
            // and treats as an incomplete request.
            const std::size_t size = std::stoul(size_line, nullptr, 16);
            if (size == 0)
                break;
            if (request.body.size() + size > kMaxBody)
                return false;
            if (!reader.read_exact(size, request.body))
                return false;
            // The CRLF after the chunk data is not part of its size. Left in the buffer, it would
            // be read as the next size line.
            std::string crlf;
            if (!reader.read_line(crlf))
                return false;
        }
        // Trailer lines are read and discarded up to the blank line, even when there are none. On
        // a kept connection, leftovers would be taken for the next request line.
        std::string trailer;
        do {
            if (!reader.read_line(trailer))
                return false;
        } while (!trailer.empty());
        return true;
    }
    if (const auto length = request.header("content-length")) {
        const std::size_t size = std::stoul(*length);
        if (size > kMaxBody)
            return false;
        return reader.read_exact(size, request.body);
    }
    return true;
}

using RouteKey = std::pair<std::string, std::string>;

}  // namespace

struct TestService::Impl {
    explicit Impl(ServiceOptions opts) : options(opts), state(opts) {}

    ServiceOptions options;
    ServiceState state;
    certs::KeyPair ca;
    // Its certificate is not in `ca_pem`, so a client that trusts only that file rejects what this
    // CA signed.
    certs::KeyPair stranger_ca;
    certs::SslCtx trusted_ctx;
    certs::SslCtx unknown_ca_ctx;
    certs::SslCtx wrong_host_ctx;
    std::string ca_pem;
    std::uint16_t port = 0;
    int wake_fd = -1;
    std::thread acceptor;

    // Guards the members declared below once the acceptor is running. `changed` is signalled when
    // a request is recorded, the listener state is updated, stalls are released or the service
    // stops.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> recorded;
    std::map<RouteKey, std::deque<Answer>> queued;
    std::map<RouteKey, Answer> standing;
    TlsMode tls_mode = TlsMode::Trusted;
    bool stopping = false;
    // A counter rather than a flag: a release ends the stalls of requests recorded before it,
    // while later requests stall in full without anything having to be reset.
    std::uint64_t stall_generation = 0;
    int listen_fd = -1;
    // `want_listening` is the test's wish and `listening` the state reached. The acceptor closes
    // the socket itself, because a close from another thread could pull the descriptor away while
    // poll is using it.
    bool want_listening = true;
    bool listening = false;
    std::set<int> open_fds;
    struct Worker {
        std::thread thread;
        // Shared between the thread and this record, since the record moves when the vector grows
        // or is swapped away in `stop`.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers;

    int open_listener(std::uint16_t wanted_port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("test service: socket failed");
        // Lets `resume_listening` bind the same port again while connections from before linger in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 64) != 0) {
            ::close(fd);
            throw std::runtime_error("test service: cannot listen on 127.0.0.1:" +
                                     std::to_string(wanted_port));
        }
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        // Port 0 asks the system for a free port, so the real number is read back. It is stored
        // because `resume_listening` must reopen the address that clients already know.
        port = ntohs(address.sin_port);
        return fd;
    }

    void wake() const {
        const std::uint64_t one = 1;
        // The result can be ignored: the write would block only with the counter at its maximum,
        // and then the descriptor is readable anyway. No lock is taken, so this may be called with
        // the mutex held.
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }

    void accept_loop() {
        while (true) {
            int fd = -1;
            {
                std::unique_lock lock(mutex);
                if (stopping)
                    break;
                if (!want_listening && listen_fd >= 0) {
                    ::close(listen_fd);
                    listen_fd = -1;
                }
                listening = listen_fd >= 0;
                changed.notify_all();
                // A copy of the descriptor lets poll wait without the mutex. While not listening
                // it is -1, and poll then watches just the eventfd.
                fd = listen_fd;
                reap_workers();
            }
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
            const int ready = ::poll(fds, fd >= 0 ? 2 : 1, -1);
            // An interrupted poll falls through with both `revents` still zero, so the loop simply
            // starts over.
            if (ready < 0 && errno != EINTR)
                break;
            if (fds[0].revents & POLLIN) {
                std::uint64_t value = 0;
                // Reading resets the counter; otherwise poll would return at once from then on.
                // Going back to the top applies the changed flags before anything is accepted, and
                // a waiting client stays in the backlog for the next round.
                [[maybe_unused]] const auto got = ::read(wake_fd, &value, sizeof value);
                continue;
            }
            if (fd >= 0 && (fds[1].revents & POLLIN)) {
                const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    start_worker(client);
            }
        }
    }

    void reap_workers() {
        for (auto it = workers.begin(); it != workers.end();) {
            // Runs with the mutex held. Joining here cannot deadlock, because a worker sets `done`
            // after its last use of the mutex and then only calls `wake`, which takes no lock.
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    void start_worker(int client) {
        std::lock_guard lock(mutex);
        // `stop` may have run since the loop last looked. A client registered now would miss its
        // shutdown, and its worker could hold up the final join until a timeout.
        if (stopping) {
            ::close(client);
            return;
        }
        // A client that goes silent must not keep a worker forever.
        timeval timeout{30, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        open_fds.insert(client);
        // The certificate is fixed when the connection is accepted, so `set_tls_mode` affects
        // later connections and not open ones.
        SSL_CTX* ctx = tls_mode == TlsMode::Trusted     ? trusted_ctx.get()
                       : tls_mode == TlsMode::UnknownCa ? unknown_ca_ctx.get()
                                                        : wrong_host_ctx.get();
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({std::thread([this, client, ctx, done] {
                               serve(client, ctx);
                               // Set before waking: in the opposite order the acceptor could look
                               // too early, and the finished thread would stay unjoined until some
                               // later event.
                               done->store(true);
                               wake();
                           }),
                           done});
    }

    // Waits up to `delay`; ends early when the service stops or the stalls are released after
    // the request was recorded (`generation`).
    void pause(std::chrono::milliseconds delay, std::uint64_t generation) {
        if (delay <= std::chrono::milliseconds::zero())
            return;
        std::unique_lock lock(mutex);
        // The condition is tested before waiting, so a release that came between recording the
        // request and this call is not lost.
        changed.wait_for(lock, delay, [&] { return stopping || stall_generation != generation; });
    }

    Answer choose_answer(RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            const RouteKey key{request.method, request.path};
            // Queued answers are used up one by one, then the standing one repeats, then the
            // built-in behaviour applies. With A and B queued and C standing on one route, four
            // requests get A, B, C, C. The query string plays no part in the match.
            if (auto found = queued.find(key); found != queued.end() && !found->second.empty()) {
                Answer answer = std::move(found->second.front());
                found->second.pop_front();
                request.programmed = true;
                return answer;
            }
            if (auto found = standing.find(key); found != standing.end()) {
                request.programmed = true;
                return found->second;
            }
        }
        // Called after the lock is released, so other connections and test calls are not held up
        // by the built-in handling.
        return state.handle(request);
    }

    void serve(int fd, SSL_CTX* ctx) {
        SSL* ssl = SSL_new(ctx);
        bool graceful = false;
        if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            // Null when the client sent no server name. The string belongs to `ssl`, so each
            // request record takes its own copy.
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            const bool resumed = SSL_session_reused(ssl) == 1;
            TlsReader reader(ssl);
            bool keep_open = true;
            while (keep_open) {
                RecordedRequest request;
                if (name != nullptr) {
                    request.server_name = name;
                }
                request.resumed_session = resumed;
                bool complete = false;
                try {
                    complete = read_request(ssl, reader, request);
                } catch (const std::exception&) {
                    complete = false;  // a length that is not a number
                }
                if (!complete) {
                    break;
                }
                // Must precede recording: choosing the answer sets `programmed` and may note a
                // refusal, and the record should contain both.
                const Answer answer = choose_answer(request);
                // A programmed fault or delay ends its connection, as it always did.
                keep_open = options.keep_connections && !answer.drop_connection &&
                            !answer.cut_after_bytes && !answer.pause_after_bytes &&
                            answer.delay_before_status <= std::chrono::milliseconds::zero();
                std::uint64_t generation = 0;
                {
                    std::lock_guard lock(mutex);
                    // Recorded before the answer is sent, so a client that has its response will
                    // find the request listed, and a test can see a request whose answer is still
                    // stalled. The generation is read under the same lock, so a release made after
                    // the request became visible does end its stall.
                    recorded.push_back(request);
                    generation = stall_generation;
                }
                changed.notify_all();
                graceful = send_answer(ssl, request, answer, generation, keep_open);
                keep_open = keep_open && graceful;
            }
        }
        if (ssl != nullptr) {
            // Sends close_notify, which marks a regular end of the stream. Skipping it after a cut
            // or a failed write lets the client tell truncation from a normal close.
            if (graceful)
                SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ERR_clear_error();
        {
            std::lock_guard lock(mutex);
            // Removed before the close: once closed, the number may be given to a new client, and
            // `stop` or this erase would then hit the wrong connection.
            open_fds.erase(fd);
        }
        ::close(fd);
    }

    // Returns whether the connection may be closed with a TLS close_notify.
    bool send_answer(SSL* ssl, const RecordedRequest& request, const Answer& answer,
                     std::uint64_t generation, bool keep_open) {
        // Nothing has been written yet, so the client sees a regular TLS close in place of a
        // status line.
        if (answer.drop_connection)
            return true;
        pause(answer.delay_before_status, generation);
        // HTTP gives these statuses and replies to HEAD no body. A body here would be read as the
        // start of the next response on a kept connection.
        const bool no_body = answer.status < 200 || answer.status == 204 || answer.status == 304 ||
                             request.method == "HEAD";
        std::string head =
            "HTTP/1.1 " + std::to_string(answer.status) + " " +
            (answer.reason.empty() ? std::string(reason_phrase(answer.status)) : answer.reason) +
            "\r\n";
        for (const auto& [name, value] : answer.headers)
            head += name + ": " + value + "\r\n";
        if (!no_body) {
            // The length is that of the full body or the explicit override, not of what is really
            // sent. A 10-byte body cut after 3 is still announced as 10, which is how the client
            // notices the loss.
            head += "content-length: " +
                    std::to_string(answer.content_length.value_or(answer.body.size())) + "\r\n";
        }
        head += keep_open ? "\r\n" : "connection: close\r\n\r\n";
        if (!write_all(ssl, head))
            return false;
        if (no_body)
            return true;

        std::string_view body = answer.body;
        bool cut = false;
        // A cut at or past the end changes nothing: `cut_after(10)` on 10 bytes sends them all and
        // counts as complete.
        if (answer.cut_after_bytes && *answer.cut_after_bytes < body.size()) {
            body = body.substr(0, *answer.cut_after_bytes);
            cut = true;
        }
        if (answer.pause_after_bytes) {
            // Counted within the body that is left after the cut. With 10 bytes, a cut after 6 and
            // a pause after 4, the client gets 4 bytes, the pause, then 2 more and no
            // close_notify.
            const auto first = std::min(*answer.pause_after_bytes, body.size());
            if (!write_all(ssl, body.substr(0, first)))
                return false;
            pause(answer.pause_mid_body, generation);
            body.remove_prefix(first);
        }
        if (!write_all(ssl, body))
            return false;
        return !cut;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            // Shutting down the sockets wakes workers blocked on reads or writes. The descriptors
            // are not closed here, because each worker closes its own.
            for (const int fd : open_fds)
                ::shutdown(fd, SHUT_RDWR);
        }
        changed.notify_all();
        wake();
        // Once the acceptor has ended, no new worker can appear, so the list taken below is
        // complete.
        if (acceptor.joinable())
            acceptor.join();
        std::vector<Worker> remaining;
        {
            std::lock_guard lock(mutex);
            // Taken out under the lock but joined outside it, because a finishing worker needs the
            // mutex to remove its descriptor.
            remaining.swap(workers);
        }
        for (auto& worker : remaining)
            worker.thread.join();
        if (listen_fd >= 0)
            ::close(listen_fd);
        listen_fd = -1;
        // Closed last: workers write to it as they finish, and after an early close that number
        // could belong to something else.
        if (wake_fd >= 0)
            ::close(wake_fd);
        wake_fd = -1;
    }
};

TestService::TestService() : TestService(ServiceOptions{}) {}

TestService::TestService(ServiceOptions options) : impl_(std::make_unique<Impl>(options)) {
    ignore_sigpipe();
    std::vector<std::string> names(hosts::kServiceHosts.begin(), hosts::kServiceHosts.end());
    // Added after the service hosts, so the first of those supplies the certificate's common name
    // and all of these become alternative names.
    names.emplace_back("localhost");
    names.insert(names.end(), options.extra_hosts.begin(), options.extra_hosts.end());
    impl_->ca = certs::make_authority("ZILVO test service CA");
    impl_->stranger_ca = certs::make_authority("Unknown test CA");
    impl_->ca_pem = certs::to_pem(impl_->ca.cert.get());
    impl_->trusted_ctx =
        certs::make_server_context(certs::make_server_certificate(impl_->ca, names));
    impl_->unknown_ca_ctx =
        certs::make_server_context(certs::make_server_certificate(impl_->stranger_ca, names));
    // Signed by the trusted CA but for a different name, so that only the host name check can
    // fail.
    impl_->wrong_host_ctx = certs::make_server_context(
        certs::make_server_certificate(impl_->ca, {"other.zilvo.invalid"}));

    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0)
        throw std::runtime_error("test service: eventfd failed");
    impl_->listen_fd = impl_->open_listener(options.port);
    impl_->listening = true;
    // Started last, since the loop uses the eventfd, the listener and the TLS contexts at once. It
    // holds a plain pointer to `Impl`, which stays valid because the destructor joins the thread
    // first.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

TestService::~TestService() {
    // Must run before `impl_` is destroyed: destroying a thread that is still joinable terminates
    // the program.
    impl_->stop();
}

std::uint16_t TestService::port() const {
    return impl_->port;
}

const std::string& TestService::ca_pem() const {
    return impl_->ca_pem;
}

std::vector<std::string> TestService::connect_to_entries() const {
    std::vector<std::string> entries;
    for (const auto host : hosts::kServiceHosts) {
        entries.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(impl_->port));
    }
    return entries;
}

bool TestService::write_ca_file(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << impl_->ca_pem;
    // Closing flushes the data, so the state tested next also covers a failed final write as well
    // as a file that could not be opened.
    file.close();
    return static_cast<bool>(file);
}

void TestService::enqueue(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void TestService::set_answer(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->standing[{std::move(method), std::move(path)}] = std::move(answer);
}

void TestService::clear_answers() {
    std::lock_guard lock(impl_->mutex);
    // Requests that have already picked their answer hold their own copy and are not affected.
    impl_->queued.clear();
    impl_->standing.clear();
}

void TestService::release_stalls() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->stall_generation;
    }
    impl_->changed.notify_all();
}

void TestService::stop_listening() {
    std::unique_lock lock(impl_->mutex);
    impl_->want_listening = false;
    impl_->wake();
    // The wait gives up the mutex so the acceptor can close the socket and report back. On return
    // new connections are refused, while those already open go on. The `stopping` test keeps the
    // call from hanging when the acceptor has ended.
    impl_->changed.wait(lock, [&] { return !impl_->listening || impl_->stopping; });
}

void TestService::resume_listening() {
    std::unique_lock lock(impl_->mutex);
    impl_->want_listening = true;
    if (impl_->listen_fd < 0) {
        impl_->listen_fd = impl_->open_listener(impl_->port);
        impl_->listening = true;
    }
    // The acceptor may be polling just the eventfd, so without this it would not notice the new
    // socket.
    impl_->wake();
}

void TestService::set_tls_mode(TlsMode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->tls_mode = mode;
}

std::vector<RecordedRequest> TestService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> TestService::requests_to(std::string_view method,
                                                      std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> found;
    for (const auto& request : impl_->recorded) {
        if (request.method == method && request.path == path)
            found.push_back(request);
    }
    return found;
}

void TestService::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

std::optional<std::vector<RecordedRequest>> TestService::wait_for_requests(
    std::string_view method, std::string_view path, std::size_t count,
    std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    std::vector<RecordedRequest> found;
    const bool enough = impl_->changed.wait_for(lock, limit, [&] {
        // Rebuilt on each wake-up under the lock, so the result matches the test that passed. It
        // may hold more than `count` requests, and a count of 0 returns at once. After
        // `clear_requests`, counting starts again from zero.
        found.clear();
        for (const auto& request : impl_->recorded) {
            if (request.method == method && request.path == path)
                found.push_back(request);
        }
        return found.size() >= count;
    });
    if (!enough)
        return std::nullopt;
    return found;
}

std::string TestService::add_account(AccountSetup setup) {
    // This and the calls below go straight to `ServiceState` without taking `Impl::mutex`, so
    // changes to accounts and devices do not wait for the request log or the answer queues.
    return impl_->state.add_account(std::move(setup));
}
void TestService::revoke_token(const std::string& token) {
    impl_->state.revoke_token(token);
}
bool TestService::token_active(const std::string& token) const {
    return impl_->state.token_active(token);
}
bool TestService::token_finalized(const std::string& token) const {
    return impl_->state.token_finalized(token);
}
void TestService::set_subscription_disabled(const std::string& token, bool disabled) {
    impl_->state.set_subscription_disabled(token, disabled);
}
void TestService::set_profile_body(const std::string& token, std::string body) {
    impl_->state.set_profile_body(token, std::move(body));
}
nlohmann::ordered_json TestService::default_profile(const std::string& token,
                                                    const std::string& device_id) const {
    return impl_->state.default_profile(token, device_id);
}
std::vector<LoginRecord> TestService::logins() const {
    return impl_->state.logins();
}
void TestService::open_login(const std::string& selector) {
    impl_->state.open_login(selector);
}
std::string TestService::approve_login(const std::string& selector,
                                       std::optional<std::string> token) {
    return impl_->state.approve_login(selector, std::move(token));
}
void TestService::expire_login(const std::string& selector) {
    impl_->state.expire_login(selector);
}
std::string TestService::add_login_code(const std::string& code, std::optional<std::string> token) {
    return impl_->state.add_login_code(code, std::move(token));
}
std::vector<DeviceRecord> TestService::devices() const {
    return impl_->state.devices();
}
void TestService::expire_device_credential(const std::string& device_id) {
    impl_->state.expire_device_credential(device_id);
}
void TestService::revoke_device(const std::string& device_id) {
    impl_->state.revoke_device(device_id);
}
std::vector<nlohmann::json> TestService::telemetry_batches() const {
    return impl_->state.telemetry_batches();
}
std::vector<nlohmann::json> TestService::diagnostics_notices() const {
    return impl_->state.diagnostics_notices();
}
std::vector<std::string> TestService::web_tickets() const {
    return impl_->state.web_tickets();
}
void TestService::set_update_manifest(std::string body) {
    impl_->state.set_update_manifest(std::move(body));
}

}  // namespace zilvo::test_service
