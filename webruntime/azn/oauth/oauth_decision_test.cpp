// Decisions against the test token service (tests/sts_peer/sts_peer.py): the refusal
// responses, the body request of a form post, permits with their request headers and the
// cache keyed by token and request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/sts_peer/sts_peer_process.h"
#include "webruntime/azn/oauth/oauth_decision.h"

namespace {

namespace fs = std::filesystem;
using Attrs = std::map<std::string, std::string>;

std::vector<std::string> strings(azn_attrlist_h_t list, const char* name) {
    std::vector<std::string> out;
    uint32_t n = 0;
    if (list == AZN_C_INVALID_HANDLE || azn_attrlist_name_get_num(list, name, &n) != 0) {
        return out;
    }
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(list, name, i, &v) == 0 && v != nullptr) {
            out.emplace_back(v);
        }
        azn_release_string(&v);
    }
    return out;
}

unsigned long code(azn_attrlist_h_t list) {
    azn_ulong_t v = 0;
    if (list == AZN_C_INVALID_HANDLE ||
        azn_attrlist_get_entry_ulong_value(list, "HTTP_RESPONSE_CODE", 0, &v) != 0) {
        return 0;
    }
    return v;
}

struct Decision {
    uint32_t status = 0;
    int32_t permission = 99;
    azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
    Decision() = default;
    Decision(const Decision&) = delete;
    ~Decision() {
        if (info != AZN_C_INVALID_HANDLE) {
            azn_attrlist_delete(&info);
        }
    }
};

class OAuthDecision : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oauth_dec_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        sts_ = std::make_unique<sts_peer::Process>(dir_);
        ASSERT_TRUE(sts_->start());
        sts_->control(R"({"accept": {"good": {"attributes": {"uid": ["alice", "bob"]}},
                                     "empty": {"authorized": ""},
                                     "consumer:ck": {}}})");
        s_.fedIdParam = "fedid";
        s_.modeParam = "mode";
        s_.defaultFedId = "https://sp.example.com";
        s_.defaultMode = "oauth20bearer";
        s_.oauthChallenge = "WWW-Authenticate: OAuth realm=\"photos\"";
        s_.bearerChallenge = "WWW-Authenticate: Bearer realm=\"photos\"";
        s_.bodies[0] = "<html>bad request</html>";
        s_.bodies[1] = "<html>unauthorized</html>";
        s_.bodies[2] = "<html>bad gateway</html>";
        cache_.setMaxSize(10);
        ASSERT_EQ(0u, cache_.start());
        stub_ = std::make_unique<SecurityTokenService>(sts_->url().c_str(), 1);
    }
    void TearDown() override {
        cache_.stop();
        stub_.reset();
        sts_.reset();
        fs::remove_all(dir_);
    }
    void decide(const Attrs& extra, Decision* d) {
        azn_attrlist_h_t ctx = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&ctx);
        Attrs all = {{"HTTP_REQUEST_METHOD", "GET"},
                     {"HTTP_REQUEST_SCHEME", "https"},
                     {"HTTP_REQUEST_URI", "/photos"},
                     {"HTTP_HOST_HDR", "app.example.com"}};
        for (const auto& [k, v] : extra) {
            all[k] = v;
        }
        for (const auto& [k, v] : all) {
            azn_attrlist_add_entry(ctx, k.c_str(), v.c_str());
        }
        VRWOAuthAsk ask = [this](const VRWOAuthAnyContent* rst,
                                 std::unique_ptr<VRWOAuthAnswer>* answer) -> uint32_t {
            try {
                *answer = stub_->RequestSecurityToken(rst);
            } catch (const VRWSOAPFaultException&) {
                answer->reset();
                return 0;
            }
            return *answer != nullptr ? 0 : VRWOAUTH_S_NO_ANSWER;
        };
        d->status = vrwoauth_authorize(s_, &cache_, ask, ctx, &d->permission, &d->info);
        azn_attrlist_delete(&ctx);
    }
    int requests() { return sts_->stat("requests"); }

    fs::path dir_;
    std::unique_ptr<sts_peer::Process> sts_;
    std::unique_ptr<SecurityTokenService> stub_;
    VRWOAuthSettings s_;
    VRWOAuthResponseCache cache_;
};

