// The directory client library as the adapter uses it: loaded at run time, its 56 entry points
// in one process-wide table. The library path is KSX_LDAP_CLIENT_LIB when set, else
// <LDAPHome>/lib64/libxrmldap.so, LDAPHome being the settings value
// [registry] SOFTWARE\Orvane\XRMLDAP\6.3\LDAPHome. Only an absolute path whose file and every
// directory above it belong to root or this user and are writable by nobody else is loaded;
// the search path is never consulted or changed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/xrmldap/xrmldap.h"

inline constexpr char ADLDAP_CLIENT_LIB_ENV[] = "KSX_LDAP_CLIENT_LIB";
inline constexpr char ADLDAP_CLIENT_REGISTRY_KEY[] = "SOFTWARE\\Orvane\\XRMLDAP\\6.3";
inline constexpr char ADLDAP_CLIENT_HOME_VALUE[] = "LDAPHome";
inline constexpr char ADLDAP_CLIENT_LIB_FILE[] = "/lib64/libxrmldap.so";

// Logged when the library cannot be located, loaded or resolved.
inline constexpr uint32_t ADLDAP_MSG_LOAD_FAILED = 0x16b48097;

#define ADLDAP_ENTRY(name) decltype(&::name) name
struct adldap_entrypoints {
    ADLDAP_ENTRY(ldap_add_s);
    ADLDAP_ENTRY(ldap_add_ext_s);
    ADLDAP_ENTRY(ldap_ber_free);
    ADLDAP_ENTRY(ldap_compare_ext);
    ADLDAP_ENTRY(ldap_compare_s);
    ADLDAP_ENTRY(ldap_count_attributes);
    ADLDAP_ENTRY(ldap_count_entries);
    ADLDAP_ENTRY(ldap_count_messages);
    ADLDAP_ENTRY(ldap_count_values);
    ADLDAP_ENTRY(ldap_count_values_len);
    ADLDAP_ENTRY(ldap_delete_s);
    ADLDAP_ENTRY(ldap_delete_ext_s);
    ADLDAP_ENTRY(ldap_err2string);
    ADLDAP_ENTRY(ldap_explode_dn);
    ADLDAP_ENTRY(ldap_first_attribute);
    ADLDAP_ENTRY(ldap_first_entry);
    ADLDAP_ENTRY(ldap_free_urldesc);
    ADLDAP_ENTRY(ldap_get_dn);
    ADLDAP_ENTRY(ldap_get_errno);
    ADLDAP_ENTRY(ldap_get_lderrno);
    ADLDAP_ENTRY(ldap_get_locale);
    ADLDAP_ENTRY(ldap_get_option);
    ADLDAP_ENTRY(ldap_get_values);
    ADLDAP_ENTRY(ldap_get_values_len);
    ADLDAP_ENTRY(ldap_init);
    ADLDAP_ENTRY(ldap_memfree);
    ADLDAP_ENTRY(ldap_modify_s);
    ADLDAP_ENTRY(ldap_modify_ext_s);
    ADLDAP_ENTRY(ldap_msgfree);
    ADLDAP_ENTRY(ldap_next_attribute);
    ADLDAP_ENTRY(ldap_next_entry);
    ADLDAP_ENTRY(ldap_result);
    ADLDAP_ENTRY(ldap_result2error);
    ADLDAP_ENTRY(ldap_sasl_bind_s);
    ADLDAP_ENTRY(ldap_search_ext);
    ADLDAP_ENTRY(ldap_search_ext_s);
    ADLDAP_ENTRY(ldap_search_s);
    ADLDAP_ENTRY(ldap_server_free_list);
    ADLDAP_ENTRY(ldap_server_locate);
    ADLDAP_ENTRY(ldap_set_locale);
    ADLDAP_ENTRY(ldap_set_option);
    ADLDAP_ENTRY(ldap_set_rebind_proc);
    ADLDAP_ENTRY(ldap_simple_bind);
    ADLDAP_ENTRY(ldap_simple_bind_s);
    ADLDAP_ENTRY(ldap_ssl_set_fips_mode_np);
    ADLDAP_ENTRY(ldap_ssl_set_suiteb_mode);
    ADLDAP_ENTRY(ldap_ssl_set_extn_sigalg);
    ADLDAP_ENTRY(ldap_ssl_client_init);
    ADLDAP_ENTRY(ldap_ssl_init);
    ADLDAP_ENTRY(ldap_unbind);
    ADLDAP_ENTRY(ldap_unbind_s);
    ADLDAP_ENTRY(ldap_url_parse);
    ADLDAP_ENTRY(ldap_value_free);
    ADLDAP_ENTRY(ldap_value_free_len);
    ADLDAP_ENTRY(ldap_xlate_local_to_utf8);
    ADLDAP_ENTRY(ldap_xlate_utf8_to_local);
};
#undef ADLDAP_ENTRY

// The table; every pointer null until a load resolved it. Written only while loading, on the
// initialising thread.
extern adldap_entrypoints g_adldap;

// Finds, loads and resolves the library once for the process: 0 (also for every later call); 66 when it cannot be located, is not a trusted
// absolute path, cannot be loaded or lacks a required entry point (the library is unloaded
// again, the table left empty and message ADLDAP_MSG_LOAD_FAILED logged); 3 without memory.
uint32_t adldap_load_entrypoints();
// The library loading with its trace around it: the status of adldap_load_entrypoints.
uint32_t ad_ldap_lib_init();

// True when path is absolute and the file it resolves to is a regular file that, like every
// directory above it, belongs to root or this user and that nobody else may write; otherwise
// false and why.
bool adldap_trusted_file(const std::string& path, std::string* resolved, std::string* why);
