// A stanza-file handle of the upgrade: opened with the open failure logged, closed at scope end.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/core/file/stanza.h"

class GTWUpgradeStanzaFile {
  public:
    GTWUpgradeStanzaFile() = default;
    GTWUpgradeStanzaFile(const GTWUpgradeStanzaFile&) = delete;
    GTWUpgradeStanzaFile& operator=(const GTWUpgradeStanzaFile&) = delete;
    ~GTWUpgradeStanzaFile() { close(); }

    // 0, or the open status (0x35E1E0E9 logged with the file name unless quiet).
    uint32_t open(const char* path, int flags, bool quiet = false);
    void close() {
        if (m_file != nullptr) {
            gtwStzFileClose(m_file);
            m_file = nullptr;
        }
    }
    // Positions on [name], adding it at the end of the file when it is missing, laid out as the
    // template merge writes stanzas (two empty lines in front); the handle's status tells.
    void addStanza(const char* name);
    operator gtwStanzaFile*() const { return m_file; }
    gtwStanzaFile* operator->() const { return m_file; }
    // The current entry's value, "" for none.
    const char* value() const { return m_file->stzValue != nullptr ? m_file->stzValue : ""; }

  private:
    gtwStanzaFile* m_file = nullptr;
    std::string m_path;
    int m_flags = 0;
};

// Sets key to value in the current stanza: the first entry with the key is changed, else a new
// entry follows the stanza's last entry (not the blank lines in front of the next stanza).
void gtw_upgrade_set_entry(gtwStanzaFile* f, const char* key, const char* value);
// Adds an entry behind the current stanza's last entry, whatever entries the key has.
void gtw_upgrade_append_entry(gtwStanzaFile* f, const char* key, const char* value);
