// Stand-in for the URL map of "Response pipe and pages" (which deletes this file): a listener
// of the standard junction table that maps no back-end server address to a junction yet.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/junctions/framework/junction_table.h"

class Junction;

class URLMap : public JunctionTableListener {
  public:
    explicit URLMap(JunctionTable* table) : m_table(table) { m_table->addListener(this); }
    ~URLMap() override { m_table->removeListener(this); }
    URLMap(const URLMap&) = delete;
    URLMap& operator=(const URLMap&) = delete;
    void junctionTableChanged(JunctionTable* table) override;

  private:
    JunctionTable* m_table;
};

// The junction point that serves the server of an absolute URL (a copy the caller frees) and
// the length of the URL it matched; false: nothing is mapped yet.
bool urlmap_find_junction(Junction* junction, const char* url, uint32_t length, char** point,
                          uint32_t* matched);
