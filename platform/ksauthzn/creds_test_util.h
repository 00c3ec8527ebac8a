// Helpers of the tests that read credentials of the authorization layer.
#pragma once

#include <string>

#include "platform/ksauthzn/ksauthzn.h"

namespace azntest {

// The first string value of the attribute on the first subject of c, or "<none>" when the
// attribute is missing or holds no string.
inline std::string attr(azn_creds_h_t c, const char* name) {
    azn_string_t v = nullptr;
    if (azn_creds_get_attr_value_string(c, 0, name, &v) != 0 || v == nullptr) {
        return "<none>";
    }
    std::string s = v;
    azn_release_string(&v);
    return s;
}

}  // namespace azntest
