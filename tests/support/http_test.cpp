#include "support/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cancel.hpp"
#include "support/http_testing.hpp"
#include "support/root_store.hpp"

namespace zilvo::http {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// A certificate authority and a server certificate made for the test.

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

X509Ptr make_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer,
                         EVP_PKEY* issuer_key, long serial) {
    X509Ptr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    const bool is_ca = issuer == nullptr;
    X509* signer = is_ca ? cert.get() : issuer;
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name,
                      "DNS:api.zilvo.test,DNS:other.zilvo.test,DNS:localhost,IP:127.0.0.1");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    X509_sign(cert.get(), is_ca ? key : issuer_key, EVP_sha256());
    return cert;
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

struct Pki {
    explicit Pki(const std::string& root_name = "ZILVO Test Root")
        : ca{make_certificate(root_name, ca_key.get(), nullptr, nullptr, 1)} {}

    KeyPtr ca_key{EVP_EC_gen("P-256"), EVP_PKEY_free};
    X509Ptr ca;
    KeyPtr server_key{EVP_EC_gen("P-256"), EVP_PKEY_free};
    X509Ptr server{make_certificate("api.zilvo.test", server_key.get(), ca.get(), ca_key.get(), 2)};
    std::string ca_pem = to_pem(ca.get());
};

// ---------------------------------------------------------------------------------------------
// A local HTTPS server on cpp-httplib.

class TlsServer {
  public:
    explicit TlsServer(const Pki& pki)
        : server_([this, &pki](SSL_CTX& ctx) {
              SSL_CTX_use_certificate(&ctx, pki.server.get());
              SSL_CTX_use_PrivateKey(&ctx, pki.server_key.get());
              SSL_CTX_set_alpn_select_cb(&ctx, &TlsServer::select_alpn, this);
              return true;
          }) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        // One request per connection unless a test asks for more: idle kept-alive connections
        // would hold the server's threads, and its stop, for the whole keep-alive time.
        server_.set_keep_alive_max_count(1);
    }

    ~TlsServer() {
        release.cancel();
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    httplib::SSLServer& routes() { return server_; }

    std::uint16_t start() {
        port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing to a server whose loop has not begun yet.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
        return port_;
    }

    std::uint16_t port() const { return port_; }

    std::vector<std::string> offered_alpn() {
        std::lock_guard lock(mutex_);
        return offered_alpn_;
    }

    // Fired when the test ends, so handlers that wait on it let the server stop.
    cancel::CancelToken release;

  private:
    static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                           const unsigned char* in, unsigned int in_length, void* self) {
        auto* server = static_cast<TlsServer*>(self);
        {
            std::lock_guard lock(server->mutex_);
            for (unsigned int i = 0; i < in_length;) {
                const unsigned int length = in[i];
                server->offered_alpn_.emplace_back(reinterpret_cast<const char*>(in + i + 1),
                                                   length);
                i += length + 1;
            }
        }
        static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, out_length, kHttp11, sizeof kHttp11, in, in_length) !=
            OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }

    httplib::SSLServer server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> offered_alpn_;
};

// ---------------------------------------------------------------------------------------------
// Raw loopback sockets: a listener that never accepts, a port that refuses, a CONNECT proxy.

int listening_socket(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (backlog >= 0) {
        ::listen(fd, backlog);
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

struct Socket {
    int fd;
    explicit Socket(int backlog) : fd(listening_socket(backlog)) {}
    ~Socket() { ::close(fd); }
    std::uint16_t port() const { return port_of(fd); }
};

// Answers CONNECT requests, either by tunnelling to a fixed loopback port or by refusing.
class ConnectProxy {
  public:
    explicit ConnectProxy(std::optional<std::uint16_t> tunnel_to) : tunnel_to_(tunnel_to) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ConnectProxy() {
        stop_ = true;
        ::shutdown(listener_.fd, SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    std::vector<std::string> request_lines() {
        std::lock_guard lock(mutex_);
        return request_lines_;
    }

  private:
    void serve() {
        while (!stop_) {
            const int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            handle(client);
            ::close(client);
        }
    }

    void handle(int client) {
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            request_lines_.push_back(head.substr(0, head.find("\r\n")));
        }
        if (!tunnel_to_) {
            const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            ::send(client, refusal.data(), refusal.size(), MSG_NOSIGNAL);
            return;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(*tunnel_to_);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(upstream);
            return;
        }
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 100) < 0) {
                break;
            }
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                closed = n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n),
                                          MSG_NOSIGNAL) != n;
            }
            if (closed) {
                break;
            }
        }
        ::close(upstream);
    }

    std::optional<std::uint16_t> tunnel_to_;
    Socket listener_{16};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> request_lines_;
    std::thread thread_;
};

