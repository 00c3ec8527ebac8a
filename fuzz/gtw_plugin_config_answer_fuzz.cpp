// Arbitrary bytes as a configuration answer, read into the core's tables and host list.
#include <cstdint>

#include "gtw_fuzz_shared_mem.h"
#include "webplugin/msg/plugin/config_answer_unmarshaller.h"
#include "webplugin/plugin/core/plugin_vhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GTWFuzzArea area;
    if (!area.load(data, size))
        return 0;
    GTWPluginConfigTable posts, flags;
    GTWPluginVirtualHostList hosts;
    GTWConfigAnswerContext context;
    context.postURIs = &posts;
    context.configFlags = &flags;
    context.vhosts = &hosts;
    GTWConfigAnswerUnmarshaller reader;
    reader.unmarshal(area.it, &context);
    // What was read must be usable: look each host's permissions up.
    uint32_t sum = posts.entries() + flags.entries();
    for (auto h = hosts.begin(); !h.atEnd(); ++h) {
        if (GTWPermMap* map = (*h)->getPermMap())
            sum += map->getPerms(GTWStringRef("GET")) != nullptr;
    }
    return sum == 0xFFFFFFFFu ? 1 : 0;
}
