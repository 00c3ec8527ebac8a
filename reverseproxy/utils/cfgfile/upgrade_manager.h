// KSVXUpgradeManager brings an instance's configuration file up to the current release
// ("7.0.0") before the daemon loads it: it reads the release the file records ([meta-info]
// version), keeps a backup (P + ".bak"), repairs duplicate [failover-attributes] stanzas, runs
// the upgrade steps that the daemon registered (KSVXUpgradeModule objects, owned by the
// manager, run in the order added) over a work copy (P + ".wrk"), stamps the new release in the
// same entry and restores the backup when anything fails. A file of a later release is refused and left untouched.
//
// A line that the stanza reader refuses ends the upgrade with NTXKQ0197E, naming the file, the
// line as written and what is wrong; only duplicate [failover-attributes] stanzas are repaired.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ksz/ksz.h"
#include "platform/ksz/zarray_list.h"
#include "platform/ksz/zstanza_file_properties.h"

// One upgrade step.
class KSVXUpgradeModule : public ZObject {
  public:
    ~KSVXUpgradeModule() override = default;
    // Changes config (the file being upgraded) using work (the file as it was) and tmpl (the
    // current release's template); a nonzero status stops the upgrade.
    virtual void apply(const char* path, int32_t orig_version, ZStanzaFileProperties& work,
                       ZStanzaFileProperties& tmpl, ZStanzaFileProperties& config,
                       uint32_t& status) = 0;
};

class KSVXUpgradeManager {
  public:
    KSVXUpgradeManager();
    KSVXUpgradeManager(const KSVXUpgradeManager&) = default;
    KSVXUpgradeManager& operator=(const KSVXUpgradeManager&) = default;
    ~KSVXUpgradeManager() = default;

    // Takes the step.
    void addModule(KSVXUpgradeModule* module);
    // Upgrades the file when it records an older release; status 0 when it is current or was
    // upgraded.
    void upgradeIfNeeded(const char* path, uint32_t& status);
    // a × 100 + b × 10 + c for the text " a.b.c" (each a digit 0-9), else -1 (logged).
    static int32_t string2version(const char* text);

  protected:
    static FILE* openFile(const char* path, const char* mode);
    static void closeFile(FILE* file, const char* path, uint32_t& status);
    static bool isStanzaLine(const char* line);
    static bool stanzaNameIs(const char* line, const char* name);
    static void backupConfigFile(const char* path, ZUTF8String& backup_name, uint32_t& status);
    static void openProperties(const char* path, ZStanzaFileProperties& properties,
                               uint32_t& status);
    static void copyAndOpenProperties(const char* path, const char* copy_path,
                                      ZStanzaFileProperties& properties, uint32_t& status);
    void callModules(const char* path, int32_t version, ZStanzaFileProperties& work,
                     ZStanzaFileProperties& tmpl, ZStanzaFileProperties& target, uint32_t& status);
    static void updateVersion(ZStanzaFileProperties& properties, uint32_t& status);
    static void saveProperties(const char* path, const ZStanzaFileProperties& properties,
                               uint32_t& status);
    static void restoreConfigFile(const char* path, const char* backup_name, uint32_t& status);
    static int32_t getCurVersion(uint32_t& status);
    static int32_t getOrigVersion(const char* path, uint32_t& status);
    // The text without its second and later [failover-attributes] stanzas (a header is looked
    // for in a line's first 1023 bytes); *numbers, when given, gets the text's own number of
    // each line kept, and *seen, when given, whether the text has such a stanza at all.
    static std::string filterDupStanza(const std::string& text, std::vector<int>* numbers,
                                       bool* seen);
    // True when the file has more than one [failover-attributes] stanza (what the repair mends).
    static bool hasDupStanza(const char* path);
    // True when the repaired file would be read; otherwise its first refused line is logged
    // with its number in the file as it is.
    static bool repairMends(const char* path);
    // Copies input to output without the second and later [failover-attributes] stanzas;
    // true when one was seen.
    static bool removeDupStanza(FILE* input, const char* output_name, FILE* output);
    static void cleanStanzaFile(const char* path, uint32_t& status);
    void performUpgrade(const char* path, int32_t version, uint32_t& status);

  private:
    ZArrayList m_modules;
};
