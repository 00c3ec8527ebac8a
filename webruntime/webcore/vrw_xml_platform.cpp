// Starts Xerces-C and Xalan-C once per process.
#include "webruntime/webcore/vrw_xml_platform.h"

#include <mutex>

#include <xalanc/Include/PlatformDefinitions.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLUni.hpp>

// Initialises Xerces-C before Xalan-C, which is built on it and is given its default memory
// manager. Concurrent callers wait until the first has finished; later calls return at once. An
// exception leaves the flag unset, so the next call tries again.
extern "C" void vrw_start_xml_platform(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        xercesc::XMLPlatformUtils::Initialize(xercesc::XMLUni::fgXercescDefaultLocale, nullptr,
                                              nullptr,
                                              xercesc::XMLPlatformUtils::fgMemoryManager);
        xalanc_1_12::XalanTransformer::initialize(
            xalanc_1_12::XalanMemMgrs::getDefaultXercesMemMgr());
    });
}