// A small HTTP/2 server over TLS on libnghttp2: cpp-httplib speaks HTTP/1.1 only. It answers
// "/status/N" with status N and anything else with 200 and "h2 " followed by the path.
class H2Server {
  public:
    explicit H2Server(const Pki& pki) : ctx_(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate(ctx_, pki.server.get());
        SSL_CTX_use_PrivateKey(ctx_, pki.server_key.get());
        SSL_CTX_set_alpn_select_cb(ctx_, &H2Server::select_h2, nullptr);
        thread_ = std::thread([this] { serve(); });
    }
    ~H2Server() {
        stop_ = true;
        ::shutdown(listener_.fd, SHUT_RDWR);
        thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_fds_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto& connection : connections_) {
            connection.join();
        }
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return listener_.port(); }
    int connections() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

  private:
    struct Stream {
        std::string path;
        std::string body;
        std::size_t sent = 0;
    };
    struct Session {
        SSL* ssl = nullptr;
        std::map<std::int32_t, Stream> streams;
    };

    static int select_h2(SSL*, const unsigned char** out, unsigned char* out_length,
                         const unsigned char* in, unsigned int in_length, void*) {
        static constexpr unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, out_length, kH2, sizeof kH2, in, in_length) !=
            OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }

    void serve() {
        while (!stop_) {
            const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::lock_guard lock(mutex_);
            ++accepted_;
            open_fds_.push_back(fd);
            connections_.emplace_back([this, fd] { handle(fd); });
        }
    }

    static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        auto* session = static_cast<Session*>(user);
        const int n = SSL_write(session->ssl, data, static_cast<int>(length));
        return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                         void* user) {
        auto* session = static_cast<Session*>(user);
        if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
            session->streams[frame->hd.stream_id].path.assign(reinterpret_cast<const char*>(value),
                                                              value_length);
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, uint8_t* buffer, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, stream->body.size() - stream->sent);
        std::memcpy(buffer, stream->body.data() + stream->sent, n);
        stream->sent += n;
        if (stream->sent == stream->body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    static int on_frame(nghttp2_session* nghttp2, const nghttp2_frame* frame, void* user) {
        auto* session = static_cast<Session*>(user);
        const bool request_done =
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA);
        if (!request_done) {
            return 0;
        }
        Stream& stream = session->streams[frame->hd.stream_id];
        std::string status = "200";
        if (stream.path.starts_with("/status/")) {
            status = stream.path.substr(8);
        }
        stream.body = "h2 " + stream.path;
        auto pair = [](const char* name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(value.c_str())),
                              std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string first = "a";
        const std::string second = "b";
        const std::string type = "text/plain";
        const nghttp2_nv headers[] = {pair(":status", status), pair("x-multi", first),
                                      pair("x-multi", second), pair("content-type", type)};
        nghttp2_data_provider body{};
        body.source.ptr = &stream;
        body.read_callback = read_body;
        nghttp2_submit_response(nghttp2, frame->hd.stream_id, headers, 4, &body);
        return 0;
    }

    void handle(int fd) {
        Session session;
        session.ssl = SSL_new(ctx_);
        SSL_set_fd(session.ssl, fd);
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_session* nghttp2 = nullptr;
        nghttp2_session_server_new(&nghttp2, callbacks, &session);
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_settings(nghttp2, NGHTTP2_FLAG_NONE, settings, 1);
        if (SSL_accept(session.ssl) == 1) {
            unsigned char buffer[16384];
            while (nghttp2_session_send(nghttp2) == 0 &&
                   (nghttp2_session_want_read(nghttp2) || nghttp2_session_want_write(nghttp2))) {
                const int n = SSL_read(session.ssl, buffer, sizeof buffer);
                if (n <= 0 ||
                    nghttp2_session_mem_recv(nghttp2, buffer, static_cast<size_t>(n)) < 0) {
                    break;
                }
            }
        }
        nghttp2_session_del(nghttp2);
        SSL_free(session.ssl);
        ::close(fd);
    }

    SSL_CTX* ctx_;
    Socket listener_{16};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    int accepted_ = 0;
    std::vector<int> open_fds_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
  public:
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    void remember(const char* name) {
        if (saved_.count(name) == 0) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// ---------------------------------------------------------------------------------------------

constexpr const char* kUserAgent = "ZILVO VPN Desktop/2.5.1";

class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Multi", "first");
            res.set_header("X-Multi", "second");
            res.set_header("X-Mixed-Case", "Value");
            res.set_content("hello", "text/plain");
        });
        server_.routes().Get("/echo-headers",
                             [](const httplib::Request& req, httplib::Response& res) {
                                 std::string text;
                                 for (const auto& [name, value] : req.headers) {
                                     if (name != "REMOTE_ADDR" && name != "REMOTE_PORT") {
                                         text += name + "=" + value + "\n";
                                     }
                                 }
                                 res.set_content(text, "text/plain");
                             });
        server_.start();
        hooks_.emplace(TestHooks{{{"api.zilvo.test", server_.port()}}, pki_.ca_pem});
    }

    Client client(ClientOptions options = {}) {
        if (options.user_agent.empty()) {
            options.user_agent = kUserAgent;
        }
        auto made = Client::create(std::move(options));
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    static std::string url(const std::string& path) { return "https://api.zilvo.test" + path; }

    // `threads` senders on one client, four requests each to "/id?i=<id>", each expecting its own
    // id back; with `delay` ("&ms=") the answers take 0 to 40 ms.
    static void expect_own_answers(const Client& shared, int threads, const std::string& delay) {
        std::atomic<int> good{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 4; ++i) {
                    const std::string id = std::to_string(t * 10 + i);
                    const std::string wait =
                        delay.empty() ? "" : delay + std::to_string((t * 7 + i) % 5 * 10);
                    auto response = shared.get(url("/id?i=" + id + wait));
                    if (response && response->status == 200 && response->body == id) {
                        ++good;
                    } else {
                        ADD_FAILURE() << (response ? response->body : response.error().display());
                    }
                }
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
        EXPECT_EQ(good.load(), threads * 4);
    }

    Pki pki_;
    TlsServer server_{pki_};
    std::optional<ScopedTestHooks> hooks_;
};

