// Cookie and Set-Cookie header values through both cookie sets, and what they write back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webplugin/core/http/cookie_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t length = static_cast<int32_t>(size > 100000 ? 100000 : size);
    GTWStringRefT<char> text(nullptr, &gtw_strcmp, &gtw_string_hasher);
    text.set(reinterpret_cast<const char*>(data), length);

    GTWReqCookieSet request;
    request.setFromHeaderValue(text);
    GTWNCPString header;
    if (request.getHeaderValue(&header) == 0 &&
        std::memchr(header.getData(), '\n', static_cast<size_t>(header.getLen())) != nullptr) {
        __builtin_trap();  // a written header never holds a line break
    }
    request.setCookieByName(GTWStringRef("a"), text, nullptr, nullptr);
    request.removeCookie(GTWStringRef("b"), nullptr);
    request.getHeaderValue(&header);

    GTWRespCookieSet response;
    response.setFromHeaderValue(text);
    response.addFromHeaderValue(text);
    for (auto it = response.begin(); it != response.end(); ++it) {
        GTWNCPString form;
        if (it->get(&form) == 0 &&
            (std::memchr(form.getData(), '\n', static_cast<size_t>(form.getLen())) != nullptr ||
             std::memchr(form.getData(), '\r', static_cast<size_t>(form.getLen())) != nullptr)) {
            __builtin_trap();
        }
    }
    GTWRespCookieSet copy(response);
    return 0;
}
