// The NTLM package over GSSAPI's NTLM mechanism, and TranslateNameW over the user registry.
#include "platform/secur32/secur32.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/ksira/ksira.h"

namespace {

// 1.3.6.1.4.1.311.2.2.10
gss_OID_desc kNtlmMech = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
// Only reported to callers as cbMaxToken; the accept call measures its output against the caller's
// buffer instead.
constexpr uint32_t kMaxToken = 2888;
constexpr char kPackage[] = "NTLM";

// Lives on the heap from AcquireCredentialsHandleAImpl to FreeCredentialsHandleImpl; the caller's
// handle carries its address in dwLower.
struct Credential {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
};
// One exchange, kept across its legs. The client name may be read once complete is set, and a
// complete context takes no further token.
struct Context {
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_name_t client = GSS_C_NO_NAME;
    bool complete = false;
};

// The top byte is widened before the shift, as a value from 0x80 up would not fit a signed int
// there. Bytes 40 00 00 00 in hex give 64.
uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Some clients leave out the optional version field of the negotiate and authenticate
// messages (their payload starts right after the fixed fields); the mechanism's decoder needs
// the field. Such a message is given it, zero, with the payload offsets moved past it: false
// when the message needs nothing (or is no NTLM message).
bool withVersionField(const unsigned char* m, size_t n, std::string* out) {
    // Sixteen bytes cover the signature and the type field read next; anything shorter is passed
    // to the mechanism as it is.
    if (n < 16 || std::memcmp(m, "NTLMSSP\0", 8) != 0)
        return false;
    const uint32_t type = le32(m + 8);
    if (type == 1 && n < 40) {
        out->assign(reinterpret_cast<const char*>(m), n);
        // The zeros go to the end: a 32-byte message grows by 8 bytes to 40.
        out->resize(40, '\0');
        return true;
    }
    // From 64 bytes on, the six descriptors read below, at 12 to 52 in steps of 8, lie wholly
    // inside the message.
    if (type != 3 || n < 64)
        return false;
    // Finds the lowest payload offset among the descriptors. Empty ones are skipped because their
    // offset says nothing about where the payload starts.
    uint32_t first = UINT32_MAX;
    for (size_t f = 12; f <= 52; f += 8) {
        const uint32_t length = m[f] | (m[f + 1] << 8);
        if (length != 0)
            first = std::min(first, le32(m + f + 4));
    }
    // A payload starting at 64 leaves no room for the field. At 72 it is already there, and with
    // all descriptors empty first is still UINT32_MAX; both leave the message unchanged.
    if (first != 64)
        return false;
    out->assign(reinterpret_cast<const char*>(m), 64);
    out->append(8, '\0');
    out->append(reinterpret_cast<const char*>(m) + 64, n - 64);
    for (size_t f = 12; f <= 52; f += 8) {
        const uint32_t length = m[f] | (m[f + 1] << 8);
        if (length == 0)
            continue;
        // Offsets are read from the untouched input and written to the copy, whose first 64 bytes
        // have the same layout: 64 becomes 72, stored as 48 00 00 00 in hex.
        const uint32_t moved = le32(m + f + 4) + 8;
        for (int b = 0; b < 4; ++b)
            (*out)[f + 4 + b] = static_cast<char>((moved >> (8 * b)) & 0xFF);
    }
    return true;
}

// Turns a handle back into the object it stands for. A null or all-zero handle gives nullptr,
// which is how a first leg and an already released handle are recognised.
template <class T>
T* from(const SecHandle* h) {
    return h != nullptr && (h->dwLower != 0 || h->dwUpper != 0)
               ? reinterpret_cast<T*>(static_cast<uintptr_t>(h->dwLower))
               : nullptr;
}

// Decodes UTF-8 into one wchar_t per code point, which relies on the 32-bit wchar_t of Linux. A
// bad lead byte or a sequence cut off by the end becomes U+FFFD, and decoding resumes at the next
// byte.
std::wstring widen(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A negative extra has to be tested first, as the cast would make it huge. A lone C3 as
        // the last byte fails the second test, since i + 1 reaches the size.
        if (extra < 0 || i + static_cast<size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0)) {
            cp = 0xFFFD;
            extra = 0;
        } else if (extra > 0) {
            // The mask keeps the payload bits of the lead byte: C3 A9 gives 3, then 3 * 64 + 0x29
            // = 0xE9.
            cp = c & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += 1 + static_cast<size_t>(extra);
    }
    return out;
}

