// Utilities of the security runtime: the compliance mode, installation paths
// and the message start-up of a program. Values come from the settings file
// and the environment (settings.h).
#pragma once

#include <cstdint>

// The compliance mode: "none", "fips", "sp800-131-transition",
// "sp800-131-strict", "suite-b-128" or "suite-b-192", from [ksutil]
// compliance (environment KS_KSUTIL_COMPLIANCE); null when no valid mode is
// set. The text belongs to the library and stays valid for the process.
const char* getCompliance();
// The form that names a directory server; the server arguments are not used.
const char* getCompliance(const char* host, const char* port, const char* key_file,
                          const char* password);

// Full path of a name below the runtime's installation directory, as a heap
// text that the caller frees with free(); null when the directory is unknown
// or the name is null.
//   ""                           the installation directory itself
//   "\etc\ks.conf"               <dir>/etc/ks.conf ("\" becomes "/", doubled
//                                separators are merged)
//   "/opt/Orvane/Kelvani/RerUdedezaru\nls\NQS"
//                                a path below the built-in default directory
//                                is moved below the installation directory
//   other absolute paths         themselves, cleaned the same way
//   "#ks_undefined_ks_kcd_root"  the common directory ([ksutil] kcd-root), or null
//   "#ks_undefined_ks_kcd_logs"  [ksutil] kcd-logs, else <kcd-root>/logs, or null
//   "#ks_undefined_ks_kcd_base"  [ksutil] kcd-base, else <kcd-root>, or null
// The installation directory is the "Path" of KS_UTILITIES_REGISTRY_KEY,
// which defaults to the install root.
char* ks_get_path(const char* name);

// The built-in default installation directory that ks_get_path maps.
inline constexpr char KS_DEFAULT_RUNTIME_DIR[] = "/opt/Orvane/Kelvani/RerUdedezaru";

// Message start-up for a program (its base name). Records the name of the
// first call; later calls change nothing. Returns 0.
uint32_t kqmsg_init(const char* program_name);
// The name given to kqmsg_init, or null before.
const char* kqmsg_program_name();

// The host process's domain: the configuration file its security runtime was started with
// (the runtime records it at its start). One object per process.
class MrDomainMan {
  public:
    static MrDomainMan* hey();
    // The configuration file's path; empty before the runtime recorded one.
    const char* getConfigFile() const;
    void setConfigFile(const char* path);

  private:
    MrDomainMan() = default;
};
