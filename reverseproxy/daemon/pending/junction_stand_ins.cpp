// Stand-in of the remote junction's header-value encoding (see the header).
#include "reverseproxy/daemon/pending/junction_stand_ins.h"

#include <atomic>

#include "webruntime/webcore/xmalloc.h"

namespace {
// Holds one junction at a time, so a later failEncodingFor replaces the earlier choice.
std::atomic<const Junction*> g_failing{nullptr};
}

char* ThirdPartyJunction::encodeHeaderValue(const Junction* junction, const char* text) {
    // A null junction must not match here, because null in g_failing means that no junction fails.
    if (text == nullptr || (junction != nullptr && junction == g_failing.load())) {
        return nullptr;
    }
    return xstrdup(text);
}

void ThirdPartyJunction::failEncodingFor(const Junction* junction) { g_failing = junction; }