TEST_F(HttpTest, GetReturnsStatusHeadersInOrderAndBody) {
    auto response = client().get(url("/hello"));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->http_version, "1.1");
    std::vector<std::string> multi;
    for (const Header& header : response->headers) {
        EXPECT_EQ(header.name, [&] {
            std::string lower = header.name;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(c));
            return lower;
        }());
        if (header.name == "x-multi") {
            multi.push_back(header.value);
        }
    }
    EXPECT_EQ(multi, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(response->header("X-MIXED-CASE"), "Value");
    EXPECT_EQ(response->header("content-type"), "text/plain");
    EXPECT_EQ(response->header("x-absent"), std::nullopt);
}

TEST_F(HttpTest, SendsUserAgentAndRequestHeadersExactly) {
    const std::string cyrillic = "\xd0\x9f\xd0\xba";  // raw UTF-8 goes out unchanged
    auto response = client().get(url("/echo-headers"), {{"Authorization", "Bearer token-1"},
                                                        {"x-zilvo-device-name", cyrillic},
                                                        {"x-tabbed", "a\tb"}});
    ASSERT_TRUE(response.has_value()) << response.error().display();
    const std::string& seen = response->body;
    EXPECT_NE(seen.find("User-Agent=ZILVO VPN Desktop/2.5.1\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Authorization=Bearer token-1\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("x-zilvo-device-name=" + cyrillic + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("x-tabbed=a\tb\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Host=api.zilvo.test\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Accept-Encoding"), std::string::npos) << seen;
}

TEST_F(HttpTest, MethodsCarryTheirBody) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " +
                            req.get_header_value("Content-Length") + " " +
                            req.get_header_value("Expect") + "|" + req.body,
                        "text/plain");
    };
    server_.routes().Post("/m", echo);
    server_.routes().Put("/m", echo);
    server_.routes().Delete("/m", echo);

    struct Case {
        Method method;
        std::string body;
        Headers headers;
        std::string expected;
    };
    const std::string big(2 * 1024 * 1024,
                          'x');  // large enough for libcurl to ask for 100-continue
    const Case cases[] = {
        {Method::Post,
         R"({"a":1})",
         {{"Content-Type", "application/json"}},
         "POST application/json 7 |{\"a\":1}"},
        {Method::Post, "", {}, "POST  0 |"},
        {Method::Put, "put-body", {}, "PUT  8 |put-body"},
        {Method::Delete, "gone", {}, "DELETE  4 |gone"},
        {Method::Post, big, {}, "POST  2097152 |" + big},
    };
    const Client c = client();
    for (const Case& item : cases) {
        Request request;
        request.method = item.method;
        request.url = url("/m");
        request.body = item.body;
        request.headers = item.headers;
        auto response = c.send(request);
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, item.expected);
    }
}

TEST_F(HttpTest, RedirectIsReturnedAsItIs) {
    std::atomic<int> target_hits{0};
    server_.routes().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/target", 302);
    });
    server_.routes().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
        ++target_hits;
        res.set_content("target", "text/plain");
    });
    auto response = client().get(url("/redirect"));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("location"), "/target");
    EXPECT_EQ(target_hits.load(), 0);
    EXPECT_EQ(status_text(response->status), "302 Found");
}

