// The decision information of [azn-decision-info]: request attributes (method, URI, scheme,
// client address, a header, a cookie, a form or JSON field of the POST body) given to every
// authorization decision under the stanza's key names. The list is built once while the
// configuration loads and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t VX_ADI_BAD_ENTRY = 0x389d5210;  // NTXCF0528W

enum vxadi_kind_t : uint32_t {
    VXADI_METHOD = 0,
    VXADI_URI = 1,
    VXADI_HEADER = 2,
    VXADI_COOKIE = 3,
    VXADI_POST_DATA = 4,
    VXADI_SCHEME = 5,
    VXADI_CLIENT_IP = 6,
};

struct vxadi_entry_t {
    uint32_t kind;
    std::string attribute;  // the name given to the authorization runtime
    std::string source;     // header, cookie or POST field name (kinds 2-4)
    vxadi_entry_t* next;
};

// Builds the list from vx_cfg.azn_decision_info: 0, or VX_ADI_BAD_ENTRY (logged with the entry)
// at the first entry that is not valid (entries before it stay).
uint32_t vxadi_load();
void vxadi_free();
// The list: the stanza's entries in reverse order; null when there are none.
const vxadi_entry_t* vxadi_entries();
