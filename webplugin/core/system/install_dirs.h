// Install directory tables: the directories of the plug-in's files, computed once per
// process from the install roots in the settings (in place of the registry) or from built-in
// default roots, with the HTML directory chosen for the user's locale.
#pragma once

#include "webplugin/core/file/paths.h"

// Directory types besides those that paths.h names.
inline constexpr int GTW_ETC_DIR = 1;
inline constexpr int GTW_LOG_DIR = 2;
inline constexpr int GTW_LIB_DIR = 3;
inline constexpr int GTW_DLL_DIR = 4;
inline constexpr int GTW_HTML_LOCALE_DIR = 5;
inline constexpr int GTW_DB_DIR = 6;
inline constexpr int GTW_KEYTAB_DIR = 7;
inline constexpr int GTW_PLUGIN_LIB_DIR = 11;
inline constexpr int GTW_NQS_DIR = 13;
inline constexpr int GTW_HTML_DIR = 14;
inline constexpr int GTW_RUNTIME_BIN_DIR = 15;
inline constexpr int GTW_STATS_LOG_DIR = 16;

// Registry keys whose "Path" value names the two install roots.
inline constexpr char GTW_PLUGIN_REGISTRY_KEY[] =
    "SOFTWARE\\Kelvani\\Sentrix Plug-in for Web Servers";
inline constexpr char GTW_RUNTIME_REGISTRY_KEY[] =
    "SOFTWARE\\Kelvani\\Sentrix Web Security Runtime";

// Default roots when the settings name none (short and long forms).
inline constexpr char GTW_PLUGIN_DEFAULT_SHORT_ROOT[] = "c:/progra~1/Kelvani/KSWebGTW";
inline constexpr char GTW_PLUGIN_DEFAULT_LONG_ROOT[] = "c:/Program Files/Kelvani/KSWebGTW";
inline constexpr char GTW_RUNTIME_DEFAULT_SHORT_ROOT[] = "c:/progra~1/Kelvani/ZOZurOVU";
inline constexpr char GTW_RUNTIME_DEFAULT_LONG_ROOT[] = "c:/Program Files/Kelvani/ZOZurOVU";

// The separator of the directory texts.
inline constexpr char GTW_DIR_SEP = '/';

// The once-only initialisation behind gtw_get_path and gtw_get_long_path.
void gtw_init_dir_tables();

// Builds both tables (GTW_DB_LAST_ENTRY heap texts each, null where none) from the settings
// as they are now; gtw_init_dir_tables does this once for the process tables.
void gtw_build_dir_tables(char** shortTable, char** longTable);

// The directory's subdirectory for the current locale, or a copy of the directory (heap).
char* gtw_find_locale_dir(const char* directory);

// Cleans a path in place: leading and trailing blanks and tabs removed, "/" and "\" turned
// into sep, runs of sep merged, a final sep removed.
void gtw_clean_install_path(char* path, char sep = GTW_DIR_SEP);

// The joined path directory "/" name when it exists: 0 and the heap text in out; 1 when an
// argument is missing or no memory is left; otherwise the failing check's result.
int gtw_join_existing_path(char** out, const char* directory, const char* name);
