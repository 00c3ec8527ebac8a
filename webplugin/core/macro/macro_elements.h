// The values of one page's or one redirect's macros (GTWMacro::Elements): filled by whoever
// asks for a page (error pages, login forms, single-sign-on forms) and read by the page and
// redirect senders, which take a request-side value wherever a field is left empty. Every text
// is the record's own copy on the allocator given at construction; the body is a view of bytes
// that the caller keeps alive while the page is built.
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/macro/macro.h"

class GTWMacro::Elements {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    // The three optional texts are copied; null leaves them empty.
    Elements(GTWAllocator* allocator, uint32_t code, azn_creds_h_t creds = 0,
             const GTWStringRef* user = nullptr, const GTWStringRef* post = nullptr,
             const GTWStringRef* customText = nullptr)
        : errorCode(code),
          userName(allocator),
          credentials(creds),
          custom(allocator),
          postUrl(allocator),
          utf8Url(allocator),
          virtualHostId(allocator),
          url(allocator),
          referer(allocator),
          cookies(allocator),
          hostName(allocator),
          portString(allocator) {
        if (user != nullptr)
            userName.assign(*user);
        if (post != nullptr)
            postUrl.assign(*post);
        if (customText != nullptr)
            custom.assign(*customText);
    }
    Elements(const Elements&) = delete;
    Elements& operator=(const Elements&) = delete;

    uint32_t errorCode;     // 0xFFFFFFFF: no code to show
    GTWString userName;     // UTF-8
    azn_creds_h_t credentials;
    GTWString custom;       // UTF-8
    bool escapeCustom = true;
    GTWString postUrl;      // UTF-8
    GTWString utf8Url;      // UTF-8
    GTWString virtualHostId;
    GTWString url;          // taken as it is
    GTWString referer;
    GTWString cookies;
    GTWBuffer body;
    uint32_t bodyIsEncoded = 0;
    uint32_t suppressBody = 0;
    int secure = -1;        // -1: the request's own security
    GTWString hostName;
    int port = -1;          // -1: the server's port
    GTWString portString;
    bool oldSession = false;
};