TEST(HttpStatus, TextUsesTheStandardReasonPhrase) {
    const std::pair<int, const char*> cases[] = {
        {100, "100 Continue"},
        {200, "200 OK"},
        {203, "203 Non Authoritative Information"},
        {204, "204 No Content"},
        {207, "207 Multi-Status"},
        {302, "302 Found"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {409, "409 Conflict"},
        {410, "410 Gone"},
        {413, "413 Payload Too Large"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {103, "103 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {425, "425 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(status_text(code), text);
    }
}

TEST_F(HttpTest, UnknownStatusReachesTheCaller) {
    server_.routes().Get("/odd", [](const httplib::Request&, httplib::Response& res) {
        res.status = 599;
        res.set_content("odd", "text/plain");
    });
    auto response = client().get(url("/odd"));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(status_text(response->status), "599 <unknown status code>");
    EXPECT_EQ(response->body, "odd");
}

TEST_F(HttpTest, BodyLimitAcceptsExactlyTheLimitAndRefusesMore) {
    constexpr std::size_t kLimit = 64 * 1024;
    server_.routes().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.get_param_value("n")), 'b'), "text/plain");
    });
    server_.routes().Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
        const std::size_t total = std::stoul(req.get_param_value("n"));
        res.set_chunked_content_provider(
            "text/plain", [total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                const std::string chunk(std::min<std::size_t>(4096, total - offset), 'c');
                return sink.write(chunk.data(), chunk.size());
            });
    });
    struct Case {
        const char* path;
        std::size_t size;
        bool accepted;
    };
    const Case cases[] = {
        {"/sized", kLimit, true},
        {"/sized", kLimit + 1, false},  // refused on its declared length
        {"/chunked", kLimit, true},
        {"/chunked", kLimit + 1, false},  // refused while it arrives
    };
    const Client c = client();
    for (const Case& item : cases) {
        Request request;
        request.url = url(std::string(item.path) + "?n=" + std::to_string(item.size));
        request.max_body_bytes = kLimit;
        auto response = c.send(request);
        if (item.accepted) {
            ASSERT_TRUE(response.has_value()) << response.error().display();
            EXPECT_EQ(response->body.size(), item.size);
        } else {
            ASSERT_FALSE(response.has_value()) << item.path;
            EXPECT_EQ(response.error().kind, ErrorKind::BodyTooLarge);
            EXPECT_EQ(
                response.error().display(),
                "http body too large: https://api.zilvo.test: the answer exceeds 65536 bytes");
        }
    }
}

TEST_F(HttpTest, ConnectTimeoutOnAListenerThatNeverAnswers) {
    Socket silent(8);  // the kernel completes the TCP handshake; nobody ever speaks TLS
    ScopedTestHooks route(TestHooks{{{"api.zilvo.test", silent.port()}}, pki_.ca_pem});
    ClientOptions options;
    options.connect_timeout = 200ms;
    auto response = client(options).get(url("/hello"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
    EXPECT_TRUE(response.error().display().starts_with("http timeout: https://api.zilvo.test: "))
        << response.error().display();
}

TEST_F(HttpTest, RefusedConnectionIsAConnectError) {
    Socket closed(-1);  // bound but not listening: connections are refused
    ScopedTestHooks route(TestHooks{{{"api.zilvo.test", closed.port()}}, pki_.ca_pem});
    auto response = client().get(url("/hello?device_id=secret-device"),
                                 {{"Authorization", "Bearer secret-token"}});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Connect);
    const std::string& text = response.error().display();
    EXPECT_TRUE(text.starts_with("http connect error: https://api.zilvo.test: ")) << text;
    // Neither the credential nor the query ever reaches an error text.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(HttpTest, TotalTimeoutOfTheRequestReplacesTheClients) {
    server_.routes().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        server_.release.sleep_for(30s);
        res.set_content("late", "text/plain");
    });
    ClientOptions options;
    options.total_timeout = 30s;
    Request request;
    request.url = url("/slow");
    request.total_timeout = 300ms;
    auto response = client(options).send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
}

TEST_F(HttpTest, CancelEndsATransferMidBody) {
    cancel::CancelToken first_chunk_sent;
    server_.routes().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain",
                                         [&](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0) {
                                                 sink.write("part", 4);
                                                 first_chunk_sent.cancel();
                                                 return true;
                                             }
                                             server_.release.sleep_for(30s);
                                             return false;
                                         });
    });
    cancel::CancelToken token;
    std::thread canceller([&] {
        first_chunk_sent.sleep_for(30s);
        token.cancel();
    });
    Request request;
    request.url = url("/stream");
    request.cancel = token;
    auto response = client().send(request);
    canceller.join();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(response.error().display(), "http request cancelled: https://api.zilvo.test");
}

// ---- what is read of a body ------------------------------------------------------------------

