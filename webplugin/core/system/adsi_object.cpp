#include "webplugin/core/system/adsi_object.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"

namespace {

constexpr uint32_t kNotSupported = 0x35F02001;
constexpr uint32_t kNoData = 0x35F02002;
constexpr uint32_t kNoMemory = 0x35F0200C;
constexpr uint32_t kWrongType = 0x35F02026;
constexpr uint32_t kBadSize = 0x35F0202C;
constexpr uint32_t kUnexpected = 0x35F0202D;
constexpr uint32_t kNotContainer = 0x35F02030;
constexpr uint32_t kExists = 0x35F02031;
constexpr uint32_t kNoObject = 0x35F02032;
constexpr uint32_t kDenied = 0x35F02034;

// The value a by-reference variant refers to, or the variant itself.
const VARIANT& deref(const VARIANT& v) {
    return (v.vt & VT_BYREF) != 0 && v.pvarVal != nullptr ? *v.pvarVal : v;
}

VARTYPE base_type(const VARIANT& v) {
    return static_cast<VARTYPE>(v.vt & ~VT_BYREF);
}

// Replaces out with text; the old length stays when the string cannot grow.
uint32_t replace(GTWSysWString& out, const std::u16string& text) {
    const int32_t old = out.getLen();
    out.setLength(0);
    if (!out.append(text.data(), static_cast<int32_t>(text.size()))) {
        out.setLength(old);
        return kNoMemory;
    }
    return 0;
}

bool append_u16(GTWSysWString& out, const std::u16string& text) {
    return out.append(text.data(), static_cast<int32_t>(text.size()));
}

uint32_t append_text(GTWList<GTWSysWString>& out, const std::u16string& text) {
    auto* s = new GTWSysWString(text.data(), static_cast<int32_t>(text.size()));
    if (s == nullptr || s->getLen() != static_cast<int32_t>(text.size())) {
        delete s;
        return kNoMemory;
    }
    const uint32_t st = out.append(s);
    if (st != 0)
        delete s;
    return st;
}

const gtw_syswchar_t* wide(const GTWSysWStringRef& ref) {
    // The layer takes terminated texts; the reference keeps a terminated copy when it needs one.
    return const_cast<GTWSysWStringRef&>(ref).getNullTermData();
}

// The integer a variant holds at its own width, or false for another kind.
bool variant_integer(const VARIANT& v, int64_t* out) {
    switch (base_type(v)) {
        case VT_I1: *out = static_cast<int8_t>(v.llVal); return true;
        case VT_UI1: *out = static_cast<uint8_t>(v.llVal); return true;
        case VT_I2: *out = static_cast<int16_t>(v.llVal); return true;
        case VT_UI2: *out = static_cast<uint16_t>(v.llVal); return true;
        case VT_I4: case VT_INT: *out = static_cast<int32_t>(v.llVal); return true;
        case VT_UI4: case VT_UINT: *out = static_cast<uint32_t>(v.llVal); return true;
        default: return false;
    }
}

// The variant of an integer of size bytes (-1: the machine's int), signed values kept at their
// width, unsigned ones cut to it; false for another size.
bool integer_variant(int64_t value, int size, bool isSigned, VARIANT* v) {
    switch (size) {
        case -1: v->vt = isSigned ? VT_INT : VT_UINT; break;
        case 1: v->vt = isSigned ? VT_I1 : VT_UI1; break;
        case 2: v->vt = isSigned ? VT_I2 : VT_UI2; break;
        case 4: v->vt = isSigned ? VT_I4 : VT_UI4; break;
        default: return false;
    }
    if (size == 1)
        v->llVal = isSigned ? static_cast<int8_t>(value) : value & 0xFF;
    else if (size == 2)
        v->llVal = isSigned ? static_cast<int16_t>(value) : value & 0xFFFF;
    else
        v->llVal = value;
    return true;
}

}  // namespace

bool GTWADSI::m_initialized = false;
bool GTWADSI::m_uninitialize = false;

