// Several requests sent together on one thread, against the substitute service: each keeps its
// own limits and its own result, and a result can call off the rest.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "service/service_fixture.hpp"
#include "support/cancel.hpp"
#include "support/http.hpp"
#include "support/http_testing.hpp"
#include "support/test_service/test_service.hpp"

namespace zilvo::http {
namespace {

using namespace std::chrono_literals;
using test_service::Answer;

std::string url(const std::string& path) {
    return std::string(test_service::hosts::kApiBase) + path;
}

Request get(const std::string& path) {
    Request request;
    request.url = url(path);
    return request;
}

class SendAllTest : public ::testing::TestWithParam<bool> {
  protected:
    Client client() const {
        ClientOptions options;
        options.on_calling_thread = GetParam();
        auto made = Client::create(options);
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    // Runs `call` while the service's stalled answers hold: a request that waited for one would
    // still be waiting after the minute given here, far beyond every limit the tests set.
    template <class Call>
    auto before_stalls_end(Call call) {
        auto pending = std::async(std::launch::async, std::move(call));
        if (pending.wait_for(1min) != std::future_status::ready) {
            ADD_FAILURE() << "a request waited for a stalled answer";
        }
        service.release_stalls();
        return pending.get();
    }

    test_service::TestService service;
    // Every limit as the requests set it: the time-outs here are the subject.
    ScopedTestHooks hooks{testing_support::service_hooks(service, 1)};
};

TEST_P(SendAllTest, EachRequestEndsOnItsOwnTermsWithItsOwnResult) {
    service.set_answer("GET", "/fast", Answer::empty(204));
    service.set_answer("GET", "/slow", Answer::text(200, "slow").delayed(4s));
    service.set_answer("GET", "/stalled", Answer::empty(204).delayed(test_service::kForever));
    service.set_answer("GET", "/refused", Answer::text(503, "busy"));
    service.set_answer("GET", "/dropped", Answer::dropped());
    service.set_answer("GET", "/large", Answer::text(200, "0123456789"));

    std::vector<Request> requests;
    requests.push_back(get("/fast"));
    // Slower than the next one's limit, and still answered within its own.
    requests.push_back(get("/slow"));
    requests.back().total_timeout = 30s;
    requests.push_back(get("/stalled"));
    // Long enough for the connection to be made on a busy machine: the stall must be what ends it.
    requests.back().total_timeout = 3s;
    requests.push_back(get("/refused"));
    requests.push_back(get("/dropped"));
    requests.push_back(get("/large"));
    requests.back().max_body_bytes = 4;
    requests.push_back(get("/large"));
    Request refused_early;
    refused_early.url = "ftp://app.zilvo.example/file";
    requests.push_back(refused_early);

    const Client c = client();
    std::vector<std::size_t> order;
    const auto results = before_stalls_end([&] {
        return c.send_all(requests, [&](std::size_t index, const std::expected<Response, Error>&) {
            order.push_back(index);
        });
    });

    ASSERT_EQ(results.size(), requests.size());
    struct Expected {
        int status;  // 0: a failure of `kind`
        ErrorKind kind;
        std::string body;
    };
    const std::vector<Expected> expected = {
        {204, {}, ""},           {200, {}, "slow"},         {0, ErrorKind::Timeout, ""},
        {503, {}, "busy"},       {0, ErrorKind::Other, ""}, {0, ErrorKind::BodyTooLarge, ""},
        {200, {}, "0123456789"}, {0, ErrorKind::Other, ""},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(requests[i].url);
        const auto& result = results[i];
        if (expected[i].status == 0) {
            ASSERT_FALSE(result.has_value()) << result->status;
            EXPECT_EQ(result.error().kind, expected[i].kind) << result.error().display();
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->status, expected[i].status);
            EXPECT_EQ(result->body, expected[i].body);
        }
    }
    // Every result once; the one refused before sending first.
    ASSERT_EQ(order.size(), requests.size());
    EXPECT_EQ(order.front(), requests.size() - 1);
    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(sorted[i], i);
    }
    // All were under way together: the stalled request reached the service beside the others.
    EXPECT_EQ(service.requests_to("GET", "/stalled").size(), 1U);
}

TEST_P(SendAllTest, AResultCanCallOffTheRequestsStillRunning) {
    service.set_answer("GET", "/fast", Answer::empty(204));
    service.set_answer("GET", "/stalled", Answer::empty(204).delayed(test_service::kForever));
    const cancel::CancelToken rest;
    std::vector<Request> requests(3, get("/stalled"));
    requests[1] = get("/fast");
    for (auto& request : requests) {
        request.total_timeout = 10min;  // only the token can end the stalled ones in time
        request.cancel = rest;
    }

    const Client c = client();
    const auto results = before_stalls_end([&] {
        return c.send_all(requests, [&](std::size_t, const std::expected<Response, Error>& result) {
            if (result && result->status == 204) {
                rest.cancel();
            }
        });
    });

    ASSERT_EQ(results.size(), 3U);
    ASSERT_TRUE(results[1].has_value()) << results[1].error().display();
    EXPECT_EQ(results[1]->status, 204);
    for (std::size_t i : {0U, 2U}) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error().kind, ErrorKind::Cancelled) << results[i].error().display();
    }
}

TEST_P(SendAllTest, NoRequestsEndAtOnce) {
    EXPECT_TRUE(client().send_all({}).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, SendAllTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? std::string("OnCallingThread")
                                               : std::string("SharedWorker");
                         });

}  // namespace
}  // namespace zilvo::http
