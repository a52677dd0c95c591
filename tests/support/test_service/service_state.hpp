/*
 * Declares the shared state behind the service's built-in answers: accounts, devices, sign-in
 * flows and the reports clients have posted. Requests come in through `handle`, while the public
 * control calls let a test read or change the same state from its own thread. The private handlers
 * take the recorded request and return an `Answer`. A refusal travels two ways: the `Answer` goes
 * to the client, and the reason stays on the request record for the test.
 */
#pragma once

// The default behaviour of the substitute service: accounts, sign-in flows, devices and uploads,
// and the answer to each request when no test programmed one. Thread-safe.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_service.hpp"

namespace zilvo::test_service {

class ServiceState {
  public:
    explicit ServiceState(ServiceOptions options);

    // Answers `request` and notes in `request.refusal` why it was refused, if it was.
    Answer handle(RecordedRequest& request);

    std::string add_account(AccountSetup setup);
    void revoke_token(const std::string& token);
    bool token_active(const std::string& token) const;
    bool token_finalized(const std::string& token) const;
    void set_subscription_disabled(const std::string& token, bool disabled);
    void set_profile_body(const std::string& token, std::string body);
    nlohmann::ordered_json default_profile(const std::string& token,
                                           const std::string& device_id) const;

    // Returns a copy, like the other list getters here, so a test can walk the result while worker
    // threads go on changing the state.
    std::vector<LoginRecord> logins() const;
    void open_login(const std::string& selector);
    std::string approve_login(const std::string& selector, std::optional<std::string> token);
    void expire_login(const std::string& selector);
    std::string add_login_code(const std::string& code, std::optional<std::string> token);

    std::vector<DeviceRecord> devices() const;
    void expire_device_credential(const std::string& device_id);
    void revoke_device(const std::string& device_id);

    std::vector<nlohmann::json> telemetry_batches() const;
    std::vector<nlohmann::json> diagnostics_notices() const;
    std::vector<std::string> web_tickets() const;
    void set_update_manifest(std::string body);

  private:
    struct Account {
        AccountSetup setup;
        std::string id;
        bool revoked = false;
        bool finalized = false;
        // Optional rather than a plain string, so that "no body set" stays distinct from a body
        // set to the empty string.
        std::optional<std::string> profile_body;
    };
    struct Challenge {
        std::string payload;
        std::string token;
        std::string public_key;
        bool used = false;
    };
    struct Login {
        LoginRecord record;
    };
    struct Code {
        std::string token;
        std::string attempt;  // the attempt that used it
        bool cancelled = false;
    };

    using Refusal = std::optional<Answer>;

    Answer refuse(RecordedRequest& request, Answer answer, std::string reason);
    Account* bearer_account(const RecordedRequest& request, std::string* token);
    std::string new_account_locked(AccountSetup setup);
    // A fresh code for a new session of the holder of `token`, when codes are renewed.
    void renew_code_locked(const std::string& token);
    // Lookups for the control calls; they throw when the test names something unknown.
    Account& account_locked(const std::string& token);
    LoginRecord& login_locked(const std::string& selector);
    DeviceRecord& device_locked(const std::string& device_id);
    DeviceRecord* identified_device(const RecordedRequest& request, const std::string& token);
    nlohmann::ordered_json profile_locked(const std::string& token, const Account& account,
                                          const DeviceRecord* device) const;

    Answer auth_desktop(RecordedRequest& request);
    Answer auth_session(RecordedRequest& request);
    Answer device_register(RecordedRequest& request);
    Answer device_lease(RecordedRequest& request);
    Answer profile_session(RecordedRequest& request);
    Answer managed_config(RecordedRequest& request, const Account& account);
    Answer web_ticket(RecordedRequest& request);
    Answer diagnostics(RecordedRequest& request, bool signed_in);
    Answer telemetry(RecordedRequest& request);
    Answer update_manifest(RecordedRequest& request);

    ServiceOptions options_;
    // Mutable so that const queries such as `token_active` can lock it. A std::mutex is not
    // recursive: code that already holds it must not call something that locks it again.
    mutable std::mutex mutex_;
    // Map nodes stay in place, so an `Account` pointer or reference into this map survives the
    // insertion of other accounts and dies only when its own entry is erased.
    std::map<std::string, Account> accounts_;  // by token
    // Unlike the map above, a vector may move its elements when it grows. A `DeviceRecord` pointer
    // or reference into it must not be used after a device has been added.
    std::vector<DeviceRecord> devices_;
    std::map<std::string, Challenge> challenges_;
    std::vector<Login> logins_;
    std::map<std::string, Code> codes_;
    std::vector<std::string> cancelled_attempts_;
    std::vector<nlohmann::json> telemetry_;
    std::vector<nlohmann::json> diagnostics_;
    std::vector<std::string> tickets_;
    std::optional<std::string> update_manifest_;
};

}  // namespace zilvo::test_service
