// The Negotiate module library (ksgtw-spnego-module): a browser sends a Kerberos ticket, or an
// NTLM message (raw or inside a negotiation token), in "Authorization: Negotiate ...". The
// mechanism token goes to the authentication service's "kerberosv5" mechanism, set up once per
// module for the configured service principal and key table. A Kerberos ticket logs the user in
// at once; an NTLM exchange takes further legs, between which the handshake record waits in
// the handshake store (per client connection, or in the session).
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <new>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/base64.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/registry_type.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/modules/handshake/challenge.h"
#include "webplugin/proxy/module/modules/handshake/handshake_store.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webruntime/authn/spnego.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.2 (130429a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

// The status enumerators are cast to int once here because the module methods return int, and
// authenticate compares their results as int.
constexpr int kNotSupported = static_cast<int>(GTW_S_NOT_SUPPORTED);
constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kNotInitialized = static_cast<int>(GTW_S_NOT_INITIALIZED);
constexpr int kAuthFailed = 0x35F02183;
constexpr int kBadAuthInfo = 0x35F02184;
// doAuthenticate answers this when the exchange needs another leg. Authenticate accepts it only
// for NTLM with output data to send; otherwise the caller gets kNotMine.
constexpr int kContinue = 0x35F02385;
constexpr int kDecodeFailed = 0x35F02387;
constexpr int kAccountLocked = 0x35F02188;
constexpr int kLockedOut = 0x35F021BE;
// setAuthHeader returns this, not 0, once a challenge is in the response. A caller must therefore
// count both 0 and this value as "no error", as the tests on result in authenticate do.
constexpr int kHeadersOnly = 0x35F0205C;
constexpr int kLateLockout = 0x13212072;
// Compared with the minor status of doAuthenticate, not with its outcome. A match makes
// authenticate return kLateLockout whatever the outcome was.
constexpr uint32_t kLateLockoutMinor = 0x132120CA;
// A major status of the acceptor set-up in finalize, where it counts as success.
constexpr uint32_t kAcceptorContinue = 0x132120DC;
constexpr uint32_t kThreadInitMsg = 0x35F02141u;
constexpr uint32_t kRecordLabel = 0x35F02F95u;  // proxy.module.spnego.session-data
// Used when the key table entry is not set or is empty.
constexpr char kDefaultKeytab[] = "/etc/krb5.keytab";
constexpr char kPrefix[] = "Negotiate ";
// The nine letters of "Negotiate" plus the blank. The blank is part of the match, so a header
// value of just "Negotiate" has length 9 and is not taken as ours.
constexpr int32_t kPrefixLength = 10;
const GTWStringRef kType("spnego");
const GTWStringRef kAuthorizationName("Authorization");

std::string text(const GTWString& s) { return gtw_std_string(s); }

// The handshake record: the mechanism data exchanged with "kerberosv5", with its own copy of
// the acceptor state.
class GTWSPNEGOSessionData : public GTWSessionData {
  public:
    GTWSPNEGOSessionData(const GTWString& instance, GTWAllocator* allocator,
                         const kqauthn_kerberos_data_t& acceptor)
        : GTWSessionData(kType, GTWStringRef(instance)), m_allocator(allocator) {
        // Zeroing comes first because the destructor and ready() both judge the members by null
        // pointers. If the copy below is not made, credential stays null and ready() reports it.
        std::memset(&m_mech, 0, sizeof m_mech);
        if (acceptor.credential != nullptr && acceptor.credential_length != 0) {
            // A constructor cannot return a status, so a failed allocation only leaves the record
            // not ready. Authenticate checks ready() before using the record and answers
            // kNoMemory.
            auto* copy = static_cast<unsigned char*>(
                GTWAllocator::allocate(allocator, acceptor.credential_length));
            if (copy != nullptr) {
                std::memcpy(copy, acceptor.credential, acceptor.credential_length);
                m_mech.credential = copy;
                m_mech.credential_length = acceptor.credential_length;
            }
        }
    }
    // The two buffers have different owners. The credential copy came from m_allocator and goes
    // back there, while the output was made by the mechanism and goes to the release function it
    // supplied, or to free when it supplied none.
    ~GTWSPNEGOSessionData() override {
        if (m_mech.credential != nullptr)
            GTWAllocator::deallocate(m_allocator, m_mech.credential);
        if (m_mech.output != nullptr)
            (m_mech.release_output != nullptr ? m_mech.release_output : std::free)(m_mech.output);
    }
    // A copy would hold the same credential and output pointers and free them a second time.
    GTWSPNEGOSessionData(const GTWSPNEGOSessionData&) = delete;
    GTWSPNEGOSessionData& operator=(const GTWSPNEGOSessionData&) = delete;