class BodyReadTest : public HttpTest {
  protected:
    void SetUp() override {
        HttpTest::SetUp();
        // The head, then `sent` of the body, then nothing until the server stops.
        server_.routes().Get(
            "/stalls", [this](const httplib::Request& req, httplib::Response& res) {
                res.status = std::stoi(req.get_param_value("status"));
                res.set_header("Retry-After", "7");
                const std::string sent = req.get_param_value("sent");
                res.set_chunked_content_provider(
                    "text/plain", [this, sent](std::size_t offset, httplib::DataSink& sink) {
                        if (offset == 0 && !sent.empty()) {
                            sink.write(sent.data(), sent.size());
                            return true;
                        }
                        server_.release.sleep_for(30s);
                        return false;
                    });
            });
    }

    std::expected<Response, Error> fetch(const Client& client, int status, std::string sent,
                                         BodyRead read) {
        Request request;
        request.url = url("/stalls?status=" + std::to_string(status) + "&sent=" + sent);
        request.body_read = [read](int) { return read; };
        return client.send(request);
    }
};

TEST_F(BodyReadTest, SkippedBodyEndsTheAnswerWithItsHead) {
    const Client plain = client();
    for (int status : {401, 429, 200}) {
        auto response = fetch(plain, status, "never-read", BodyRead::Skip);
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->header("retry-after"), "7");
        EXPECT_EQ(response->body, "");
        EXPECT_FALSE(response->body_complete);
    }
    // The policy sees the final status, and only that one.
    std::vector<int> offered;
    Request request;
    request.url = url("/hello");
    request.body_read = [&](int status) {
        offered.push_back(status);
        return BodyRead::Whole;
    };
    auto whole = plain.send(request);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->body, "hello");
    EXPECT_TRUE(whole->body_complete);
    EXPECT_EQ(offered, std::vector<int>{200});
}

TEST_F(BodyReadTest, ExcerptKeepsWhatArrivesWithinItsSizeAndTime) {
    ClientOptions patient;
    patient.excerpt_timeout = 10min;
    patient.excerpt_max_bytes = 4;
    auto sized = fetch(client(patient), 500, "0123456789", BodyRead::Excerpt);
    ASSERT_TRUE(sized.has_value()) << sized.error().display();
    EXPECT_EQ(sized->status, 500);
    EXPECT_EQ(sized->body, "0123");
    EXPECT_FALSE(sized->body_complete);

    ClientOptions brief;
    brief.excerpt_timeout = 100ms;
    auto timed = fetch(client(brief), 503, "", BodyRead::Excerpt);
    ASSERT_TRUE(timed.has_value()) << timed.error().display();
    EXPECT_EQ(timed->status, 503);
    EXPECT_EQ(timed->header("retry-after"), "7");
    EXPECT_EQ(timed->body, "");
    EXPECT_FALSE(timed->body_complete);

    // A body that ends within both is whole.
    Request request;
    request.url = url("/hello");
    request.body_read = [](int) { return BodyRead::Excerpt; };
    auto short_body = client(patient).send(request);
    ASSERT_TRUE(short_body.has_value());
    EXPECT_EQ(short_body->body, "hell");
    auto complete = client().send(request);
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ(complete->body, "hello");
    EXPECT_TRUE(complete->body_complete);
}

TEST_F(HttpTest, CancelledTokenSendsNothing) {
    std::atomic<int> hits{0};
    server_.routes().Get("/count", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    cancel::CancelToken token;
    token.cancel();
    Request request;
    request.url = url("/count");
    request.cancel = token;
    auto response = client().send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(client().get(url("/count")).has_value());
    EXPECT_EQ(hits.load(), 1);
}

TEST_F(HttpTest, InjectedHeadersAreRefusedBeforeSending) {
    std::atomic<int> hits{0};
    server_.routes().Get("/count", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    const Header cases[] = {
        {"x-zilvo-device-name", "pc\r\nX-Injected: 1"},
        {"x-zilvo-device-name", "pc\nX-Injected: 1"},
        {"x-zilvo-device-name", "pc\rX"},
        {"x-zilvo-device-name", std::string("pc\0X", 4)},
        {"x-zilvo-device-name", "pc\x01"},
        {"x-zilvo-device-name", "pc\x7f"},
        {"Authorization", "Bearer secret-token\r\nX-Injected: 1"},
        {"bad name", "v"},
        {"bad:name", "v"},
        {"x-name\r\nX-Injected", "v"},
        {"", "v"},
    };
    const Client c = client();
    for (const Header& header : cases) {
        auto response = c.get(url("/count"), {{"x-fine", "ok"}, header});
        ASSERT_FALSE(response.has_value()) << header.name;
        EXPECT_EQ(response.error().kind, ErrorKind::InvalidHeader);
        const std::string& text = response.error().display();
        EXPECT_TRUE(text.starts_with("http invalid header: ")) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("Injected"), std::string::npos) << text;
    }
    EXPECT_EQ(hits.load(), 0);
    EXPECT_FALSE(is_valid_header_value("a\nb"));
    EXPECT_TRUE(is_valid_header_value("a\tb \xd0\x9f"));
    EXPECT_TRUE(is_valid_header_name("x-zilvo-client-app"));
}

TEST_F(HttpTest, CertificateOfAnotherAuthorityIsRefused) {
    Pki stranger;
    TlsServer other(stranger);
    other.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("should not be read", "text/plain");
    });
    other.start();
    struct Case {
        const char* label;
        std::optional<std::string> extra_ca;
    };
    const Case cases[] = {
        {"built-in roots only", std::nullopt},
        {"the test authority of another server", pki_.ca_pem},
    };
    for (const Case& item : cases) {
        TestHooks hooks;
        hooks.routes = {{"api.zilvo.test", other.port()}};
        hooks.extra_ca_pem = item.extra_ca.value_or("");
        ScopedTestHooks route(std::move(hooks));
        auto response = client().get(url("/hello"));
        ASSERT_FALSE(response.has_value()) << item.label;
        EXPECT_EQ(response.error().kind, ErrorKind::Tls) << item.label;
        EXPECT_TRUE(
            response.error().display().starts_with("http tls error: https://api.zilvo.test: "))
            << response.error().display();
    }
}

