// The metabase of the IIS stand-in host: one XML file holding a tree of nodes {class, name,
// typed properties} under "IIS://". Its form, one element per line:
//
//   <metabase>
//     <node class="IIsComputer" name="LocalHost">
//       <node class="IIsWebService" name="W3SVC">
//         <node class="IIsWebServer" name="1">
//           <property name="ServerComment" type="string" value="www.example"/>
//           <property name="ServerBindings" type="list"><item value=":80:"/></property>
//
// Types: string, bool ("true"/"false"), i1, i2, i4, int, ui1, ui2, ui4, uint (decimal), list
// (of texts). The writer is canonical: nodes and properties in the order read or added, two
// blanks of indent per level, so a file the writer made reads and writes back byte for byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/adsi/com_base.h"

struct MetabaseValue {
    uint16_t type = 8;  // a VARTYPE: VT_BSTR, VT_BOOL, an integer kind, or VT_ARRAY|VT_VARIANT
    int64_t number = 0;
    bool flag = false;
    std::string text;
    std::vector<std::string> list;
};

struct MetabaseProperty {
    std::string name;
    MetabaseValue value;
};

struct MetabaseNode {
    std::string cls, name;
    std::vector<MetabaseProperty> properties;
    std::vector<std::unique_ptr<MetabaseNode>> children;

    // Names compare without regard to ASCII letter case, as the metabase does.
    MetabaseNode* child(const std::string& name) const;
    const MetabaseProperty* property(const std::string& name) const;
    void setProperty(const std::string& name, const MetabaseValue& value);
    std::unique_ptr<MetabaseNode> clone() const;
};

// Parses a metabase text into root (the unnamed level above "LocalHost"); false with the line
// and the reason in error when the text is not a metabase.
bool metabase_parse(const std::string& text, MetabaseNode* root, std::string* error);
std::string metabase_write(const MetabaseNode& root);

bool metabase_names_equal(const std::string& a, const std::string& b);

// The process's view of the metabase file: KS_IIS_SITE_FILE names it unless a program or test
// set a path. Callers hold lock() while they read or change root(); load() re-reads the file
// when it changed since the last read (another process, such as appcmd, may have written it);
// save() writes the tree to a new file beside it and renames it over the old one, keeping the
// mode.
class Metabase {
  public:
    static Metabase& instance();
    static void setPath(const std::string& path);

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_mutex); }
    // S_OK, or: no file set or found HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND); a malformed
    // file HRESULT_FROM_WIN32(ERROR_INVALID_DATA) with its line in lastError() (the tree is
    // left empty, the file untouched); an unreadable file E_ACCESSDENIED.
    HRESULT load();
    HRESULT save();
    // Drops the tree held in memory, so the next load() reads the file as it is.
    void forget();
    MetabaseNode& root() { return m_root; }
    // Finds the node of a path's components (below root); null when there is none.
    MetabaseNode* find(const std::vector<std::string>& components);
    const std::string& lastError() const { return m_lastError; }

  private:
    std::mutex m_mutex;
    MetabaseNode m_root;
    std::string m_path, m_lastError;
    bool m_loaded = false;
    ino_t m_inode = 0;
    off_t m_size = 0;
    int64_t m_mtimeNs = 0;
};

// Splits "IIS://LocalHost/W3SVC/1" into its components; false for another form or an empty
// component.
bool metabase_split_path(const std::string& path, std::vector<std::string>* components);
