/*
 * Drives a running TestService from the outside: a libcurl client sends real HTTPS requests, and
 * the tests compare the replies with what the service recorded and stored. A Call describes one
 * request, Caller turns it into a transfer and fills a Reply, and the free send does the same on a
 * connection of its own. Device holds one identity and renders it as headers, query and
 * registration body, which agree with one another unless a test alters one of them. Registration
 * has to precede lease and profile calls, because it stores the id and credential that later
 * headers carry. The last test starts the standalone program as a child process and reaches it
 * through a pipe and HTTPS.
 */
#include "support/test_service/test_service.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace zilvo::test_service {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- a plain libcurl client, routed to the service like the real client is ------------------

struct Reply {
    // Transport result, kept apart from the HTTP status: a body that breaks off gives status 200
    // together with an error code here.
    CURLcode code = CURLE_OK;
    // Stays 0 when no status line arrived, which is how a test tells a stall before the status
    // from one in the middle of the body.
    long status = 0;
    // New connections the call made.
    long connects = 0;
    // Keeps whatever arrived even when the transfer failed, so tests of cut and stalled bodies can
    // compare the prefix.
    std::string body;
    HeaderList headers;

    // Copies the headers into a throwaway RecordedRequest to reuse its lookup, so replies and
    // recorded requests are searched by the same case-insensitive, first-match rule.
    std::optional<std::string> header(std::string_view name) const {
        RecordedRequest lookup;
        lookup.headers = headers;
        return lookup.header(name);
    }
    // Throws when the body is not JSON, which fails the running test; check the status first where
    // an empty or plain-text answer is possible.
    json body_json() const { return json::parse(body); }
};

// The defaults form a complete request, a GET of /api/ping that the service answers with 204, so
// tests can pass {} when the request itself does not matter.
struct Call {
    std::string method = "GET";
    std::string path = "/api/ping";
    HeaderList headers;
    // Nothing sends the method name with no body at all; an empty string still makes a request
    // with a body of length 0.
    std::optional<std::string> body;
    std::string host = std::string(hosts::kAppHost);
    // When false, verification stays on but libcurl falls back to its default CA store, which does
    // not hold the CA this service made for itself.
    bool trust_ca = true;
    bool offer_h2 = false;
    // Bounds the whole transfer, so an answer stalled for kForever ends as a time-out instead of
    // hanging the test run.
    long timeout_ms = 15000;
    // Ends the transfer once this many body bytes are in.
    std::optional<std::size_t> stop_after_bytes;
};

// Shorthand for the fields that vary most; host, CA, protocol and time-out keep their defaults and
// can be changed on the returned value.
Call call(std::string method, std::string path, HeaderList headers = {},
          std::optional<std::string> body = std::nullopt) {
    Call made;
    made.method = std::move(method);
    made.path = std::move(path);
    made.headers = std::move(headers);
    made.body = std::move(body);
    return made;
}

// Refers to the body string instead of owning it, so that string has to outlive the transfer.
struct BodySink {
    std::string& body;
    std::optional<std::size_t> stop_after;
};

// libcurl write callback. A return value other than the number of bytes offered makes libcurl
// abort the transfer with CURLE_WRITE_ERROR.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
    auto* sink = static_cast<BodySink*>(out);
    sink->body.append(data, size * count);
    // The check follows the append, so the bytes that reached the limit are kept. With a limit of
    // 5 and "hello" received, 5 >= 5 returns 0 and ends the call at once. A larger chunk is kept
    // whole, so the body can exceed the limit.
    if (sink->stop_after && sink->body.size() >= *sink->stop_after)
        return 0;
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For an empty value nothing but blanks and the line end is left, so the search gives
        // npos, npos + 1 wraps to 0 and the whole text is erased, leaving an empty value.
        value.erase(value.find_last_not_of("\r\n ") + 1);
        static_cast<HeaderList*>(out)->emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}

// One client's handle: calls made through it may ride on a connection an earlier call opened.
class Caller {
  public:
    // Keeps a reference, so the service must outlive the Caller. The routes are built once and
    // stay valid across stop_listening and resume_listening, because the port does not change.
    explicit Caller(const TestService& service) : service_(service), curl_(curl_easy_init()) {
        for (const auto& entry : service.connect_to_entries()) {
            // libcurl copies the text into the list, so the entries returned by the service may go
            // away after the loop.
            routes_ = curl_slist_append(routes_, entry.c_str());
        }
    }
    // The handle goes first because it still points at the route list, which libcurl does not
    // copy.
    ~Caller() {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(routes_);
    }
    // A copy would share the handle and the list, and both would be released twice.
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // Sets up the transfer from nothing, blocks until it ends and reports a failure in Reply::code
    // instead of throwing, since many tests expect one.
    Reply send(const Call& call) {
        Reply reply;
        // Only the options go: the handle keeps its connections.
        curl_easy_reset(curl_);
        // Stays null when the call has no headers, which leaves libcurl with the headers it sends
        // by itself.
        curl_slist* headers = nullptr;
        for (const auto& [name, value] : call.headers) {
            // A header named like one of libcurl's own replaces it, which is how post_json turns
            // the default form content type into JSON.
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        }
        const std::string url = "https://" + call.host + call.path;
        // The copy flag makes libcurl take its own copy of the PEM text. The cast is needed
        // because curl_blob has a non-const pointer.
        curl_blob ca{const_cast<char*>(service_.ca_pem().data()), service_.ca_pem().size(),
                     CURL_BLOB_COPY};
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // Redirects just the TCP connection to 127.0.0.1. The URL keeps the real host, so the SNI
        // name, the Host header and the certificate check all use that name.
        curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, routes_);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        if (call.trust_ca)
            curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
        // Replaces the method word alone; whether a body goes out depends on the option set next.
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        // libcurl keeps this pointer without copying, so call.body has to live until the transfer
        // ends. No size is given, so the body is read up to its first zero byte and must be text.
        if (call.body)
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, call.body->c_str());
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, call.timeout_ms);
        // Keeps libcurl from using signals for time-outs, which matters because one test runs send
        // on a second thread.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        // The HTTP/2 setting offers it in the TLS handshake and still accepts HTTP/1.1 when the
        // server picks that.
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION,
                         call.offer_h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        BodySink sink{reply.body, call.stop_after_bytes};
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        // The values read below belong to this transfer: the connection count is 0 when it rode on
        // a connection kept from an earlier call.
        reply.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.connects);
        // Must wait until the transfer is over, as libcurl uses the list in place. The handle
        // still holds the old pointer, and the reset at the start of the next send drops it before
        // use.
        curl_slist_free_all(headers);
        return reply;
    }

  private:
    const TestService& service_;
    // Owns the kept connections, so it has to live across calls for reuse to happen. A libcurl
    // handle may serve one thread at a time.
    CURL* curl_;
    curl_slist* routes_ = nullptr;
};

