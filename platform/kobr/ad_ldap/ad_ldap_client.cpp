/*
 * Finds the directory client library, checks who could have changed it, loads it and fills
 * g_adldap, the table the adapter makes its LDAP calls through. ad_ldap_lib_init puts trace around
 * adldap_load_entrypoints, which takes the path from the environment or the settings, passes it
 * through adldap_trusted_file and then resolves each row of kEntries. Its error returns go through
 * fail, which empties the table again, so after a call the table holds either all required
 * pointers or none. No lock guards the table: the load must be over before other threads use it.
 */
#include "platform/kobr/ad_ldap/ad_ldap_client.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/kobr/ad_ldap/ad_ldap_trace.h"
#include "platform/kobr/ad_ldap/rspi_status.h"
#include "platform/ksutil/settings.h"

// Zeroed at start; a null ldap_init is what adldap_load_entrypoints reads as not loaded yet.
adldap_entrypoints g_adldap = {};

namespace {

// One symbol to resolve. The slot is the address of a g_adldap member seen as void**, so that one
// loop can fill function pointers of many types.
struct entry {
    const char* name;
    void** slot;
    bool required;
};

// The symbol text and the member come from the same argument, so a row cannot look up one function
// and store it as another.
#define ADLDAP_REQUIRED(n) {#n, reinterpret_cast<void**>(&g_adldap.n), true}
#define ADLDAP_OPTIONAL(n) {#n, reinterpret_cast<void**>(&g_adldap.n), false}
// In the order of resolution; the SSL policy calls may be absent.
const entry kEntries[] = {
    ADLDAP_REQUIRED(ldap_add_s),
    ADLDAP_REQUIRED(ldap_add_ext_s),
    ADLDAP_REQUIRED(ldap_ber_free),
    ADLDAP_REQUIRED(ldap_compare_ext),
    ADLDAP_REQUIRED(ldap_compare_s),
    ADLDAP_REQUIRED(ldap_count_attributes),
    ADLDAP_REQUIRED(ldap_count_entries),
    ADLDAP_REQUIRED(ldap_count_messages),
    ADLDAP_REQUIRED(ldap_count_values),
    ADLDAP_REQUIRED(ldap_count_values_len),
    ADLDAP_REQUIRED(ldap_delete_s),
    ADLDAP_REQUIRED(ldap_delete_ext_s),
    ADLDAP_REQUIRED(ldap_err2string),
    ADLDAP_REQUIRED(ldap_explode_dn),
    ADLDAP_REQUIRED(ldap_first_attribute),
    ADLDAP_REQUIRED(ldap_first_entry),
    ADLDAP_REQUIRED(ldap_free_urldesc),
    ADLDAP_REQUIRED(ldap_get_dn),
    ADLDAP_REQUIRED(ldap_get_errno),
    ADLDAP_REQUIRED(ldap_get_lderrno),
    ADLDAP_REQUIRED(ldap_get_locale),
    ADLDAP_REQUIRED(ldap_get_option),
    ADLDAP_REQUIRED(ldap_get_values),
    ADLDAP_REQUIRED(ldap_get_values_len),
    ADLDAP_REQUIRED(ldap_init),
    ADLDAP_REQUIRED(ldap_memfree),
    ADLDAP_REQUIRED(ldap_modify_s),
    ADLDAP_REQUIRED(ldap_modify_ext_s),
    ADLDAP_REQUIRED(ldap_msgfree),
    ADLDAP_REQUIRED(ldap_next_attribute),
    ADLDAP_REQUIRED(ldap_next_entry),
    ADLDAP_REQUIRED(ldap_result),
    ADLDAP_REQUIRED(ldap_result2error),
    ADLDAP_REQUIRED(ldap_sasl_bind_s),
    ADLDAP_REQUIRED(ldap_search_ext),
    ADLDAP_REQUIRED(ldap_search_ext_s),
    ADLDAP_REQUIRED(ldap_search_s),
    ADLDAP_REQUIRED(ldap_server_free_list),
    ADLDAP_REQUIRED(ldap_server_locate),
    ADLDAP_REQUIRED(ldap_set_locale),
    ADLDAP_REQUIRED(ldap_set_option),
    ADLDAP_REQUIRED(ldap_set_rebind_proc),
    ADLDAP_REQUIRED(ldap_simple_bind),
    ADLDAP_REQUIRED(ldap_simple_bind_s),
    ADLDAP_OPTIONAL(ldap_ssl_set_fips_mode_np),
    ADLDAP_OPTIONAL(ldap_ssl_set_suiteb_mode),
    ADLDAP_OPTIONAL(ldap_ssl_set_extn_sigalg),
    ADLDAP_REQUIRED(ldap_ssl_client_init),
    ADLDAP_REQUIRED(ldap_ssl_init),
    ADLDAP_REQUIRED(ldap_unbind),
    ADLDAP_REQUIRED(ldap_unbind_s),
    ADLDAP_REQUIRED(ldap_url_parse),
    ADLDAP_REQUIRED(ldap_value_free),
    ADLDAP_REQUIRED(ldap_value_free_len),
    ADLDAP_REQUIRED(ldap_xlate_local_to_utf8),
    ADLDAP_REQUIRED(ldap_xlate_utf8_to_local),
};
#undef ADLDAP_REQUIRED
#undef ADLDAP_OPTIONAL
// Stops the build when a member is added to the struct without a row here, or the other way round.
// It compares counts, not names, and relies on every member being one pointer wide.
static_assert(sizeof kEntries / sizeof kEntries[0] == sizeof(adldap_entrypoints) / sizeof(void*),
              "one entry per pointer of the table");

// The effective user counts, not the real one.
bool trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// A failed load leaves no pointer into a library that is not loaded.
uint32_t fail(void* library, const std::string& path) {
    // This also nulls ldap_init, so a later call tries the load again instead of returning early.
    g_adldap = {};
    // The library is null when the failure came before anything was loaded.
    if (library != nullptr && dlclose(library) != 0) {
        ADLDAP_TRACE(1, "_adldap_load_entrypoints(): Unable to unload LDAP lib.");
    }
    adldap_message(ADLDAP_MSG_LOAD_FAILED, "the directory client library %s cannot be loaded",
                   path.empty() ? "(no path)" : path.c_str());
    return RSPI_LDAP_LIBRARY_ERROR;
}

}  // namespace