uint32_t GTWADSI::initialize() {
    if (m_initialized)
        return 0;
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == S_OK || hr == S_FALSE) {
        m_initialized = true;
        m_uninitialize = hr == S_OK;
        return 0;
    }
    if (hr == RPC_E_CHANGED_MODE) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02021);
        return 0x35F02022;
    }
    char* text = errorString(hr);
    if (text != nullptr) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02023, text, static_cast<unsigned>(hr));
        free(text);
    } else {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02024, static_cast<unsigned>(hr));
    }
    return 0x35F02025;
}

uint32_t GTWADSI::shutdown() {
    if (m_initialized) {
        if (m_uninitialize)
            CoUninitialize();
        m_initialized = false;
        m_uninitialize = false;
    }
    return 0;
}

uint32_t GTWADSI::errorStatus(HRESULT hr) {
    switch (static_cast<uint32_t>(hr)) {
        case 0: return 0;
        case 0x80004001u: case 0x80004002u: return kNotSupported;
        case 0x80005006u: case 0x800CC801u: return kNoData;
        case 0x80070003u: return kNoObject;
        case 0x80070005u: return kDenied;
        case 0x80070034u: case 0x800700B7u: return kExists;
        default: break;
    }
    char* text = errorString(hr);
    if (text != nullptr) {
        size_t n = strlen(text);
        while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n'))
            text[--n] = 0;
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F0202E, text, static_cast<int>(hr));
        free(text);
    } else {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F0202F, static_cast<unsigned>(hr));
    }
    return kUnexpected;
}

char* GTWADSI::errorString(HRESULT hr) {
    const std::string text = adsi_error_text(hr);
    return text.empty() ? nullptr : strdup(text.c_str());
}

uint32_t GTWADSI::appendVariantToString(const VARIANT& value, GTWSysWString& out) {
    const VARIANT& v = deref(value);
    const VARTYPE type = base_type(v);
    const int32_t old = out.getLen();
    auto grown = [&](bool ok) -> uint32_t {
        if (ok)
            return 0;
        out.setLength(old);
        return kNoMemory;
    };
    int64_t number = 0;
    if (type == VT_BSTR)
        return grown(append_u16(out, v.bstrVal));
    if (type == VT_BOOL)
        return grown(append_u16(out, v.boolVal == VARIANT_TRUE ? u"TRUE" : u"FALSE"));
    if (variant_integer(v, &number))
        return grown(append_u16(out, ks_utf8_to_utf16(std::to_string(number))));
    if (type != (VT_ARRAY | VT_BSTR) && type != (VT_ARRAY | VT_VARIANT))
        return grown(append_u16(out, u"<unknown>"));

    const SAFEARRAY* a = v.parray.get();
    if (a == nullptr || SafeArrayGetDim(a) != 1)
        return kWrongType;
    int32_t low = 0, high = -1;
    HRESULT hr = SafeArrayGetLBound(a, 1, &low);
    if (SUCCEEDED(hr))
        hr = SafeArrayGetUBound(a, 1, &high);
    if (FAILED(hr))
        return errorStatus(hr);
    if (!append_u16(out, u"[ "))
        return grown(false);
    uint32_t status = 0;
    bool appended = false;
    for (int32_t i = low; i <= high; ++i) {
        if (appended && !append_u16(out, u", "))
            return grown(false);
        if (!append_u16(out, ks_utf8_to_utf16(std::to_string(i) + ":")))
            return grown(false);
        appended = false;
        if (type == (VT_ARRAY | VT_BSTR)) {
            std::u16string element;
            if (FAILED(SafeArrayGetElement(a, &i, &element)))
                continue;
            if (!append_u16(out, element))
                return grown(false);
        } else {
            VARIANT element;
            if (FAILED(SafeArrayGetElement(a, &i, &element)))
                continue;
            status = appendVariantToString(element, out);
            if (status != 0)
                break;
        }
        appended = true;
    }
    if (!append_u16(out, u" ]"))
        return grown(false);
    return status;
}

