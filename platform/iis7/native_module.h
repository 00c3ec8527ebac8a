// The IIS 7 native-module interfaces: what a module library exports (RegisterModule), what the
// host gives it (registration, server, contexts, requests, responses, sites, users, event
// providers, completion information) and the module base class with its notification slots.
// The host owns contexts, requests, responses and their memory; a module owns its factory and
// its per-request module objects, which the host releases through Dispose and Terminate.
#pragma once

#include "platform/iis7/http_server_api.h"

// Defines the contract between a host and a native module. The exported entry point registers a
// factory and two notification masks, the factory supplies CHttpModule objects, and their slots
// reach the request, response and user through IHttpContext. Each slot answers with one of these
// values: CONTINUE passes the request on, FINISH_REQUEST ends its handling early, and PENDING
// parks it until OnAsyncCompletion. PENDING belongs only to an operation that really was left
// pending, since its completion is what resumes the request.
enum REQUEST_NOTIFICATION_STATUS : int {
    RQ_NOTIFICATION_CONTINUE = 0,
    RQ_NOTIFICATION_PENDING = 1,
    RQ_NOTIFICATION_FINISH_REQUEST = 2,
};

// Single bits, so that one mask can carry several: begin, authenticate and send together are
// 0x20000003.
inline constexpr DWORD RQ_BEGIN_REQUEST = 0x00000001;
inline constexpr DWORD RQ_AUTHENTICATE_REQUEST = 0x00000002;
inline constexpr DWORD RQ_SEND_RESPONSE = 0x20000000;

// The protected destructor keeps modules from deleting a user. Whoever keeps the pointer beyond
// the call pairs ReferenceUser with DereferenceUser.
class IHttpUser {
  public:
    virtual PCWSTR GetRemoteUserName() = 0;
    virtual PCWSTR GetUserName() = 0;
    virtual PCWSTR GetAuthenticationType() = 0;
    virtual PCWSTR GetPassword() = 0;
    virtual HANDLE GetImpersonationToken() = 0;
    virtual HANDLE GetPrimaryToken() = 0;
    virtual void ReferenceUser() = 0;
    virtual void DereferenceUser() = 0;
    virtual BOOL SupportsIsInRole() = 0;
    // The answer arrives in isInRole; the HRESULT tells only whether the check could be made.
    // SupportsIsInRole is asked first.
    virtual HRESULT IsInRole(PCWSTR role, BOOL* isInRole) = 0;
    virtual void* GetUserVariable(PCSTR name) = 0;

  protected:
    virtual ~IHttpUser() = default;
};

class IHttpSite {
  public:
    virtual DWORD GetSiteId() const = 0;
    virtual PCWSTR GetSiteName() const = 0;

  protected:
    virtual ~IHttpSite() = default;
};

class IHttpRequest {
  public:
    virtual HTTP_REQUEST* GetRawHttpRequest() = 0;
    // The header's value (host memory) and its length; null when absent.
    virtual PCSTR GetHeader(PCSTR name, USHORT* length = nullptr) const = 0;
    // The length is a USHORT, so a longer value must be refused before the call: 70000 would
    // narrow to 4464 and cut the header short. A nonzero replace overwrites an existing value,
    // zero adds to it.
    virtual HRESULT SetHeader(PCSTR name, PCSTR value, USHORT length, BOOL replace) = 0;
    virtual HRESULT DeleteHeader(PCSTR name) = 0;
    virtual PCSTR GetHttpMethod() const = 0;
    virtual HRESULT SetHttpMethod(PCSTR method) = 0;
    virtual HRESULT SetUrl(PCSTR url, DWORD length, BOOL resetQueryString) = 0;
    virtual void GetHttpVersion(USHORT* major, USHORT* minor) const = 0;
    virtual PSOCKADDR GetRemoteAddress() const = 0;
    virtual PSOCKADDR GetLocalAddress() const = 0;
    // Reads up to size bytes of the entity body; with async allowed the read may be left
    // pending (*pending set), its end reported through OnAsyncCompletion.
    virtual HRESULT ReadEntityBody(void* buffer, DWORD size, BOOL async, DWORD* bytesRead,
                                   BOOL* pending) = 0;
    // Reading consumes the body, so a module that has read it hands the bytes back here for
    // handlers that read later.
    virtual HRESULT InsertEntityBody(void* buffer, DWORD size) = 0;
    virtual DWORD GetRemainingEntityBytes() = 0;
    virtual HRESULT GetClientCertificate(HTTP_SSL_CLIENT_CERT_INFO** info, BOOL* negotiated) = 0;
    virtual HRESULT NegotiateClientCertificate(BOOL async, BOOL* pending) = 0;

  protected:
    virtual ~IHttpRequest() = default;
};

// Only a pointer to it is passed, in SetStatus, so the incomplete type is enough.
class IAppHostConfigException;