// A new Caller per request means a new handle with no kept connections, so changes of TLS mode or
// listener show up in the very next call whatever the service's options are.
Reply send(const TestService& service, const Call& call) {
    return Caller(service).send(call);
}

// Takes the headers by value so that the content type can be added without touching the caller's
// list.
Reply post_json(const TestService& service, const std::string& path, const json& body,
                HeaderList headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return send(service, call("POST", path, headers, body.dump()));
}

// Percent-encodes byte by byte, so a space becomes %20 and a Cyrillic letter two escapes. libcurl
// allocates the result, which has to go back through curl_free after the copy.
std::string escape(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

// ---- a device identity made the way the client makes it --------------------------------------

struct Device {
    // The raw keys are kept next to the hex form because signing and the fingerprint hash work on
    // bytes, while headers and JSON carry text.
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    std::string installation_id;
    std::string public_hex;
    std::string fingerprint;
    // Not ASCII on purpose: the name travels as UTF-8 in a header and in JSON, and percent-encoded
    // in the query, and the service compares these forms with one another.
    std::string name = "Рабочий ПК";
    std::string legacy_id = "legacy-4f1c2b";
    // Id and credential stay empty until register_with stores them; headers, query and
    // registration all change their output once they are set.
    std::optional<std::string> id;
    std::optional<std::string> credential;

    // Draws a new key pair and installation id for each object, so two Devices are two different
    // devices to the service.
    Device() {
        crypto_sign_keypair(public_key, secret_key);
        unsigned char random[16];
        randombytes_buf(random, sizeof random);
        installation_id = hex(random, sizeof random);
        public_hex = hex(public_key, sizeof public_key);
        // The order and form of the input are part of the rule: the label, the installation id as
        // its 32 hex characters, then the 32 raw key bytes, with no separators. Hashing public_hex
        // instead of the raw key would give another digest, and the service would refuse the
        // headers.
        crypto_hash_sha256_state state;
        crypto_hash_sha256_init(&state);
        crypto_hash_sha256_update(
            &state, reinterpret_cast<const unsigned char*>(hosts::kFingerprintLabel.data()),
            hosts::kFingerprintLabel.size());
        crypto_hash_sha256_update(&state,
                                  reinterpret_cast<const unsigned char*>(installation_id.data()),
                                  installation_id.size());
        crypto_hash_sha256_update(&state, public_key, sizeof public_key);
        unsigned char digest[32];
        crypto_hash_sha256_final(&state, digest);
        // The prefix and 64 hex digits make 70 characters; the service expects the prefix in
        // headers, query and body alike.
        fingerprint = "fp_v2:" + hex(digest, sizeof digest);
    }

    // libsodium writes two digits per byte and a terminating zero, so the buffer has one extra
    // place, which is dropped afterwards: 16 bytes need 33 characters and give a text of 32.
    static std::string hex(const unsigned char* data, std::size_t size) {
        std::string out(size * 2 + 1, '\0');
        sodium_bin2hex(out.data(), out.size(), data, size);
        out.pop_back();
        return out;
    }

    // Signs the text byte for byte as received, so a payload must not be parsed and written out
    // again first. The length output may be null because a detached signature has a fixed size,
    // here 64 bytes or 128 hex digits.
    std::string sign(const std::string& payload) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                             secret_key);
        return hex(signature, sizeof signature);
    }

    // Builds the full header set from the current fields, so a test that alters id, credential or
    // name afterwards presents the altered device.
    HeaderList headers(const std::string& token) const {
        HeaderList list = {
            {"Authorization", "Bearer " + token},
            {"x-zilvo-client-app", "zilvo-desktop"},
            {"x-zilvo-client-capabilities",
             "managed-sing-box-config-v1,offline-uri-fallback-v1,transport-capabilities-v1"},
            {"x-zilvo-client-version", "2.5.1"},
            {"x-zilvo-os-version", "Windows 11 23H2"},
            {"x-zilvo-device-name", name},
            {"x-zilvo-platform", "windows"},
            {"x-zilvo-installation-id", installation_id},
            {"x-zilvo-legacy-device-id", legacy_id},
            {"x-zilvo-fingerprint-version", "2"},
            {"x-zilvo-fingerprint-hash", fingerprint},
            {"x-zilvo-device-public-key", public_hex},
        };
        if (id)
            list.emplace_back("x-zilvo-device-id", *id);
        // A credential means nothing without the device it belongs to, so it goes out just when
        // both are known.
        if (id && credential)
            list.emplace_back("x-zilvo-device-credential", *credential);
        return list;
    }

    // Repeats the identity of headers() as a query string. The service compares the two, so a
    // value changed here has to change there too.
    std::string query() const {
        // Before registration there is no id and the legacy one stands in, so the query starts
        // "device_id=legacy-4f1c2b&legacy_device_id=legacy-4f1c2b".
        const std::pair<const char*, std::string> pairs[] = {
            {"device_id", id.value_or(legacy_id)},
            {"legacy_device_id", legacy_id},
            {"installation_id", installation_id},
            {"device_name", name},
            {"device_os", "windows"},
            {"platform", "windows"},
            {"client_app", "zilvo-desktop"},
            {"client_version", "2.5.1"},
            {"fingerprint_version", "2"},
            {"fingerprint_hash", fingerprint},
            {"device_public_key", public_hex},
        };
        std::string out;
        for (const auto& [key, value] : pairs) {
            if (!out.empty()) {
                out += '&';
            }
            // The keys are plain ASCII names and go in as they are; the values need escaping
            // because of the colon in the fingerprint and the Cyrillic device name.
            out.append(key).append("=").append(escape(value));
        }
        return out;
    }

    // The values must match those in headers(), or the service answers 400. An unregistered device
    // sends deviceId as null instead of leaving it out, and fingerprintVersion is a number here
    // but text in the headers and query.
    json registration() const {
        json body = {{"clientApp", "zilvo-desktop"},
                     {"clientVersion", "2.5.1"},
                     {"deviceId", id ? json(*id) : json(nullptr)},
                     {"deviceName", name},
                     {"devicePublicKey", public_hex},
                     {"fingerprintHash", fingerprint},
                     {"fingerprintVersion", 2},
                     {"installationId", installation_id},
                     {"legacyDeviceId", legacy_id},
                     {"osVersion", "Windows 11 23H2"},
                     {"platform", "windows"}};
        // A valid credential is what spares a known device the challenge, so it is added as soon
        // as there is one.
        if (credential)
            body["deviceCredential"] = *credential;
        return body;
    }

    // Registration with the challenge round trip; stores the issued id and credential.
    void register_with(const TestService& service, const std::string& token) {
        // Without a proof in the body, a new device gets a challenge instead of a credential,
        // given the default challenge_new_devices. A failed ASSERT leaves this function but not
        // the calling test, which then goes on with id and credential empty.
        const Reply first =
            post_json(service, "/api/v2/devices/register", registration(), headers(token));
        ASSERT_EQ(first.status, 200) << first.body;
        const json challenge = first.body_json().at("challenge");
        // The second round repeats the whole identity body and adds challenge id and signature
        // together; one without the other is refused.
        json proof = registration();
        proof["challengeId"] = challenge.at("id");
        proof["signature"] = sign(challenge.at("payload").get<std::string>());
        const Reply second = post_json(service, "/api/v2/devices/register", proof, headers(token));
        ASSERT_EQ(second.status, 200) << second.body;
        // From here on headers(), query() and registration() identify the device by its issued id.
        id = second.body_json().at("currentDevice").at("id").get<std::string>();
        credential = second.body_json().at("deviceCredential").get<std::string>();
    }
};

