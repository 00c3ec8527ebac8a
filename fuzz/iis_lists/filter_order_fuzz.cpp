// The filter load order as the metabase holds it: adding the plug-in's filter and taking it out.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webplugin/config/iis_isapi_config.h"
#include "webplugin/config/web_config.h"

namespace {

size_t filters(const std::string& order) {
    size_t n = 0;
    for (const auto& item : gtwcfg_split_list(order))
        n += gtwcfg_equals_nocase(item, GTWIISISAPIConfig::kFilterName) ? 1 : 0;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string order(reinterpret_cast<const char*>(data), size);
    const std::string added = gtwcfg_filter_order_add(order);
    const std::string removed = gtwcfg_filter_order_remove(order);
    // The filter is in the added order, written as the plug-in's name, and not in the other;
    // adding again and taking out again change nothing more.
    if (filters(added) == 0 || filters(removed) != 0 || gtwcfg_filter_order_add(added) != added ||
        gtwcfg_filter_order_remove(removed) != removed || added.find(GTWIISISAPIConfig::kFilterName) == std::string::npos)
        std::abort();
    // Taking the filter out of the added order gives the order without it.
    if (gtwcfg_filter_order_remove(added) != removed)
        std::abort();
    return 0;
}
