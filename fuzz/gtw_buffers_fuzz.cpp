// Request-derived text through the plug-in core's text helpers: list values, numbers, base64,
// the buffer cursor and the multi-valued table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webplugin/core/buffers/base64_converter.h"
#include "webplugin/core/buffers/number.h"
#include "webplugin/core/buffers/string_iter.h"
#include "webplugin/core/list/multi_hashtable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    int32_t length = static_cast<int32_t>(size > 100000 ? 100000 : size);

    GTWString value(text, length);
    {
        GTWStringIter counter(value, ',', true);
        int32_t n = counter.count();
        GTWStringIter it(value, ',');
        GTWStringRef element;
        int32_t seen = 0;
        GTWMultiHashTable<GTWStringRef, GTWString, 1> args;
        while (it.next(element)) {
            ++seen;
            args.insert(element, element);
        }
        if (seen != n) {
            __builtin_trap();
        }
    }

    GTWStringRef ref(text, length);
    int32_t end = 0;
    gtw_strtol(ref, &end, 0);
    if (end < 0 || end > length) {
        __builtin_trap();
    }
    gtw_strtoul(ref, &end, 16);

    GTWBinaryString bytes;
    gtw_from_base64_conv.append(bytes, text, length);
    GTWString again;
    gtw_from_base64_conv.appendString(again, text, length);

    GTWBufferCursor cursor(GTWBuffer(data, length));
    for (int rounds = 0; rounds < 10000 && cursor.getLen() > 0; ++rounds) {
        int32_t step = cursor[0] % 7;
        if (cursor.advance(step) != 0) {
            break;
        }
        if (step == 3) {
            cursor.commit();
        } else if (step == 5) {
            cursor.reset();
            cursor.advance(1);
        }
    }
    return 0;
}