// The reverse of widen for a terminated text; null gives an empty string. Each element counts as a
// whole code point: 0xE9 becomes C3 A9.
std::string narrow(const wchar_t* w) {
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

SECURITY_STATUS QuerySecurityPackageInfoAImpl(const char* package, SecPkgInfoA** info) {
    if (info == nullptr)
        return SEC_E_INTERNAL_ERROR;
    *info = nullptr;
    if (package == nullptr || strcasecmp(package, kPackage) != 0)
        return SEC_E_SECPKG_NOT_FOUND;
    // One block: the record and its two texts.
    auto* p = static_cast<SecPkgInfoA*>(std::calloc(1, sizeof(SecPkgInfoA) + 16));
    if (p == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    char* names = reinterpret_cast<char*>(p + 1);
    std::memcpy(names, kPackage, sizeof kPackage);
    p->Name = names;
    // The name takes 5 of the 16 extra bytes with its terminator. The comment starts at the sixth,
    // which calloc left zero, so it reads as an empty text, and a single free releases everything.
    p->Comment = names + sizeof kPackage;
    p->wVersion = 1;
    p->wRPCID = 10;
    p->cbMaxToken = kMaxToken;
    *info = p;
    return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleAImpl(const char*, const char* package, uint32_t use,
                                              void*, void*, void*, void*, CredHandle* credential,
                                              TimeStamp* expiry) {
    if (credential == nullptr)
        return SEC_E_INTERNAL_ERROR;
    if (package == nullptr || strcasecmp(package, kPackage) != 0)
        return SEC_E_SECPKG_NOT_FOUND;
    // Only the accepting side is served; a request for any other use fails before anything is
    // allocated.
    if (use != SECPKG_CRED_INBOUND)
        return SEC_E_INTERNAL_ERROR;
    auto* c = new (std::nothrow) Credential;
    if (c == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    OM_uint32 minor = 0;
    // Without this set the library could pick credentials of other mechanisms; with no name given,
    // the default acceptor identity is used.
    gss_OID_set_desc mechs{1, &kNtlmMech};
    if (gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &c->cred,
                         nullptr, nullptr) != GSS_S_COMPLETE) {
        delete c;
        return SEC_E_NO_AUTHENTICATING_AUTHORITY;
    }
    // From here the handle owns the object, and FreeCredentialsHandleImpl has to be called to
    // release it.
    credential->dwLower = reinterpret_cast<uintptr_t>(c);
    credential->dwUpper = 0;
    if (expiry != nullptr)
        *expiry = INT64_MAX;
    return SEC_E_OK;
}

// Everything handed to callers must come from malloc or calloc, as the record and the user name
// do, because it ends in this free.
SECURITY_STATUS FreeContextBufferImpl(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}

// Shared by the delete call and by a failed first leg, so either member may still be unset.
void deleteContext(Context* c) {
    OM_uint32 minor = 0;
    if (c->ctx != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &c->ctx, GSS_C_NO_BUFFER);
    if (c->client != GSS_C_NO_NAME)
        gss_release_name(&minor, &c->client);
    delete c;
}

// Runs one leg: finds the token, creates the context if the handle is empty, gives the token to
// GSSAPI and copies its answer into the caller's buffer. The status is settled before the cleanup,
// so that the GSSAPI output is released on each path after the accept call.
SECURITY_STATUS AcceptSecurityContextImpl(CredHandle* credential, CtxtHandle* context,
                                          SecBufferDesc* input, uint32_t, uint32_t,
                                          CtxtHandle* newContext, SecBufferDesc* output,
                                          uint32_t* attributes, TimeStamp* expiry) {
    Credential* cred = from<Credential>(credential);
    if (cred == nullptr || input == nullptr || input->cBuffers < 1 ||
        input->pBuffers == nullptr || newContext == nullptr)
        return SEC_E_INVALID_HANDLE;
    SecBuffer* in = nullptr;
    for (uint32_t i = 0; i < input->cBuffers; ++i)
        if (input->pBuffers[i].BufferType == SECBUFFER_TOKEN)
            in = &input->pBuffers[i];
    if (in == nullptr)
        return SEC_E_INVALID_TOKEN;
    Context* ctx = from<Context>(context);
    // Remembered now because ctx is set either way later, while both the error code and the
    // cleanup depend on which leg this was.
    const bool firstLeg = ctx == nullptr;
    if (firstLeg) {
        ctx = new (std::nothrow) Context;
        if (ctx == nullptr)
            return SEC_E_INSUFFICIENT_MEMORY;
    } else if (ctx->complete) {
        return SEC_E_INVALID_HANDLE;
    }
    OM_uint32 minor = 0;
    std::string padded;
    gss_buffer_desc token{in->cbBuffer, in->pvBuffer};
    // The token then points into padded, which therefore has to live until the accept call
    // returns.
    if (withVersionField(static_cast<const unsigned char*>(in->pvBuffer), in->cbBuffer,
                         &padded))
        token = {padded.size(), padded.data()};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 major =
        gss_accept_sec_context(&minor, &ctx->ctx, cred->cred, &token, GSS_C_NO_CHANNEL_BINDINGS,
                               &ctx->client, nullptr, &out, nullptr, nullptr, nullptr);
    SecBuffer* ob = nullptr;
    if (output != nullptr)
        for (uint32_t i = 0; i < output->cBuffers; ++i)
            if (output->pBuffers[i].BufferType == SECBUFFER_TOKEN)
                ob = &output->pBuffers[i];
    SECURITY_STATUS st = SEC_E_OK;
    if (GSS_ERROR(major)) {
        st = firstLeg ? SEC_E_INVALID_TOKEN : SEC_E_LOGON_DENIED;
    } else if (out.length != 0 && (ob == nullptr || ob->cbBuffer < out.length)) {
        st = SEC_E_BUFFER_TOO_SMALL;
    } else {
        if (ob != nullptr) {
            if (out.length != 0)
                std::memcpy(ob->pvBuffer, out.value, out.length);
            // On return it is the length of the token, zero when the mechanism had nothing to
            // send.
            ob->cbBuffer = static_cast<uint32_t>(out.length);
        }
        if (major == GSS_S_CONTINUE_NEEDED) {
            st = SEC_I_CONTINUE_NEEDED;
        } else {
            ctx->complete = true;
        }
    }
    gss_release_buffer(&minor, &out);
    // The caller has not received a handle for a failed first leg, so the context would leak.
    // After a failed later leg the caller still holds the handle and has to delete it.
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED && firstLeg) {
        deleteContext(ctx);
        return st;
    }
    newContext->dwLower = reinterpret_cast<uintptr_t>(ctx);
    newContext->dwUpper = 0;
    if (attributes != nullptr)
        *attributes = 0;
    if (expiry != nullptr)
        *expiry = INT64_MAX;
    return st;
}

// The accept call leaves nothing to be completed, so just the handle is checked.
SECURITY_STATUS CompleteAuthTokenImpl(CtxtHandle* context, SecBufferDesc*) {
    return from<Context>(context) != nullptr ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContextImpl(CtxtHandle* context) {
    Context* c = from<Context>(context);
    if (c == nullptr)
        return SEC_E_INVALID_HANDLE;
    deleteContext(c);
    // The cleared handle reads as empty, so a second delete through it returns
    // SEC_E_INVALID_HANDLE instead of freeing twice.
    context->dwLower = 0;
    context->dwUpper = 0;
    return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributesWImpl(CtxtHandle* context, uint32_t attribute,
                                            void* buffer) {
    Context* c = from<Context>(context);
    if (c == nullptr || !c->complete)
        return SEC_E_INVALID_HANDLE;
    if (attribute != SECPKG_ATTR_NAMES || buffer == nullptr)
        return SEC_E_INTERNAL_ERROR;
    OM_uint32 minor = 0;
    gss_buffer_desc shown{0, nullptr};
    if (gss_display_name(&minor, c->client, &shown, nullptr) != GSS_S_COMPLETE)
        return SEC_E_INTERNAL_ERROR;
    const std::wstring name =
        widen(std::string(static_cast<const char*>(shown.value), shown.length));
    gss_release_buffer(&minor, &shown);
    // Taken from malloc because the caller returns it through FreeContextBuffer; the extra element
    // holds the terminator.
    auto* text = static_cast<wchar_t*>(std::malloc((name.size() + 1) * sizeof(wchar_t)));
    if (text == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    std::wmemcpy(text, name.c_str(), name.size() + 1);
    static_cast<SecPkgContext_NamesW*>(buffer)->sUserName = text;
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandleImpl(CredHandle* credential) {
    Credential* c = from<Credential>(credential);
    if (c == nullptr)
        return SEC_E_INVALID_HANDLE;
    OM_uint32 minor = 0;
    gss_release_cred(&minor, &c->cred);
    delete c;
    credential->dwLower = 0;
    credential->dwUpper = 0;
    return SEC_E_OK;
}

// Filled by position, so the order must follow the fields of SecurityFunctionTable; the leading 1
// is dwVersion.
SecurityFunctionTable g_table = {
    1,
    QuerySecurityPackageInfoAImpl,
    AcquireCredentialsHandleAImpl,
    FreeContextBufferImpl,
    AcceptSecurityContextImpl,
    CompleteAuthTokenImpl,
    DeleteSecurityContextImpl,
    QueryContextAttributesWImpl,
    FreeCredentialsHandleImpl,
};

}  // namespace

extern "C" {

// Both entry points hand out the same static table, which callers must not free.
__attribute__((visibility("default"))) SecurityFunctionTableA* InitSecurityInterfaceA(void) {
    return &g_table;
}
__attribute__((visibility("default"))) SecurityFunctionTableW* InitSecurityInterfaceW(void) {
    return &g_table;
}

__attribute__((visibility("default"))) int TranslateNameW(const wchar_t* name, int from, int to,
                                                          wchar_t* buffer, uint32_t* size,
                                                          uint32_t* error) {
    uint32_t dummy = 0;
    // Binding to a local when no error pointer is given lets the code below set err without
    // testing for null.
    uint32_t& err = error != nullptr ? *error : dummy;
    err = 0;
    if (name == nullptr || size == nullptr || from != NameSamCompatible ||
        to != NameUserPrincipal) {
        err = 87;  // invalid parameter
        return 0;
    }
    const std::string account = narrow(name);
    const size_t slash = account.find('\\');
    // Exactly one backslash with something before it is accepted: "DOM\ann" passes, while "ann",
    // "\ann" and "A\B\ann" end here.
    if (slash == std::string::npos || slash == 0 || account.find('\\', slash + 1) != std::string::npos) {
        err = ERROR_NO_SUCH_DOMAIN;
        return 0;
    }
    const std::string user = account.substr(slash + 1);
    char* dn = nullptr;
    if (user.empty() || ira_get_dn_utf8(0, user.c_str(), &dn) != 0 || dn == nullptr) {
        std::free(dn);
        err = ERROR_NONE_MAPPED;
        return 0;
    }
    const char* const names[] = {"userPrincipalName", nullptr};
    ira_entry* entry = nullptr;
    const uint32_t st = ira_get_user_attrs(dn, names, &entry);
    std::free(dn);
    const char* upn = st == 0 && entry != nullptr ? ira_get_attr_first_value(entry, names[0])
                                                  : nullptr;
    // The value is converted before the entry is freed, and an absent one becomes an empty text
    // that is reported as not mapped.
    const std::wstring wide = upn != nullptr ? widen(upn) : std::wstring();
    if (entry != nullptr)
        ira_free_entry2(entry);
    if (wide.empty()) {
        err = ERROR_NONE_MAPPED;
        return 0;
    }
    // Counts the terminator: a name of 5 characters needs 6.
    const uint32_t needed = static_cast<uint32_t>(wide.size() + 1);
    // Nothing is written to a short buffer. A caller can pass null first, read the size and call
    // again.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        err = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::wmemcpy(buffer, wide.c_str(), needed);
    *size = needed;
    return 1;
}

}  // extern "C"
