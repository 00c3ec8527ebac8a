// A scripted security provider for the NTLM module's fuzz target, loaded in place of
// libkssecur32.so: the first byte of a token decides the answer ('C' another leg with the rest
// as the challenge, 'O' accepted as TEST\alice, 'D' logon denied, 'E' an internal error,
// anything else an invalid token). Names translate to "<user>@TEST.EXAMPLE", 'L' users to a
// name longer than the first buffer.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/secur32/secur32.h"

namespace {

struct Ctx {
    int legs = 0;
    bool done = false;
};

SECURITY_STATUS query(const char*, SecPkgInfoA** info) {
    *info = static_cast<SecPkgInfoA*>(std::calloc(1, sizeof(SecPkgInfoA)));
    (*info)->cbMaxToken = 64;
    return SEC_E_OK;
}
SECURITY_STATUS acquire(const char*, const char*, uint32_t, void*, void*, void*, void*,
                        CredHandle* c, TimeStamp*) {
    c->dwLower = 1;
    return SEC_E_OK;
}
SECURITY_STATUS freeBuffer(void* p) {
    std::free(p);
    return SEC_E_OK;
}
SECURITY_STATUS accept(CredHandle*, CtxtHandle* old, SecBufferDesc* in, uint32_t, uint32_t,
                       CtxtHandle* made, SecBufferDesc* out, uint32_t*, TimeStamp*) {
    const SecBuffer& t = in->pBuffers[0];
    const unsigned char* b = static_cast<const unsigned char*>(t.pvBuffer);
    Ctx* ctx = old != nullptr ? reinterpret_cast<Ctx*>(old->dwLower) : new Ctx;
    made->dwLower = reinterpret_cast<uintptr_t>(ctx);
    ++ctx->legs;
    switch (t.cbBuffer != 0 ? b[0] : 0) {
        case 'C': {
            SecBuffer& o = out->pBuffers[0];
            const uint32_t n = std::min<uint32_t>(t.cbBuffer - 1, o.cbBuffer);
            std::memcpy(o.pvBuffer, b + 1, n);
            o.cbBuffer = n;
            return SEC_I_CONTINUE_NEEDED;
        }
        case 'O':
            ctx->done = true;
            return SEC_E_OK;
        case 'D':
            return SEC_E_LOGON_DENIED;
        case 'E':
            return SEC_E_INTERNAL_ERROR;
        default:
            return SEC_E_INVALID_TOKEN;
    }
}
SECURITY_STATUS complete(CtxtHandle*, SecBufferDesc*) { return SEC_E_OK; }
SECURITY_STATUS remove(CtxtHandle* c) {
    delete reinterpret_cast<Ctx*>(c->dwLower);
    c->dwLower = 0;
    return SEC_E_OK;
}
SECURITY_STATUS names(CtxtHandle*, uint32_t, void* buffer) {
    const wchar_t* name = L"TEST\\alice";
    auto* copy = static_cast<wchar_t*>(std::malloc((std::wcslen(name) + 1) * sizeof(wchar_t)));
    std::wcscpy(copy, name);
    static_cast<SecPkgContext_NamesW*>(buffer)->sUserName = copy;
    return SEC_E_OK;
}

SECURITY_STATUS release(CredHandle* c) {
    c->dwLower = 0;
    return SEC_E_OK;
}

SecurityFunctionTable g_table = {1,      query, acquire, freeBuffer, accept,
                                 complete, remove, names, release};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) SecurityFunctionTableA* InitSecurityInterfaceA(void) {
    return &g_table;
}
__attribute__((visibility("default"))) SecurityFunctionTableW* InitSecurityInterfaceW(void) {
    return &g_table;
}
__attribute__((visibility("default"))) int TranslateNameW(const wchar_t* name, int, int,
                                                          wchar_t* buffer, uint32_t* size,
                                                          uint32_t* error) {
    const wchar_t* slash = std::wcschr(name, L'\\');
    std::wstring upn = std::wstring(slash != nullptr ? slash + 1 : name) + L"@TEST.EXAMPLE";
    if (upn[0] == L'L')
        upn.append(300, L'x');
    if (*size < upn.size() + 1) {
        *size = static_cast<uint32_t>(upn.size() + 1);
        *error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::wmemcpy(buffer, upn.c_str(), upn.size() + 1);
    return 1;
}
}
