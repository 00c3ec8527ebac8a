#include "webplugin/core/buffers/format.h"

#include <cstring>

#include "serviceability/nqs/nqs.h"
#include "serviceability/base/svc_handles.h"

namespace {

template <class Ref, class Out>
bool expand(nqs_cs_t cs, Ref& pattern, const char* keys, Ref* values, Out& output) {
    const char* text = pattern.getNullTermData();
    if (text == nullptr) {
        return false;
    }
    output.clear();
    const char* p = text;
    for (;;) {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            return output.append(p, -1);
        }
        if (!output.append(p, static_cast<int32_t>(percent - p))) {
            return false;
        }
        char c = percent[1];
        if (c == 0) {
            return output.append('%');
        }
        const char* key =
            keys != nullptr ? nqs_strchr(cs, keys, static_cast<unsigned char>(c)) : nullptr;
        bool ok;
        if (key != nullptr) {
            Ref& value = values[key - keys];
            ok = output.append(value.getData(), value.getLen());
        } else {
            ok = output.append(c);
        }
        if (!ok) {
            return false;
        }
        p = percent + 2;
    }
}

}  // namespace

bool gtw_format_string(GTWStringRef& pattern, const char* keys, GTWStringRef* values,
                       GTWString& output) {
    return expand(gtwsvc_get_utf8_code_page(), pattern, keys, values, output);
}

bool gtw_format_lcp_string(GTWLCPStringRef& pattern, const char* keys, GTWLCPStringRef* values,
                           GTWLCPString& output) {
    return expand(gtwsvc_get_local_code_page(), pattern, keys, values, output);
}
