/*
 * Follows the junction table when it is replaced, and answers URL look-ups with no match and
 * cleared outputs.
 */
#include "reverseproxy/daemon/pending/urlmap_stand_in.h"

void URLMap::junctionTableChanged(JunctionTable* table) {
    // m_table must stay the table listened to, since the destructor unregisters from it.
    if (table != m_table) {
        m_table->removeListener(this);
        m_table = table;
        m_table->addListener(this);
    }
}

bool urlmap_find_junction(Junction*, const char*, uint32_t, char** point, uint32_t* matched) {
    *point = nullptr;
    *matched = 0;
    return false;
}