// ---- the wire: recording, TLS, refused connections -------------------------------------------

TEST(TestServiceWire, RecordsMethodTargetQueryHeadersBodyAndServerName) {
    // The missing bearer token is deliberate: the request is refused with 401 and still has to be
    // recorded in full, with the reason.
    TestService service;
    const Reply reply =
        send(service, call("POST", "/api/app/telemetry?b=2&a=x%3Ay+z&a=again",
                           {{"X-Second", "B"}, {"x-first", "  Кириллица  "}}, "{\"k\":1}"));
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 401);  // no bearer token

    const auto recorded = service.requests_to("POST", "/api/app/telemetry");
    ASSERT_EQ(recorded.size(), 1u);
    const RecordedRequest& request = recorded[0];
    EXPECT_EQ(request.target, "/api/app/telemetry?b=2&a=x%3Ay+z&a=again");
    EXPECT_EQ(request.raw_query, "b=2&a=x%3Ay+z&a=again");
    // Form decoding turns %3A into a colon and + into a space, so "x%3Ay+z" reads "x:y z".
    // Repeated keys stay as separate pairs in order, and query_value takes the first.
    const std::vector<std::pair<std::string, std::string>> query = {
        {"b", "2"}, {"a", "x:y z"}, {"a", "again"}};
    EXPECT_EQ(request.query, query);
    EXPECT_EQ(request.query_value("a"), "x:y z");
    EXPECT_EQ(request.body, "{\"k\":1}");
    EXPECT_EQ(request.server_name, hosts::kAppHost);
    EXPECT_EQ(request.header("HOST"), hosts::kAppHost);
    // The spaces around the value were sent on the wire; recording trims them but leaves the UTF-8
    // text alone.
    EXPECT_EQ(request.header("x-FIRST"), "Кириллица");
    EXPECT_EQ(request.refusal, "missing or unknown bearer token");
    EXPECT_FALSE(request.programmed);
    // Names keep their case and the order they were sent in.
    auto position = [&](std::string_view name) {
        // Gives headers.size() for a name that was not recorded in exactly this case. The second
        // check below therefore proves that "x-first" is present, and the first one that
        // "X-Second" stands before it.
        for (std::size_t i = 0; i < request.headers.size(); ++i) {
            if (request.headers[i].first == name)
                return i;
        }
        return request.headers.size();
    };
    EXPECT_LT(position("X-Second"), position("x-first"));
    EXPECT_LT(position("x-first"), request.headers.size());
}

TEST(TestServiceWire, AnswersInHttp11WhenOfferedHttp2AndTakesLargeBodies) {
    TestService service;
    // A standing answer also works for a path without default behaviour, which would otherwise get
    // 404.
    service.set_answer("POST", "/upload", Answer::empty(204));
    const std::string large(3 * 1024 * 1024, 'z');  // big enough for "expect: 100-continue"
    Call upload = call("POST", "/upload", {}, large);
    upload.offer_h2 = true;
    const Reply reply = send(service, upload);
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(service.requests().at(0).body.size(), large.size());
    // libcurl added this header by itself; the full body size above shows that the upload went
    // ahead after it.
    EXPECT_EQ(service.requests().at(0).header("expect"), "100-continue");
}

TEST(TestServiceWire, EveryServiceHostIsCoveredByTheCertificate) {
    TestService service;
    // Verification is on, so CURLE_OK here means that the certificate covers this very name.
    for (const auto host : hosts::kServiceHosts) {
        Call call;
        call.host = std::string(host);
        const Reply reply = send(service, call);
        EXPECT_EQ(reply.code, CURLE_OK) << host;
        EXPECT_EQ(reply.status, 204) << host;
    }
}

TEST(TestServiceWire, TlsFailuresAreRefusedByAVerifyingClient) {
    TestService service;
    struct Case {
        TlsMode mode;
        bool trust_ca;
        CURLcode expected;
    };
    // The rows fail for different reasons: the client lacks the CA, the certificate comes from
    // another CA, or its host name does not fit. The good case comes last, which also shows that
    // the mode can be switched back.
    const Case cases[] = {
        {TlsMode::Trusted, false, CURLE_PEER_FAILED_VERIFICATION},
        {TlsMode::UnknownCa, true, CURLE_PEER_FAILED_VERIFICATION},
        {TlsMode::WrongHost, true, CURLE_PEER_FAILED_VERIFICATION},
        {TlsMode::Trusted, true, CURLE_OK},
    };
    for (const auto& test : cases) {
        // Takes effect for the request below because send opens a new connection and so makes a
        // new handshake.
        service.set_tls_mode(test.mode);
        Call call;
        call.trust_ca = test.trust_ca;
        EXPECT_EQ(send(service, call).code, test.expected) << static_cast<int>(test.mode);
    }
    EXPECT_EQ(service.requests().size(), 1u);  // only the trusted handshake got to a request
}