TEST_F(HttpTest, HostNamesRouteToTheirOwnLoopbackServers) {
    TlsServer other(pki_);
    other.routes().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("other " + req.get_header_value("Host"), "text/plain");
    });
    other.start();
    ScopedTestHooks routes(TestHooks{
        {{"api.zilvo.test", server_.port()}, {"other.zilvo.test", other.port()}}, pki_.ca_pem});
    const Client c = client();
    auto first = c.get(url("/hello"));
    auto second = c.get("https://other.zilvo.test/hello");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(first->body, "hello");
    EXPECT_EQ(second->body, "other other.zilvo.test");
}

TEST_F(HttpTest, EnvironmentProxiesAreIgnoredUnlessAskedFor) {
    ConnectProxy refusing(std::nullopt);
    ScopedEnv env;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.set(name, proxy);
    }
    auto direct = client().get(url("/hello"));
    ASSERT_TRUE(direct.has_value()) << direct.error().display();
    EXPECT_EQ(direct->body, "hello");
    EXPECT_TRUE(refusing.request_lines().empty());

    ClientOptions options;
    options.proxy = Proxy::from_environment();
    auto proxied = client(options).get(url("/hello"));
    ASSERT_FALSE(proxied.has_value());
    EXPECT_EQ(proxied.error().kind, ErrorKind::Connect) << proxied.error().display();
    EXPECT_EQ(refusing.request_lines().size(), 1u);
}

TEST_F(HttpTest, ExplicitProxyTunnelsEveryRequestEvenWithNoProxySet) {
    ConnectProxy tunnel(server_.port());
    ScopedEnv env;
    env.set("no_proxy", "*");
    env.set("NO_PROXY", "*");
    ClientOptions options;
    options.proxy = Proxy::through("http://127.0.0.1:" + std::to_string(tunnel.port()));
    auto response = client(options).get(url("/hello"));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    const auto lines = tunnel.request_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("CONNECT ")) << lines[0];
}

TEST_F(HttpTest, ProxyFailuresAreConnectErrors) {
    ConnectProxy refusing(std::nullopt);
    Socket closed(-1);
    const std::uint16_t ports[] = {refusing.port(), closed.port()};
    for (std::uint16_t port : ports) {
        ClientOptions options;
        options.proxy = Proxy::through("http://127.0.0.1:" + std::to_string(port));
        auto response = client(options).get(url("/hello"));
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, ErrorKind::Connect) << response.error().display();
    }
}

TEST_F(HttpTest, OffersHttp2AndFallsBackToHttp11) {
    auto response = client().get(url("/hello"));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->http_version, "1.1");
    const auto offered = server_.offered_alpn();
    EXPECT_EQ(offered, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(HttpTest, SpeaksHttp2AndMultiplexesOneConnection) {
    H2Server h2(pki_);
    ScopedTestHooks route(TestHooks{{{"api.zilvo.test", h2.port()}}, pki_.ca_pem});
    const Client c = client();
    auto response = c.get(url("/first"));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->http_version, "2");
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "h2 /first");
    std::vector<std::string> multi;
    for (const Header& header : response->headers) {
        if (header.name == "x-multi") {
            multi.push_back(header.value);
        }
    }
    EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));

    // HTTP/2 carries no reason phrase; the table supplies it.
    auto refused = c.get(url("/status/401"));
    ASSERT_TRUE(refused.has_value()) << refused.error().display();
    EXPECT_EQ(status_text(refused->status), "401 Unauthorized");

    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = "/parallel/" + std::to_string(t);
            auto answer = c.get(url(path));
            if (answer && answer->http_version == "2" && answer->body == "h2 " + path) {
                ++good;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 8);
    EXPECT_EQ(h2.connections(), 1);
}

