// Test helper: an IIS context over fixed request data (method, cooked path and query, host,
// headers, addresses) for the IIS adapters' tests and fuzz target. Memory asked of the context
// lives as long as the context.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/iis7/header_list.h"
#include "platform/iis7/native_module.h"

// Serves IIS request calls from plain public fields that a test fills in first, and records in
// those same fields what the adapter under test changes. Headers go through one IISHeaderList, so
// a header set or deleted by the adapter shows up in later lookups and in the raw request. The
// body is consumed as it is read, and client certificate negotiation only flips a flag and counts
// the call. GTWFakeIISContext owns the request and hands out its address.
class GTWFakeIISRequest : public IHttpRequest {
  public:
    HTTP_REQUEST* GetRawHttpRequest() override {
        raw = HTTP_REQUEST{};
        raw.CookedUrl.pHost = host.c_str();
        raw.CookedUrl.HostLength = static_cast<USHORT>(host.size() * 2);
        raw.CookedUrl.pAbsPath = path.c_str();
        raw.CookedUrl.AbsPathLength = static_cast<USHORT>(path.size() * 2);
        raw.CookedUrl.pQueryString = query.empty() ? nullptr : query.c_str();
        raw.CookedUrl.QueryStringLength = static_cast<USHORT>(query.size() * 2);
        const auto& unknown = headers.unknownHeaders();
        raw.Headers.UnknownHeaderCount = static_cast<USHORT>(unknown.size());
        raw.Headers.pUnknownHeaders = const_cast<HTTP_UNKNOWN_HEADER*>(unknown.data());
        raw.pSslInfo = secure ? &ssl : nullptr;
        return &raw;
    }
    PCSTR GetHeader(PCSTR name, USHORT* length) const override { return headers.get(name, length); }
    HRESULT SetHeader(PCSTR name, PCSTR value, USHORT length, BOOL replace) override {
        headers.set(name, value, length, replace);
        return S_OK;
    }
    HRESULT DeleteHeader(PCSTR name) override {
        headers.remove(name);
        return S_OK;
    }
    PCSTR GetHttpMethod() const override { return method.c_str(); }
    HRESULT SetHttpMethod(PCSTR m) override {
        method = m;
        return S_OK;
    }
    // Only records the new URL; path and query stay as they were, so GetRawHttpRequest goes on
    // reporting the original ones.
    HRESULT SetUrl(PCSTR url, DWORD length, BOOL) override {
        setURL.assign(url, length);
        return S_OK;
    }
    void GetHttpVersion(USHORT* major, USHORT* minor) const override {
        *major = 1;
        *minor = 1;
    }
    PSOCKADDR GetRemoteAddress() const override {
        return reinterpret_cast<PSOCKADDR>(const_cast<sockaddr_in*>(&remote));
    }
    PSOCKADDR GetLocalAddress() const override {
        return reinterpret_cast<PSOCKADDR>(const_cast<sockaddr_in*>(&local));
    }
    HRESULT ReadEntityBody(void* buffer, DWORD size, BOOL, DWORD* read, BOOL* pending) override {
        *pending = 0;
        // A drained body is reported as an end-of-file failure rather than as a successful read of
        // zero bytes.
        if (body.empty())
            return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
        // Each read is capped by the buffer, by what is left and by piece. With a 10-byte body, a
        // piece of 4 and a buffer of 8, the reads give 4, 4 and 2 bytes, and the next one reports
        // end of file.
        const DWORD n = static_cast<DWORD>(std::min<size_t>(size, std::min<size_t>(body.size(), piece)));
        memcpy(buffer, body.data(), n);
        body.erase(0, n);
        *read = n;
        return S_OK;
    }
    HRESULT InsertEntityBody(void*, DWORD) override { return S_OK; }
    DWORD GetRemainingEntityBytes() override { return static_cast<DWORD>(body.size()); }
    // The certificate appears once negotiated (when one is configured).
    HRESULT GetClientCertificate(HTTP_SSL_CLIENT_CERT_INFO** info, BOOL* negotiated) override {
        // certInfo points into cert, so the result holds only until cert is changed.
        certInfo.pCertEncoded = reinterpret_cast<unsigned char*>(cert.data());
        certInfo.CertEncodedSize = static_cast<ULONG>(cert.size());
        *info = certNegotiated && !cert.empty() ? &certInfo : nullptr;
        *negotiated = certNegotiated;
        return S_OK;
    }
    HRESULT NegotiateClientCertificate(BOOL, BOOL* pending) override {
        *pending = 0;
        certNegotiated = 1;
        ++negotiations;
        return S_OK;
    }

    std::string method = "GET";
    std::u16string host = u"www.example", path = u"/", query;
    IISHeaderList headers;
    std::string body, setURL;
    // Largest number of bytes one read may return; a small value makes a test receive the body in
    // several parts.
    size_t piece = 1 << 20;
    bool secure = false;
    std::string cert;
    BOOL certNegotiated = 0;
    int negotiations = 0;
    HTTP_SSL_CLIENT_CERT_INFO certInfo{};
    sockaddr_in remote{AF_INET, htons(40000), {htonl(0x7F000001)}, {}};
    sockaddr_in local{AF_INET, htons(80), {htonl(0x7F000001)}, {}};
    HTTP_REQUEST raw{};
    HTTP_SSL_INFO ssl{};
};

class GTWFakeIISContext : public IHttpContext {
  public:
    IHttpRequest* GetRequest() override { return &request; }
    IHttpResponse* GetResponse() override { return nullptr; }
    IHttpSite* GetSite() override { return nullptr; }
    IHttpUser* GetUser() override { return nullptr; }
    IHttpContext* GetRootContext() const override { return const_cast<GTWFakeIISContext*>(this); }
    void* AllocateRequestMemory(DWORD size) override {
        // A request for zero bytes still gets a block of its own. The vector may move its
        // unique_ptrs as it grows, but the arrays stay put, so pointers handed out earlier remain
        // valid.
        blocks.emplace_back(new unsigned char[size == 0 ? 1 : size]);
        return blocks.back().get();
    }
    void DisableNotifications(DWORD, DWORD) override {}

    GTWFakeIISRequest request;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
};