    // True once the record has its own copy of the acceptor state; false if the acceptor was empty
    // or the allocation failed.
    bool ready() const { return m_mech.credential != nullptr; }
    kqauthn_kerberos_data_t m_mech;

  private:
    GTWAllocator* m_allocator;
};

// The form of the record used when legs are matched by client connection. It adds the connection
// fields to the same mechanism data, so authenticate can treat both forms as the base type.
class GTWSPNEGOConnectionData : public GTWSPNEGOSessionData {
  public:
    using GTWSPNEGOSessionData::GTWSPNEGOSessionData;
    GTWConnectionFields conn;
};

using Store = GTWHandshakeStore<GTWSPNEGOSessionData, GTWSPNEGOConnectionData>;

// The library-level object. It only declares the library reloadable; the authentication work is in
// GTWSPNEGOAuthModule.
class GTWSPNEGOModule : public GTWModule {
  public:
    bool isReloadable() override { return true; }
};

// Lives through initialize, finalize, any number of authenticate calls, then shutdown. Finalize
// obtains one acceptor credential and keeps it in m_acceptor; each handshake record takes a copy
// of it, so a leg works on its record and leaves m_acceptor alone. A record belongs to
// authenticate from the moment it is fetched until it is either deleted or handed to m_store to
// wait for the next leg.
class GTWSPNEGOAuthModule : public GTWKQAuthModule {
  public:
    GTWSPNEGOAuthModule() : GTWKQAuthModule("kerberosv5", true) {
        // Makes the credential null, so that a module destroyed before finalize has nothing to
        // free and authenticate can tell that no set-up took place.
        std::memset(&m_acceptor, 0, sizeof m_acceptor);
    }
    ~GTWSPNEGOAuthModule() override {
        // Also done in shutdown. Repeating it here covers a module that is deleted without a
        // shutdown, and it happens while m_records, the source of the waiting records, still
        // exists.
        m_store.stopConnectionStore();
        if (m_acceptor.credential != nullptr)
            (m_acceptor.release_credential != nullptr ? m_acceptor.release_credential
                                                      : std::free)(m_acceptor.credential);
    }

    // Prepares the allocator that both kinds of record come from. The size is taken from
    // GTWSPNEGOConnectionData, which derives from the other record type and so is at least as
    // large. This has to precede finalize, whose factories allocate from m_records.
    int initialize() override {
        const std::string vhost = text(m_vhostName);
        return static_cast<int>(m_records.initialize(kRecordLabel, 0, vhost.c_str(), 4,
                                                     sizeof(GTWSPNEGOConnectionData) + 64));
    }