// The port has to survive the pause, since clients hold routes with the port number in them.
TEST(TestServiceWire, StoppedListenerRefusesConnectionsUntilResumed) {
    TestService service;
    const auto port = service.port();
    service.stop_listening();
    EXPECT_EQ(send(service, {}).code, CURLE_COULDNT_CONNECT);
    service.resume_listening();
    EXPECT_EQ(service.port(), port);
    EXPECT_EQ(send(service, {}).status, 204);
}

// ---- programmed answers ----------------------------------------------------------------------

TEST(TestServiceAnswers, QueueThenStandingAnswerThenDefault) {
    // The five calls trace the precedence: 500 and 429 come from the queue in the order they were
    // added, 503 twice from the standing answer, which is not used up, and 204 from the default
    // once the answers are cleared.
    TestService service;
    service.enqueue("GET", "/api/ping", Answer::empty(500));
    service.enqueue("GET", "/api/ping",
                    Answer::json(429, {{"error", "slow down"}}).with_header("retry-after", "120"));
    service.set_answer("GET", "/api/ping", Answer::text(503, "maintenance"));

    const Reply first = send(service, {});
    const Reply second = send(service, {});
    const Reply third = send(service, {});
    const Reply fourth = send(service, {});
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.header("retry-after"), "120");
    EXPECT_EQ(second.body_json(), json({{"error", "slow down"}}));
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(fourth.status, 503);
    service.clear_answers();
    EXPECT_EQ(send(service, {}).status, 204);
    EXPECT_TRUE(service.requests().at(0).programmed);
    EXPECT_FALSE(service.requests().back().programmed);
}

// Two calls on one client: with kept connections the second rides on the first one's
// connection, and a programmed fault still ends its own.
TEST(TestServiceAnswers, ConnectionsAreKeptOnlyWhenAsked) {
    for (const bool keep : {false, true}) {
        ServiceOptions options;
        options.keep_connections = keep;
        TestService service(options);
        Caller caller(service);
        auto connects_of_next = [&] {
            // The calls go through one Caller; the free send would open a new connection each time
            // and hide the difference.
            const Reply reply = caller.send({});
            EXPECT_EQ(reply.code, CURLE_OK) << keep;
            EXPECT_EQ(reply.status, 204) << keep;
            return reply.connects;
        };
        EXPECT_EQ(connects_of_next(), 1) << keep;
        EXPECT_EQ(connects_of_next(), keep ? 0 : 1) << keep;
        Answer cut = Answer::text(200, "cut short here");
        // The declared length stays 14 while just "cut" is sent, so the service has to close the
        // connection to end the answer.
        cut.cut_after_bytes = 3;
        service.enqueue("GET", "/api/ping", cut);
        EXPECT_NE(caller.send({}).code, CURLE_OK) << keep;
        // The fault closed the connection in both modes, so the next call needs a new one. The
        // four requests counted below are two plain ones, the cut one and this one.
        EXPECT_EQ(connects_of_next(), 1) << keep;
        EXPECT_EQ(service.requests().size(), 4U) << keep;
    }
}

// The answers are queued on a route that has its own default behaviour, so a match also shows that
// the programmed answer wins over it. One queued answer serves one row, so nothing carries over to
// the next.
TEST(TestServiceAnswers, HtmlEmptyRedirectAndCustomReason) {
    TestService service;
    struct Case {
        Answer answer;
        long status;
        std::string body;
        std::string header;
        std::string header_value;
    };
    const Case cases[] = {
        {Answer::html(502), 502, "<!DOCTYPE html><html><body>Bad gateway</body></html>",
         "content-type", "text/html; charset=utf-8"},
        {Answer::empty(204), 204, "", "connection", "close"},
        {Answer::text(200, ""), 200, "", "content-length", "0"},
        {Answer::redirect(302, "https://zilvo.example/elsewhere"), 302,
         "<html><body>Moved</body></html>", "location", "https://zilvo.example/elsewhere"},
    };
    for (const auto& test : cases) {
        service.enqueue("POST", "/api/app/auth/desktop", test.answer);
        const Reply reply = send(service, call("POST", "/api/app/auth/desktop", {}, "{}"));
        EXPECT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, test.status);
        EXPECT_EQ(reply.body, test.body);
        EXPECT_EQ(reply.header(test.header), test.header_value) << test.status;
    }
    // 299 has no standard phrase, so the text set here fills the status line; without it the
    // service would have only the placeholder that reason_phrase returns.
    Answer odd = Answer::empty(299);
    odd.reason = "Strange";
    service.enqueue("GET", "/api/ping", odd);
    EXPECT_EQ(send(service, {}).status, 299);
    EXPECT_EQ(reason_phrase(401), "Unauthorized");
    EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

