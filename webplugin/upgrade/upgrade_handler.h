// The configuration upgrade's handler base with the stanza operations the handlers share, the
// template merge, and the release handlers that bring an older kswebgtw.conf to the current
// layout. Releases compare by their dotted numbers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/file/stanza.h"

// Statuses of the upgrade.
inline constexpr uint32_t GTWUPG_S_OPEN = 0x35E1E0E9u;          // the file could not be opened
inline constexpr uint32_t GTWUPG_S_STANZA = 0x35E1E0EAu;        // a stanza could not be accessed
inline constexpr uint32_t GTWUPG_S_ENTRY = 0x35E1E0EBu;         // an entry could not be accessed
inline constexpr uint32_t GTWUPG_S_MISSING = 0x35E1E0ECu;       // necessary options not found
inline constexpr uint32_t GTWUPG_S_NOT_AVAILABLE = 0x35F02002u;
inline constexpr uint32_t GTWUPG_S_FILE_OPEN = 0x35F02004u;
inline constexpr uint32_t GTWUPG_S_NO_MEMORY = 0x35F0200Cu;
inline constexpr uint32_t GTWUPG_S_SYSTEM = 0x35F02036u;
inline constexpr uint32_t GTWUPG_S_TAG_VALUE = 0x35F0246Bu;     // tag/value settings not migrated
inline constexpr uint32_t GTWUPG_S_NO_RUNTIME = 0x35F0246Fu;    // runtime path unknown

// Compares two dotted release texts field by field as numbers (missing fields count as 0):
// negative, 0 or positive.
int gtw_compare_release(const char* a, const char* b);
// True when the release is of major.minor of the text ("3.9.0.0" is of "3.9").
bool gtw_release_is(const char* release, const char* majorMinor);

// 0 when the stanza reader reads every stanza and entry of the file as the server does, else
// the reader's status.
uint32_t gtw_stanza_file_status(const char* path);

// Merges the current release's template into a configuration file.
class GTWConfigFileUpgradeHandler {
  public:
    // Adds every template stanza that the file lacks (with its comments) and every template
    // entry that no stanza of the same name, per-virtual-host ones included, holds. Nothing
    // existing changes; without a "<file>.bck" the file before the merge becomes one.
    uint32_t mergeTemplate(const GTWString& configFile, const GTWString& templateFile);
};

using GTWUpgradeValues = std::vector<std::pair<std::string, std::string>>;
using GTWUpgradeMultiValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

class GTWUpgradeHandler {
  public:
    // Registers the handler with the manager (the status is ignored).
    GTWUpgradeHandler();
    GTWUpgradeHandler(const GTWUpgradeHandler&) {}
    GTWUpgradeHandler& operator=(const GTWUpgradeHandler&) { return *this; }
    virtual ~GTWUpgradeHandler() = default;

    // Brings the file from the recorded release (read before the run) to the current one;
    // returns 0 at once when the handler's release does not apply.
    virtual uint32_t upgrade(const GTWString& release, const GTWString& configFile,
                             const GTWString& templateFile) = 0;

  protected:
    struct NoRegistration {};
    // The manager's own handlers: they run from its table and are not registered.
    explicit GTWUpgradeHandler(NoRegistration) {}

    // The value of key in [S] (global, may be null) and per virtual host ([V] for
    // "ksweb-plugins", else [S:V]) in virtual-host order.
    uint32_t getConfigValues(const GTWString& file, const char* stanza, const char* key,
                             std::string* global, GTWUpgradeValues* perHost);
    // Every value of key at each level; found is set when [S] held the key.
    uint32_t getConfigMultiValues(const GTWString& file, const char* stanza, const char* key,
                                  std::vector<std::string>* global, GTWUpgradeMultiValues* perHost);
    // Deletes the key from [S] and from each virtual host's stanza.
    uint32_t deleteConfigEntry(const GTWString& file, const char* stanza, const char* key);
    // Sets the key in an existing [S] and changes it where a virtual host's stanza holds it.
    uint32_t updateStanza(const GTWString& file, const char* stanza, const char* key,
                          const char* value);
    // Attaches the module of library under role `to` wherever it is attached under `from`.
    uint32_t convertModuleType(const GTWString& file, const GTWString& library, const char* from,
                               const char* to, bool removeOld);
    // Sets key to value in the settings of every module whose library is `library` (any case).
    uint32_t updateModule(const GTWString& file, const char* library, const char* key,
                          const char* value);

    static uint32_t listVirtualHosts(gtwStanzaFile* f, bool includeUnprotected,
                                     std::vector<std::string>* hosts);
    static uint32_t updateStanza(gtwStanzaFile* f, const char* stanza, const char* key,
                                 const char* value);
};

// Logs a configuration-program message as an error on the configuration handle.
void gtw_upgrade_log(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The manager's handlers in its order (places 1 to 24).
int gtw_upgrade_handler_count();
GTWUpgradeHandler* gtw_upgrade_handler(int place);
