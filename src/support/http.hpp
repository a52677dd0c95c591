#pragma once

// HTTP/1.1 and HTTP/2 client over libcurl.
//
// Every client shares one connection pool: all transfers run on one libcurl multi handle driven
// by a single worker thread, so connections, DNS answers and TLS sessions are reused across
// clients and threads, and concurrent requests to one host multiplex over one HTTP/2 connection.
// A client made `on_calling_thread` keeps a pool of its own instead.
// `Client::send` blocks the calling thread until its transfer ends.
//
// Fixed behaviour of every request: HTTP/2 when the server offers it (ALPN), TLS 1.2 or newer,
// servers validated against the public roots built into the program only, redirects never
// followed (a 3xx is an ordinary response), no cookies, no automatic decompression, and no proxy
// unless the client names one — proxy variables of the environment are ignored unless asked for.
//
// No header value ever appears in an error text, so credentials such as `Authorization` cannot
// leak through one; the client writes no log or debug output of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel.hpp"

namespace zilvo::http {

enum class Method { Get, Post, Put, Delete };

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

enum class ErrorKind {
    Connect,        // no connection: refused, unreachable, name not resolved, proxy refused
    Timeout,        // the connect or the total time-out ran out
    Tls,            // handshake failed or the server's certificate was not trusted
    BodyTooLarge,   // the response body (declared or received) exceeds the limit
    Cancelled,      // the request's cancel token fired
    InvalidHeader,  // a header name is not a token or a value holds a control byte
    Other,          // anything else: bad URL, connection lost mid-answer, protocol error
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    // Complete display text, starting with a fixed prefix per kind ("http connect error: ",
    // "http timeout: ", "http tls error: ", "http body too large: ", "http request cancelled",
    // "http invalid header: ", "http request error: "; "http client error: " from `create`).
    // Request failures name the server's origin ("https://host[:port]"), never the path, the
    // query or a header value.
    std::string message;
    // The final answer's status when its status line had arrived before the failure (the body
    // then failed: time-out, cut short, too large, cancelled); 0 when no answer came.
    int status = 0;

    const std::string& display() const { return message; }
};

// Where requests go. `none` talks to the server directly whatever the environment says; it is
// the default and the right choice for loopback endpoints. `through` sends every request,
// whatever its scheme, to that proxy (https through a CONNECT tunnel), also for hosts that
// no_proxy names. `from_environment` follows http_proxy, https_proxy, all_proxy and no_proxy.
struct Proxy {
    enum class Kind { None, FromEnvironment, Url };
    Kind kind = Kind::None;
    std::string url;

    static Proxy none() { return {}; }
    static Proxy from_environment() { return {Kind::FromEnvironment, {}}; }
    static Proxy through(std::string proxy_url) { return {Kind::Url, std::move(proxy_url)}; }
};

inline constexpr std::size_t kDefaultMaxBodyBytes = 32u * 1024u * 1024u;

struct ClientOptions {
    // Establishing the connection: name resolution, TCP, proxy tunnel and TLS handshake.
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole request, from sending until the last byte of the body.
    std::chrono::milliseconds total_timeout{30'000};
    // Sent as `User-Agent` unless a request sets its own; empty sends none.
    std::string user_agent;
    Proxy proxy;
    // Largest body accepted, whatever the status; exactly this many bytes pass. A larger
    // declared length fails before any of the body is read.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    // How long and how far a body read as an excerpt (`BodyRead::Excerpt`) is read, counted
    // from the end of the answer's head.
    std::chrono::milliseconds excerpt_timeout{2'000};
    std::size_t excerpt_max_bytes = 64u * 1024u;
    // The client's transfers run on the threads that send them, over connections of this client
    // alone, instead of on the shared worker: a sender that asks on a timer then wakes once per
    // answer, where a hand-over to the worker and back costs three wake-ups. Senders on one such
    // client take turns driving it; everything else behaves as for any client.
    bool on_calling_thread = false;
    // False: every request opens a connection of its own and closes it when done, so no idle
    // connection stays behind and nothing answered before is taken for this answer.
    bool reuse_connections = true;
    // True: the TLS sessions of the client's connections are kept, and its later connections to
    // the same host, port and route resume them: still a handshake of their own with fresh keys,
    // only without the certificate exchange and its verification, which the session's first
    // connection made. The host is checked against that connection's certificate each time.
    bool resume_tls_sessions = false;
};

// What becomes of an answer's body, decided once its status and headers are in.
enum class BodyRead {
    Whole,    // read to its end, within the size limit and the total time-out
    Skip,     // not read: the answer is complete at once and the transfer is dropped
    Excerpt,  // what arrives within the excerpt's time and size; the rest is dropped
};
// Chooses by the final answer's status; interim (1xx) answers are never offered.
using BodyPolicy = std::function<BodyRead(int status)>;

struct Request {
    Method method = Method::Get;
    std::string url;   // absolute http or https URL
    Headers headers;   // sent in this order, after the client's own
    std::string body;  // POST, PUT and DELETE only
    std::optional<std::chrono::milliseconds> total_timeout;  // replaces the client's
    std::optional<std::size_t> max_body_bytes;               // replaces the client's
    std::optional<cancel::CancelToken> cancel;
    // Unset reads every body whole.
    BodyPolicy body_read;
};

struct Response {
    int status = 0;
    std::string http_version;  // "1.0", "1.1", "2" or "3"
    Headers headers;           // of the final answer, names in lower case, in arrival order
    std::string body;
    // False when the body was skipped or cut to an excerpt: `body` is then not all of it.
    bool body_complete = true;

    // First value of the header `name` (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
};

class Client {
  public:
    // Fails when the options cannot work: a proxy URL that does not parse or is not http(s),
    // a user agent with a control byte, a time-out that is not positive.
    static std::expected<Client, Error> create(ClientOptions options);

    // Blocks until the answer is complete, the request fails or its token fires. Any number of
    // threads may send through one client (or many) at once.
    std::expected<Response, Error> send(const Request& request) const;
    std::expected<Response, Error> get(std::string url, Headers headers = {}) const;

    // Sends every request at once and blocks until all have ended; each keeps its own time
    // limits, body limit and token and gets its own result, at its index. `on_result` runs on the
    // calling thread as each ends, in the order they end (one refused before sending first); it
    // may fire the tokens of those still running. A client made `on_calling_thread` runs all of
    // them on the calling thread.
    using ResultCallback =
        std::function<void(std::size_t index, const std::expected<Response, Error>& result)>;
    std::vector<std::expected<Response, Error>> send_all(
        const std::vector<Request>& requests, const ResultCallback& on_result = {}) const;

    const ClientOptions& options() const;

  private:
    struct State;
    explicit Client(std::shared_ptr<const State> state);
    std::shared_ptr<const State> state_;
};

// The standard reason phrase of a status code, if it has one ("Not Found" for 404).
std::optional<std::string_view> reason_phrase(int status);
// The status as error texts write it: "401 Unauthorized", or "599 <unknown status code>".
std::string status_text(int status);

// A header name is an RFC 9110 token.
bool is_valid_header_name(std::string_view name);
// A header value holds no control byte except tab (bytes from 0x80 up are allowed as they are).
bool is_valid_header_value(std::string_view value);

}  // namespace zilvo::http
