#include "webplugin/core/system/iis6_web_service.h"

namespace {

const gtw_syswchar_t* wide(const GTWSysWStringRef& ref) {
    return const_cast<GTWSysWStringRef&>(ref).getNullTermData();
}

VARIANT flag(bool value) {
    VARIANT v;
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

}  // namespace

GTWIIS6WebService::GTWIIS6WebService(uint32_t& status) {
    DWORD major = 0, minor = 0;
    adsi_windows_version(&major, &minor);
    if (major < 5 || (major == 5 && minor < 2)) {
        status = 0x35F02001;
        return;
    }
    void* out = nullptr;
    const HRESULT hr = ADsGetObject(u"IIS://LocalHost/W3SVC", IID_IISWebService, &out);
    if (FAILED(hr)) {
        status = GTWADSI::errorStatus(hr);
        return;
    }
    m_service = static_cast<IISWebService*>(out);
    status = init(m_service, nullptr);
}

uint32_t GTWIIS6WebService::listed(HRESULT hr, const VARIANT& value, GTWList<GTWSysWString>& out) {
    if (FAILED(hr))
        return GTWADSI::errorStatus(hr);
    uint16_t type = 0;
    return GTWADSI::getVariantAsArrayOfStrings(value, out, type);
}

uint32_t GTWIIS6WebService::listApplications(GTWList<GTWSysWString>& out) {
    VARIANT v;
    return listed(m_service->ListApplications(&v), v, out);
}

uint32_t GTWIIS6WebService::listWebServiceExtensions(GTWList<GTWSysWString>& out) {
    VARIANT v;
    return listed(m_service->ListWebServiceExtensions(&v), v, out);
}

uint32_t GTWIIS6WebService::listExtensionFiles(GTWList<GTWSysWString>& out) {
    VARIANT v;
    return listed(m_service->ListExtensionFiles(&v), v, out);
}

uint32_t GTWIIS6WebService::enableApplication(const GTWSysWStringRef& application) {
    return GTWADSI::errorStatus(m_service->EnableApplication(wide(application)));
}

uint32_t GTWIIS6WebService::removeApplication(const GTWSysWStringRef& application) {
    return GTWADSI::errorStatus(m_service->RemoveApplication(wide(application)));
}

uint32_t GTWIIS6WebService::addDependency(const GTWSysWStringRef& application, const GTWSysWStringRef& group) {
    return GTWADSI::errorStatus(m_service->AddDependency(wide(application), wide(group)));
}

uint32_t GTWIIS6WebService::removeDependency(const GTWSysWStringRef& application, const GTWSysWStringRef& group) {
    return GTWADSI::errorStatus(m_service->RemoveDependency(wide(application), wide(group)));
}

uint32_t GTWIIS6WebService::enableWebServiceExtension(const GTWSysWStringRef& extension) {
    return GTWADSI::errorStatus(m_service->EnableWebServiceExtension(wide(extension)));
}

uint32_t GTWIIS6WebService::disableWebServiceExtension(const GTWSysWStringRef& extension) {
    return GTWADSI::errorStatus(m_service->DisableWebServiceExtension(wide(extension)));
}

uint32_t GTWIIS6WebService::enableExtensionFile(const GTWSysWStringRef& path) {
    return GTWADSI::errorStatus(m_service->EnableExtensionFile(wide(path)));
}

uint32_t GTWIIS6WebService::disableExtensionFile(const GTWSysWStringRef& path) {
    return GTWADSI::errorStatus(m_service->DisableExtensionFile(wide(path)));
}

uint32_t GTWIIS6WebService::addExtensionFile(const GTWSysWStringRef& path, bool allowed,
                                             const GTWSysWStringRef& group, bool deletable,
                                             const GTWSysWStringRef& description) {
    return GTWADSI::errorStatus(m_service->AddExtensionFile(wide(path), flag(allowed), wide(group),
                                                            flag(deletable), wide(description)));
}

uint32_t GTWIIS6WebService::deleteExtensionFileRecord(const GTWSysWStringRef& path) {
    return GTWADSI::errorStatus(m_service->DeleteExtensionFileRecord(wide(path)));
}

uint32_t GTWIIS6WebService::queryGroupIDStatus(const GTWSysWStringRef& group, GTWList<GTWSysWString>& out) {
    out.clear();  // the list's owned strings are deleted
    VARIANT v;
    return listed(m_service->QueryGroupIDStatus(wide(group), &v), v, out);
}