uint32_t GTWADSI::getVariantAsArrayOfStrings(const VARIANT& value, GTWList<GTWSysWString>& out,
                                             uint16_t& type) {
    const VARIANT& v = deref(value);
    const VARTYPE kind = base_type(v);
    if (kind == VT_BSTR)
        return append_text(out, v.bstrVal);
    if (kind != (VT_ARRAY | VT_BSTR) && kind != (VT_ARRAY | VT_VARIANT)) {
        type = value.vt;
        return kWrongType;
    }
    const SAFEARRAY* a = v.parray.get();
    if (a == nullptr)
        return 0;
    if (SafeArrayGetDim(a) != 1) {
        type = value.vt;
        return kWrongType;
    }
    if ((a->fFeatures & (FADF_BSTR | FADF_VARIANT)) == 0) {
        type = (a->fFeatures & FADF_UNKNOWN) != 0 ? VT_UNKNOWN : (a->fFeatures & FADF_DISPATCH) != 0 ? VT_DISPATCH : 0;
        return kWrongType;
    }
    int32_t low = 0, high = -1;
    HRESULT hr = SafeArrayGetLBound(a, 1, &low);
    if (SUCCEEDED(hr))
        hr = SafeArrayGetUBound(a, 1, &high);
    if (FAILED(hr))
        return errorStatus(hr);
    for (int32_t i = low; i <= high; ++i) {
        std::u16string text;
        if ((a->fFeatures & FADF_BSTR) != 0) {
            hr = SafeArrayGetElement(a, &i, &text);
            if (FAILED(hr))
                return errorStatus(hr);
        } else {
            VARIANT element;
            hr = SafeArrayGetElement(a, &i, &element);
            if (FAILED(hr))
                return errorStatus(hr);
            const VARIANT& e = deref(element);
            if (base_type(e) != VT_BSTR) {
                type = element.vt;
                return kWrongType;
            }
            text = e.bstrVal;
        }
        const uint32_t st = append_text(out, text);
        if (st != 0)
            return st;
    }
    return 0;
}

// ---- GTWADObject ----

GTWADObject::GTWADObject(IADs* object, uint32_t& status) {
    status = init(object, nullptr);
}

GTWADObject::GTWADObject(const gtw_syswchar_t* path, uint32_t& status) {
    status = init(GTWSysWStringRef(path, -1, true));
}

GTWADObject::GTWADObject(const GTWSysWStringRef& path, uint32_t& status) {
    status = init(path);
}

GTWADObject::GTWADObject(const GTWADObject& other)
    : m_object(other.m_object), m_container(other.m_container), m_schema(other.m_schema),
      m_containerBound(other.m_containerBound) {
    // A copy holds references of its own; the enumeration stays with the original.
    if (m_object != nullptr)
        m_object->AddRef();
    if (m_container != nullptr)
        m_container->AddRef();
    if (m_schema != nullptr)
        m_schema->AddRef();
}

GTWADObject& GTWADObject::operator=(const GTWADObject& other) {
    if (this != &other) {
        GTWADObject copy(other);
        shutdown();
        std::swap(m_object, copy.m_object);
        std::swap(m_container, copy.m_container);
        std::swap(m_schema, copy.m_schema);
        m_containerBound = copy.m_containerBound;
    }
    return *this;
}

GTWADObject::~GTWADObject() {
    shutdown();
}

void GTWADObject::shutdown() {
    if (m_container != nullptr) {
        m_container->Release();
        m_container = nullptr;
    }
    if (m_object != nullptr) {
        m_object->Release();
        m_object = nullptr;
    }
    if (m_enum != nullptr) {
        ADsFreeEnumerator(m_enum);
        m_enum = nullptr;
    }
    if (m_schema != nullptr) {
        m_schema->Release();
        m_schema = nullptr;
    }
    m_containerBound = false;
}

uint32_t GTWADObject::init(IADs* object, const gtw_syswchar_t*) {
    m_object = object;
    return 0;
}

uint32_t GTWADObject::init(const GTWSysWStringRef& path) {
    void* out = nullptr;
    const HRESULT hr = ADsGetObject(wide(path), IID_IADs, &out);
    m_object = static_cast<IADs*>(out);
    return GTWADSI::errorStatus(hr);
}

uint32_t GTWADObject::getName(GTWSysWString& out) {
    std::u16string text;
    const HRESULT hr = m_object->get_Name(&text);
    return FAILED(hr) ? GTWADSI::errorStatus(hr) : replace(out, text);
}

uint32_t GTWADObject::getPath(GTWSysWString& out) {
    std::u16string text;
    const HRESULT hr = m_object->get_ADsPath(&text);
    return FAILED(hr) ? GTWADSI::errorStatus(hr) : replace(out, text);
}

