// The IIS web service node (IIS://LocalHost/W3SVC) seen through its web service interface: the
// web service extensions, their files, and the applications that depend on them. IIS before 6
// (Windows before 5.2) has none of this: construction then answers 0x35F02001.
#pragma once

#include "webplugin/core/system/adsi_object.h"

class GTWIIS6WebService : public GTWADObject {
  public:
    explicit GTWIIS6WebService(uint32_t& status);
    ~GTWIIS6WebService() override = default;

    uint32_t listApplications(GTWList<GTWSysWString>& out);
    uint32_t listWebServiceExtensions(GTWList<GTWSysWString>& out);
    uint32_t listExtensionFiles(GTWList<GTWSysWString>& out);
    uint32_t enableApplication(const GTWSysWStringRef& application);
    uint32_t removeApplication(const GTWSysWStringRef& application);
    uint32_t addDependency(const GTWSysWStringRef& application, const GTWSysWStringRef& group);
    uint32_t removeDependency(const GTWSysWStringRef& application, const GTWSysWStringRef& group);
    uint32_t enableWebServiceExtension(const GTWSysWStringRef& extension);
    uint32_t disableWebServiceExtension(const GTWSysWStringRef& extension);
    uint32_t enableExtensionFile(const GTWSysWStringRef& path);
    uint32_t disableExtensionFile(const GTWSysWStringRef& path);
    uint32_t addExtensionFile(const GTWSysWStringRef& path, bool allowed, const GTWSysWStringRef& group,
                              bool deletable, const GTWSysWStringRef& description);
    uint32_t deleteExtensionFileRecord(const GTWSysWStringRef& path);
    // Empties the list, then fills it with the applications that depend on the group.
    uint32_t queryGroupIDStatus(const GTWSysWStringRef& group, GTWList<GTWSysWString>& out);

  private:
    uint32_t listed(HRESULT hr, const VARIANT& value, GTWList<GTWSysWString>& out);

    IISWebService* m_service = nullptr;  // the base's object; released by the base
};