TEST(TestServiceAnswers, StallsHoldTheAnswerUntilTheClientGivesUpOrTheyAreReleased) {
    TestService service;
    // Before the status line: the client times out with no status at all.
    service.enqueue("GET", "/api/ping", Answer::empty(204).delayed(kForever));
    Call impatient;
    // Far shorter than the stall of an hour, so the client gives up first and no status is seen.
    impatient.timeout_ms = 300;
    const Reply early = send(service, impatient);
    EXPECT_EQ(early.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(early.status, 0);

    // In the middle of the body: the status and the first bytes arrive, then nothing.
    service.enqueue("GET", "/api/ping",
                    Answer::text(200, "hello world").stalled_mid_body(5, kForever));
    Call first_bytes;
    // Ends the transfer as soon as "hello" is in, so this part does not depend on a timer. The
    // write error expected below is the client's own stop, not a fault of the service.
    first_bytes.stop_after_bytes = 5;
    const Reply middle = send(service, first_bytes);
    EXPECT_EQ(middle.code, CURLE_WRITE_ERROR);
    EXPECT_EQ(middle.status, 200);
    EXPECT_EQ(middle.body, "hello");

    // Released: the same stall completes the answer.
    service.clear_requests();
    service.enqueue("GET", "/api/ping",
                    Answer::text(200, "hello world").stalled_mid_body(5, kForever));
    // send blocks until the body is complete, so it runs on another thread while this one releases
    // the stall. Should the wait below fail, the future's destructor still waits for the transfer,
    // which its 15-second time-out bounds.
    auto pending = std::async(std::launch::async, [&] { return send(service, {}); });
    // Makes sure the request has reached the service before the release. The two earlier pings had
    // to be cleared first, or they would satisfy this wait at once.
    ASSERT_TRUE(service.wait_for_requests("GET", "/api/ping"));
    service.release_stalls();
    const Reply released = pending.get();
    EXPECT_EQ(released.code, CURLE_OK);
    EXPECT_EQ(released.body, "hello world");
}

TEST(TestServiceAnswers, CutBodiesAndDroppedConnectionsAreTransportFailures) {
    TestService service;
    // Ten bytes are declared and four sent before the close, which libcurl reports as a partial
    // file with "0123" kept.
    service.enqueue("GET", "/api/ping", Answer::text(200, "0123456789").cut_after(4));
    const Reply cut = send(service, {});
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.body, "0123");

    // The request is read but not one byte comes back, so libcurl reports an empty reply instead
    // of a partial one.
    service.enqueue("GET", "/api/ping", Answer::dropped());
    EXPECT_EQ(send(service, {}).code, CURLE_GOT_NOTHING);

    // Two bytes are sent where 65537 are declared, so the client still waits for 65535 and cannot
    // succeed. What counts is that the declared length reaches the client; the exact error is left
    // open.
    Answer oversized = Answer::text(200, "{}");
    oversized.content_length = 65537;
    service.enqueue("GET", "/api/ping", oversized);
    const Reply declared = send(service, {});
    EXPECT_EQ(declared.header("content-length"), "65537");
    EXPECT_NE(declared.code, CURLE_OK);
}

// ---- default behaviour: sign-in --------------------------------------------------------------

TEST(TestServiceSignIn, TelegramFlowFromStartToFinalizeAndRevoke) {
    TestService service;
    const Reply start = post_json(service, "/api/app/auth/desktop", {{"action", "start"}});
    ASSERT_EQ(start.status, 200);
    const json login = start.body_json().at("login");
    EXPECT_EQ(login.at("status"), "pending");
    const std::string selector = login.at("selector");
    const std::string secret = login.at("secret");
    EXPECT_EQ(login.at("telegramUrl"), std::string(hosts::kBotUrl) + "?start=login_" + selector);
    EXPECT_TRUE(login.at("websiteUrl").get<std::string>().starts_with(hosts::kAccountPage));
    EXPECT_EQ(login.at("pollAfterMs"), 2000);
    EXPECT_TRUE(login.at("expiresAt").is_string());

    // Selector and secret together identify the sign-in, so one body serves each poll from pending
    // to revoked.
    const json status = {{"action", "status"}, {"secret", secret}, {"selector", selector}};
    auto poll = [&] {
        return post_json(service, "/api/app/auth/desktop", status).body_json().at("login");
    };
    EXPECT_EQ(poll().at("status"), "pending");
    service.open_login(selector);
    EXPECT_EQ(poll().at("status"), "opened");
    // Without a token argument a new account is made, and the token returned is the credential the
    // next poll delivers.
    const std::string token = service.approve_login(selector);
    // Compares the whole object, so a further key in the authenticated answer would fail the test
    // too.
    EXPECT_EQ(poll(), json({{"status", "authenticated"}, {"credential", token}}));

    const HeaderList bearer = {{"Authorization", "Bearer " + token}};
    EXPECT_EQ(post_json(service, "/api/app/auth/desktop/session", {{"action", "finalize"}}, bearer)
                  .status,
              204);
    EXPECT_TRUE(service.token_finalized(token));
    EXPECT_EQ(
        post_json(service, "/api/app/auth/desktop/session", {{"action", "revoke"}}, bearer).status,
        204);
    EXPECT_FALSE(service.token_active(token));
    // The poll follows the token's state: once the session is revoked, the sign-in reports it, and
    // the same bearer is no longer accepted.
    EXPECT_EQ(poll().at("status"), "revoked");
    EXPECT_EQ(post_json(service, "/api/app/auth/desktop/session", {{"action", "finalize"}}, bearer)
                  .status,
              401);

    // A known selector with a wrong secret is answered like an unknown sign-in, with 404 instead
    // of a status.
    const json wrong_secret = {{"action", "status"}, {"secret", "x"}, {"selector", selector}};
    EXPECT_EQ(post_json(service, "/api/app/auth/desktop", wrong_secret).status, 404);
}

TEST(TestServiceSignIn, CodeAttemptsAndCancellation) {
    TestService service;
    const Device device;
    // The token is known before the code is used, so the test can compare it with the credential
    // delivered later.
    const std::string token = service.add_login_code("123456");
    auto code = [&](const std::string& value, const std::string& attempt,
                    const std::string& fingerprint) {
        return post_json(
            service, "/api/app/auth/desktop",
            {{"action", "code"}, {"attempt", attempt}, {"code", value}, {"device", fingerprint}});
    };
    // An unknown code is an ordinary answer with status "expired", whereas a malformed fingerprint
    // is a bad request. Neither uses up the good code, as the next call shows.
    EXPECT_EQ(code("654321", "a1", device.fingerprint).body_json()["login"]["status"], "expired");
    EXPECT_EQ(code("123456", "a1", "not-a-fingerprint").status, 400);
    EXPECT_EQ(code("123456", "a1", device.fingerprint).body_json()["login"],
              json({{"status", "authenticated"}, {"credential", token}}));
    // The same attempt may ask again; another attempt may not reuse the code.
    EXPECT_EQ(code("123456", "a1", device.fingerprint).body_json()["login"]["status"],
              "authenticated");
    EXPECT_EQ(code("123456", "a2", device.fingerprint).body_json()["login"]["status"], "expired");

    // Cancelling the attempt withdraws the sign-in it produced.
    EXPECT_EQ(
        post_json(service, "/api/app/auth/desktop", {{"action", "cancel_code"}, {"attempt", "a1"}})
            .status,
        200);
    // The cancelled attempt had already delivered this token, so cancelling has to end the session
    // as well as the attempt.
    EXPECT_FALSE(service.token_active(token));
    EXPECT_EQ(post_json(service, "/api/app/auth/desktop", {{"action", "nonsense"}}).status, 400);
}

