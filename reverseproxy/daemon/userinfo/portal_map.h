// The portal map: [portal-map] entries name a URL, a protected-object path and an action;
// when a request for a mapped URL is forwarded through a remote junction, the protected
// objects below that path that the user's credential may use with that action go to the
// back end in the header "KS_PORTAL". One map per process, built at start-up by
// portal_map_load and only read afterwards (by any number of workers, without a lock).
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"

class HTTPHeaderSet;
class Junction;

class PortalHashEntry : public ZObject {
  public:
    PortalHashEntry() = default;
    PortalHashEntry(const PortalHashEntry&) = default;
    uint32_t hash() const override;
    int compare(const ZObject& other) const override;
    ZObject* clone() const override { return new PortalHashEntry(*this); }

    ZUTF8String path;    // without one trailing "/" when longer than one character
    ZUTF8String object;  // the protected object, as written
    ZUTF8String action;
    uint32_t full = 0;   // 1 for an absolute URL
    uint32_t http = 0;   // for an absolute URL: 1 http, 0 https
    ZUTF8String host;    // of an absolute URL, else empty
    uint16_t port = 0;   // of an absolute URL (80 or 443 unless given), else 0
};

// Statuses.
inline constexpr uint32_t VX_PORTAL_LOAD_FAILED = 0x38CF0443;     // NTXWA1091W (status)
inline constexpr uint32_t VX_PORTAL_NO_FILE = 0x38CF0444;         // NTXWA1092E
inline constexpr uint32_t VX_PORTAL_NO_STANZA = 0x38CF0445;       // NTXWA1093W
inline constexpr uint32_t VX_PORTAL_NO_OBJECT = 0x38CF0447;       // NTXWA1095E
inline constexpr uint32_t VX_PORTAL_NO_ACTION = 0x38CF0448;       // NTXWA1096E
inline constexpr uint32_t VX_PORTAL_BAD_OBJECT = 0x38CF0449;      // NTXWA1097E
inline constexpr uint32_t VX_PORTAL_INVALID_ENTRY = 0x38CF046B;   // NTXWA1131W
inline constexpr uint32_t VX_PORTAL_ENTRY_LOG = 0x38CF046C;       // NTXWA1132W (key, value)

// Makes the map (replacing one loaded before) and loads [portal-map] of the file: 0 or a
// status. Loading stops at the first faulty entry; the entries before it stay.
uint32_t portal_map_load(const char* config_path);
// The number of entries of the map.
uint32_t portal_map_count();
// Frees the map.
void portal_map_cleanup();

// Fills an entry from one [portal-map] line (URL = object : action); 0 or the status that
// stops the load. The fuzz target and the loader share it.
uint32_t portal_parse_entry(const char* url, const char* value, PortalHashEntry* entry);

// Adds "KS_PORTAL" to the back-end headers for a mapped request path; always 0. When the
// map has entries, every "KS_PORTAL" header the client sent is removed first.
uint32_t portal_add_header(Junction* junction, azn_creds_h_t* creds, const char* path,
                           HTTPHeaderSet* headers);
