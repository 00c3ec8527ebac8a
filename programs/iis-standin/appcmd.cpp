// appcmd: the module commands of the IIS stand-in host's command-line tool, over the metabase
// file that KS_IIS_SITE_FILE names.
//   appcmd install module /name:NAME /image:PATH [/add:true|false]
//   appcmd delete module NAME          takes the module off the sites (it stays installed)
//   appcmd uninstall module NAME       removes the installed module
//   appcmd list modules
// Exit status 0, or 1 with "ERROR ( message:... )" on standard output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/adsi/adsi.h"

namespace {

constexpr char16_t kModules[] = u"IIS://LocalHost/GlobalModules";

int fail(const std::string& message) {
    printf("ERROR ( message:%s )\n", message.c_str());
    return 1;
}

int fail(const std::string& what, HRESULT hr) {
    std::string text = adsi_error_text(hr);
    char code[16];
    snprintf(code, sizeof code, "%#x", static_cast<unsigned>(hr));
    return fail(what + ": " + (text.empty() ? std::string("error ") + code : text + " (" + code + ")"));
}

template <class T>
T* bind(const std::u16string& path, const GUID& iid, HRESULT* hr) {
    void* out = nullptr;
    *hr = ADsGetObject(path.c_str(), iid, &out);
    return static_cast<T*>(out);
}

VARIANT text(const std::string& value) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = ks_utf8_to_utf16(value);
    return v;
}

VARIANT flag(bool value) {
    VARIANT v;
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

int install(const std::vector<std::string>& args) {
    std::string name, image;
    bool add = true;
    for (const auto& a : args) {
        if (a.rfind("/name:", 0) == 0)
            name = a.substr(6);
        else if (a.rfind("/image:", 0) == 0)
            image = a.substr(7);
        else if (a == "/add:true" || a == "/add:false")
            add = a == "/add:true";
        else
            return fail("unknown argument " + a);
    }
    if (name.empty() || image.empty())
        return fail("install module needs /name: and /image:");
    HRESULT hr = 0;
    IADsContainer* modules = bind<IADsContainer>(kModules, IID_IADsContainer, &hr);
    if (modules == nullptr)
        return fail("cannot open the module list", hr);
    IDispatch* created = nullptr;
    hr = modules->Create(u"IIsGlobalModule", ks_utf8_to_utf16(name).c_str(), &created);
    modules->Release();
    if (FAILED(hr))
        return fail("cannot add the module " + name, hr);
    IADs* module = nullptr;
    created->QueryInterface(IID_IADs, reinterpret_cast<void**>(&module));
    created->Release();
    hr = module->Put(u"Image", text(image));
    if (SUCCEEDED(hr))
        hr = module->Put(u"Enabled", flag(add));
    if (SUCCEEDED(hr))
        hr = module->SetInfo();
    module->Release();
    if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
        return fail("the module " + name + " is already installed");
    if (FAILED(hr))
        return fail("cannot install the module " + name, hr);
    printf("GLOBAL MODULE object \"%s\" added\n", name.c_str());
    return 0;
}

int take_off(const std::string& name) {
    HRESULT hr = 0;
    IADs* module = bind<IADs>(std::u16string(kModules) + u"/" + ks_utf8_to_utf16(name), IID_IADs, &hr);
    if (module == nullptr)
        return fail("the module " + name + " is not installed", hr);
    hr = module->Put(u"Enabled", flag(false));
    if (SUCCEEDED(hr))
        hr = module->SetInfo();
    module->Release();
    if (FAILED(hr))
        return fail("cannot take the module " + name + " off the sites", hr);
    printf("MODULE object \"%s\" deleted\n", name.c_str());
    return 0;
}

int uninstall(const std::string& name) {
    HRESULT hr = 0;
    IADsContainer* modules = bind<IADsContainer>(kModules, IID_IADsContainer, &hr);
    if (modules == nullptr)
        return fail("cannot open the module list", hr);
    hr = modules->Delete(u"IIsGlobalModule", ks_utf8_to_utf16(name).c_str());
    modules->Release();
    if (FAILED(hr))
        return fail("cannot uninstall the module " + name, hr);
    printf("GLOBAL MODULE object \"%s\" deleted\n", name.c_str());
    return 0;
}

int list() {
    HRESULT hr = 0;
    IADsContainer* modules = bind<IADsContainer>(kModules, IID_IADsContainer, &hr);
    if (modules == nullptr)
        return fail("cannot open the module list", hr);
    IEnumVARIANT* e = nullptr;
    hr = ADsBuildEnumerator(modules, &e);
    modules->Release();
    if (FAILED(hr))
        return fail("cannot list the modules", hr);
    for (;;) {
        VARIANT item;
        ULONG fetched = 0;
        if (ADsEnumerateNext(e, 1, &item, &fetched) != S_OK || fetched == 0)
            break;
        IADs* m = nullptr;
        item.pdispVal->QueryInterface(IID_IADs, reinterpret_cast<void**>(&m));
        std::u16string name;
        VARIANT image, enabled;
        m->get_Name(&name);
        m->Get(u"Image", &image);
        const bool on = FAILED(m->Get(u"Enabled", &enabled)) || enabled.boolVal == VARIANT_TRUE;
        printf("MODULE \"%s\" ( image:%s%s )\n", ks_utf16_to_utf8(name).c_str(), ks_utf16_to_utf8(image.bstrVal).c_str(),
               on ? "" : ", not on the sites");
        m->Release();
    }
    ADsFreeEnumerator(e);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() == 2 && words[0] == "list" && words[1] == "modules")
        return list();
    if (words.size() >= 2 && words[1] == "module") {
        std::vector<std::string> rest(words.begin() + 2, words.end());
        if (words[0] == "install")
            return install(rest);
        if (rest.size() == 1 && words[0] == "delete")
            return take_off(rest[0]);
        if (rest.size() == 1 && words[0] == "uninstall")
            return uninstall(rest[0]);
    }
    // Asked for, the usage goes to standard output and the command succeeds.
    const bool asked = words.size() == 1 && (words[0] == "-help" || words[0] == "--help" ||
                                             words[0] == "/?");
    fputs("usage: appcmd install module /name:NAME /image:PATH [/add:true|false]\n"
          "       appcmd delete module NAME\n"
          "       appcmd uninstall module NAME\n"
          "       appcmd list modules\n",
          asked ? stdout : stderr);
    return asked ? 0 : 2;
}