TEST_F(OAuthDecision, RefusalsCarryTheirResponse) {
    struct Row {
        const char* name;
        Attrs attrs;
        const char* defaultMode;
        unsigned long code;
        std::vector<std::string> headers;
        const char* body;
    } rows[] = {
        {"no OAuth data, bearer default", {}, "oauth20bearer", 400,
         {s_.bearerChallenge, "content-type: text/html"}, "<html>bad request</html>"},
        {"no OAuth data, OAuth 1.0 default", {}, "oauth10", 400,
         {s_.oauthChallenge, "content-type: text/html"}, "<html>bad request</html>"},
        {"bearer token with a space", {{"HTTP_AZN_HDR", "Bearer a b"}}, "oauth20bearer", 400,
         {s_.bearerChallenge, "content-type: text/html"}, "<html>bad request</html>"},
        {"unknown token", {{"HTTP_AZN_HDR", "Bearer nobody"}}, "oauth20bearer", 401,
         {s_.bearerChallenge, "content-type: text/html"}, "<html>unauthorized</html>"},
        {"empty authorized", {{"HTTP_AZN_HDR", "Bearer empty"}}, "oauth20bearer", 401,
         {s_.bearerChallenge, "content-type: text/html"}, "<html>unauthorized</html>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        s_.defaultMode = r.defaultMode;
        Decision d;
        decide(r.attrs, &d);
        EXPECT_EQ(0u, d.status);
        EXPECT_EQ(AZN_C_NOT_PERMITTED, d.permission);
        EXPECT_EQ(r.code, code(d.info));
        EXPECT_EQ(r.headers, strings(d.info, "HTTP_RESPONSE_HEADERS"));
        EXPECT_EQ(std::vector<std::string>{r.body}, strings(d.info, "HTTP_RESPONSE_BODY"));
        EXPECT_TRUE(strings(d.info, "HTTP_REQUEST_HEADERS").empty());
    }
}

TEST_F(OAuthDecision, FormPostWithoutBodyAsksForIt) {
    Decision d;
    decide({{"HTTP_CONTENT_TYPE_HDR", "application/x-www-form-urlencoded"}}, &d);
    EXPECT_EQ(0u, d.status);
    EXPECT_EQ(AZN_C_NOT_PERMITTED, d.permission);
    EXPECT_EQ(std::vector<std::string>{"VRVX_pb_*"},
              strings(d.info, azn_perminfo_rules_adi_request));
    EXPECT_EQ(0ul, code(d.info));
}

TEST_F(OAuthDecision, PermitAddsHeadersAndIsCachedForItsRequestOnly) {
    const int before = requests();
    Decision first;
    decide({{"HTTP_AZN_HDR", "Bearer good"}}, &first);
    ASSERT_EQ(0u, first.status);
    EXPECT_EQ(AZN_C_PERMITTED, first.permission);
    std::vector<std::string> headers = strings(first.info, "HTTP_REQUEST_HEADERS");
    // The values of one answer attribute come as one value text, joined by commas.
    EXPECT_EQ(1, std::count(headers.begin(), headers.end(), "uid: alice,bob"));
    EXPECT_EQ(1, std::count(headers.begin(), headers.end(), "authorized: TRUE"));
    EXPECT_EQ(before + 1, requests());

    Decision again;
    decide({{"HTTP_AZN_HDR", "Bearer good"}}, &again);
    EXPECT_EQ(AZN_C_PERMITTED, again.permission);
    EXPECT_EQ(headers, strings(again.info, "HTTP_REQUEST_HEADERS"));
    EXPECT_EQ(before + 1, requests()) << "the same token and request come from the cache";

    for (const Attrs& other : {Attrs{{"HTTP_HOST_HDR", "other.example.com"}},
                               Attrs{{"HTTP_REQUEST_URI", "/admin"}},
                               Attrs{{"HTTP_REQUEST_URI", "/photos?fedid=https://other"}}}) {
        Attrs a = other;
        a["HTTP_AZN_HDR"] = "Bearer good";
        const int n = requests();
        Decision d;
        decide(a, &d);
        EXPECT_EQ(n + 1, requests()) << "a permit is not reused for another request";
    }

    s_.applyNativePolicy = true;
    Decision native;
    decide({{"HTTP_AZN_HDR", "Bearer good"}}, &native);
    EXPECT_EQ(AZN_C_INDIFFERENT, native.permission);
    EXPECT_FALSE(strings(native.info, "HTTP_REQUEST_HEADERS").empty());
}

TEST_F(OAuthDecision, OAuth10PermitsAreNeverCached) {
    const Attrs request = {{"HTTP_AZN_HDR",
                            "OAuth oauth_consumer_key=\"ck\", oauth_signature_method=\"PLAINTEXT\", "
                            "oauth_signature=\"sig\""}};
    s_.defaultMode = "oauth10";
    const int before = requests();
    for (int i = 0; i < 2; ++i) {
        Decision d;
        decide(request, &d);
        EXPECT_EQ(AZN_C_PERMITTED, d.permission);
    }
    EXPECT_EQ(before + 2, requests());
    EXPECT_EQ(0u, cache_.size());
}

TEST_F(OAuthDecision, NoUsableAnswerGivesBadGatewayWithoutChallenge) {
    for (const char* control : {R"({"fault": true})", R"({"fault": false, "garbage": true})",
                                static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(control != nullptr ? control : "stopped");
        if (control != nullptr) {
            sts_->control(control);
        } else {
            sts_->stop();
        }
        Decision d;
        decide({{"HTTP_AZN_HDR", "Bearer good"}}, &d);
        EXPECT_EQ(0u, d.status);
        EXPECT_EQ(AZN_C_NOT_PERMITTED, d.permission);
        EXPECT_EQ(502ul, code(d.info));
        EXPECT_EQ(std::vector<std::string>{"content-type: text/html"},
                  strings(d.info, "HTTP_RESPONSE_HEADERS"));
    }
}

}  // namespace