uint32_t GTWADObject::getClass(GTWSysWString& out) {
    std::u16string text;
    const HRESULT hr = m_object->get_Class(&text);
    return FAILED(hr) ? GTWADSI::errorStatus(hr) : replace(out, text);
}

uint32_t GTWADObject::getVariant(const GTWSysWStringRef& name, VARIANT& out) {
    return GTWADSI::errorStatus(m_object->Get(wide(name), &out));
}

uint32_t GTWADObject::getProperty(const GTWSysWStringRef& name, bool& out) {
    VARIANT v;
    const uint32_t st = getVariant(name, v);
    if (st != 0)
        return st;
    const VARIANT& d = deref(v);
    if (base_type(d) != VT_BOOL) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02027, wide(name), static_cast<unsigned>(v.vt));
        return kWrongType;
    }
    out = d.boolVal == VARIANT_TRUE;
    return 0;
}

uint32_t GTWADObject::getProperty(const GTWSysWStringRef& name, int32_t& out) {
    VARIANT v;
    const uint32_t st = getVariant(name, v);
    if (st != 0)
        return st;
    int64_t number = 0;
    if (!variant_integer(deref(v), &number)) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02028, wide(name), static_cast<unsigned>(v.vt));
        return kWrongType;
    }
    out = static_cast<int32_t>(number);
    return 0;
}

uint32_t GTWADObject::getProperty(const GTWSysWStringRef& name, uint32_t& out) {
    VARIANT v;
    const uint32_t st = getVariant(name, v);
    if (st != 0)
        return st;
    int64_t number = 0;
    if (!variant_integer(deref(v), &number)) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02029, wide(name), static_cast<unsigned>(v.vt));
        return kWrongType;
    }
    out = static_cast<uint32_t>(number);
    return 0;
}

uint32_t GTWADObject::getProperty(const GTWSysWStringRef& name, GTWSysWString& out) {
    VARIANT v;
    const uint32_t st = getVariant(name, v);
    if (st != 0)
        return st;
    const VARIANT& d = deref(v);
    if (base_type(d) != VT_BSTR) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F0202A, wide(name), static_cast<unsigned>(v.vt));
        return kWrongType;
    }
    return replace(out, d.bstrVal);
}

uint32_t GTWADObject::getProperty(const GTWSysWStringRef& name, GTWList<GTWSysWString>& out) {
    VARIANT v;
    uint32_t st = getVariant(name, v);
    if (st != 0)
        return st;
    uint16_t type = 0;
    st = GTWADSI::getVariantAsArrayOfStrings(v, out, type);
    if (st == kWrongType)
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F0202B, wide(name), static_cast<unsigned>(type));
    return st;
}

uint32_t GTWADObject::getPropertyAsString(const GTWSysWStringRef& name, GTWSysWString& out) {
    VARIANT v;
    const uint32_t st = getVariant(name, v);
    return st != 0 ? st : GTWADSI::appendVariantToString(v, out);
}

uint32_t GTWADObject::put(const GTWSysWStringRef& name, const VARIANT& value) {
    return GTWADSI::errorStatus(m_object->Put(wide(name), value));
}

uint32_t GTWADObject::setProperty(const GTWSysWStringRef& name, bool value) {
    VARIANT v;
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return put(name, v);
}

uint32_t GTWADObject::setProperty(const GTWSysWStringRef& name, int32_t value, int size) {
    VARIANT v;
    return integer_variant(value, size, true, &v) ? put(name, v) : kBadSize;
}

uint32_t GTWADObject::setProperty(const GTWSysWStringRef& name, uint32_t value, int size) {
    VARIANT v;
    return integer_variant(value, size, false, &v) ? put(name, v) : kBadSize;
}

uint32_t GTWADObject::setProperty(const GTWSysWStringRef& name, const GTWSysWString& value) {
    return setProperty(name, GTWSysWStringRef(value));
}

uint32_t GTWADObject::setProperty(const GTWSysWStringRef& name, const GTWSysWStringRef& value) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal.assign(value.getData(), static_cast<size_t>(value.getLen()));
    return put(name, v);
}

