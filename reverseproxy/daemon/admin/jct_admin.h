// The junction tables service: the single owner of the standard and the virtual-host junction
// tables. It builds them at start-up and destroys them at shutdown, hands junctions to the
// request path with use references, rewrites URLs for the filters, finds the virtual-host
// junction of a request, and swaps in freshly loaded tables on a reload while the previous
// generation drains.
//
// Per table kind a ReadMostlyLock guards the current and previous table slots: look-ups and
// releases take its read hold (which writes only the reading thread's own slot), a release
// that may have drained the previous generation takes the intent hold to purge it and
// upgrades only to destroy it, and a reload takes the write hold for the swap alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ksutil/uuid.h"

class Junction;
class JunctionTable;
struct ObjectListing;
class VxConnector;
class HTTPRequest;
class VxHost;

enum : uint32_t {
    JCT_S_INVALID_PARAMETERS = 0x38cf04c0,  // NTXWA1216E
    JCT_S_DELETE_ROOT = 0x38cf04c4,         // NTXWA1220E
    JCT_S_RELOAD_STD_SKIPPED = 0x389832f4,  // NTXAD0756W
    JCT_S_RELOAD_VH_SKIPPED = 0x389832f5,   // NTXAD0757W
};

class JunctionFactory;
struct JunctionDefinition;

void jct_mgmt_init(uint32_t* status);
// A factory for kinds built outside this service (tests' own kind): the next jct_mgmt_init
// adds it after its own, owned from then on.
void jct_add_junction_factory(JunctionFactory* factory);
// The last non-zero status of the steps, 0 when all succeeded. Junctions that requests still
// hold are stopped now and destroyed at their release.
void jct_mgmt_cleanup(uint32_t* status);
int jct_sso_service_init(uint32_t* status);

// The junction of the current standard table for the path, with a use reference (null and
// 0x38cf04b1 when none).
void jct_find_junction(const char* path, Junction** junction, uint32_t* status);
void jct_release_junction(Junction* junction);

// The object space. Object names of virtual-host junctions are "/@" + label + the path below
// the junction. A path is listed one level below it whether or not it ends in "/".
// Every standard junction point, then every "/@" + label, added to the listing as a junction
// (type 4) below the path: the component right below it, a container when more follows.
void jct_list_junction_points(const char* path, ObjectListing* listing, uint32_t* status);
// The objects the junction of the path lists below it (Junction::listObjects of the path
// below the junction), added to the listing; a name ending in "/" is a container.
void jct_list_objects(const char* path, ObjectListing* listing, uint32_t* status);
// The canonical form of a directory path through its junction, always ending in "/": a copy
// from the runtime's allocator (kqfree_internal), null with the status on failure.
char* jct_canonical_dir_path(const char* path, uint32_t* status);
VxHost* jct_find_virtual_host(VxConnector* connector, HTTPRequest* request);
bool jct_map_host(int isHttp, const char* hostValue, std::string* label);
bool jct_map_url(Junction* junction, const char* text, uint32_t length, int schemeCode,
                 char** replacement, uint32_t* replacedLength);
int jct_is_transparent_path(const Junction* junction);
const char* jct_get_point(const Junction* junction);
uint32_t jct_get_type(const Junction* junction);
bool jct_map_table_lookup(const char* url, char** point);
uint32_t jct_jmt_load(uint32_t* status);
uint32_t jct_jmt_clear(uint32_t* status);
// A copy from the runtime's allocator (kqfree_internal), null for null.
char* jct_strdup(const char* text);

// The result record of a reload: result holds the status; a kind whose reload was skipped
// because its previous generation still drains leaves its warning (0x389832f4, 0x389832f5)
// in warnings, and the first of them in result, besides the log.
struct jct_reload_result {
    uint32_t result = 0;
    std::vector<uint32_t> warnings;
};
void jct_reload(jct_reload_result* record);

// Whether the service runs, and (for tests and the administration listings) how many table
// generations of a kind exist: 1 or 2.
bool jct_initialized();
int jct_generations(bool virtualHost);

// The administration back-ends: each works on the current table of one kind (virtualHost
// non-zero: the virtual-host junctions, else the standard ones) under that kind's read hold.
// Statuses are those of the table, the junction and the database, passed on unchanged;
// 0x38cf04c0 for a definition or point that is missing.
//
// Builds the junction of the definition and adds it, replacing a junction of the same point
// once nobody uses that one; the definition goes into the junction database.
void jct_add_junction(const JunctionDefinition* definition, int virtualHost, uint32_t* status);
// Writes the definition into the junction database; the running junction stays as it is.
void jct_store_junction(const JunctionDefinition* definition, int virtualHost, uint32_t* status);
// Removes the junction and its database file once nobody uses it ([junction] delete-timeout);
// the root junction "/" is refused with 0x38cf04c4.
void jct_remove_junction(const char* point, int virtualHost, uint32_t* status);
// The definition of the junction with the point (exact), with its servers' live states and
// request counts; the definition is cleared first.
void jct_get_definition(const char* point, int virtualHost, JunctionDefinition* definition,
                        uint32_t* status);
// Sets the operational state (0 offline, 1 throttled, 2 online) of the junction's server with
// the UUID; the time the junction recorded (the current time for throttled, else 0; 0 when no
// server has the UUID).
int64_t jct_set_server_state(const char* point, int virtualHost, const ks_uuid_t& uuid,
                             uint32_t state, uint32_t* status);
// The junction's file in the junction database (a malloc copy, freed with free), null on
// failure.
void jct_get_db_file_name(const char* point, int virtualHost, char** path, uint32_t* status);
// Re-reads the junction from its database file and puts the new one in place of the running
// one; when the file cannot be read or the junction not built, the running one stays.
uint32_t jct_reload_junction(const char* point, int virtualHost);
// The points (labels) of the current table in table order that the requester may list:
// local junctions only with all set, and only those on whose object (the point, or "/@" and
// the label) mayList answers true. The kind's read hold is kept for the whole listing.
void jct_list_junctions(const std::function<bool(const std::string& object)>& mayList,
                        int virtualHost, int all, std::vector<std::string>* points,
                        uint32_t* status);
// Writes the header and every junction of both kinds (virtual-host first) into the archive
// at path. Each kind's read hold is kept for its whole walk, so that a reload cannot retire and
// purge the table being walked. The first failure ends the export.
void jct_jdb_export(const char* path, uint32_t* status);
// Adds every junction of the archive (a point without "/" as a virtual-host junction), after
// the substitutions (stanza -> key -> value) when there are any; the first failure ends it.
void jct_jdb_import(const char* path,
                    const std::map<std::string, std::map<std::string, std::string>>& substitutions,
                    uint32_t* status);