// Serves "/who" on kept-alive connections and notes each request's client port: one port per
// connection the client opened.
class ClientPorts {
  public:
    void serve(httplib::SSLServer& routes) {
        routes.set_keep_alive_max_count(10);
        routes.Get("/who", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ports_.insert(req.remote_port);
            res.set_content("ok", "text/plain");
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }

  private:
    std::mutex mutex_;
    std::set<int> ports_;
};

TEST_F(HttpTest, SeparateClientsReuseOneConnection) {
    ClientPorts client_ports;
    client_ports.serve(server_.routes());
    for (int i = 0; i < 3; ++i) {
        // The last one closes the connection, so the server can stop at once.
        Headers headers;
        if (i == 2) {
            headers.push_back({"Connection", "close"});
        }
        auto response = client().get(url("/who"), headers);
        ASSERT_TRUE(response.has_value()) << response.error().display();
    }
    EXPECT_EQ(client_ports.count(), 1u);
}

TEST_F(HttpTest, AClientWithoutReuseOpensAConnectionForEveryRequest) {
    ClientPorts client_ports;
    client_ports.serve(server_.routes());
    ClientOptions options;
    options.reuse_connections = false;
    const Client c = client(options);
    for (int i = 0; i < 3; ++i) {
        auto response = c.get(url("/who"));
        ASSERT_TRUE(response.has_value()) << response.error().display();
    }
    EXPECT_EQ(client_ports.count(), 3u);
}

TEST_F(HttpTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
    server_.routes().Get("/id", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_param_value("i"), "text/plain");
    });
    expect_own_answers(client(), 12, "");
}

// ---- a client driven by the threads that send ----------------------------------------------

ClientOptions on_calling_thread() {
    ClientOptions options;
    options.on_calling_thread = true;
    return options;
}

TEST_F(HttpTest, CallingThreadClientKeepsAConnectionOfItsOwn) {
    server_.routes().set_keep_alive_max_count(10);
    std::mutex mutex;
    std::vector<int> ports;
    server_.routes().Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ports.push_back(req.remote_port);
        res.set_content("ok", "text/plain");
    });
    const Client own = client(on_calling_thread());
    const Client shared = client();
    for (const Client* c : {&own, &shared, &own, &shared}) {
        auto response = c->get(url("/who"));
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->body, "ok");
    }
    // Closed at the end, so the server can stop at once.
    for (const Client* c : {&own, &shared}) {
        ASSERT_TRUE(c->get(url("/who"), {{"Connection", "close"}}).has_value());
    }
    ASSERT_EQ(ports.size(), 6u);
    EXPECT_EQ(ports[0], ports[2]);
    EXPECT_EQ(ports[0], ports[4]);
    EXPECT_EQ(ports[1], ports[3]);
    EXPECT_NE(ports[0], ports[1]);
}

TEST_F(HttpTest, CallingThreadClientServesConcurrentSendersInTurn) {
    // Slow answers, so that senders queue behind one another's transfers.
    server_.routes().Get("/id", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("ms")) {
            server_.release.sleep_for(
                std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
        }
        res.set_content(req.get_param_value("i"), "text/plain");
    });
    expect_own_answers(client(on_calling_thread()), 8, "&ms=");
}

TEST_F(HttpTest, CallingThreadClientEndsOnCancelAndOnItsTimeOut) {
    server_.routes().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        server_.release.sleep_for(30s);
        res.set_content("late", "text/plain");
    });
    const Client c = client(on_calling_thread());
    Request timed;
    timed.url = url("/slow");
    timed.total_timeout = 300ms;
    auto late = c.send(timed);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, ErrorKind::Timeout);

    // Cancelled from another thread while the sender itself waits for the answer.
    cancel::CancelToken token;
    cancel::CancelToken asked;
    server_.routes().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
        asked.cancel();
        server_.release.sleep_for(30s);
        res.set_content("late", "text/plain");
    });
    std::thread canceller([&] {
        asked.sleep_for(30s);
        token.cancel();
    });
    Request held;
    held.url = url("/held");
    held.cancel = token;
    auto cancelled = c.send(held);
    canceller.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().display(), "http request cancelled: https://api.zilvo.test");
}