// The demo's way back in: each code used or cancelled is followed by a fresh one, for a new
// session of the same holder, and nothing else changes.
TEST(TestServiceSignIn, RenewedCodesSignInAgainAfterASignOut) {
    // Declared before the service because the callback writes into it; it is then destroyed after
    // the service.
    std::vector<std::string> told;
    ServiceOptions options;
    options.renew_login_codes = [&](const std::string& fresh) { told.push_back(fresh); };
    TestService service(options);
    const Device device;
    AccountSetup demo;
    demo.display_name = "Демо";
    const std::string first = service.add_account(demo);
    // Ties the code to an existing account, which lets the test check below that the renewed code
    // belongs to the same holder.
    service.add_login_code("123456", first);
    auto code = [&](const std::string& value, const std::string& attempt) {
        return post_json(service, "/api/app/auth/desktop",
                         {{"action", "code"},
                          {"attempt", attempt},
                          {"code", value},
                          {"device", device.fingerprint}})
            .body_json()["login"];
    };
    // Using "123456" is what produces told[0]; the code itself is spent except for a repeat under
    // attempt "a1".
    EXPECT_EQ(code("123456", "a1")["credential"], first);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].size(), 6u);
    EXPECT_TRUE(std::all_of(told[0].begin(), told[0].end(), [](char c) {
        return c >= '0' && c <= '9';
    })) << told[0];
    // Asking again under the same attempt is no new use.
    EXPECT_EQ(code("123456", "a1")["status"], "authenticated");
    EXPECT_EQ(told.size(), 1u);

    // Signed out (the session revoked), the fresh code signs in to a new session.
    EXPECT_EQ(post_json(service, "/api/app/auth/desktop/session", {{"action", "revoke"}},
                        {{"Authorization", "Bearer " + first}})
                  .status,
              204);
    // Signing in with told[0] gives a new token for the same display name and uses that code up,
    // so told[1] appears.
    const auto again = code(told[0], "a2");
    ASSERT_EQ(again["status"], "authenticated");
    const std::string second = again["credential"];
    EXPECT_NE(second, first);
    EXPECT_TRUE(service.token_active(second));
    EXPECT_EQ(service.default_profile(second)["user"]["displayName"], "Демо");
    ASSERT_EQ(told.size(), 2u);

    // A code whose attempt is cancelled gives way too.
    EXPECT_EQ(
        post_json(service, "/api/app/auth/desktop", {{"action", "cancel_code"}, {"attempt", "a2"}})
            .status,
        200);
    // Cancelling "a2" produces told[2] on top of the told[1] that its use had already brought. The
    // last call shows that the newest code works.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(code(told[2], "a3")["status"], "authenticated");
}

// ---- default behaviour: devices and the profile ----------------------------------------------

TEST(TestServiceDevices, RegistrationChallengeRoundTripLeaseAndProfile) {
    TestService service;
    const std::string token = service.add_account();
    Device device;
    device.register_with(service, token);
    // Stops the test before the optionals are dereferenced below, since a failed ASSERT inside
    // register_with does not end it.
    ASSERT_TRUE(device.id && device.credential);

    const auto registered = service.devices();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].public_key, device.public_hex);
    EXPECT_EQ(registered[0].name, "Рабочий ПК");
    EXPECT_EQ(registered[0].fingerprint, device.fingerprint);

    // A lease needs no body: the headers carry token, id and credential.
    EXPECT_EQ(send(service, call("POST", "/api/v2/devices/lease", device.headers(token))).status,
              204);

    const Reply profile = send(
        service, call("GET", "/api/app/profile/session?" + device.query(), device.headers(token)));
    ASSERT_EQ(profile.status, 200) << profile.body;
    const json document = profile.body_json();
    EXPECT_EQ(document.at("profileSchema"), 2);
    EXPECT_EQ(document.at("currentDevice").at("id"), *device.id);
    EXPECT_EQ(document.at("deviceCredential"), *device.credential);
    EXPECT_EQ(document.at("deviceAccess").at("status"), "active");
    EXPECT_EQ(document.at("servers").size(), 2u);
    // The profile keeps the documented key order.
    EXPECT_TRUE(profile.body.starts_with("{\"profileSchema\":2,\"app\":"));

    // Re-registering with the valid credential needs no new challenge.
    const Reply again = post_json(service, "/api/v2/devices/register", device.registration(),
                                  device.headers(token));
    // The same id shows that the known device was updated; the body now carries its id and
    // credential, which is why no challenge comes back.
    EXPECT_EQ(again.body_json().at("currentDevice").at("id"), *device.id);
    EXPECT_FALSE(again.body_json().contains("challenge"));
}