    // Reads the configuration, starts the store, then obtains the acceptor credential. A non-zero
    // return means the module has no usable set-up. The credential comes last, so an earlier
    // return leaves m_acceptor empty and authenticate answers kNotInitialized.
    int finalize() override {
        GTWConfigMgr* config = configMgr();
        GTW_ASSERT(config != nullptr && "m_configMgr");
        if (int st = GTWKQAuthModule::finalize(); st != 0)
            return st;
        const std::string module = text(m_moduleName);
        const std::string vhost = text(m_vhostName);
        auto* schema = new (std::nothrow) GTWConfigEntriesSchema(module.c_str());
        if (schema == nullptr)
            return kNoMemory;
        uint32_t st = 0;
        // The position of a key in this list is the index later passed to loadData, so the order
        // must match the values array below. For example, index 1 is the key table entry and is
        // loaded into keytab.
        for (const char* key : {"spnego-krb-service-name", "spnego-krb-keytab-file",
                                "use-domain-qualified-name", "use-single-authentication-connection"})
            if (st == 0)
                st = schema->addEntry(module.c_str(), key, true, nullptr);
        if (st == 0)
            st = schema->setQualifier(vhost.c_str());
        int id = -1;
        if (st == 0)
            st = config->registerSchema(schema, &id, false);
        // Up to this point the schema is held only by this function, so a failed entry, qualifier
        // or registration deletes it here. After a successful registration it is no longer deleted
        // here.
        if (st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
        GTWConfigString service;
        GTWConfigString keytab;
        GTWConfigBoolean qualified;
        GTWConfigBoolean single;
        GTWConfigData* values[] = {&service, &keytab, &qualified, &single};
        for (int i = 0; i < 4; ++i) {
            st = schema->loadData(values[i], i);
            // An entry that is not available is no error: the value stays unset and the code below
            // picks its default. Other failures end the set-up.
            if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
                return static_cast<int>(st);
        }
        // The service principal has no default. An empty value counts as missing, so
        // "spnego-krb-service-name =" also ends in kNotSupported.
        if (!service.dataIsSet() || service.getValue().getLen() == 0)
            return kNotSupported;
        m_service = text(service.getValue());
        // The key table goes to the acceptor's set-up, never into the process environment: two
        // virtual hosts may serve two principals from two key tables.
        m_keytab = keytab.dataIsSet() && keytab.getValue().getLen() != 0
                       ? text(keytab.getValue())
                       : std::string(kDefaultKeytab);

        // Without the entry, legs are matched by client connection. Only an explicit false moves
        // the records into the session.
        const bool connectionMode = single.dataIsSet() ? single.getValue() : true;
        m_store.bind(this, clock(), trace());
        // The factories capture this and read m_acceptor when they run, not now. That is why they
        // can be set before the credential exists: a record made for a later request copies what
        // the set-up at the end of finalize obtained.
        m_store.configure(
            connectionMode,
            [this] {
                return new (&m_records) GTWSPNEGOConnectionData(m_moduleName, &m_records,
                                                                m_acceptor);
            },
            [this] {
                return new (&m_records) GTWSPNEGOSessionData(m_moduleName, &m_records, m_acceptor);
            });
        if (connectionMode) {
            int sysError = 0;
            const int started = m_store.startConnectionStore(&sysError);
            // A thread that cannot be started gets its own message, because only here is the
            // system error number at hand. Other failures are just returned.
            if (started == static_cast<int>(GTW_S_THREAD_INIT)) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kThreadInitMsg,
                            std::strerror(sysError), sysError);
            }
            // A store that cannot start would leave later legs nowhere to wait: the module is
            // not used.
            if (started != 0)
                return started;
        } else {
            int key = -1;
            // Session mode needs a key under which the record is kept in the session. Without one
            // the next leg could not find it, so a failure ends the set-up.
            if (int k = createSessionDataKey(kType, GTWStringRef(m_moduleName), &key, nullptr);
                k != 0)
                return k;
            m_store.setSessionKey(key);
        }

        char* multi = nullptr;
        const bool multiDomain = gtw_kobr_check_multidomain(&multi) != 0;
        std::free(multi);
        // A multi-domain environment overrides the configuration. Otherwise
        // use-domain-qualified-name decides, and an unset entry means false: with no multi-domain
        // and "use-domain-qualified-name = yes" the result is true.
        if (multiDomain)
            m_ADMultiDomain = true;
        else
            m_ADMultiDomain = qualified.dataIsSet() && qualified.getValue();
        GTW_TRACE(trace(), 5, "GTWSPNEGOAuthModule::m_ADMultiDomain - %s",
                  m_ADMultiDomain ? "true" : "false");

