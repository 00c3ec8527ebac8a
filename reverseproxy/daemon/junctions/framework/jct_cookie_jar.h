// The session cookie jar's view of a junction: the key its stored cookies go under (the
// junction point, or "all" with [junction] share-cookies) and its cookie patterns.
#pragma once

#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"

inline VXCookieJarJunction jct_cookie_jar_junction(const Junction& junction,
                                                   const VXCookieJarPatterns& patterns) {
    return VXCookieJarJunction{junction.getPoint().c_str(), vx_cfg.junction_share_cookies != 0,
                               &patterns};
}
