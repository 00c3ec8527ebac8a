// The plug-in's object model over the IIS metabase's directory service interfaces
// (platform/adsi): GTWADSI starts and ends COM for the process and maps results and values;
// GTWADObject wraps one metabase node (a web site, a virtual directory, the web service) with
// typed property access, children, commit and refresh, and schema queries. Every operation
// answers 0 or a plug-in status; failures of the layer are mapped by GTWADSI::errorStatus.
#pragma once

#include <cstdint>

#include "platform/adsi/adsi.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"

class GTWADSI {
  public:
    GTWADSI() = delete;

    static uint32_t initialize();
    static uint32_t shutdown();
    // The status for a result; results other than the known failures are logged (0x35F0202E
    // or 0x35F0202F) and give 0x35F0202D.
    static uint32_t errorStatus(HRESULT hr);
    // The system text of a result (the caller frees it with free()), or null.
    static char* errorString(HRESULT hr);
    static uint32_t appendVariantToString(const VARIANT& value, GTWSysWString& out);
    // Appends the texts the variant holds; on a wrong kind stores its type in type and answers
    // 0x35F02026.
    static uint32_t getVariantAsArrayOfStrings(const VARIANT& value, GTWList<GTWSysWString>& out,
                                               uint16_t& type);

  private:
    static bool m_initialized;
    static bool m_uninitialize;
};

class GTWADObject {
  public:
    GTWADObject(IADs* object, uint32_t& status);  // adopts the caller's reference
    GTWADObject(const gtw_syswchar_t* path, uint32_t& status);
    GTWADObject(const GTWSysWStringRef& path, uint32_t& status);
    GTWADObject(const GTWADObject& other);
    GTWADObject& operator=(const GTWADObject& other);
    virtual ~GTWADObject();

    uint32_t getName(GTWSysWString& out);
    uint32_t getPath(GTWSysWString& out);
    uint32_t getClass(GTWSysWString& out);

    uint32_t getProperty(const GTWSysWStringRef& name, bool& out);
    uint32_t getProperty(const GTWSysWStringRef& name, int32_t& out);
    uint32_t getProperty(const GTWSysWStringRef& name, uint32_t& out);
    uint32_t getProperty(const GTWSysWStringRef& name, GTWSysWString& out);
    uint32_t getProperty(const GTWSysWStringRef& name, GTWList<GTWSysWString>& out);
    uint32_t getPropertyAsString(const GTWSysWStringRef& name, GTWSysWString& out);

    uint32_t setProperty(const GTWSysWStringRef& name, bool value);
    // size: -1 (int), 1, 2 or 4 bytes; another size answers 0x35F0202C.
    uint32_t setProperty(const GTWSysWStringRef& name, int32_t value, int size);
    uint32_t setProperty(const GTWSysWStringRef& name, uint32_t value, int size);
    uint32_t setProperty(const GTWSysWStringRef& name, const GTWSysWString& value);
    uint32_t setProperty(const GTWSysWStringRef& name, const GTWSysWStringRef& value);
    uint32_t setProperty(const GTWSysWStringRef& name, const GTWList<GTWSysWString>& value);
    uint32_t setProperty(const GTWSysWStringRef& name, const GTWList<GTWSysWStringRef>& value);

    uint32_t begin();
    // True when a child was produced (the caller owns it); at the end false with status 0.
    bool next(GTWADObject*& child, uint32_t& status);
    uint32_t refresh();
    uint32_t commit();
    uint32_t createChild(const GTWSysWStringRef& cls, const GTWSysWStringRef& name, GTWADObject*& child);
    // 0x35F02032 with child null when there is no such child.
    uint32_t getChild(const GTWSysWStringRef& name, GTWADObject*& child);
    uint32_t deleteChild(const GTWSysWStringRef& cls, const GTWSysWStringRef& name, bool recursive);
    uint32_t deleteChildren();

    uint32_t getMandatoryProperties(GTWList<GTWSysWString>& out);
    uint32_t getOptionalProperties(GTWList<GTWSysWString>& out);
    uint32_t getPrimaryInterface(GTWSysWString& out);

  protected:
    GTWADObject() = default;
    uint32_t init(IADs* object, const gtw_syswchar_t* unused);

  private:
    uint32_t init(const GTWSysWStringRef& path);
    uint32_t initContainer();
    uint32_t initSchema();
    uint32_t getVariant(const GTWSysWStringRef& name, VARIANT& out);
    uint32_t put(const GTWSysWStringRef& name, const VARIANT& value);
    uint32_t schemaList(bool mandatory, GTWList<GTWSysWString>& out);
    void shutdown();

    IADs* m_object = nullptr;
    IADsContainer* m_container = nullptr;
    IADsClass* m_schema = nullptr;
    IEnumVARIANT* m_enum = nullptr;
    bool m_containerBound = false;
};
