// Status maps of the security libraries: turn the results of the authentication library, the
// authorization API, the single-sign-on token library and the runtime's cross-domain
// single-sign-on functions into the plug-in's own status codes. An authentication module owns
// one GTWAuthnStatusMap, initialised once before requests arrive and only read afterwards; the
// free functions keep no state. Codes without a mapping are logged and replaced by a generic
// failure code, or passed through where the caller asks for that.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

class GTWAuthnStatusMap {
  public:
    GTWAuthnStatusMap() = default;
    ~GTWAuthnStatusMap() = default;
    // passThru: unknown codes come back unchanged instead of being logged and replaced.
    int initialize(bool passThru);
    int mapStatus(unsigned long major, unsigned long minor) const;

  private:
    bool m_initialized = false;
    bool m_passThru = false;
};

// An authorization API status (major in the low half, minor in the high half).
int gtw_map_azn_status(azn_status_t status);
// The same, handing out the parts and the API's text (release with azn_release_string) when
// the out-parameters are not null; with a text requested nothing is logged.
int gtw_map_azn_status_bits(azn_status_t status, unsigned int* major, unsigned int* minor,
                            char** errorText);
int gtw_map_zorb_status(int status);
int gtw_map_cdsso_error(int error);

// The serviceability library's UTF-8 text of a status code.
std::string gtw_status_text(uint32_t code);
// Logs 0x35F02017 (general sub-component) with the text of textCode and the code, and returns
// 0x35F02016.
int gtw_log_authn_failure(uint32_t textCode, unsigned long code);