// Each row changes one thing in an otherwise valid request and expects the status and recorded
// reason for just that, so a check that moves or starts to overlap another shows up here.
TEST(TestServiceDevices, RefusesWhatARealServiceWouldRefuse) {
    TestService service;
    const std::string token = service.add_account();
    const Device device;
    const std::string path = "/api/v2/devices/register";

    struct Case {
        const char* what;
        HeaderList headers;
        json body;
        long status;
        std::string refusal;
    };
    HeaderList no_platform = device.headers(token);
    std::erase_if(no_platform, [](auto& h) { return h.first == "x-zilvo-platform"; });
    HeaderList wrong_fingerprint = device.headers(token);
    // The replacement has the right prefix and length, so it passes as a well-formed fingerprint
    // and fails on the comparison with the recomputed hash.
    for (auto& header : wrong_fingerprint) {
        if (header.first == "x-zilvo-fingerprint-hash")
            header.second = "fp_v2:" + std::string(64, 'a');
    }
    // The body says one name while the header keeps the other, so the mismatch between them is
    // what gets refused.
    json renamed = device.registration();
    renamed["deviceName"] = "Другой ПК";
    json extra = device.registration();
    extra["unexpected"] = true;
    // The challenge id is made up: the lone key is refused for its shape, and the reason expected
    // below says so.
    json half_proof = device.registration();
    half_proof["challengeId"] = "ch_1";

    const Case cases[] = {
        {"unknown token", device.headers("zt_unknown"), device.registration(), 401,
         "missing or unknown bearer token"},
        {"missing header", no_platform, device.registration(), 400,
         "missing header x-zilvo-platform"},
        {"fingerprint", wrong_fingerprint, device.registration(), 400,
         "fingerprint does not match installation id and public key"},
        {"body differs", device.headers(token), renamed, 400,
         "deviceName does not match x-zilvo-device-name"},
        {"extra key", device.headers(token), extra, 400, "unexpected registration key unexpected"},
        {"half proof", device.headers(token), half_proof, 400,
         "challengeId and signature go together, both texts"},
    };
    for (const auto& test : cases) {
        // Leaves this row's request as the first one recorded, which the refusal check relies on.
        service.clear_requests();
        EXPECT_EQ(post_json(service, path, test.body, test.headers).status, test.status)
            << test.what;
        EXPECT_EQ(service.requests().at(0).refusal, test.refusal) << test.what;
    }

    // A signature made with another key, or over another payload, fails the challenge.
    const Device impostor;
    const json challenge = post_json(service, path, device.registration(), device.headers(token))
                               .body_json()
                               .at("challenge");
    json forged = device.registration();
    forged["challengeId"] = challenge.at("id");
    // The payload is right but signed with a key other than the registered public key, so
    // verification fails and the challenge is used up.
    forged["signature"] = impostor.sign(challenge.at("payload").get<std::string>());
    EXPECT_EQ(post_json(service, path, forged, device.headers(token)).status, 403);
    // This signature would have been accepted the first time; it gets 403 because the wrong answer
    // before it spent the challenge.
    forged["signature"] = device.sign(challenge.at("payload").get<std::string>());
    EXPECT_EQ(post_json(service, path, forged, device.headers(token)).status, 403)
        << "a challenge is good for one answer only";
    // Asking for a challenge or failing it must not leave a device record behind.
    EXPECT_TRUE(service.devices().empty());
}

TEST(TestServiceDevices, LeaseVerdicts) {
    TestService service;
    const std::string token = service.add_account();
    // A row changes either the client's copy of the device or the service's record of it, after a
    // normal registration. An empty verdict stands for the 204 answer.
    struct Case {
        const char* what;
        std::function<void(Device&)> change;
        long status;
        std::string verdict;
    };
    const Case cases[] = {
        {"valid", [](Device&) {}, 204, ""},
        {"expired", [&](Device& d) { service.expire_device_credential(*d.id); }, 403,
         "credential_expired"},
        {"wrong credential", [](Device& d) { d.credential = "dcred_other"; }, 403,
         "credential_expired"},
        {"unknown device", [](Device& d) { d.id = "dev_unknown"; }, 403, "unknown"},
        {"revoked", [&](Device& d) { service.revoke_device(*d.id); }, 403, "revoked"},
        {"subscription", [&](Device&) { service.set_subscription_disabled(token, true); }, 403,
         "subscription_disabled"},
    };
    // Each row registers a new device, six in total on an account with the default limit of 5, and
    // the revoking row comes before the last registration. Keep the limit in mind when adding or
    // reordering rows.
    for (const auto& test : cases) {
        // Undone before registering, so a row that disables the subscription cannot influence the
        // ones after it.
        service.set_subscription_disabled(token, false);
        Device device;
        device.register_with(service, token);
        test.change(device);
        const Reply reply =
            send(service, call("POST", "/api/v2/devices/lease", device.headers(token)));
        EXPECT_EQ(reply.status, test.status) << test.what;
        // The 204 answer has no body, and parsing it would throw.
        if (!test.verdict.empty()) {
            EXPECT_EQ(reply.body_json().at("deviceAccess").at("status"), test.verdict) << test.what;
        }
    }
}

TEST(TestServiceDevices, DeviceLimitAndManagedConfiguration) {
    TestService service;
    AccountSetup setup;
    // With one place and the first device registered, the second is turned away on its first call,
    // before a challenge is issued.
    setup.device_limit = 1;
    const std::string token = service.add_account(setup);
    Device first;
    first.register_with(service, token);
    const Device second;
    const Reply refused = post_json(service, "/api/v2/devices/register", second.registration(),
                                    second.headers(token));
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("device_limit"), std::string::npos);

    // Adds the three configuration parameters in front of the normal device query, so device
    // checks still apply to these requests.
    const auto managed = [&](const std::string& server, const std::string& transport) {
        return send(service, call("GET",
                                  "/api/app/profile/session?format=sing-box&server=" + server +
                                      "&transport=" + transport + "&" + first.query(),
                                  first.headers(token)));
    };
    const Reply config = managed("nl-ams-1", "reality");
    ASSERT_EQ(config.status, 200) << config.body;
    const json outbound = config.body_json().at("outbounds").at(0);
    EXPECT_EQ(outbound.at("tag"), "proxy");
    EXPECT_EQ(outbound.at("type"), "vless");
    EXPECT_TRUE(outbound.at("tls").at("reality").at("enabled").get<bool>());
    // "auto" leaves the choice to the service, which takes hysteria2 for this server. Naming a
    // transport the server does not offer gives 404, as does an unknown server.
    EXPECT_EQ(managed("de-fra-1", "auto").body_json()["outbounds"][0]["type"], "hysteria2");
    EXPECT_EQ(managed("de-fra-1", "xhttp").status, 404);
    EXPECT_EQ(managed("xx-none-1", "auto").status, 404);

    // The device query must name the same device as the headers.
    Device other = first;
    // The copy shares keys, id and credential with the first device, so the name in the query is
    // the one value that differs from the headers.
    other.name = "Чужой";
    EXPECT_EQ(send(service,
                   call("GET", "/api/app/profile/session?" + other.query(), first.headers(token)))
                  .status,
              400);
    // The text is served as given, without a check, so tests can feed a client documents the
    // default would not produce.
    service.set_profile_body(token, "{\"profileSchema\":7}");
    EXPECT_EQ(send(service,
                   call("GET", "/api/app/profile/session?" + first.query(), first.headers(token)))
                  .body,
              "{\"profileSchema\":7}");
}

// ---- default behaviour: uploads, web ticket, updates -----------------------------------------

