// The glue's per-method converters: each turns the method's data record of a call into the
// name/value list a module reads, and converts the record's texts to the local code page.
// A converter lives for one operation; ksxglue_select_mech makes the one for the call's method.
#pragma once

#include <cstdint>

#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/xauthn.h"
#include "webruntime/webcore/vrwtrace.h"

class XauthnMech {
  public:
    XauthnMech() = default;
    XauthnMech(const XauthnMech&) = default;
    XauthnMech& operator=(const XauthnMech&) = default;
    // Deleted through the right class by ksxglue_destroy_mech.
    virtual uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list);
    virtual uint32_t convertToLCP(ks_pam_handle_t* handle) = 0;

  protected:
    ~XauthnMech() = default;
};

extern "C" {
// The converter of the call's method (item 30, or item 31 behind "cred-ext-attr"); 0,
// 0x132120C9 when the method is missing, 0x13212075 for a method without converter.
uint32_t ksxglue_select_mech(ks_pam_handle_t* handle, XauthnMech** mech);
void ksxglue_destroy_mech(XauthnMech* mech);
}

namespace ksxglue {

// The process's trace handle (null until ksxglue_init or the first conversion).
vrwtrace_s_t* trace();
vrwtrace_s_t* make_trace();
// Whether an entry's value is a secret that traces show masked.
bool is_secret_entry(const char* name);
// The value of an entry as traces show it.
const char* shown_value(const char* name, const void* value, int32_t size);

}  // namespace ksxglue