TEST(HttpClient, RefusesUnusableOptionsAndUrls) {
    ClientOptions bad_proxy;
    bad_proxy.proxy = Proxy::through("not a url");
    EXPECT_FALSE(Client::create(bad_proxy).has_value());
    ClientOptions zero;
    zero.total_timeout = 0ms;
    EXPECT_FALSE(Client::create(zero).has_value());
    ClientOptions agent;
    agent.user_agent = "agent\r\nX: 1";
    EXPECT_FALSE(Client::create(agent).has_value());

    auto client = Client::create({});
    ASSERT_TRUE(client.has_value());
    for (const char* url : {"not a url", "ftp://127.0.0.1/file", "file:///etc/passwd", ""}) {
        auto response = client->get(url);
        ASSERT_FALSE(response.has_value()) << url;
        EXPECT_EQ(response.error().kind, ErrorKind::Other) << url;
        EXPECT_TRUE(response.error().display().starts_with("http request error: "))
            << response.error().display();
    }
    Request get_with_body;
    get_with_body.url = "https://127.0.0.1/";
    get_with_body.body = "x";
    EXPECT_FALSE(client->send(get_with_body).has_value());
}

// ---------------------------------------------------------------------------------------------
// The store of roots read on demand.

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// As TLS does: true when the leaf chains to a root the store trusts.
bool verifies(X509_STORE* store, X509* leaf) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    const bool ok =
        X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
}

std::size_t certificates_in(X509_STORE* store) {
    X509_STORE_lock(store);
    std::size_t count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
    }
    X509_STORE_unlock(store);
    return count;
}

// Pki's roots are named "ZILVO Test Root" by default: two roots of one subject, told apart by
// their key, beside a root of its own name.
struct RootSet {
    Pki other{"Another Root"};
    Pki first, second, stranger;
    std::vector<std::string> texts{other.ca_pem, "-----BEGIN CERTIFICATE-----\nbroken\n",
                                   first.ca_pem + to_pem(second.ca.get())};
    std::vector<std::string_view> views{texts.begin(), texts.end()};
};

TEST(RootStore, ARootIsReadOnlyWhenAChainEndsInIt) {
    RootSet roots;
    StorePtr store(root_store::make(roots.views), X509_STORE_free);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(certificates_in(store.get()), 2u) << "only the two roots of one subject at once";
    EXPECT_TRUE(verifies(store.get(), roots.second.server.get()));
    EXPECT_TRUE(verifies(store.get(), roots.first.server.get()));
    EXPECT_EQ(certificates_in(store.get()), 2u);
    EXPECT_TRUE(verifies(store.get(), roots.other.server.get()));
    EXPECT_EQ(certificates_in(store.get()), 3u);
    EXPECT_TRUE(verifies(store.get(), roots.other.server.get()));
    // Its issuer's name is theirs, its key is neither's.
    EXPECT_FALSE(verifies(store.get(), roots.stranger.server.get()));
    EXPECT_EQ(certificates_in(store.get()), 3u);
}

TEST(RootStore, AChainOfAnUnknownKeyUnderAKnownNameIsRefused) {
    RootSet roots;
    StorePtr store(root_store::make(roots.views), X509_STORE_free);
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(verifies(store.get(), roots.stranger.server.get()));
    EXPECT_TRUE(verifies(store.get(), roots.first.server.get()));
}

TEST(RootStore, ExtraCertificatesAreTrustedAtOnceAndAStoreOfNothingIsNone) {
    RootSet roots;
    const std::string_view only_other[] = {roots.views[0]};
    StorePtr store(root_store::make(only_other, roots.stranger.ca_pem), X509_STORE_free);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(certificates_in(store.get()), 1u);
    EXPECT_TRUE(verifies(store.get(), roots.stranger.server.get()));
    EXPECT_FALSE(verifies(store.get(), roots.first.server.get()));
    EXPECT_TRUE(verifies(store.get(), roots.other.server.get()));

    const std::string_view broken[] = {roots.views[1]};
    EXPECT_EQ(root_store::make(broken), nullptr);
    EXPECT_EQ(root_store::make({}, "not a certificate"), nullptr);
    StorePtr extra_only(root_store::make({}, roots.first.ca_pem), X509_STORE_free);
    ASSERT_NE(extra_only, nullptr);
    EXPECT_TRUE(verifies(extra_only.get(), roots.first.server.get()));
}

// The first chains of a shared store arrive on many threads at once: each finds its root, and
// the store keeps one copy of it.
TEST(RootStore, ChainsOnManyThreadsAtOnceShareOneCopyOfTheirRoot) {
    RootSet roots;
    StorePtr store(root_store::make(roots.views), X509_STORE_free);
    ASSERT_NE(store, nullptr);
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
            X509* leaf = i % 3 == 0   ? roots.first.server.get()
                         : i % 3 == 1 ? roots.second.server.get()
                                      : roots.other.server.get();
            verified += verifies(store.get(), leaf) ? 1 : 0;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(verified.load(), 12);
    EXPECT_EQ(certificates_in(store.get()), 3u);
}

}  // namespace
}  // namespace zilvo::http
