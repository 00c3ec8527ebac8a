// User session identifiers over the real local cache: the form, the sealed identifier bytes
// (the session secret never shows; a changed byte, a foreign key and bad lengths are refused),
// the switched-user bit and the replica-set suffix, and ending the session one names.
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_dsess_test_env.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "webruntime/webcore/base64.h"

namespace {

std::string unb64(const std::string& text) {
    unsigned char* raw = nullptr;
    uint32_t n = 0;
    base64_std_decode(text.data(), static_cast<uint32_t>(text.size()), &raw, &n);
    std::string out(reinterpret_cast<char*>(raw), n);
    free(raw);
    return out;
}

std::string b64(const std::string& raw) {
    char* t = base64_std_encode(reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<uint32_t>(raw.size()));
    std::string out(t);
    free(t);
    return out;
}

void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    }
}

class UserSessionId : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = vx_cfg;
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        vx_cfg.session_user_session_ids_include_replica_set = 0;
        vx_cfg.server_server_name = server_;
        usersess_set_key(std::string(32, 'k'));
        ASSERT_EQ(authn_cache_init(), 0u);
        unsigned long st = 1;
        key_ = authn_cache_new_key(nullptr, &st);
        ASSERT_NE(key_, nullptr);
        key_->setSessionCacheId(0);
        static_cast<VXLocalCacheKey*>(key_)->makeRandomKey(&st);
        ASSERT_EQ(st, 0u);
    }
    void TearDown() override {
        delete key_;
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        vx_cfg = saved_;
    }
    // The internal identifier of the key (the session secret).
    std::string secret() const {
        int32_t type = 0;
        const char* bytes = nullptr;
        int32_t length = 0;
        key_->getInternalId(&type, &bytes, &length);
        return std::string(bytes, static_cast<size_t>(length));
    }
    // The same session: type, identifier bytes and replica set.
    bool sameId(const VXCacheKey* other) const {
        int32_t t1 = 0, t2 = 0, l1 = 0, l2 = 0;
        const char* b1 = nullptr;
        const char* b2 = nullptr;
        key_->getInternalId(&t1, &b1, &l1);
        other->getInternalId(&t2, &b2, &l2);
        return t1 == t2 && l1 == l2 && memcmp(b1, b2, static_cast<size_t>(l1)) == 0 &&
               strcmp(key_->getReplicaSet(), other->getReplicaSet()) == 0;
    }
    std::string idOf(int switched = 0) const {
        std::string id;
        user_session_id_from_key(key_, switched, &id);
        return id;
    }
    static std::string record(const std::string& id) { return id.substr(id.find('_') + 1); }

    vx_config_settings saved_;
    char server_[16] = "web1";
    VXCacheKey* key_ = nullptr;
};

