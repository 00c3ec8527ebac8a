// The IIS 5 and 6 configurator: the plug-in goes into IIS as the global ISAPI filter KSWebGTW
// (in the filter load order) and, on IIS 6, also as a web service extension with a wildcard
// application map on the web service and on every key of the chosen sites with script maps of
// its own; each chosen site gets the plug-in's request virtual directories. Unconfiguration
// takes all of it back: every step runs, and the first failure is the result.
//
// The list handling is in free functions so that it can be checked on its own: the filter load
// order (items at ',', blanks before an item dropped, KSWebGTW matched without regard to case)
// and the script maps (the plug-in's entry is one that begins with "*," and names its module
// file).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "webplugin/config/iis_config.h"
#include "webplugin/core/system/iis6_web_service.h"

class GTWIISISAPIConfig : public GTWIISConfig {
  public:
    GTWIISISAPIConfig();
    ~GTWIISISAPIConfig() override;

    uint32_t configure(bool firstConfiguration) override;
    uint32_t processOptions(bool configuring, bool firstConfiguration, GTWCmdLine& cmdLine) override;
    uint32_t unconfigure(bool completely) override;
    uint32_t discoverServers() override;

    // Drops the leading and trailing '/'; true when a name without '/' remains.
    static bool validateRequestUri(std::string& text);

    // Appends the paths of the keys at or below object that carry script maps of their own.
    uint32_t findScriptMapPaths(GTWADObject& object, std::vector<std::u16string>& paths);
    // Puts the plug-in's wildcard map in place of its first entry (dropping later ones), or
    // at the end.
    uint32_t addWildcardMap(std::vector<std::u16string>& scriptMaps) const;
    uint32_t removeWildcardMaps(std::vector<std::u16string>& scriptMaps) const;

    const std::string& extRequestUri() const { return m_extRequestUri; }
    const std::string& pluginFile() const { return m_pluginFile; }

    static constexpr const char* kFilterName = "KSWebGTW";
    static constexpr const char* kDefaultRequestUri = "KSWebGTWRequest";

  private:
    uint32_t configureIIS6(bool firstConfiguration);
    uint32_t unconfigureIIS6(bool completely);
    // Reads the object's script maps, applies the change, writes them back and commits;
    // call is the object as the failure messages name it ("dir."), report whether to give them.
    uint32_t editScriptMaps(GTWADObject& object, const std::string& call, bool add, bool reportRead);
    void recordRequestUri();
    // The site object of the server list's record with exactly this name, or null.
    GTWADObject* site(const std::string& name) const;
    uint32_t failed(const std::string& call, uint32_t status);

    std::string m_extRequestUri = kDefaultRequestUri;
    std::unique_ptr<GTWIIS6WebService> m_iis6;
    std::unique_ptr<GTWADObject> m_iis5;
    bool m_iis6Bound = false;
};

// The filter load order with KSWebGTW in it: the items joined by ",", the filter's item (any
// letter case) rewritten in its place, else appended.
std::string gtwcfg_filter_order_add(const std::string& order);
// The filter load order without KSWebGTW.
std::string gtwcfg_filter_order_remove(const std::string& order);
// The wildcard map of a plug-in module: *,"<path>",0,All.
std::u16string gtwcfg_wildcard_map(const std::u16string& pluginPath);
// Whether a script map entry is a wildcard map of the module file.
bool gtwcfg_is_wildcard_map(const std::u16string& entry, const std::u16string& pluginFile);
void gtwcfg_add_wildcard_map(std::vector<std::u16string>& maps, const std::u16string& pluginPath,
                             const std::u16string& pluginFile);
void gtwcfg_remove_wildcard_maps(std::vector<std::u16string>& maps, const std::u16string& pluginFile);
// The directory paths of the admin base's key list (keys ended by a zero, the list by an empty
// key, at most size characters read): "/LM/W3SVC/1/ROOT/" gives "IIS://LocalHost/W3SVC/1/ROOT";
// keys outside "LM/" are skipped.
void gtwcfg_admin_paths(const gtw_syswchar_t* buffer, size_t size, std::vector<std::u16string>& out);
