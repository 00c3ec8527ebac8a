// The NTLM module library (ksgtw-ntlm-module): the three-leg NTLM exchange in "Authorization:
// NTLM ..." and "WWW-authenticate", through the security support provider layer (the shared
// library libkssecur32.so, loaded from the install root). Between the legs the provider's
// context waits in a handshake record of the shared handshake store, per client connection or
// in the session. An accepted exchange gives the account name "DOMAIN\user", which becomes the
// registry's user name (the user principal name, or the part after the backslash).
#include <dlfcn.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/secur32/secur32.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/base64.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/sundry/registry_type.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/sys_error.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/modules/handshake/challenge.h"
#include "webplugin/proxy/module/modules/handshake/handshake_store.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNotSupported = static_cast<int>(GTW_S_NOT_SUPPORTED);
constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kSystemFailure = 0x35F02016;
constexpr int kAuthFailed = 0x35F02183;
constexpr int kBadAuthInfo = 0x35F02184;
constexpr int kPasswordExpired = 0x35F02187;
constexpr int kAccountLocked = 0x35F02188;
constexpr int kLockedOut = 0x35F021BE;
constexpr int kContinue = 0x35F02385;
constexpr int kEncodeFailed = 0x35F02386;
constexpr int kDecodeFailed = 0x35F02387;
constexpr int kDenied = 0x35F02388;
constexpr int kHeadersOnly = 0x35F0205C;
constexpr int kLateLockout = 0x13212072;
constexpr unsigned kLateLockoutMinor = 0x132120CA;
constexpr int kLoadFailed = 0x35F02380;
constexpr int kNoEntry = 0x35F02381;
constexpr int kInitFailed = 0x35F02382;
constexpr int kQueryFailed = 0x35F02383;
constexpr int kCredFailed = 0x35F02384;
constexpr uint32_t kLoadMsg = 0x35F0238Bu;
constexpr uint32_t kEntryMsg = 0x35F0238Cu;
constexpr uint32_t kInitMsg = 0x35F0238Du;
constexpr uint32_t kQueryMsg = 0x35F0238Eu;
constexpr uint32_t kCredMsg = 0x35F0238Fu;
constexpr uint32_t kProviderMsg = 0x35F0240Fu;
constexpr uint32_t kUnexpectedMsg = 0x35F02410u;
constexpr uint32_t kCredTextMsg = 0x35F02411u;
constexpr uint32_t kCredCodeMsg = 0x35F02412u;
constexpr uint32_t kSysRoutineMsg = 0x35F02037u;
constexpr uint32_t kThreadInitMsg = 0x35F02141u;
constexpr uint32_t kRecordLabel = 0x35F02F95u;
constexpr char kPrefix[] = "NTLM ";
constexpr int32_t kPrefixLength = 5;
constexpr uint32_t kTranslateStart = 256;
const GTWStringRef kType("ntlm");
const GTWStringRef kAuthorizationName("Authorization");

std::string text(const GTWString& s) { return gtw_std_string(s); }

