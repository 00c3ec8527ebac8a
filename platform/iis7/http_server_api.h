// The HTTP Server API records that the IIS native-module interface hands out: the parsed
// request (cooked URL in wide text, known and unknown headers, SSL information, version,
// addresses) and the response being built (status, headers, entity chunks). The host owns
// every record; a module reads them for the length of one notification. A file chunk holds a
// plain descriptor; wide text is UTF-16 (gtw_syswchar_t).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/adsi/com_base.h"

using HANDLE = int;  // a file descriptor
using SOCKADDR = struct sockaddr;
using PSOCKADDR = struct sockaddr*;

// The address family of IPv6 as the HTTP Server API reports it.
inline constexpr int HTTP_AF_INET6 = 23;

struct HTTP_VERSION {
    USHORT MajorVersion;
    USHORT MinorVersion;
};

struct HTTP_COOKED_URL {
    USHORT FullUrlLength;      // in bytes, without the terminator
    USHORT HostLength;
    USHORT AbsPathLength;
    USHORT QueryStringLength;
    PCWSTR pFullUrl;
    PCWSTR pHost;
    PCWSTR pAbsPath;
    PCWSTR pQueryString;       // starts with "?" when present
};

struct HTTP_KNOWN_HEADER {
    USHORT RawValueLength;
    PCSTR pRawValue;
};

struct HTTP_UNKNOWN_HEADER {
    USHORT NameLength;
    USHORT RawValueLength;
    PCSTR pName;
    PCSTR pRawValue;
};

// Request header identifiers, in the API's order.
enum HTTP_HEADER_ID : int {
    HttpHeaderCacheControl = 0,
    HttpHeaderConnection = 1,
    HttpHeaderDate = 2,
    HttpHeaderKeepAlive = 3,
    HttpHeaderPragma = 4,
    HttpHeaderTrailer = 5,
    HttpHeaderTransferEncoding = 6,
    HttpHeaderUpgrade = 7,
    HttpHeaderVia = 8,
    HttpHeaderWarning = 9,
    HttpHeaderAllow = 10,
    HttpHeaderContentLength = 11,
    HttpHeaderContentType = 12,
    HttpHeaderContentEncoding = 13,
    HttpHeaderContentLanguage = 14,
    HttpHeaderContentLocation = 15,
    HttpHeaderContentMd5 = 16,
    HttpHeaderContentRange = 17,
    HttpHeaderExpires = 18,
    HttpHeaderLastModified = 19,
    HttpHeaderAccept = 20,
    HttpHeaderAcceptCharset = 21,
    HttpHeaderAcceptEncoding = 22,
    HttpHeaderAcceptLanguage = 23,
    HttpHeaderAuthorization = 24,
    HttpHeaderCookie = 25,
    HttpHeaderExpect = 26,
    HttpHeaderFrom = 27,
    HttpHeaderHost = 28,
    HttpHeaderIfMatch = 29,
    HttpHeaderIfModifiedSince = 30,
    HttpHeaderIfNoneMatch = 31,
    HttpHeaderIfRange = 32,
    HttpHeaderIfUnmodifiedSince = 33,
    HttpHeaderMaxForwards = 34,
    HttpHeaderProxyAuthorization = 35,
    HttpHeaderReferer = 36,
    HttpHeaderRange = 37,
    HttpHeaderTe = 38,
    HttpHeaderTranslate = 39,
    HttpHeaderUserAgent = 40,
    HttpHeaderRequestMaximum = 41,
    // Response identifiers after the 20 general and entity headers.
    HttpHeaderAcceptRanges = 20,
    HttpHeaderAge = 21,
    HttpHeaderEtag = 22,
    HttpHeaderLocation = 23,
    HttpHeaderProxyAuthenticate = 24,
    HttpHeaderRetryAfter = 25,
    HttpHeaderServer = 26,
    HttpHeaderSetCookie = 27,
    HttpHeaderVary = 28,
    HttpHeaderWwwAuthenticate = 29,
    HttpHeaderResponseMaximum = 30,
};

struct HTTP_REQUEST_HEADERS {
    USHORT UnknownHeaderCount;
    HTTP_UNKNOWN_HEADER* pUnknownHeaders;
    HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderRequestMaximum];
};

struct HTTP_RESPONSE_HEADERS {
    USHORT UnknownHeaderCount;
    HTTP_UNKNOWN_HEADER* pUnknownHeaders;
    HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderResponseMaximum];
};

struct HTTP_SSL_CLIENT_CERT_INFO {
    ULONG CertFlags;
    ULONG CertEncodedSize;
    unsigned char* pCertEncoded;
    BOOL CertDeniedByMapper;
};

struct HTTP_SSL_INFO {
    USHORT ServerCertKeySize;
    USHORT ConnectionKeySize;
    HTTP_SSL_CLIENT_CERT_INFO* pClientCertInfo;
    ULONG SslClientCertNegotiated;
};

struct HTTP_TRANSPORT_ADDRESS {
    PSOCKADDR pRemoteAddress;
    PSOCKADDR pLocalAddress;
};

enum HTTP_VERB : int { HttpVerbUnknown = 0 };

struct HTTP_REQUEST {
    ULONG Flags;
    HTTP_VERSION Version;
    HTTP_VERB Verb;
    USHORT UnknownVerbLength;
    USHORT RawUrlLength;
    PCSTR pUnknownVerb;
    PCSTR pRawUrl;
    HTTP_COOKED_URL CookedUrl;
    HTTP_TRANSPORT_ADDRESS Address;
    HTTP_REQUEST_HEADERS Headers;
    HTTP_SSL_INFO* pSslInfo;
};

enum HTTP_DATA_CHUNK_TYPE : int {
    HttpDataChunkFromMemory = 0,
    HttpDataChunkFromFileHandle = 1,
    HttpDataChunkFromFragmentCache = 2,
    HttpDataChunkFromFragmentCacheEx = 3,
};

inline constexpr ULONGLONG HTTP_BYTE_RANGE_TO_EOF = ~0ull;

struct HTTP_BYTE_RANGE {
    ULONGLONG StartingOffset;
    ULONGLONG Length;
};

struct HTTP_DATA_CHUNK {
    HTTP_DATA_CHUNK_TYPE DataChunkType;
    struct {
        void* pBuffer;
        ULONG BufferLength;
    } FromMemory;
    struct {
        HTTP_BYTE_RANGE ByteRange;
        HANDLE FileHandle;
    } FromFileHandle;
    struct {
        USHORT FragmentNameLength;
        PCWSTR pFragmentName;
    } FromFragmentCache;
};

struct HTTP_RESPONSE {
    ULONG Flags;
    HTTP_VERSION Version;
    USHORT StatusCode;
    USHORT ReasonLength;
    PCSTR pReason;
    HTTP_RESPONSE_HEADERS Headers;
    USHORT EntityChunkCount;
    HTTP_DATA_CHUNK* pEntityChunks;
};
