// Arbitrary bytes as a cache-version answer, read into the plug-in's copy of the cache.
#include <cstdint>

#include "gtw_fuzz_shared_mem.h"
#include "webplugin/plugin/core/urc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GTWFuzzArea area;
    if (!area.load(data, size))
        return 0;
    GTWUnprotResourceCache cache;
    GTWURCAnswerTarget target{&cache, nullptr};
    GTWURCVersionAnswerUnmarshaller reader;
    uint32_t sum = 0;
    if (reader.unmarshal(area.it, &target) == 0 && cache.getDatabase() != nullptr) {
        for (auto b = cache.getDatabase()->begin(); !b.atEnd(); ++b)
            sum += b.value()->entries();
    }
    return sum == 0xFFFFFFFFu ? 1 : 0;
}
