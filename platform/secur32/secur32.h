// The security support provider layer (our own "SECUR32" stand-in): the NTLM package over
// GSSAPI with the NTLM mechanism (1.3.6.1.4.1.311.2.2.10), and name translation through the
// user registry. Modules load the shared library libkssecur32.so with dlopen from the install
// root and reach the provider through the two function tables of InitSecurityInterfaceA/W;
// TranslateNameW is exported beside them.
//
// Contract: AcceptSecurityContext takes one token on a context (none on the first leg) and
// answers SEC_I_CONTINUE_NEEDED with an output token, SEC_E_OK when the exchange is complete,
// SEC_E_LOGON_DENIED when a later leg fails (a wrong password), SEC_E_INVALID_TOKEN when a
// first leg is not an NTLM negotiate message; QueryContextAttributesW (SECPKG_ATTR_NAMES) gives
// the account name "DOMAIN\user" of a complete context; TranslateNameW turns "DOMAIN\user"
// into the user's principal name, the registry attribute "userPrincipalName" of the user.
// Texts and records handed out are released with FreeContextBuffer.
#pragma once

#include <cstdint>

#include "platform/adsi/com_base.h"  // ERROR_INSUFFICIENT_BUFFER

extern "C" {

typedef int32_t SECURITY_STATUS;
typedef int64_t TimeStamp;

struct SecHandle {
    uint64_t dwLower;
    uint64_t dwUpper;
};
typedef SecHandle CredHandle;
typedef SecHandle CtxtHandle;

struct SecBuffer {
    uint32_t cbBuffer;
    uint32_t BufferType;
    void* pvBuffer;
};
struct SecBufferDesc {
    uint32_t ulVersion;
    uint32_t cBuffers;
    SecBuffer* pBuffers;
};

struct SecPkgInfoA {
    uint32_t fCapabilities;
    uint16_t wVersion;
    uint16_t wRPCID;
    uint32_t cbMaxToken;
    char* Name;
    char* Comment;
};

struct SecPkgContext_NamesW {
    wchar_t* sUserName;
};

inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<int32_t>(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<int32_t>(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = static_cast<int32_t>(0x8009030C);
inline constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY =
    static_cast<int32_t>(0x80090311);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<int32_t>(0x80090321);

inline constexpr uint32_t SECPKG_CRED_INBOUND = 1;
inline constexpr uint32_t SECBUFFER_TOKEN = 2;
inline constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;
inline constexpr uint32_t SECPKG_ATTR_NAMES = 1;

// TranslateNameW name formats and its system errors.
inline constexpr int NameSamCompatible = 2;
inline constexpr int NameUserPrincipal = 8;
inline constexpr uint32_t ERROR_NONE_MAPPED = 1332;
inline constexpr uint32_t ERROR_NO_SUCH_DOMAIN = 1355;

typedef SECURITY_STATUS (*QUERY_SECURITY_PACKAGE_INFO_FN_A)(const char* package,
                                                             SecPkgInfoA** info);
typedef SECURITY_STATUS (*ACQUIRE_CREDENTIALS_HANDLE_FN_A)(const char* principal,
                                                            const char* package, uint32_t use,
                                                            void* logonId, void* authData,
                                                            void* getKeyFn, void* getKeyArg,
                                                            CredHandle* credential,
                                                            TimeStamp* expiry);
typedef SECURITY_STATUS (*FREE_CONTEXT_BUFFER_FN)(void* buffer);
typedef SECURITY_STATUS (*ACCEPT_SECURITY_CONTEXT_FN)(CredHandle* credential, CtxtHandle* context,
                                                       SecBufferDesc* input, uint32_t requested,
                                                       uint32_t dataRep, CtxtHandle* newContext,
                                                       SecBufferDesc* output,
                                                       uint32_t* attributes, TimeStamp* expiry);
typedef SECURITY_STATUS (*COMPLETE_AUTH_TOKEN_FN)(CtxtHandle* context, SecBufferDesc* token);
typedef SECURITY_STATUS (*DELETE_SECURITY_CONTEXT_FN)(CtxtHandle* context);
typedef SECURITY_STATUS (*QUERY_CONTEXT_ATTRIBUTES_FN_W)(CtxtHandle* context, uint32_t attribute,
                                                          void* buffer);
typedef SECURITY_STATUS (*FREE_CREDENTIALS_HANDLE_FN)(CredHandle* credential);

// The function table of one character width; slots the package does not serve are null.
struct SecurityFunctionTable {
    uint32_t dwVersion;
    QUERY_SECURITY_PACKAGE_INFO_FN_A QuerySecurityPackageInfoA;
    ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;
    COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
};
typedef SecurityFunctionTable SecurityFunctionTableA;
typedef SecurityFunctionTable SecurityFunctionTableW;

typedef SecurityFunctionTableA* (*INIT_SECURITY_INTERFACE_A)(void);
typedef SecurityFunctionTableW* (*INIT_SECURITY_INTERFACE_W)(void);
// True on success; false with the system error (errno-like, see above) set for
// GetLastError-style reads through *error.
typedef int (*TRANSLATE_NAME_W_FN)(const wchar_t* name, int from, int to, wchar_t* buffer,
                                   uint32_t* size, uint32_t* error);

SecurityFunctionTableA* InitSecurityInterfaceA(void);
SecurityFunctionTableW* InitSecurityInterfaceW(void);
// *size in characters with the terminator: in, the buffer's; out, what was written or, for
// ERROR_INSUFFICIENT_BUFFER, what is needed.
int TranslateNameW(const wchar_t* name, int from, int to, wchar_t* buffer, uint32_t* size,
                   uint32_t* error);

}  // extern "C"

// The library's file name under the install root's binary directory.
inline constexpr char KS_SECUR32_LIBRARY[] = "libkssecur32.so";