        std::memset(&m_acceptor, 0, sizeof m_acceptor);
        // For the set-up call the token field carries the key table path and mode is 1; in
        // authenticate the same field carries the client's token and mode is 0. Both pointers lead
        // into the strings of this module and are cleared again after the call.
        m_acceptor.principal = m_service.c_str();
        m_acceptor.token = m_keytab.c_str();
        m_acceptor.mode = 1;
        kqauthn_info_t info{};
        info.data = &m_acceptor;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        uint32_t major = 0;
        uint32_t minor = 0;
        kqauthn_authenticate2("kerberosv5", &info, &creds, &major, &minor);
        // The call is made for the credential it leaves in m_acceptor. A handle it may also return
        // names no client and is deleted at once.
        if (creds != AZN_C_INVALID_HANDLE)
            azn_creds_delete(&creds);
        m_acceptor.principal = nullptr;
        m_acceptor.token = nullptr;
        m_acceptor.mode = 0;
        // With no client token yet, "continue" is the expected end of an acceptor set-up. It
        // becomes 0 so that finalize reports success.
        if (major == kAcceptorContinue)
            major = 0;
        // A failed set-up must not leave a credential behind, or authenticate would go on with it.
        // Setting the pointer to null also keeps the destructor from releasing it twice.
        if (major != 0 && m_acceptor.credential != nullptr) {
            m_acceptor.release_credential(m_acceptor.credential);
            m_acceptor.credential = nullptr;
            m_acceptor.credential_length = 0;
        }
        return static_cast<int>(major);
    }

    int shutdown() override {
        m_store.stopConnectionStore();
        return 0;
    }

    // A session that ends releases the record that waits in it.
    int handleEvent(int event, GTWSession* session, GTWProxyTransaction*) override {
        if (event == GTWSession::sessionEnd && session != nullptr)
            m_store.releaseSessionRecord(session);
        return 0;
    }

    // Handles one leg. It returns 0 when the user is logged in, kHeadersOnly when a challenge was
    // written, kNotMine when the request is left to others, and otherwise an error. The early
    // returns before the record is fetched have nothing to clean up and leave the Authorization
    // header in place. After that, record and decoded must be released on each path, which is why
    // most cases only set result and fall through to the common end.
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int) override {
        if (m_acceptor.credential == nullptr || m_acceptor.credential_length == 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, static_cast<uint32_t>(kNotInitialized));
            return kNotInitialized;
        }
        // An existing session is refused while it is reauthenticating and passed over when its
        // password has expired. Both checks come before the header is looked at.
        if (GTWSession* s = sessionRef->getSession(); s != nullptr) {
            if (s->reauthenticating())
                return kNotSupported;
            if (s->getPasswordExpired())
                return kNotMine;
        }
        GTWProxyRequest& request = transaction->request();
        GTWStringRef value;
        if (request.getUTF8Header(gtw_hdr_authorization, &value) != 0 ||
            value.getData() == nullptr)
            return kNotMine;
        // The length is checked first so that the comparison stays within the value. The scheme
        // name matches in any case: "negotiate abc" passes and leaves the three-byte token "abc".
        if (value.getLen() < kPrefixLength ||
            strncasecmp(value.getData(), kPrefix, kPrefixLength) != 0)
            return kNotMine;
        const char* token = value.getData() + kPrefixLength;
        const uint32_t tokenLength = static_cast<uint32_t>(value.getLen() - kPrefixLength);
        // "Negotiate " with nothing after the blank has the right scheme but no token. That is a
        // malformed request, not one for another module, hence kBadAuthInfo and no challenge.
        if (tokenLength == 0) {
            traceBadAuthHeader();
            return kBadAuthInfo;
        }
        GTWSPNEGOSessionData* record = nullptr;
        // Gives the record left by an earlier leg, or a new one when none is waiting. From here on
        // this method has to delete it unless the store takes it back.
        if (int st = m_store.getConnectionData(transaction, sessionRef, &record); st != 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, static_cast<uint32_t>(st));
            return st;
        }
        if (!record->ready()) {
            record->deleteMe();
            return kNoMemory;
        }
        unsigned char* mechToken = nullptr;
        uint32_t mechTokenLength = 0;
        spnego_token* decoded = nullptr;
        GTWAuthnType type = GTW_AUTHN_SPK;
        int outcome = 0;
        bool ntlm = false;
        // A token that cannot be decoded, or that holds no mechanism token, does not return here.
        // It goes through the common end as kDecodeFailed, so that the header is removed, the
        // failure audited and a fresh challenge sent.
        if (spnegoGetMechToken(token, tokenLength, &mechToken, &mechTokenLength, &decoded) != 0 ||
            decoded == nullptr || mechToken == nullptr || mechTokenLength == 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, static_cast<uint32_t>(kDecodeFailed));
            outcome = kDecodeFailed;
        } else {
            // The decoded type decides the authentication type used for the login and the audit,
            // and whether a "continue" answer can be honoured further down.
            ntlm = decoded->type == 2;
            if (ntlm) {
                GTW_TRACE(trace(), 5, "tokenType is NTLMSSP");
                type = GTW_AUTHN_SPN;
            } else {
                GTW_TRACE(trace(), 5, "tokenType is NEGOTIATE/Krb");
            }
            record->m_mech.token = mechToken;
            record->m_mech.token_length = mechTokenLength;
            record->m_mech.multi_domain = m_ADMultiDomain ? 1 : 0;
            record->m_mech.mode = 0;
            unsigned long major = 0;
            unsigned long minor = 0;
            outcome = doAuthenticate(transaction, sessionRef, type, nullptr, &record->m_mech,
                                     nullptr, &major, &minor, false);
            // mechToken is valid for this request only, but the record may wait in the store for
            // the next leg. Clearing the fields keeps a stored record from pointing at memory that
            // is gone by then.
            record->m_mech.token = nullptr;
            record->m_mech.token_length = 0;
            if (trace() != nullptr && trace()->enabled(5)) {
                GTW_TRACE(trace(), 5, "authentication status: %s (error: %#x)",
                          gtw_status_text(static_cast<uint32_t>(outcome)).c_str(),
                          static_cast<unsigned>(outcome));
                GTW_TRACE(trace(), 5, "ivauthn status: %s (error: %#lx)",
                          gtw_status_text(static_cast<uint32_t>(major)).c_str(), major);
            }
            // This path leaves before the shared end below, so it removes the header, frees the
            // decoded token and deletes the record itself. No audit is made here.
            if (minor == kLateLockoutMinor) {
                request.removeHeader(kAuthorizationName);
                spnegoFree(&decoded);
                record->deleteMe();
                return kLateLockout;
            }
        }
        // Once the token has been tried, the header is removed whatever the outcome, so the
        // credentials do not travel on with the request.
        request.removeHeader(kAuthorizationName);
        // Read again after doAuthenticate, because a login that has just succeeded may have given
        // the reference a session it did not have at the start.
        GTWSession* session = sessionRef->getSession();

        int result = 0;
        bool doAudit = false;
        // audited is the status for the audit and result the one for the caller. They part where
        // the caller should only hear "not mine": a failed store, for example, is audited with its
        // own status while the caller gets kNotMine.
        int audited = outcome;
        bool stored = false;
        if (outcome == 0) {
            GTW_ASSERT(session != nullptr && "session != (GTWSession*)0");
            session->setNoLogout(true);
        } else if (outcome == kAuthFailed || outcome == kDecodeFailed) {
            doAudit = true;
            result = setAuthHeader(transaction, sessionRef, nullptr, 0, 0);
        } else if (outcome == kAccountLocked || outcome == kLockedOut) {
            doAudit = true;
            result = outcome;
        } else if (outcome == kContinue) {
            doAudit = true;
            if (record->m_mech.output == nullptr || record->m_mech.output_length == 0) {
                GTW_TRACE(trace(), 5, "Continue needed but no output data provided.");
                audited = kNotSupported;
                result = kNotMine;
            } else if (!ntlm) {
                GTW_TRACE(trace(), 5,
                          "Continue needed for Kerberos - client probably requested mutual "
                          "authentication which is not currently supported.");
                audited = kNotSupported;
                // The record is stored before the challenge is written. If storing fails, no
                // challenge goes out, since the client's answer would find no state to continue
                // from.
                result = kNotMine;
            } else if (int st = m_store.storeConnectionData(transaction, sessionRef, record);
                       st != 0) {
                GTW_TRACE(trace(), 5, "Can't store connection - status %d", st);
                audited = st;
                result = kNotMine;
            } else {
                // The store holds the record from now on, so the end of the method must not delete
                // it, even if writing the challenge fails. An exchange still in progress is not
                // audited.
                stored = true;
                doAudit = false;
                result = setAuthHeader(transaction, sessionRef,
                                       static_cast<const unsigned char*>(record->m_mech.output),
                                       record->m_mech.output_length, 0);
                if (result != 0 && result != kHeadersOnly) {
                    doAudit = true;
                    audited = result;
                    result = kNotMine;
                }
            }
        } else {
            doAudit = true;
            result = kNotMine;
        }

        if (result != 0 && result != kHeadersOnly && trace() != nullptr && trace()->enabled(5))
            GTW_TRACE(trace(), 5, "Authentication failed: %s (error: %#x)",
                      gtw_status_text(static_cast<uint32_t>(result)).c_str(),
                      static_cast<unsigned>(result));
        if (doAudit) {
            GTWStringRef address;
            // The audit is made even when the client address cannot be read; it then carries an
            // empty one.
            if (request.getClientIP(address) != 0)
                address.set("", 0, true);
            audit(type, audited, session, nullptr, AZN_C_INVALID_HANDLE, address);
        }
        spnegoFree(&decoded);
        // Finished and failed exchanges end their record here. Only an NTLM exchange that waits
        // for its next leg keeps it.
        if (!stored)
            record->deleteMe();
        return result;
    }

    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            int arg) override {
        GTW_TRACE(trace(), 8, ".........Generating auth req.......\n");
        return generateHTTPAuthRequest(transaction, sessionRef, arg);
    }

    int generateHTTPAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                int arg) override {
        GTW_TRACE(trace(), 8, ".........Generating HTTP auth req.......\n");
        // Only the plain request with argument 0 is served. It writes the first challenge, without
        // a token, and returns kHeadersOnly.
        if (arg != 0)
            return kNotSupported;
        return setAuthHeader(transaction, sessionRef, nullptr, 0, 0);
    }

  private:
    // Writes either challenge, told apart by the token pointer. Null gives a bare "Negotiate" with
    // "Connection: Close"; a token gives "Negotiate" followed by its base64 text with "Connection:
    // Keep-Alive", as the next leg may have to arrive on the same connection.
    int setAuthHeader(GTWProxyTransaction* transaction, GTWSessionRef*,
                      const unsigned char* token, uint32_t length, int) {
        std::string encoded;
        if (token != nullptr) {
            GTW_TRACE(trace(), 8, ".........Generating Phase 2 challenge req.......\n");
            const size_t size = gtw_base64_encoded_size(length);
            encoded.assign(size, '\0');
            if (!gtw_base64_std_encode(token, length, encoded.data(), size))
                return static_cast<int>(GTW_S_NO_MEMORY);
            // Cuts the buffer at the first zero byte. Base64 text contains none, so nothing of the
            // token is lost.
            encoded.resize(std::char_traits<char>::length(encoded.c_str()));
        } else {
            GTW_TRACE(trace(), 8, ".........Generating Phase 1 challenge req.......\n");
        }
        const char* next = token != nullptr ? encoded.c_str() : nullptr;
        if (int st = gtw_multileg_challenge(transaction, "Negotiate", next, "Close", "Keep-Alive");
            st != 0)
            return st;
        if (token != nullptr)
            GTW_TRACE(trace(), 7,
                      "GTWSPNEGOAuthModule::setAuthHeader - phase 2 challenge req generated");
        else
            GTW_TRACE(trace(), 7,
                      "GTWSPNEGOAuthModule::setAuthHeader - phase 1 challenge req generated");
        return kHeadersOnly;
    }

    bool m_ADMultiDomain = false;
    // Filled by finalize and only read by requests afterwards. Its credential is the module's own;
    // records hold copies.
    kqauthn_kerberos_data_t m_acceptor;
    std::string m_service;
    std::string m_keytab;
    // Declared before m_store so that it is destroyed after it: records held by the store come
    // from this allocator.
    GTWCachingAllocator m_records;
    Store m_store;
};

}  // namespace

// The two create functions are looked up by name in the loaded library, so their names and
// signatures are part of the interface.
GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWSPNEGOModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWSPNEGOAuthModule>(module);
}
