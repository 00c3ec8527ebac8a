// The administration service's one link to the administration client: one client manager per
// configured session management server instance, made when the first command handler starts
// and shut down when the last one stops; client handles lent to one task at a time. The
// client's exception traces go to the trace component "ksksv.admin".
//
// initialize and release run under the task manager's write lock, acquire and giveBack under
// its read lock, from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sessionserver/admin/api/vr_dsess_admin.h"

class KSVAdminHandleMgr {
  public:
    struct Handle {
        vr_dsess_admin_handle_t* handle = nullptr;
        vr_dsess_admin_mgr_t* manager = nullptr;
    };

    KSVAdminHandleMgr() = default;
    KSVAdminHandleMgr(const KSVAdminHandleMgr&) = delete;
    KSVAdminHandleMgr& operator=(const KSVAdminHandleMgr&) = delete;
    ~KSVAdminHandleMgr() { clear(); }

    // The first call reads the configuration file and initialises one client manager per
    // instance; later calls only count. A failure leaves the object uninitialised.
    uint32_t initialize(const std::string& configFile);
    // The last release shuts the client managers down.
    void release();
    // A client handle of the instance (null: the default one); 0x38C52148 for an unknown one.
    uint32_t acquire(const char* instance, Handle* out);
    void giveBack(Handle* h);

    // The instances' names in the configuration's order (empty while uninitialised).
    std::vector<std::string> instanceNames() const;
    int references() const { return refs_; }
    // The process's manager.
    static KSVAdminHandleMgr& instance();

  private:
    struct Instance {
        std::string name;
        vr_dsess_admin_mgr_t* manager = nullptr;
    };
    void clear();

    std::vector<Instance> instances_;
    std::string default_;
    int refs_ = 0;
};
