// The administration client's configuration file (ksksvclicfg.conf), stanza [ksv]: the
// instances with their administration service URLs (one per "location", in file order), one
// time-out and one set of TLS settings shared by all instances. Every key may be given on
// several lines; the values are joined with commas in file order, lists split at commas,
// except "server-dns": a DN holds commas itself, so each of its lines is one accepted DN.
//
// TLS is required: without "ssl-keyfile" (and then "ssl-keyfile-stash") the load fails, unless
// "allow-plain-http = yes" asks for plain HTTP, which is warned about (and no password is sent
// then, see vr_dsess_admin.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sessionserver/admin/api/vr_dsess_admin.h"

class KSVAdminConfig {
  public:
    KSVAdminConfig() = default;
    KSVAdminConfig(const KSVAdminConfig&) = delete;
    KSVAdminConfig& operator=(const KSVAdminConfig&) = delete;
    ~KSVAdminConfig() { clear(); }

    // 0, the stanza editor's status, 0x38C5209E (a required key missing, logged naming it),
    // 0x38C520A0 (a bad time-out, logged) or 0x38C52097. proxy appends "Proxy" to each URL.
    uint32_t load(const std::string& path, bool proxy = false);

    // The URLs of the instance, or of the default instance for null; null when unknown.
    const vr_dsess_admin_mv_string_t* urls(const char* instance) const;
    // Instance names in file order.
    std::vector<std::string> instances() const;
    const std::string& defaultInstance() const { return default_; }
    int timeout() const { return timeout_; }
    // The TLS settings, or null when plain HTTP was allowed.
    const vr_dsess_admin_ssl_config_t* ssl() const { return secure_ ? &ssl_ : nullptr; }

  private:
    struct Instance {
        std::string name;
        vr_dsess_admin_mv_string_t urls{0, nullptr};
    };
    void clear();

    std::vector<Instance> instances_;
    int timeout_ = -1;
    bool secure_ = false;
    vr_dsess_admin_ssl_config_t ssl_{{0, nullptr}, nullptr, nullptr, nullptr, 0};
    std::string default_;
};
