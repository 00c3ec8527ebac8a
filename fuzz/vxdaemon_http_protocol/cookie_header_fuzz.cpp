// The Cookie header parser on arbitrary values; every cookie it makes reads back through the
// set, its iterator, the text form and the path test.
#include <cstddef>
#include <cstdint>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/init/config_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    vx_cfg.server_pre_410_cookie_handling = data[0] & 1;
    CookieSet set;
    addCookieToSet(set, reinterpret_cast<const char*>(data + 1), size - 1);
    ZUTF8String text;
    ZUTF8String path("/a/b");
    CookieSetIterator it(&set);
    while (it.moveNext()) {
        Cookie* c = it.getCurrent();
        c->appendToString(&text);
        c->matchPath(&path);
        if (c->name.length() & 1) {
            it.removeDestroyCurrent();
        }
    }
    CookieSet copy;
    copy.copyFrom(&set);
    if (copy.getSize() != set.getSize()) {
        __builtin_trap();
    }
    return 0;
}
