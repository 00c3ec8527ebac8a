// Session cookie values and session-data item texts: no crash, no sanitizer report. The first
// byte picks the instance key (none, "Q", "A") and the parser: cookie parse, merge (the
// existing value and the new part split at the first newline), or the item readers.
#include <cstdint>
#include <string>

#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/session/vx_session_data.h"

namespace {

// Feeds one input to the session code in three ways: a cookie value read into a key and written
// back, two values merged, or item texts read into a typed table and serialized again. The entry
// point sets the process-wide instance key, picks the branch and clears the key at the end. The
// item registry is built on the first item run and kept for later ones, while the table and its
// items last for one call.
void items(const std::string& text) {
    static VXSessionDataRegistry* registry = [] {
        auto* r = new VXSessionDataRegistry();
        for (const char* c : {"s", "p", "b", "u", "l"}) {
            r->registerData(c, "i");
        }
        return r;
    }();
    VXSessionDataTable table(registry);
    ZUTF8String s;
    ZUTF8String* p = nullptr;
    uint32_t b = 0;
    uint32_t u = 0;
    int32_t l = 0;
    // Declared after the table and the variables they are bound to, so the items are destroyed
    // before either.
    VXStringSessionData sd(&table, 1, VXSessionDataPriority1, s, true);
    VXStringPtrSessionData pd(&table, 2, VXSessionDataPriority1, &p, false);
    VXBoolSessionData bd(&table, 3, VXSessionDataPriority1, b);
    VXULongSessionData ud(&table, 4, VXSessionDataPriority1, u);
    VXLongSessionData ld(&table, 5, VXSessionDataPriority1, l);
    // Each line "class=value" is one item of a set read back into the table.
    VXSerializedCacheEntry set;
    unsigned long st = 0;
    size_t start = 0;
    // With <= a trailing newline or an empty text still yields one last empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t eq = line.find('=');
        std::string cls = line.substr(0, eq);
        // A line without '=' is all class name and passes a null value; "s=" passes an empty
        // string instead.
        set.addData(cls.c_str(), "i", VXSessionDataPriority1,
                    eq == std::string::npos ? nullptr : line.c_str() + eq + 1, &st);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    table.deserialize(set.getAllData(), &st);
    // Each item also reads the whole input as its own value, so its reader runs even when no line
    // names its class.
    for (VXSessionData* item : {static_cast<VXSessionData*>(&sd), static_cast<VXSessionData*>(&pd),
                                static_cast<VXSessionData*>(&bd), static_cast<VXSessionData*>(&ud),
                                static_cast<VXSessionData*>(&ld)}) {
        item->deserialize(text.c_str(), &st);
    }
    VXSerializedCacheEntry out;
    table.serialize(out, 0, &st);
    // Still null if no item stored a string, and then the delete does nothing.
    delete p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const char* const kInstances[] = {nullptr, "Q", "A", nullptr};
    // The low two bits choose the key and the bits above them the branch: byte 5 gives "Q" and
    // merge (5 >> 2 = 1), byte 10 gives "A" and the item readers.
    VXLocalCacheKey::setInstanceKey(kInstances[data[0] & 3]);
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string value = text.c_str();  // cookie values are texts
    switch ((data[0] >> 2) % 3) {
        case 0: {
            VXLocalCacheKey key("rs");
            unsigned long st = 0;
            key.initKeyFromCookie(value.c_str(), &st);
            ZUTF8String cookie;
            key.getCookieFromKey(cookie);
            VXLocalCacheKey copy(key);
            copy.getCookieFromKey(cookie);
            uint32_t kind = 0;
            const unsigned char* bytes = nullptr;
            int32_t length = 0;
            key.getSesCacheIndex(&kind, &bytes, &length);
            break;
        }
        case 1: {
            size_t nl = value.find('\n');
            std::string existing = value.substr(0, nl);
            // Later newlines stay in the new part: "a\nb\nc" merges "b\nc" into "a".
            std::string part = nl == std::string::npos ? "" : value.substr(nl + 1);
            ZUTF8String out;
            VXLocalCacheKey::mergeCookie(existing.c_str(), part.c_str(), out);
            break;
        }
        default:
            items(text);
            break;
    }
    VXLocalCacheKey::setInstanceKey(nullptr);
    return 0;
}