std::string utf8(const wchar_t* w) {
    std::string out;
    for (; w != nullptr && *w != 0; ++w) {
        uint32_t cp = static_cast<uint32_t>(*w);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// What the loaded provider offers; shared read-only by every record once set up.
struct Provider {
    void* library = nullptr;
    SecurityFunctionTableA* ansi = nullptr;
    SecurityFunctionTableW* wide = nullptr;
    TRANSLATE_NAME_W_FN translate = nullptr;
    uint32_t maxToken = 0;
};

struct HandleBlock {
    CredHandle credential{0, 0};
    CtxtHandle context{0, 0};
    TimeStamp expiry = 0;
};

// The handshake record: the provider's context of one exchange.
class GTWNTLMSessionData : public GTWSessionData {
  public:
    GTWNTLMSessionData(const GTWStringRef& instance)
        : GTWSessionData(kType, instance), m_handles(&m_block) {}
    GTWNTLMSessionData(const GTWString& instance, const GTWNTLMSessionData& tmpl)
        : GTWSessionData(kType, GTWStringRef(instance)), m_handles(&m_block) {
        if (tmpl.m_handles != nullptr) {
            m_provider = tmpl.m_provider;
            m_block = *tmpl.m_handles;
            m_block.context = {0, 0};
        }
    }
    ~GTWNTLMSessionData() override {
        if ((m_block.context.dwLower != 0 || m_block.context.dwUpper != 0) &&
            m_provider.ansi != nullptr) {
            m_provider.ansi->DeleteSecurityContext(&m_block.context);
            m_block.context = {0, 0};
        }
    }
    GTWNTLMSessionData(const GTWNTLMSessionData&) = delete;
    GTWNTLMSessionData& operator=(const GTWNTLMSessionData&) = delete;

    bool hasContext() const {
        return m_block.context.dwLower != 0 || m_block.context.dwUpper != 0;
    }

    Provider m_provider;
    HandleBlock* m_handles;
    HandleBlock m_block;
};

class GTWNTLMConnectionData : public GTWNTLMSessionData {
  public:
    using GTWNTLMSessionData::GTWNTLMSessionData;
    GTWConnectionFields conn;
};

using Store = GTWHandshakeStore<GTWNTLMSessionData, GTWNTLMConnectionData>;

class GTWNTLMModule : public GTWModule {
  public:
    bool isReloadable() override { return true; }
};

class GTWNTLMAuthModule : public GTWAuthModule {
  public:
    GTWNTLMAuthModule() : m_template(GTWStringRef("")) { m_template.m_handles = nullptr; }
    // The records go first; then the server credential (the library stays loaded).
    ~GTWNTLMAuthModule() override {
        m_store.stopConnectionStore();
        const Provider& p = m_template.m_provider;
        if (m_template.m_handles != nullptr && p.ansi != nullptr &&
            p.ansi->FreeCredentialsHandle != nullptr)
            p.ansi->FreeCredentialsHandle(&m_template.m_block.credential);
    }

    int initialize() override {
        GTWConfigMgr* config = configMgr();
        GTW_ASSERT(config != nullptr && "m_configMgr");
        const GTWVirtualHostConfig* vhost =
            m_module != nullptr ? m_module->virtualHostConfig() : nullptr;
        m_vhost = vhost;
        if (int st = m_statusMap.initialize(vhost != nullptr && vhost->passThruAuthnError());
            st != 0)
            return st;
        const std::string vhostName = text(m_vhostName);
        if (uint32_t st = m_records.initialize(kRecordLabel, 0, vhostName.c_str(), 4,
                                               sizeof(GTWNTLMConnectionData) + 64);
            st != 0)
            return static_cast<int>(st);
        int key = -1;
        if (int st = createSessionDataKey(kType, GTWStringRef(m_moduleName), &key, nullptr);
            st != 0)
            return st;
        const std::string module = text(m_moduleName);
        auto* schema = new (std::nothrow) GTWConfigEntriesSchema(module.c_str());
        if (schema == nullptr)
            return kNoMemory;
        uint32_t cst = 0;
        for (const char* k : {"use-pre-windows-2000-logon-name", "use-single-authentication-connection"})
            if (cst == 0)
                cst = schema->addEntry(module.c_str(), k, true, nullptr);
        if (cst == 0)
            cst = schema->setQualifier(vhostName.c_str());
        int id = -1;
        if (cst == 0)
            cst = config->registerSchema(schema, &id, true);
        if (cst != 0) {
            delete schema;
            return static_cast<int>(cst);
        }
        GTWConfigBoolean preWin2K;
        GTWConfigBoolean single;
        GTWConfigData* values[] = {&preWin2K, &single};
        for (int i = 0; i < 2; ++i) {
            cst = schema->loadData(values[i], i);
            if (cst != 0 && cst != GTWCFG_S_NOT_AVAILABLE)
                return static_cast<int>(cst);
        }
        m_usePreWin2KLogonName = preWin2K.dataIsSet() && preWin2K.getValue();
        if (gtw_determine_registry_type() == 1 && gtw_determine_kobr_registry_type() == 0)
            m_usePreWin2KLogonName = false;

        int result = 0;
        m_useSingleConnection = single.dataIsSet() ? single.getValue() : true;
        m_store.bind(this, clock(), trace());
        m_store.configure(
            m_useSingleConnection,
            [this] { return new (&m_records) GTWNTLMConnectionData(m_moduleName, m_template); },
            [this] { return new (&m_records) GTWNTLMSessionData(m_moduleName, m_template); },
            [this](GTWProxyTransaction* transaction, GTWSession* session) {
                return giveUnauthCredential(transaction, session);
            });
        if (m_useSingleConnection) {
            int sysError = 0;
            result = m_store.startConnectionStore(&sysError);
            if (result == static_cast<int>(GTW_S_THREAD_INIT))
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kThreadInitMsg,
                            std::strerror(sysError), sysError);
        } else {
            result = createSessionDataKey(kType, GTWStringRef(m_moduleName), &key, nullptr);
            m_store.setSessionKey(key);
        }

        char* multi = nullptr;
        m_ADMultiDomain = gtw_kobr_check_multidomain(&multi) != 0;
        std::free(multi);
        if (result == 0)
            result = loadSecurityInterface();
        GTW_TRACE(trace(), 5, "m_usePreWin2KLogonName - %s",
                  m_usePreWin2KLogonName ? "true" : "false");
        GTW_TRACE(trace(), 5, "m_ADMultiDomain - %s", m_ADMultiDomain ? "true" : "false");
        GTW_TRACE(trace(), 5, "m_useSingleConnection - %s",
                  m_useSingleConnection ? "true" : "false");
        return result;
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

    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int) override {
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
        if (value.getLen() < kPrefixLength ||
            strncasecmp(value.getData(), kPrefix, kPrefixLength) != 0)
            return kNotMine;
        const std::string token(value.getData() + kPrefixLength,
                                static_cast<size_t>(value.getLen() - kPrefixLength));
        if (token.empty()) {
            traceBadAuthHeader();
            return kBadAuthInfo;
        }
        GTWNTLMSessionData* record = nullptr;
        int status = m_store.getConnectionData(transaction, sessionRef, &record);
        azn_creds_h_t credential = AZN_C_INVALID_HANDLE;
        std::string output;
        if (status == 0)
            status = processToken(transaction, sessionRef, record, token, &credential, &output);

        int result = status;
        bool stored = false;
        switch (status) {
            case 0:
                if (credential != AZN_C_INVALID_HANDLE) {
                    result = loggedIn(transaction, sessionRef, credential);
                } else {
                    GTW_TRACE(trace(), 5, "Authenticating user - Phase 1");
                }
                break;
            case kLateLockout:
                break;
            case kBadAuthInfo:
            case kDenied:
                result = setAuthHeader(transaction, sessionRef, nullptr);
                break;
            case kContinue:
                if (int st = m_store.storeConnectionData(transaction, sessionRef, record);
                    st != 0) {
                    GTW_TRACE(trace(), 5, "Can't store connection - status %d", st);
                    result = st;
                } else {
                    stored = true;
                    result = setAuthHeader(transaction, sessionRef, output.c_str());
                }
                break;
            case kPasswordExpired:
            case kAccountLocked:
            case kLockedOut:
                GTW_TRACE(trace(), 9, "Authentication attempt failed.");
                break;
            case kSystemFailure:
            case kAuthFailed:
            case kEncodeFailed:
            case kDecodeFailed:
                GTW_TRACE(trace(), 5, "NTLM generic failure - %x", static_cast<unsigned>(status));
                GTW_TRACE(trace(), 9, "Authentication attempt failed.");
                result = kAuthFailed;
                break;
            default: {
                const std::string why = gtw_status_text(static_cast<uint32_t>(status));
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kUnexpectedMsg,
                            text(m_vhostName).c_str(), text(m_moduleName).c_str(), why.c_str(),
                            static_cast<unsigned>(status));
                GTW_TRACE(trace(), 5, "NTLM generic failure - %x", static_cast<unsigned>(status));
                GTW_TRACE(trace(), 9, "Authentication attempt failed.");
                result = kAuthFailed;
                break;
            }
        }
        // The back end never sees the token.
        request.removeHeader(kAuthorizationName);
        if (record != nullptr && !stored)
            record->deleteMe();
        return result;
    }

    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            int arg) override {
        return generateHTTPAuthRequest(transaction, sessionRef, arg);
    }

    int generateHTTPAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                int arg) override {
        if (arg != 0)
            return kNotSupported;
        return setAuthHeader(transaction, sessionRef, nullptr);
    }

  private:
    void logLoad(uint32_t msg, const char* a, const char* b = nullptr, const char* c = nullptr,
                 int code = 0) {
        const std::string vh = text(m_vhostName);
        const std::string mod = text(m_moduleName);
        switch (msg) {
            case kLoadMsg:
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, msg, vh.c_str(), mod.c_str(), a, b,
                            code);
                break;
            case kEntryMsg:
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, msg, vh.c_str(), mod.c_str(), a, b, c,
                            code);
                break;
            case kInitMsg:
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, msg, vh.c_str(), mod.c_str(), a);
                break;
            case kQueryMsg:
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, msg, vh.c_str(), mod.c_str(), a, b,
                            code);
                break;
            default:
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, msg, vh.c_str(), mod.c_str(), a, code);
                break;
        }
    }

    // The provider library from the install root's binary directory, never a search path.
    int loadSecurityInterface() {
        const char* dir = gtw_get_path(GTW_LIB_DIR);
        const std::string path = std::string(dir != nullptr ? dir : "") + KS_SECUR32_LIBRARY;
        GTW_TRACE(trace(), 5, "lpDllName - %s", path.c_str());
        if (path.empty() || path[0] != '/') {
            logLoad(kLoadMsg, path.c_str(), "not an absolute path", nullptr, EINVAL);
            return kLoadFailed;
        }
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char* why = dlerror();
            logLoad(kLoadMsg, path.c_str(), why != nullptr ? why : "", nullptr, ENOENT);
            return kLoadFailed;
        }
        Provider p;
        p.library = lib;
        auto initW = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
            dlsym(lib, "InitSecurityInterfaceW"));
        if (initW == nullptr) {
            logLoad(kEntryMsg, "InitSecurityInterfaceW", path.c_str(), "symbol not found",
                    ENOENT);
            return kNoEntry;
        }
        p.wide = initW();
        if (p.wide == nullptr) {
            logLoad(kInitMsg, path.c_str());
            return kInitFailed;
        }
        auto initA = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
            dlsym(lib, "InitSecurityInterfaceA"));
        if (initA == nullptr) {
            logLoad(kEntryMsg, "InitSecurityInterfaceA", path.c_str(), "symbol not found",
                    ENOENT);
            return kNoEntry;
        }
        p.ansi = initA();
        if (p.ansi == nullptr) {
            logLoad(kInitMsg, path.c_str());
            return kInitFailed;
        }
        p.translate = reinterpret_cast<TRANSLATE_NAME_W_FN>(dlsym(lib, "TranslateNameW"));
        if (p.translate == nullptr) {
            logLoad(kEntryMsg, "TranslateNameW", path.c_str(), "symbol not found", ENOENT);
            return kNoEntry;
        }
        SecPkgInfoA* info = nullptr;
        if (SECURITY_STATUS st = p.ansi->QuerySecurityPackageInfoA("NTLM", &info);
            st != SEC_E_OK || info == nullptr) {
            logLoad(kQueryMsg, path.c_str(), "NTLM", nullptr, st);
            return kQueryFailed;
        }
        HandleBlock block;
        TimeStamp expiry = 0;
        if (SECURITY_STATUS st = p.ansi->AcquireCredentialsHandleA(
                nullptr, "NTLM", SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                &block.credential, &expiry);
            st != SEC_E_OK) {
            p.ansi->FreeContextBuffer(info);
            logLoad(kCredMsg, path.c_str(), nullptr, nullptr, st);
            return kCredFailed;
        }
        p.maxToken = info->cbMaxToken;
        p.ansi->FreeContextBuffer(info);
        m_template.m_provider = p;
        m_template.m_block = block;
        m_template.m_handles = &m_template.m_block;
        return 0;
    }

    // One token of the exchange on the record: 0 with a credential (accepted) or without
    // one, kContinue with the base64 challenge in *output, or a failure status.
    int processToken(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     GTWNTLMSessionData* record, const std::string& token,
                     azn_creds_h_t* credential, std::string* output) {
        if (record->m_handles == nullptr || record->m_provider.ansi == nullptr)
            return static_cast<int>(GTW_S_NOT_INITIALIZED);
        std::vector<unsigned char> in(token.size());
        size_t inLength = 0;
        gtw_base64_std_decode(token.data(), token.size(), in.data(), &inLength);
        if (inLength == 0)
            return kBadAuthInfo;
        const Provider& p = record->m_provider;
        std::vector<unsigned char> out(p.maxToken);
        SecBuffer inBuffer{static_cast<uint32_t>(inLength), SECBUFFER_TOKEN, in.data()};
        SecBufferDesc inDesc{0, 1, &inBuffer};
        SecBuffer outBuffer{p.maxToken, SECBUFFER_TOKEN, out.data()};
        SecBufferDesc outDesc{0, 1, &outBuffer};
        uint32_t attributes = 0;
        HandleBlock& h = *record->m_handles;
        // No context attributes are asked for: the exchange only proves who the user is.
        SECURITY_STATUS st = p.ansi->AcceptSecurityContext(
            &h.credential, record->hasContext() ? &h.context : nullptr, &inDesc, 0,
            SECURITY_NATIVE_DREP, &h.context, &outDesc, &attributes, &h.expiry);
        if (st == SEC_I_COMPLETE_NEEDED || st == SEC_I_COMPLETE_AND_CONTINUE) {
            SECURITY_STATUS done = p.ansi->CompleteAuthToken(&h.context, &outDesc);
            st = done == SEC_E_OK ? (st == SEC_I_COMPLETE_NEEDED ? SEC_E_OK
                                                                  : SEC_I_CONTINUE_NEEDED)
                                  : done;
        }
        if (st == SEC_E_OK) {
            SecPkgContext_NamesW names{nullptr};
            if (p.wide->QueryContextAttributesW(&h.context, SECPKG_ATTR_NAMES, &names) !=
                    SEC_E_OK ||
                names.sUserName == nullptr) {
                GTW_TRACE(trace(), 5, "Failed to extract username");
                return kNoMemory;
            }
            const std::string account = utf8(names.sUserName);
            std::vector<wchar_t> wideName(names.sUserName,
                                          names.sUserName + std::wcslen(names.sUserName) + 1);
            p.wide->FreeContextBuffer(names.sUserName);
            return credentialFor(transaction, sessionRef, p, account, wideName.data(),
                                 credential);
        }
        if (st == SEC_I_CONTINUE_NEEDED) {
            const size_t size = gtw_base64_encoded_size(outBuffer.cbBuffer);
            output->assign(size, '\0');
            if (!gtw_base64_std_encode(out.data(), outBuffer.cbBuffer, output->data(), size))
                return kEncodeFailed;
            output->resize(std::strlen(output->c_str()));
            return kContinue;
        }
        if (st == SEC_E_INVALID_HANDLE || st == SEC_E_INTERNAL_ERROR ||
            st == SEC_E_NO_AUTHENTICATING_AUTHORITY) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kProviderMsg, text(m_vhostName).c_str(),
                        text(m_moduleName).c_str(), gtw_sys_error_lcp_string(st), st);
            return kAuthFailed;
        }
        if (st == SEC_E_LOGON_DENIED) {
            GTW_TRACE(trace(), 1, "Logon for the principal was denied by SSPI.");
            return kDenied;
        }
        GTW_TRACE(trace(), 1, "Authentication failed.");
        return kBadAuthInfo;
    }

    // The account name to the registry's user name, then the user's credential.
    int credentialFor(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                      const Provider& p, const std::string& account, const wchar_t* wide,
                      azn_creds_h_t* credential) {
        GTW_TRACE(trace(), 9, "Attempting to get credential for account name '%s'",
                  account.c_str());
        int status = 0;
        std::string user;
        if (m_usePreWin2KLogonName) {
            const size_t slash = account.find('\\');
            if (slash != std::string::npos && account.find('\\', slash + 1) == std::string::npos)
                user = account.substr(slash + 1);
            else
                status = kBadAuthInfo;
        } else {
            std::vector<wchar_t> buffer(kTranslateStart);
            uint32_t size = kTranslateStart;
            uint32_t error = 0;
            bool ok = p.translate(wide, NameSamCompatible, NameUserPrincipal, buffer.data(),
                                  &size, &error) != 0;
            if (!ok && error == ERROR_INSUFFICIENT_BUFFER) {
                buffer.assign(std::max(size, kTranslateStart), 0);
                size = static_cast<uint32_t>(buffer.size());
                ok = p.translate(wide, NameSamCompatible, NameUserPrincipal, buffer.data(), &size,
                                 &error) != 0;
            }
            if (ok) {
                user = utf8(buffer.data());
                GTW_TRACE(trace(), 5, "Translated account name - %s", user.c_str());
                const size_t at = user.find('@');
                if (!m_ADMultiDomain && at != std::string::npos && at != 0)
                    user.erase(at);
            } else if (error == ERROR_NONE_MAPPED || error == ERROR_NO_SUCH_DOMAIN) {
                GTW_TRACE(trace(), 1, "No Win2K name mapping for account.");
                status = kBadAuthInfo;
            } else {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kSysRoutineMsg, "TranslateNameW",
                            gtw_sys_error_lcp_string(static_cast<int>(error)),
                            static_cast<int>(error));
                status = static_cast<int>(gtw_sys_status(static_cast<int>(error)));
            }
        }
        if (status != 0 || user.empty()) {
            GTW_TRACE(trace(), 9, "Could not extract name from account '%s' to form credential.",
                      account.c_str());
            return status != 0 ? status : kBadAuthInfo;
        }
        GTWStringRef name(user.c_str(), static_cast<int32_t>(user.size()), true);
        unsigned long apiStatus = 0;
        const bool ipv6 = m_vhost != nullptr && m_vhost->ipv6Support();
        const bool compat = m_vhost != nullptr && m_vhost->compatIpv4Support();
        if (buildCredential(transaction, &name, sessionRef, GTW_AUTHN_NT, ipv6, compat,
                            credential, &apiStatus) == 0) {
            GTW_TRACE(trace(), 5, "Successfully generated credential for user name - %s",
                      user.c_str());
            return 0;
        }
        GTW_TRACE(trace(), 1, "Could not generated credential for user name - %s", user.c_str());
        *credential = AZN_C_INVALID_HANDLE;
        unsigned int major = 0;
        unsigned int minor = 0;
        char* why = nullptr;
        gtw_map_azn_status_bits(static_cast<azn_status_t>(apiStatus), &major, &minor, &why);
        int result = kAuthFailed;
        if (major == 1) {
            result = minor == kLateLockoutMinor ? kLateLockout : m_statusMap.mapStatus(0, minor);
        } else if (why != nullptr) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kCredTextMsg, text(m_vhostName).c_str(),
                        text(m_moduleName).c_str(), user.c_str(), why, major, minor);
        } else {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kCredCodeMsg, text(m_vhostName).c_str(),
                        text(m_moduleName).c_str(), user.c_str(), major, minor);
        }
        if (why != nullptr)
            azn_release_string(&why);
        return result;
    }

    // The accepted exchange: audit, and the session (made by the credential step) keeps the
    // credential.
    int loggedIn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                 azn_creds_h_t credential) {
        azn_string_t principal = nullptr;
        azn_creds_get_attr_value_string(credential, 0, azn_cred_principal_name, &principal);
        GTWStringRef address;
        if (transaction->request().getClientIP(address) != 0)
            address.set("", 0, true);
        audit(GTW_AUTHN_NT, 0, sessionRef->getSession(), principal, credential, address);
        GTW_TRACE(trace(), 5, "authenticated user - %s", principal != nullptr ? principal : "");
        if (principal != nullptr)
            azn_release_string(&principal);
        return sessionRef->getSession() != nullptr ? 0 : kNoMemory;
    }

    // Session mode: a session made for the legs gets the unauthenticated credential.
    int giveUnauthCredential(GTWProxyTransaction* transaction, GTWSession* session) {
        if (session->getCredential() != AZN_C_INVALID_HANDLE)
            return 0;
        GTWProxyRequest& request = transaction->request();
        const std::string qop = gtw_std_string(request.qopString());
        GTWNCPStringRef agentRef = request.userAgent();
        const std::string agent(agentRef.getData() != nullptr ? agentRef.getData() : "",
                                static_cast<size_t>(agentRef.getLen()));
        GTWStringRef addressRef;
        if (request.getClientIP(addressRef) != 0)
            addressRef.set("", 0, true);
        const std::string address = gtw_std_string(addressRef);
        azn_creds_h_t unauth = AZN_C_INVALID_HANDLE;
        const bool ipv6 = m_vhost != nullptr && m_vhost->ipv6Support();
        const bool compat = m_vhost != nullptr && m_vhost->compatIpv4Support();
        int st = gtw_authn_create_unauth_cred(&unauth, qop.c_str(), agent.c_str(),
                                              address.c_str(), ipv6, compat, &m_statusMap);
        if (st == 0)
            st = session->setCredential(unauth, true, true);
        return st;
    }

    int setAuthHeader(GTWProxyTransaction* transaction, GTWSessionRef*, const char* token) {
        if (int st = gtw_multileg_challenge(transaction, "NTLM", token, gtw_val_conn_close,
                                            gtw_val_conn_keep_alive); st != 0)
            return st;
        if (token != nullptr)
            GTW_TRACE(trace(), 7,
                      "GTWNTLMAuthModule::setAuthHeader - phase 2 challenge req generated");
        else
            GTW_TRACE(trace(), 7,
                      "GTWNTLMAuthModule::setAuthHeader - phase 1 challenge req generated");
        return kHeadersOnly;
    }

    bool m_useSingleConnection = true;
    GTWNTLMSessionData m_template;
    bool m_usePreWin2KLogonName = false;
    bool m_ADMultiDomain = false;
    GTWAuthnStatusMap m_statusMap;
    GTWCachingAllocator m_records;
    const GTWVirtualHostConfig* m_vhost = nullptr;
    Store m_store;
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWNTLMModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWNTLMAuthModule>(module);
}