class IHttpResponse {
  public:
    virtual HTTP_RESPONSE* GetRawHttpResponse() = 0;
    virtual PCSTR GetHeader(PCSTR name, USHORT* length = nullptr) const = 0;
    // Request and response identifiers share numbers from 20 up, and the compiler accepts either
    // kind. HttpHeaderCookie is 25, which here selects Retry-After, so only general, entity and
    // response names fit.
    virtual PCSTR GetHeader(HTTP_HEADER_ID id, USHORT* length = nullptr) const = 0;
    virtual HRESULT SetHeader(PCSTR name, PCSTR value, USHORT length, BOOL replace) = 0;
    virtual HRESULT SetHeader(HTTP_HEADER_ID id, PCSTR value, USHORT length, BOOL replace) = 0;
    virtual HRESULT DeleteHeader(PCSTR name) = 0;
    virtual HRESULT SetStatus(USHORT status, PCSTR reason, USHORT subStatus = 0,
                              HRESULT errorCode = S_OK,
                              IAppHostConfigException* exception = nullptr,
                              BOOL trySkipCustomErrors = 0) = 0;
    virtual void GetStatus(USHORT* status, USHORT* subStatus = nullptr) = 0;
    // A nonzero moreData tells the host that the response goes on after these chunks. With async
    // allowed, completionExpected says whether the end comes later through OnAsyncCompletion.
    virtual HRESULT WriteEntityChunks(HTTP_DATA_CHUNK* chunks, DWORD count, BOOL async,
                                      BOOL moreData, DWORD* sent,
                                      BOOL* completionExpected = nullptr) = 0;
    virtual void Clear() = 0;
    virtual void DisableKernelCache(ULONG reason = 9) = 0;

  protected:
    virtual ~IHttpResponse() = default;
};

class IHttpContext {
  public:
    virtual IHttpRequest* GetRequest() = 0;
    virtual IHttpResponse* GetResponse() = 0;
    virtual IHttpSite* GetSite() = 0;
    virtual IHttpUser* GetUser() = 0;
    virtual IHttpContext* GetRootContext() const = 0;
    // Memory that lives until the request ends; null when none is left.
    virtual void* AllocateRequestMemory(DWORD size) = 0;
    virtual void DisableNotifications(DWORD notifications, DWORD postNotifications) = 0;

  protected:
    virtual ~IHttpContext() = default;
};

class IHttpEventProvider {
  public:
    virtual void SetErrorStatus(HRESULT status) = 0;

  protected:
    virtual ~IHttpEventProvider() = default;
};

// What OnAuthenticateRequest receives instead of the plain provider: a module that has established
// an identity attaches it to the request through SetUser.
class IAuthenticationProvider : public IHttpEventProvider {
  public:
    virtual void SetUser(IHttpUser* user) = 0;
};

class ISendResponseProvider : public IHttpEventProvider {
  public:
    // One response can be sent in several parts, and only a part for which this is nonzero still
    // carries the headers, so header changes belong there.
    virtual BOOL GetHeadersBeingSent() = 0;
};

// GetCompletionStatus is looked at first; the byte count means data only when the operation
// succeeded.
class IHttpCompletionInfo {
  public:
    virtual DWORD GetCompletionBytes() const = 0;
    virtual HRESULT GetCompletionStatus() const = 0;

  protected:
    virtual ~IHttpCompletionInfo() = default;
};

// The slots do nothing but continue, so a module overrides just those whose bits its factory was
// registered for.
class CHttpModule {
  public:
    virtual REQUEST_NOTIFICATION_STATUS OnBeginRequest(IHttpContext*, IHttpEventProvider*) {
        return RQ_NOTIFICATION_CONTINUE;
    }
    virtual REQUEST_NOTIFICATION_STATUS OnAuthenticateRequest(IHttpContext*,
                                                              IAuthenticationProvider*) {
        return RQ_NOTIFICATION_CONTINUE;
    }
    virtual REQUEST_NOTIFICATION_STATUS OnPostAuthenticateRequest(IHttpContext*,
                                                                  IHttpEventProvider*) {
        return RQ_NOTIFICATION_CONTINUE;
    }
    virtual REQUEST_NOTIFICATION_STATUS OnSendResponse(IHttpContext*, ISendResponseProvider*) {
        return RQ_NOTIFICATION_CONTINUE;
    }
    virtual REQUEST_NOTIFICATION_STATUS OnAsyncCompletion(IHttpContext*, DWORD /*notification*/,
                                                          BOOL /*postNotification*/,
                                                          IHttpEventProvider*,
                                                          IHttpCompletionInfo*) {
        return RQ_NOTIFICATION_CONTINUE;
    }
    // Matches a module made with plain new. One built in memory from IModuleAllocator must
    // override this, because delete would free memory that new did not supply.
    virtual void Dispose() { delete this; }

  protected:
    CHttpModule() = default;
    virtual ~CHttpModule() = default;
};

class IModuleAllocator {
  public:
    virtual void* AllocateMemory(DWORD size) = 0;

  protected:
    virtual ~IModuleAllocator() = default;
};

class IHttpModuleFactory {
  public:
    // The new module is handed over through the first parameter, and from then on its release goes
    // through Dispose.
    virtual HRESULT GetHttpModule(CHttpModule** module, IModuleAllocator* allocator) = 0;
    virtual void Terminate() = 0;

  protected:
    virtual ~IHttpModuleFactory() = default;
};

class IHttpModuleRegistrationInfo {
  public:
    virtual PCWSTR GetName() const = 0;
    // The second mask selects the post-event slots: RQ_AUTHENTICATE_REQUEST there leads to
    // OnPostAuthenticateRequest, in the first mask to OnAuthenticateRequest.
    virtual HRESULT SetRequestNotifications(IHttpModuleFactory* factory, DWORD notifications,
                                            DWORD postNotifications) = 0;

  protected:
    virtual ~IHttpModuleRegistrationInfo() = default;
};

class IHttpServer {
  protected:
    virtual ~IHttpServer() = default;
};

// The entry point a module library exports under this plain name.
extern "C" using PFN_REGISTERMODULE = HRESULT (*)(DWORD serverVersion,
                                                  IHttpModuleRegistrationInfo* info,
                                                  IHttpServer* server);