namespace {

template <class S>
uint32_t put_list(const GTWList<S>& list, VARIANT* v) {
    std::vector<std::u16string> texts;
    for (auto it = list.begin(); !it.atEnd(); ++it)
        texts.emplace_back((*it)->getData(), static_cast<size_t>((*it)->getLen()));
    std::vector<const gtw_syswchar_t*> pointers;
    for (const auto& t : texts)
        pointers.push_back(t.c_str());
    return GTWADSI::errorStatus(ADsBuildVarArrayStr(pointers.data(), static_cast<DWORD>(pointers.size()), v));
}

}  // namespace

uint32_t GTWADObject::setProperty(const GTWSysWStringRef& name, const GTWList<GTWSysWString>& value) {
    VARIANT v;
    const uint32_t st = put_list(value, &v);
    return st != 0 ? st : put(name, v);
}

uint32_t GTWADObject::setProperty(const GTWSysWStringRef& name, const GTWList<GTWSysWStringRef>& value) {
    VARIANT v;
    const uint32_t st = put_list(value, &v);
    return st != 0 ? st : put(name, v);
}

uint32_t GTWADObject::initContainer() {
    if (m_containerBound)
        return 0;
    std::u16string path;
    if (FAILED(m_object->get_ADsPath(&path))) {
        m_containerBound = true;
        return 0;
    }
    void* out = nullptr;
    const HRESULT hr = ADsGetObject(path.c_str(), IID_IADsContainer, &out);
    if (SUCCEEDED(hr)) {
        m_container = static_cast<IADsContainer*>(out);
    } else if (hr != E_ADS_PROPERTY_NOT_SUPPORTED) {
        return GTWADSI::errorStatus(hr);
    }
    m_containerBound = true;
    return 0;
}

uint32_t GTWADObject::initSchema() {
    if (m_schema != nullptr)
        return 0;
    std::u16string path;
    HRESULT hr = m_object->get_Schema(&path);
    if (FAILED(hr))
        return GTWADSI::errorStatus(hr);
    if (path.empty())
        return kNoData;
    void* out = nullptr;
    hr = ADsGetObject(path.c_str(), IID_IADsClass, &out);
    if (hr == E_ADS_PROPERTY_NOT_SUPPORTED)
        return kNoData;
    if (FAILED(hr))
        return GTWADSI::errorStatus(hr);
    m_schema = static_cast<IADsClass*>(out);
    return 0;
}

uint32_t GTWADObject::begin() {
    if (m_enum != nullptr) {
        const HRESULT hr = ADsFreeEnumerator(m_enum);
        m_enum = nullptr;
        if (FAILED(hr))
            return GTWADSI::errorStatus(hr);
    }
    const uint32_t st = initContainer();
    if (st != 0)
        return st;
    if (m_container == nullptr)
        return kNotContainer;
    return GTWADSI::errorStatus(ADsBuildEnumerator(m_container, &m_enum));
}

bool GTWADObject::next(GTWADObject*& child, uint32_t& status) {
    child = nullptr;
    if (m_enum == nullptr) {
        status = begin();
        if (status != 0)
            return false;
    }
    VARIANT v;
    ULONG fetched = 0;
    HRESULT hr = ADsEnumerateNext(m_enum, 1, &v, &fetched);
    if (hr == S_FALSE || (SUCCEEDED(hr) && fetched == 0)) {
        status = 0;
        return false;
    }
    if (FAILED(hr)) {
        status = GTWADSI::errorStatus(hr);
        return false;
    }
    if (v.vt != VT_DISPATCH) {
        hr = VariantChangeType(&v, &v, 0, VT_DISPATCH);
        if (FAILED(hr)) {
            status = GTWADSI::errorStatus(hr);
            return false;
        }
    }
    IADs* ads = nullptr;
    hr = v.pdispVal->QueryInterface(IID_IADs, reinterpret_cast<void**>(&ads));
    if (FAILED(hr)) {
        status = GTWADSI::errorStatus(hr);
        return false;
    }
    child = new (std::nothrow) GTWADObject(ads, status);
    if (child == nullptr) {
        ads->Release();
        status = kNoMemory;
        return false;
    }
    return true;
}

uint32_t GTWADObject::refresh() {
    return GTWADSI::errorStatus(m_object->GetInfo());
}

