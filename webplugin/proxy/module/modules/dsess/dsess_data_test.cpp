// The held-back response of a session waiting for the displacement answer: written from the
// transaction's answer, replayed into a later transaction's, and what a replay refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/modules/dsess/dsess_module.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

using gtw_web_test::Cmd;
using gtw_web_test::Txn;

constexpr int kInvalid = static_cast<int>(GTW_S_SYS_INVALID);

const std::string kRequest = "GET /page HTTP/1.1\r\nHost: www.example\r\n\r\n";

GTWDistributedSessionData* makeData() {
    EXPECT_EQ(GTWDistributedSessionData::initAllocator(), 0);
    return new GTWDistributedSessionData(GTWStringRef("dsess"), GTWStringRef("dsess"));
}

struct Held {
    GTWDistributedSessionData* data = makeData();
    ~Held() { data->deleteMe(); }
};

std::vector<Cmd> responseCommands(Txn& t, int* code) {
    std::vector<Cmd> out;
    for (const Cmd& c : t.commands(code))
        if (c.id > 20 && c.id != 34)
            out.push_back(c);
    return out;
}

TEST(DSessHeldResponse, ReplayedAsItWasHeld) {
    Held held;
    int heldCode = -1;
    std::vector<Cmd> heldCommands;
    {
        Txn t(kRequest);
        ASSERT_EQ(t.response->setCode(302), 0u);
        ASSERT_EQ(t.response->addHeader(GTWStringRef("Location"),
                                        GTWStringRef("http://www.example/page")),
                  0u);
        ASSERT_EQ(t.response->addHeader(GTWStringRef("X-Held"), GTWStringRef("a;b:c")), 0u);
        const std::string body = "held page; with: separators";
        ASSERT_EQ(t.response->setBody(GTWBuffer(body.data(), static_cast<int32_t>(body.size()))), 0u);
        t.transaction->setAnswerCode(gtw_send_rsp_to_client);
        ASSERT_EQ(held.data->cacheResponse(t.transaction.get()), 0);
        heldCommands = responseCommands(t, &heldCode);
    }
    ASSERT_FALSE(heldCommands.empty());
    ASSERT_GT(held.data->cachedResponse().getLen(), 0);

    Txn later(kRequest);
    ASSERT_EQ(held.data->replayCachedResponse(later.transaction.get()), 0);
    int code = -1;
    EXPECT_EQ(responseCommands(later, &code), heldCommands);
    EXPECT_EQ(code, heldCode);
    EXPECT_EQ(held.data->cachedResponse().getLen(), 0);  // replayed once
}

// Texts from the server that are not what cacheResponse writes: nothing of them acts on the
// request or the server's own state.
TEST(DSessHeldResponse, ReplayRefusesOtherTexts) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"a request command (set URI)", "1;4:L2FkbWlu"},
        {"a request header", "1;0:WC1Vc2VyOiByb290"},
        {"the capture command", "3;34:"},
        {"below the response commands", "3;20:"},
        {"no colon", "3;21"},
        {"two colons", "3;21:a:b"},
        {"no number", "x;21:YQ=="},
        {"a command that is no number", "3;abc:YQ=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Held held;
        held.data->setCachedResponse(GTWStringRef(c.text));
        Txn t(kRequest);
        EXPECT_EQ(held.data->replayCachedResponse(t.transaction.get()), kInvalid);
        int code = -1;
        for (const Cmd& cmd : t.commands(&code))
            EXPECT_GT(cmd.id, 20) << cmd;  // no request command was added
    }
}

// The cookie's value: a one-digit form number and "_" go before the identifier; anything else
// is the identifier whole.
TEST(DSessCookieValue, IdentifierAfterAOneDigitPrefix) {
    struct Case {
        std::string value;
        const char* id;  // nullptr: refused
    } cases[] = {
        {"1_abc", "abc"},
        {"9_x", "x"},
        {"1_", ""},
        {"12_x", "12_x"},
        {" 1_x", " 1_x"},
        {"+1_x", "+1_x"},
        {"-1_x", "-1_x"},
        {"a_x", "a_x"},
        {"_x", "_x"},
        {"1", "1"},
        {"", ""},
        {"1x_y", "1x_y"},
        {std::string(GTWDSessSessionModule::kCookieBufferSize, 'a'), nullptr},
    };
    for (const Case& c : cases) {
        char buffer[GTWDSessSessionModule::kCookieBufferSize];
        const char* id = nullptr;
        const bool ok = GTWDSessSessionModule::splitCookieValue(
            c.value.data(), static_cast<int32_t>(c.value.size()), buffer, &id);
        ASSERT_EQ(ok, c.id != nullptr) << c.value;
        if (ok) {
            EXPECT_STREQ(id, c.id) << c.value;
        }
    }
}

}  // namespace
