// The configuration data log: at every start that succeeds a snapshot of the instance
// configuration file is written to a log file (the snapshot of the start before is kept as
// "<file>.1", mode 0640 and masked like this start's, also when an earlier release wrote it; a
// start that fails changes neither), each entry marked "[default] " where it still carries the
// value of the configuration template. The values of the entries that hold a password, a key
// or a stash (config_data_is_secret) are masked.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using nvlist = std::vector<std::pair<std::string, std::string>>;

// Reads a stanza-form text file into the list: 0, or 1 when it cannot be read.
int createNameValueList(const char* path, nvlist& list);
// The template file name under the install directory: 0, or 1 when that is unknown.
int get_config_template_file_name(std::string& name);
// The log file name: the value cut at its file name's first ".", "__", the server name, ".log"
// (a relative one is taken against [server] server-root when written).
std::string config_data_log_file_name(const char* value, const char* server_name);
// The log file of the loaded settings, a relative one against [server] server-root.
std::string config_data_log_path();
// Whether the log masks the entry's value: an entry of the list of those that hold a password,
// a key or a stash (in "<stanza>" or "<stanza>:<name>"), a protected item of the tables, or a
// sealed value.
bool config_data_is_secret(const std::string& stanza, const std::string& key,
                           const std::string& value);
// Writes the snapshot of the configuration list against the template list.
void print_config_data(const nvlist& templ, const nvlist& config, FILE* file);
// Takes the snapshot of the file at path for the start; a missing or empty [logging]
// config-data-log ends the process (status 1).
void log_config_data(const char* path);
// Once the start has succeeded: keeps the last snapshot as "<file>.1" and writes this start's
// (NTXWA0342W names the file). Nothing without a snapshot taken.
void config_data_log_write();