namespace {

// Each directory from at up to the root belongs to root or this user and only its owner may
// write it, or is a sticky directory of root's such as /tmp, where others may add names but
// cannot move or remove the ones below it that lead to the file.
bool trusted_chain(std::string at, std::string* why) {
    // Walks up by cutting the last part off: /opt/x/lib64, then /opt/x, /opt and /. The path must
    // begin with a slash, as without one nothing would be cut and the root never reached.
    struct stat st;
    while (true) {
        if (stat(at.c_str(), &st) != 0) {
            *why = at + ": " + std::strerror(errno);
            return false;
        }
        // Sticky directories pass only when root owns them; one of this user's that group or
        // others may write is refused.
        bool shared_sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if (!trusted_owner(st) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !shared_sticky)) {
            *why = at + " may be changed by others";
            return false;
        }
        if (at == "/") {
            return true;
        }
        // For /opt the slash is at 0, and cutting there would leave an empty string instead of the
        // root.
        size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool adldap_trusted_file(const std::string& path, std::string* resolved, std::string* why) {
    // A bare name would make dlopen consult its search path, and a relative one would depend on
    // the working directory.
    if (path.empty() || path[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    char real[PATH_MAX];
    // Follows every link, so the checks below and the later dlopen concern the actual file; a path
    // that does not exist ends here.
    if (realpath(path.c_str(), real) == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    // The file and the directories it lies in, and those of the path as given (whose links
    // someone else could otherwise point elsewhere).
    if (!trusted_owner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = std::string(real) + " may be changed by others";
        return false;
    }
    const std::string given = std::filesystem::path(path).lexically_normal().string();
    // With /opt/c/lib.so linking to /usr/lib/lib.so, both /usr/lib and /opt/c are walked up to the
    // root. The chain that fails has already set the reason.
    if (!trusted_chain(parent_of(real), why) || !trusted_chain(parent_of(given), why)) {
        return false;
    }
    *resolved = real;
    return true;
}

uint32_t adldap_load_entrypoints() {
    // Loaded once for the process: a second call finds the same library and would only write
    // the same pointers again under the threads that already use them.
    if (g_adldap.ldap_init != nullptr) {
        return RSPI_SUCCESS;
    }
    std::string path;
    const char* from_env = std::getenv(ADLDAP_CLIENT_LIB_ENV);
    // A variable that is set but empty counts as not set.
    if (from_env != nullptr && *from_env != '\0') {
        path = from_env;
    } else {
        std::string home;
        // A home longer than 1024 characters is treated like a missing one, and both are traced as
        // ENOENT. The path is still empty at that point, so the logged message says "(no path)".
        if (!ks_registry_get_string(ADLDAP_CLIENT_REGISTRY_KEY, ADLDAP_CLIENT_HOME_VALUE, &home) ||
            home.size() > 1024) {
            ADLDAP_TRACE(1,
                         "_adldap_load_entrypoints(): Cannot locate Orvane Directory client "
                         "library with error = %d",
                         ENOENT);
            ADLDAP_TRACE(1, "_adldap_load_entrypoints(): %s", std::strerror(ENOENT));
            return fail(nullptr, path);
        }
        // The file part brings its own slash: /opt/x becomes /opt/x/lib64/libxrmldap.so. The
        // environment variable, in contrast, names the whole file.
        path = home + ADLDAP_CLIENT_LIB_FILE;
        ADLDAP_TRACE(8, "_adldap_load_entrypoints(): LDAP DLL to be loaded %s", path.c_str());
    }
    std::string resolved;
    std::string why;
    if (!adldap_trusted_file(path, &resolved, &why)) {
        ADLDAP_TRACE(1, "_adldap_load_entrypoints(): refusing library %s: %s", path.c_str(),
                     why.c_str());
        return fail(nullptr, path);
    }
    // Local: the library's names never take the place of libldap's for the rest of the process.
    void* library = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW binds all the library's function references at once, so one that cannot be bound
    // fails here and not at some later call.
    if (library == nullptr) {
        // dlerror clears its state when read, so it is called once and the text kept.
        const char* error = dlerror();
        ADLDAP_TRACE(7, "_adldap_load_entrypoints(): failed to load dynamic library: %s with error %s",
                     resolved.c_str(), error != nullptr ? error : "");
        return fail(nullptr, path);
    }
    ADLDAP_TRACE(8, "_adldap_load_entrypoints(): Successfully load library %s.", resolved.c_str());
    // Fills every slot before any is checked. Optional calls that are absent stay null, so callers
    // must test those three pointers before using them.
    for (const entry& e : kEntries) {
        *e.slot = dlsym(library, e.name);
    }
    // Counts from 1 in table order: a missing ldap_add_ext_s is reported as entry 2.
    int number = 0;
    for (const entry& e : kEntries) {
        ++number;
        if (e.required && *e.slot == nullptr) {
            ADLDAP_TRACE(1, "_adldap_load_entrypoints(): Failed to resolve entry %d (%s).", number,
                         e.name);
            return fail(library, path);
        }
    }
    ADLDAP_TRACE(8, "_adldap_load_entrypoints(): Successfully resolved all entries.");
    // The handle is neither stored nor closed: the library stays loaded for the life of the
    // process, as the table's pointers need.
    return RSPI_SUCCESS;
}

// Adds trace only and passes the status on unchanged; its trace lines carry the name
// rspi_lib_init.
uint32_t ad_ldap_lib_init() {
    ADLDAP_TRACE(8, "rspi_lib_init(): entry");
    uint32_t status = adldap_load_entrypoints();
    if (status != RSPI_SUCCESS) {
        ADLDAP_TRACE(1, "rspi_lib_init(): _adldap_load_entrypoints() failed to load LDAP client "
                        "library.");
    } else {
        ADLDAP_TRACE(8, "rspi_lib_init(): _Successfully load LDAP client library.");
    }
    ADLDAP_TRACE(8, "rspi_lib_init(): exit");
    return status;
}