TEST(TestServiceUploads, TelemetryDiagnosticsTicketAndManifest) {
    TestService service;
    const std::string token = service.add_account();
    // Never registered: uploads accept a header set without device id and credential, as long as
    // the token is good.
    const Device device;
    // The extra pair of braces around the event turns it into an array holding one object.
    const json batch = {{"appVersion", "2.5.1"},
                        {"events",
                         {{{"coreVersion", nullptr},
                           {"eventId", "3f2b8c1e-9d4a-4b7e-8f1a-2c3d4e5f6a7b"},
                           {"kind", "app_start"},
                           {"occurredAtMs", 1767225600000ULL}}}},
                        {"platform", "windows"},
                        {"schema", 1},
                        {"sessionId", "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d"}};
    EXPECT_EQ(post_json(service, "/api/app/telemetry", batch, device.headers(token)).status, 204);
    json broken = batch;
    broken["schema"] = 2;
    EXPECT_EQ(post_json(service, "/api/app/telemetry", broken, device.headers(token)).status, 400);
    // The refused batch with schema 2 must not be stored, so just the first one is listed.
    EXPECT_EQ(service.telemetry_batches(), std::vector<json>{batch});

    const json notice = {{"appVersion", "2.5.1"},
                         {"event", "connection_error"},
                         {"eventId", "3f2b8c1e-9d4a-4b7e-8f1a-2c3d4e5f6a7b"},
                         {"platform", "windows"}};
    EXPECT_EQ(post_json(service, "/api/app/diagnostics/preauth", notice).status, 204);
    EXPECT_EQ(post_json(service, "/api/app/diagnostics", notice).status, 401);
    EXPECT_EQ(post_json(service, "/api/app/diagnostics", notice, device.headers(token)).status,
              204);
    // The two accepted notices are the one sent before sign-in without a token and the one with
    // it; the call refused with 401 adds nothing.
    EXPECT_EQ(service.diagnostics_notices().size(), 2u);

    const Reply ticket =
        send(service, call("POST", "/api/app/auth/web-ticket", device.headers(token)));
    ASSERT_EQ(ticket.status, 200);
    EXPECT_EQ(service.web_tickets(), std::vector<std::string>{ticket.body_json().at("ticket")});

    const Reply manifest = send(service, call("GET", "/api/app/updates/windows/2.5.1",
                                              {{"x-zilvo-release-cohort", std::string(64, 'c')}}));
    EXPECT_EQ(manifest.body_json().at("latestVersion"), "2.5.1");
    // The cohort header is optional but has to be well formed when sent; the later request without
    // it is answered.
    EXPECT_EQ(send(service, call("GET", "/api/app/updates/windows/2.5.1",
                                 {{"x-zilvo-release-cohort", "ABC"}}))
                  .status,
              400);
    service.set_update_manifest("{\"latestVersion\":\"2.6.0\"}");
    EXPECT_EQ(send(service, call("GET", "/api/app/updates/windows/2.5.1")).body,
              "{\"latestVersion\":\"2.6.0\"}");
    // The manifest set above applies to the windows route alone, so another platform still gets
    // 404.
    EXPECT_EQ(send(service, call("GET", "/api/app/updates/macos/2.5.1")).status, 404);
}

// ---- the standalone program ------------------------------------------------------------------

TEST(TestServiceProgram, RunsStandaloneUntilTerminated) {
    std::string folder_template =
        (std::filesystem::temp_directory_path() / "zilvo-test-service-XXXXXX").string();
    // mkdtemp writes the generated name over the six X characters in place, which is why the path
    // is held in a writable string.
    ASSERT_NE(mkdtemp(folder_template.data()), nullptr);
    const std::filesystem::path folder = folder_template;
    const auto state_file = folder / "state.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(state_file) << R"({"accounts":[{"token":"zt_fixed"}],"autoApproveLogins":true})";

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Sends the child's standard output into the pipe, where the parent reads the port and the
        // CA path.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        const std::string ca = (folder / "ca.pem").string();
        const std::string state = state_file.string();
        execl(ZILVO_TEST_SERVICE_PROGRAM, ZILVO_TEST_SERVICE_PROGRAM, "--ca-file", ca.c_str(),
              "--state", state.c_str(), static_cast<char*>(nullptr));
        // Reached just when execl failed. It leaves without running the exit handlers and buffered
        // output copied from the test process, and the parent then sees the pipe end.
        _exit(127);
    }
    // While the parent holds its own write end, the pipe has no end of file, and the loop below
    // would block for good if the child died early.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    std::string port;
    std::string ca_file;
    char buffer[512];
    // Takes the two lines in either order, skips others and stops at end of file, so a child that
    // fails to start leaves port empty and fails the check below.
    while ((port.empty() || ca_file.empty()) && fgets(buffer, sizeof buffer, lines) != nullptr) {
        std::string line(buffer);
        line.erase(line.find_last_not_of('\n') + 1);
        // Cuts off the key: "port=" has 5 characters and "ca_file=" has 8.
        if (line.starts_with("port="))
            port = line.substr(5);
        if (line.starts_with("ca_file="))
            ca_file = line.substr(8);
    }
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(ca_file, (folder / "ca.pem").string());

    std::ifstream ca_in(ca_file);
    const std::string ca_pem((std::istreambuf_iterator<char>(ca_in)), {});
    // Uses libcurl directly because Caller needs a TestService object in this process, and here
    // the service lives in the child.
    CURL* curl = curl_easy_init();
    const std::string route = "app.zilvo.example:443:127.0.0.1:" + port;
    curl_slist* routes = curl_slist_append(nullptr, route.c_str());
    // This token comes from the state file written above, so a 200 answer shows that the program
    // loaded the account.
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer zt_fixed");
    curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, "https://app.zilvo.example/api/app/auth/web-ticket");
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, routes);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // An empty body is enough to make this a POST with length 0, so no method has to be named.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    std::string body;
    BodySink sink{body, std::nullopt};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // EXPECT instead of ASSERT from here on: a failure must not skip the code below that ends and
    // reaps the child.
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200) << body;
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(routes);

    // The signal comes first and the wait after it, because the program runs until it is told to
    // stop. The pipe is closed last, so the child can still write while it shuts down.
    kill(child, SIGTERM);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    fclose(lines);
    // A process killed by the signal would not count as exited, so this requires the program to
    // handle SIGTERM and return 0 by itself.
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zilvo::test_service