uint32_t GTWADObject::commit() {
    return GTWADSI::errorStatus(m_object->SetInfo());
}

uint32_t GTWADObject::createChild(const GTWSysWStringRef& cls, const GTWSysWStringRef& name,
                                  GTWADObject*& child) {
    child = nullptr;
    uint32_t st = initContainer();
    if (st != 0)
        return st;
    if (m_container == nullptr)
        return kNotContainer;
    IDispatch* created = nullptr;
    HRESULT hr = m_container->Create(wide(cls), wide(name), &created);
    if (FAILED(hr))
        return GTWADSI::errorStatus(hr);
    IADs* ads = nullptr;
    hr = created->QueryInterface(IID_IADs, reinterpret_cast<void**>(&ads));
    created->Release();
    if (FAILED(hr))
        return GTWADSI::errorStatus(hr);
    child = new (std::nothrow) GTWADObject(ads, st);
    if (child == nullptr) {
        ads->Release();
        return kNoMemory;
    }
    return st;
}

uint32_t GTWADObject::getChild(const GTWSysWStringRef& name, GTWADObject*& child) {
    child = nullptr;
    std::u16string path;
    const HRESULT hr = m_object->get_ADsPath(&path);
    if (FAILED(hr))
        return GTWADSI::errorStatus(hr);
    path += u'/';
    path.append(name.getData(), static_cast<size_t>(name.getLen()));
    uint32_t st = 0;
    auto* c = new (std::nothrow) GTWADObject(path.c_str(), st);
    if (c == nullptr)
        return kNoMemory;
    if (st != 0) {
        delete c;
        return st;
    }
    child = c;
    return 0;
}

uint32_t GTWADObject::deleteChild(const GTWSysWStringRef& cls, const GTWSysWStringRef& name, bool recursive) {
    if (recursive) {
        GTWADObject* c = nullptr;
        if (getChild(name, c) == 0) {
            c->deleteChildren();
            delete c;
        }
    }
    const uint32_t st = initContainer();
    if (st != 0)
        return st;
    if (m_container == nullptr)
        return kNotContainer;
    return GTWADSI::errorStatus(m_container->Delete(wide(cls), wide(name)));
}

uint32_t GTWADObject::deleteChildren() {
    uint32_t st = begin();
    while (st == 0) {
        GTWADObject* c = nullptr;
        if (!next(c, st))
            break;
        st = c->deleteChildren();
        GTWSysWString name, cls;
        if (st == 0)
            st = c->getName(name);
        if (st == 0)
            st = c->getClass(cls);
        delete c;
        if (st == 0)
            st = GTWADSI::errorStatus(m_container->Delete(wide(GTWSysWStringRef(cls)), wide(GTWSysWStringRef(name))));
        if (st == 0)
            st = begin();  // the next pass starts from the first remaining child
    }
    return st == kNotContainer ? 0 : st;
}

uint32_t GTWADObject::schemaList(bool mandatory, GTWList<GTWSysWString>& out) {
    uint32_t st = initSchema();
    if (st != 0)
        return st;
    VARIANT v;
    const HRESULT hr = mandatory ? m_schema->get_MandatoryProperties(&v) : m_schema->get_OptionalProperties(&v);
    if (FAILED(hr))
        return GTWADSI::errorStatus(hr);
    uint16_t type = 0;
    st = GTWADSI::getVariantAsArrayOfStrings(v, out, type);
    if (st == kWrongType)
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F0202B,
                    mandatory ? u"MandatoryProperties" : u"OptionalProperties", static_cast<unsigned>(type));
    return st;
}

uint32_t GTWADObject::getMandatoryProperties(GTWList<GTWSysWString>& out) {
    return schemaList(true, out);
}

uint32_t GTWADObject::getOptionalProperties(GTWList<GTWSysWString>& out) {
    return schemaList(false, out);
}

uint32_t GTWADObject::getPrimaryInterface(GTWSysWString& out) {
    const uint32_t st = initSchema();
    if (st != 0)
        return st;
    std::u16string text;
    const HRESULT hr = m_schema->get_PrimaryInterface(&text);
    return FAILED(hr) ? GTWADSI::errorStatus(hr) : replace(out, text);
}