TEST_F(UserSessionId, FormRoundTripAndNoSecretInside) {
    const std::string id = idOf();
    ASSERT_FALSE(id.empty());
    const size_t us = id.find('_');
    ASSERT_NE(us, std::string::npos);
    EXPECT_EQ(unb64(id.substr(0, us)), std::string("web1", 5));  // the name with its NUL
    const std::string raw = unb64(record(id));
    ASSERT_GT(raw.size(), 24u);
    const std::string s = secret();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(raw.find(s), std::string::npos);
    EXPECT_EQ(id.find(s), std::string::npos);
    EXPECT_EQ(id.find(b64(s).substr(0, 8)), std::string::npos);

    unsigned long st = 1;
    VXCacheKey* back = user_session_id_to_key(record(id).c_str(), &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(sameId(back));
    delete back;

    // A switched user's identifier carries 0x1000 in its type and names the same key.
    const std::string sw = idOf(1);
    const std::string swRaw = unb64(record(sw));
    EXPECT_EQ(static_cast<unsigned char>(swRaw[6]) & 0x10, 0x10);
    back = user_session_id_to_key(record(sw).c_str(), &st);
    ASSERT_EQ(st, 0u);
    EXPECT_TRUE(sameId(back));
    delete back;
}

TEST_F(UserSessionId, MalformedOrAlteredIdentifiersAreRefused) {
    const std::string raw = unb64(record(idOf()));
    auto withLength = [&](uint32_t n) {
        std::string r = raw;
        put32(r, 8, n);
        r.resize(24 + n, 'A');
        return b64(r);
    };
    std::string flipped = raw;
    flipped[30] = static_cast<char>(flipped[30] ^ 0x01);
    std::string timeChanged = raw;
    timeChanged[3] = static_cast<char>(timeChanged[3] ^ 0x01);
    std::string typeChanged = raw;
    typeChanged[7] = static_cast<char>(typeChanged[7] ^ 0x01);
    std::string reserved = raw;
    reserved[20] = 1;
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not base64 at all", "!!!!"},
        {"a header only", b64(raw.substr(0, 24))},
        {"length field 0", withLength(0)},
        {"length field 301", withLength(301)},
        {"length field beyond the bytes", [&] {
             std::string r = raw;
             put32(r, 8, static_cast<uint32_t>(raw.size() - 24 + 1));
             return b64(r);
         }()},
        {"a changed identifier byte", b64(flipped)},
        {"a changed creation time", b64(timeChanged)},
        {"a changed type", b64(typeChanged)},
        {"a reserved field set", b64(reserved)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long st = 0;
        EXPECT_EQ(user_session_id_to_key(c.text.c_str(), &st), nullptr);
        EXPECT_EQ(st, USERSESS_BAD_ID);
    }
    // Another instance's key (not the shared key file) opens none of ours.
    const std::string id = idOf();
    usersess_set_key(std::string(32, 'x'));
    unsigned long st = 0;
    EXPECT_EQ(user_session_id_to_key(record(id).c_str(), &st), nullptr);
    EXPECT_EQ(st, USERSESS_BAD_ID);
}

TEST_F(UserSessionId, AttributeCarriesTheReplicaSetWhenAsked) {
    for (int with : {0, 1}) {
        SCOPED_TRACE(with);
        vx_cfg.session_user_session_ids_include_replica_set = with;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(azn_creds_create(&creds), 0u);
        set_user_session_id_attr(creds, 0, key_);
        char* id = nullptr;
        ASSERT_EQ(azn_creds_get_attr_value_string(creds, 0, "tagvalue_user_session_id", &id), 0u);
        const std::string text = id;
        azn_release_string(&id);
        EXPECT_EQ(text.find(':') != std::string::npos, with == 1);
        unsigned long st = 1;
        VXCacheKey* back = user_session_id_to_key(record(text).c_str(), &st);
        ASSERT_EQ(st, 0u);
        EXPECT_TRUE(sameId(back));
        delete back;
        // A credential that has one keeps it.
        set_user_session_id_attr(creds, 1, key_);
        ASSERT_EQ(azn_creds_get_attr_value_string(creds, 0, "tagvalue_user_session_id", &id), 0u);
        EXPECT_EQ(text, id);
        azn_release_string(&id);
        azn_creds_delete(&creds);
    }
}

TEST_F(UserSessionId, TerminateEndsTheNamedSessionOnly) {
    unsigned long st = 1;
    int64_t lifetime = 0;
    VXCredsCacheEntry* e = cache_entry_create_and_add(*key_, time(nullptr), &lifetime, &st);
    ASSERT_EQ(st, 0u);
    authn_cache_unlock_entry(e, nullptr, &st);
    ASSERT_EQ(st, 0u);
    const std::string id = idOf();
    // A whole identifier (server-name part first) and the record alone both name it.
    EXPECT_EQ(terminateUserSession(id.c_str()), 0u);
    EXPECT_EQ(authn_cache_find_entry(*key_, VXCache::NoExtend, &st), nullptr);
    EXPECT_EQ(terminateUserSession(record(id).c_str()), USERSESS_NO_SESSION);
    EXPECT_EQ(terminateUserSession("d2ViMQA=_AAAA"), USERSESS_BAD_ID);
}

// An EAI answer's session identifier switches the request to that distributed session: the
// local cache has none to switch to; the request's own session is kept when the identifier
// names it; a held session hands its saved URL on and ends; bad or unknown identifiers change
// nothing.
TEST_F(UserSessionId, EaiIdentifierSwitchesToTheDistributedSession) {
    VXCacheKey* none = nullptr;
    VXCredsCacheEntry* noEntry = nullptr;
    EXPECT_EQ(getEAISess(idOf().c_str(), &none, &noEntry), AUTHN_NO_EAI_DATA);
    authn_cache_shutdown();

    {
        AuthnDsessEnv env("usersess-eai");
        ASSERT_TRUE(env.start());

        // A session on the server and the identifier that names it.
        auto stored = [&](const char* url) {
            unsigned long st = 1;
            std::unique_ptr<VXCacheKey> key(authn_cache_new_key("rs", &st));
            key->initKey(2, nullptr, 0, &st);
            VXCredsCacheEntry* e = cache_entry_create_and_add(*key, time(nullptr), nullptr, &st);
            EXPECT_NE(e, nullptr);
            e->setLastAccessTime(time(nullptr));
            e->setOrigUrl(url);
            VXCacheKey* handed = nullptr;
            authn_cache_release_entry(&e, &handed, &st);
            EXPECT_EQ(st, 0u);
            return std::unique_ptr<VXCacheKey>(handed);
        };
        std::unique_ptr<VXCacheKey> target = stored("");
        ASSERT_NE(target, nullptr);
        std::string id;
        user_session_id_from_key(target.get(), 0, &id);
        ASSERT_FALSE(id.empty());

        // Bad and unknown identifiers: nothing changes.
        VXCacheKey* key = nullptr;
        VXCredsCacheEntry* entry = nullptr;
        EXPECT_EQ(getEAISess("d2ViMQA=_AAAA", &key, &entry), USERSESS_BAD_ID);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(entry, nullptr);

        // No session of its own yet: the named one becomes the request's.
        ASSERT_EQ(getEAISess(id.c_str(), &key, &entry), 0u);
        ASSERT_NE(key, nullptr);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->getMultiDomainSession(), 1u);
        unsigned long st = 1;
        authn_cache_release_entry(&entry, nullptr, &st);
        EXPECT_EQ(st, 0u);

        // The identifier of the request's own session keeps key and entry as they are.
        VXCacheKey* same = key;
        EXPECT_EQ(getEAISess(id.c_str(), &key, &entry), 0u);
        EXPECT_EQ(key, same);
        EXPECT_EQ(entry, nullptr);
        authn_cache_free_key(&key);

        // A held session of the request's: its saved URL goes to the named session, it ends.
        std::unique_ptr<VXCacheKey> own = stored("/back/to/here");
        ASSERT_NE(own, nullptr);
        ZUTF8String cookie;
        own->getCookieFromKey(cookie);
        key = authn_cache_new_key("rs", &st);
        key->initKeyFromCookie(cookie.c_str(), &st);
        ASSERT_EQ(st, 0u);
        entry = authn_cache_find_entry(*key, VXCache::NoExtend, &st);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(getEAISess(id.c_str(), &key, &entry), 0u);
        ASSERT_NE(entry, nullptr);
        ZUTF8String url;
        entry->getOrigUrl(url);
        EXPECT_STREQ(url.c_str(), "/back/to/here");
        authn_cache_release_entry(&entry, nullptr, &st);
        authn_cache_free_key(&key);
        std::unique_ptr<VXCacheKey> ownAgain(authn_cache_new_key("rs", &st));
        ownAgain->initKeyFromCookie(cookie.c_str(), &st);
        EXPECT_EQ(authn_cache_find_entry(*ownAgain, VXCache::NoExtend, &st), nullptr);

        // A session the server no longer has.
        EXPECT_EQ(terminateUserSession(id.c_str()), 0u);
        EXPECT_EQ(getEAISess(id.c_str(), &key, &entry), AUTHN_NO_SESSION);
        EXPECT_EQ(key, nullptr);
    }
}

}  // namespace
