// Stand-ins of subsystem 19 (see the header).
#include "reverseproxy/daemon/pending/junction_stand_ins.h"

#include "webruntime/webcore/xmalloc.h"

char* ThirdPartyJunction::encodeHeaderValue(const Junction* junction, const char* text) {
    if (text == nullptr || (junction != nullptr && junction->header_encoding == "fail")) {
        return nullptr;
    }
    return xstrdup(text);
}
