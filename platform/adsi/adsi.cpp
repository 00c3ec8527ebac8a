/*
 * Answers ADSI and COM calls about an IIS metabase from the Metabase store. ADsGetObject splits a
 * path and hands out either a SchemaClass, built from a fixed table, or through bind_node a
 * MetabaseObject for a stored node; CoGetClassObject leads through a factory to AdminBase, which
 * reads the same store. Objects keep a path instead of a node pointer, so a store operation takes
 * the store's lock, calls locate to load and find the node, and drops both on return. Put gathers
 * changes in the object and SetInfo stores them; Delete and the web-service edits save at once.
 */
#include "platform/adsi/adsi.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "platform/adsi/metabase.h"

namespace {

std::string narrow(const gtw_syswchar_t* text) {
    return text != nullptr ? ks_utf16_to_utf8(text) : std::string();
}

thread_local std::string t_lastDetail;  // the last unreadable metabase's text, per thread

}  // namespace

// ---- VARIANT and safe arrays ----

VARIANT::VARIANT(const VARIANT& o)
    : vt(o.vt), llVal(o.llVal), boolVal(o.boolVal), bstrVal(o.bstrVal), parray(o.parray),
      pdispVal(o.pdispVal), pvarVal(o.pvarVal) {
    // The copy shares the object pointer, so it takes a reference of its own for its destructor to
    // give back; parray is shared the same way through its shared_ptr, and pvarVal is copied as a
    // bare pointer.
    if (pdispVal != nullptr)
        pdispVal->AddRef();
}

// The new object gains its reference before the old one loses its own, so the count cannot touch
// zero in between even if both sides name the same object. Self-assignment changes nothing.
VARIANT& VARIANT::operator=(const VARIANT& o) {
    if (this != &o) {
        if (o.pdispVal != nullptr)
            o.pdispVal->AddRef();
        if (pdispVal != nullptr)
            pdispVal->Release();
        vt = o.vt;
        llVal = o.llVal;
        boolVal = o.boolVal;
        bstrVal = o.bstrVal;
        parray = o.parray;
        pdispVal = o.pdispVal;
        pvarVal = o.pvarVal;
    }
    return *this;
}

VARIANT::~VARIANT() {
    if (pdispVal != nullptr)
        pdispVal->Release();
}

// Clearing assigns over the old content and releases what it held, so v must already be a
// constructed VARIANT and not raw memory.
void VariantInit(VARIANT* v) {
    VariantClear(v);
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr)
        return E_POINTER;
    *v = VARIANT();
    return S_OK;
}

// Converts by relabelling only: the type must match already, or be VT_UNKNOWN with an object and
// asked for as VT_DISPATCH. Numbers and texts are not turned into each other.
HRESULT VariantChangeType(VARIANT* out, const VARIANT* in, USHORT, VARTYPE type) {
    if (out == nullptr || in == nullptr)
        return E_POINTER;
    if (in->vt == type || (type == VT_DISPATCH && in->vt == VT_UNKNOWN && in->pdispVal != nullptr)) {
        VARIANT copy = *in;
        copy.vt = type;
        *out = copy;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

ULONG SafeArrayGetDim(const SAFEARRAY* psa) {
    return psa != nullptr ? psa->cDims : 0;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, ULONG dim, int32_t* bound) {
    if (psa == nullptr || bound == nullptr)
        return E_INVALIDARG;
    if (dim < 1 || dim > psa->lowerBounds.size())
        return DISP_E_BADINDEX;
    *bound = psa->lowerBounds[dim - 1];
    return S_OK;
}

// The bound is inclusive: lower bound 0 with 3 elements gives 2. An empty dimension gives the
// lower bound minus one, here -1, so a loop from lower to upper bound runs zero times.
HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, ULONG dim, int32_t* bound) {
    if (psa == nullptr || bound == nullptr)
        return E_INVALIDARG;
    if (dim < 1 || dim > psa->lowerBounds.size() || dim > psa->counts.size())
        return DISP_E_BADINDEX;
    *bound = psa->lowerBounds[dim - 1] + psa->counts[dim - 1] - 1;
    return S_OK;
}

// Handles one dimension. The type behind out follows the array's features: a std::u16string for
// FADF_BSTR and a VARIANT for FADF_VARIANT, already constructed because the element is assigned
// into it.
HRESULT SafeArrayGetElement(const SAFEARRAY* psa, const int32_t* index, void* out) {
    if (psa == nullptr || index == nullptr || out == nullptr || psa->cDims != 1)
        return E_INVALIDARG;
    // The caller's index is relative to the lower bound; the subtraction runs in 64 bits because
    // two extreme 32-bit values would overflow. With lower bound 1, index 1 becomes position 0.
    const int64_t at = static_cast<int64_t>(*index) - psa->lowerBounds[0];
    if (at < 0 || at >= psa->counts[0])
        return DISP_E_BADINDEX;
    const auto i = static_cast<size_t>(at);
    if ((psa->fFeatures & FADF_BSTR) != 0) {
        if (i >= psa->texts.size())
            return DISP_E_BADINDEX;
        *static_cast<std::u16string*>(out) = psa->texts[i];
        return S_OK;
    }
    if ((psa->fFeatures & FADF_VARIANT) != 0) {
        if (i >= psa->variants.size())
            return DISP_E_BADINDEX;
        *static_cast<VARIANT*>(out) = psa->variants[i];
        return S_OK;
    }
    return DISP_E_BADINDEX;
}

// Packs texts as an array of VT_BSTR variants, the form in which this code returns lists. A null
// texts is accepted with count 0, and a null entry becomes an empty text.
HRESULT ADsBuildVarArrayStr(const gtw_syswchar_t* const* texts, DWORD count, VARIANT* out) {
    if (out == nullptr || (texts == nullptr && count > 0))
        return E_POINTER;
    auto array = std::make_shared<SAFEARRAY>();
    array->fFeatures = FADF_VARIANT;
    array->counts[0] = static_cast<int32_t>(count);
    for (DWORD i = 0; i < count; ++i) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = texts[i] != nullptr ? texts[i] : u"";
        array->variants.push_back(v);
    }
    VariantClear(out);
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
}

// ---- interface identifiers ----

const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IADs = {0xFD8256D0, 0xFD15, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
const GUID IID_IADsContainer = {0x001677D0, 0xFD16, 0x11CE,
                                {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
const GUID IID_IADsClass = {0xC8F93DD0, 0x4AE0, 0x11CF, {0x9E, 0x73, 0x00, 0xAA, 0x00, 0x4A, 0x56, 0x91}};
const GUID IID_IISWebService = {0xEE46D40C, 0x1B38, 0x4A02,
                                {0x89, 0x8D, 0x35, 0x8E, 0x74, 0xDF, 0xC9, 0xD2}};
const GUID IID_IMSAdminBase_W = {0x70B51430, 0xB6CA, 0x11D0,
                                 {0xB9, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0xE7, 0x50}};
const GUID CLSID_MSAdminBase_W = {0xA9E69610, 0xB80D, 0x11D0,
                                  {0xB9, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0xE7, 0x50}};

namespace {

// ---- schema ----

struct SchemaRow {
    const char* cls;
    bool container;
    std::vector<const char*> mandatory, optional;
};

// Built at first use and kept until the program ends, so pointers to rows stay valid; SchemaClass
// stores one. The rows must not change after that.
const std::vector<SchemaRow>& schema() {
    static const std::vector<SchemaRow> rows = {
        {"IIsComputer", true, {}, {"MaxBandwidth"}},
        {"IIsWebService", true, {}, {"ServerComment", "ScriptMaps", "WebSvcExtRestrictionList",
                                     "ApplicationDependencies", "AccessFlags", "AuthFlags"}},
        {"IIsWebServer", true, {"ServerBindings"},
         {"ServerComment", "ServerState", "ScriptMaps", "AppPoolId", "AccessFlags", "AuthFlags",
          "SecureBindings", "KSForwards"}},
        {"IIsWebVirtualDir", true, {"Path"},
         {"AccessFlags", "AccessSSLFlags", "AuthFlags", "ScriptMaps", "AppRoot", "AppFriendlyName",
          "AppIsolated", "AppPoolId", "DefaultDoc", "DirBrowseFlags"}},
        {"IIsWebDirectory", true, {},
         {"AccessFlags", "AccessSSLFlags", "AuthFlags", "ScriptMaps", "AppRoot", "AppFriendlyName",
          "AppIsolated", "AppPoolId", "DefaultDoc", "DirBrowseFlags"}},
        {"IIsFilters", true, {}, {"FilterLoadOrder"}},
        {"IIsFilter", false, {}, {"FilterPath", "FilterDescription", "FilterFlags", "FilterEnabled", "NotifyOrder"}},
        {"IIsApplicationPools", true, {}, {"AppPoolIdentityType", "WAMUserName"}},
        {"IIsApplicationPool", false, {}, {"AppPoolIdentityType", "WAMUserName", "AppPoolState"}},
        {"IIsGlobalModules", true, {}, {}},
        {"IIsGlobalModule", false, {"Image"}, {"PreCondition"}},
    };
    return rows;
}

const SchemaRow* schema_row(const std::string& cls) {
    for (const auto& r : schema())
        if (metabase_names_equal(r.cls, cls))
            return &r;
    return nullptr;
}

// A class without a schema row counts as a container, so nodes of unlisted classes can still be
// browsed and given children. Of the listed ones, IIsFilter, IIsApplicationPool and
// IIsGlobalModule cannot.
bool is_container(const std::string& cls) {
    const SchemaRow* r = schema_row(cls);
    return r == nullptr || r->container;
}

VARIANT text_list(const std::vector<std::string>& texts) {
    std::vector<std::u16string> wide;
    std::vector<const gtw_syswchar_t*> pointers;
    wide.reserve(texts.size());
    // The conversions finish before the first pointer is taken, since a growing wide would move
    // its strings and leave earlier pointers dangling.
    for (const auto& t : texts)
        wide.push_back(ks_utf8_to_utf16(t));
    for (const auto& w : wide)
        pointers.push_back(w.c_str());
    VARIANT v;
    ADsBuildVarArrayStr(pointers.data(), static_cast<DWORD>(pointers.size()), &v);
    return v;
}

// Answers a query for one of the interfaces ids name with self, adding a reference.
template <class I>
HRESULT offer(I* self, const GUID& iid, void** out, std::initializer_list<const GUID*> ids) {
    if (out == nullptr)
        return E_POINTER;
    for (const GUID* id : ids)
        if (iid == *id) {
            self->AddRef();
            *out = self;
            return S_OK;
        }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Counts references from 1, the creator's own. A binding function creates the object, calls
// QueryInterface and then Release: success goes 1, 2, 1 and leaves the caller's reference, failure
// goes 1, 0 and deletes the object.
template <class Base>
class RefCounted : public Base {
  public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

  private:
    std::atomic<ULONG> m_refs{1};
};

class SchemaClass final : public RefCounted<IADsClass> {
  public:
    explicit SchemaClass(const SchemaRow* row) : m_row(row) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        return offer(static_cast<IADsClass*>(this), iid, out, {&IID_IUnknown, &IID_IDispatch, &IID_IADsClass});
    }
    HRESULT get_MandatoryProperties(VARIANT* out) override { return list(m_row->mandatory, out); }
    HRESULT get_OptionalProperties(VARIANT* out) override { return list(m_row->optional, out); }
    HRESULT get_PrimaryInterface(std::u16string* out) override {
        if (out == nullptr)
            return E_POINTER;
        *out = ks_utf8_to_utf16(m_row->cls);  // IIS names each class's interface after it
        return S_OK;
    }

  private:
    static HRESULT list(const std::vector<const char*>& names, VARIANT* out) {
        if (out == nullptr)
            return E_POINTER;
        *out = text_list(std::vector<std::string>(names.begin(), names.end()));
        return S_OK;
    }
    const SchemaRow* m_row;
};

// Turns a caller's variant into the store's form. Texts, booleans, integers and one-dimensional
// text arrays are accepted; other types give DISP_E_TYPEMISMATCH. On failure out may be partly
// filled, so the caller has to discard it, as Put does.
HRESULT variant_to_value(const VARIANT& in, MetabaseValue* out) {
    // Follows one level of reference. With VT_BYREF set but no pvarVal, the variant's own fields
    // are used.
    const VARIANT& v = (in.vt & VT_BYREF) != 0 && in.pvarVal != nullptr ? *in.pvarVal : in;
    const VARTYPE type = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
    *out = MetabaseValue();
    switch (type) {
        case VT_BSTR:
            out->type = VT_BSTR;
            out->text = ks_utf16_to_utf8(v.bstrVal);
            return S_OK;
        case VT_BOOL:
            out->type = VT_BOOL;
            out->flag = v.boolVal == VARIANT_TRUE;
            return S_OK;
        case VT_I1: case VT_I2: case VT_I4: case VT_INT:
        case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT:
            out->type = type;
            out->number = v.llVal;
            return S_OK;
        // Both array kinds are stored under one type, so value_to_variant has a single list form
        // to give back.
        case VT_ARRAY | VT_BSTR:
        case VT_ARRAY | VT_VARIANT: {
            out->type = VT_ARRAY | VT_VARIANT;
            if (v.parray == nullptr)
                return S_OK;
            if (v.parray->cDims != 1)
                return DISP_E_TYPEMISMATCH;
            if ((v.parray->fFeatures & FADF_BSTR) != 0) {
                for (const auto& t : v.parray->texts)
                    out->list.push_back(ks_utf16_to_utf8(t));
                return S_OK;
            }
            for (const auto& e : v.parray->variants) {
                // Elements may be references as well, resolved like the outer value; one element
                // that is not a text rejects the whole array.
                const VARIANT& ev = (e.vt & VT_BYREF) != 0 && e.pvarVal != nullptr ? *e.pvarVal : e;
                if ((ev.vt & ~VT_BYREF) != VT_BSTR)
                    return DISP_E_TYPEMISMATCH;
                out->list.push_back(ks_utf16_to_utf8(ev.bstrVal));
            }
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// The reverse of variant_to_value. Lists come back as arrays of variants even if they were put as
// VT_ARRAY | VT_BSTR, and numbers keep the integer type they came with.
VARIANT value_to_variant(const MetabaseValue& value) {
    if (value.type == (VT_ARRAY | VT_VARIANT))
        return text_list(value.list);
    VARIANT v;
    v.vt = value.type;
    if (value.type == VT_BSTR)
        v.bstrVal = ks_utf8_to_utf16(value.text);
    else if (value.type == VT_BOOL)
        v.boolVal = value.flag ? VARIANT_TRUE : VARIANT_FALSE;
    else
        v.llVal = value.number;
    return v;
}

std::string join_path(const std::vector<std::string>& components) {
    std::string out = "IIS:/";
    for (const auto& c : components)
        out += "/" + c;
    return out;
}

// Declared ahead because Enumerator binds children, while the definition needs MetabaseObject.
HRESULT bind_node(const std::vector<std::string>& components, const GUID& iid, void** out);

// Loads the store and finds a node; the caller holds the store's lock.
HRESULT locate(Metabase& m, const std::vector<std::string>& components, MetabaseNode** node) {
    // The node found points into the store's tree and is good only while the lock is held, so
    // callers copy what they need before they return.
    const HRESULT hr = m.load();
    if (FAILED(hr)) {
        // Copied per thread so that adsi_error_text can still explain the failure after the lock
        // is gone.
        t_lastDetail = m.lastError();
        return hr;
    }
    *node = m.find(components);
    return *node != nullptr ? S_OK : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

// Walks a list of child names taken when the enumeration began and binds each child as it is asked
// for. Children added later are not seen and deleted ones are skipped.
class Enumerator final : public RefCounted<IEnumVARIANT> {
  public:
    Enumerator(std::vector<std::string> parent, std::vector<std::string> names)
        : m_parent(std::move(parent)), m_names(std::move(names)) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        return offer(static_cast<IEnumVARIANT*>(this), iid, out, {&IID_IUnknown, &IID_IEnumVARIANT});
    }
    HRESULT Next(ULONG count, VARIANT* out, ULONG* fetched) override {
        if (out == nullptr)
            return E_POINTER;
        ULONG got = 0;
        while (got < count && m_next < m_names.size()) {
            auto path = m_parent;
            // m_next moves on before the bind, so a child that fails is not tried again by the
            // following call.
            path.push_back(m_names[m_next++]);
            void* child = nullptr;
            const HRESULT hr = bind_node(path, IID_IDispatch, &child);
            if (hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
                continue;  // deleted since the enumeration began
            // A real failure ends the call, but the variants filled so far stay valid and fetched
            // tells the caller how many to release.
            if (FAILED(hr)) {
                if (fetched != nullptr)
                    *fetched = got;
                return hr;
            }
            VariantClear(&out[got]);
            out[got].vt = VT_DISPATCH;
            // The reference from bind_node moves into the variant without another AddRef; the
            // variant's destructor or VariantClear gives it back.
            out[got].pdispVal = static_cast<IDispatch*>(child);
            ++got;
        }
        if (fetched != nullptr)
            *fetched = got;
        // Falling short means the names ran out: asking for 3 when 2 remain returns both, sets
        // fetched to 2 and gives S_FALSE.
        return got == count ? S_OK : S_FALSE;
    }

  private:
    std::vector<std::string> m_parent, m_names;
    size_t m_next = 0;
};

// One metabase node seen through the object, container and web-service interfaces.
class MetabaseObject final : public IISWebService, public IADsContainer {
  public:
    // committed is true for a node already in the store, from bind_node, and false for one from
    // Create that has yet to be saved.
    MetabaseObject(std::vector<std::string> components, std::string cls, bool committed)
        : m_components(std::move(components)), m_cls(std::move(cls)), m_committed(committed) {}

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        // IUnknown, IDispatch and IADs share one address, so two IUnknown queries on an object
        // compare equal. The class has two interface bases, so each answer needs its own cast
        // before it becomes a void pointer.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IADs)
            *out = static_cast<IADs*>(this);
        else if (iid == IID_IADsContainer && is_container(m_cls))
            *out = static_cast<IADsContainer*>(this);
        else if (iid == IID_IISWebService && metabase_names_equal(m_cls, "IIsWebService"))
            *out = static_cast<IISWebService*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Own counting instead of RefCounted, because one count has to serve both interface bases.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT get_Name(std::u16string* out) override { return text(m_components.back(), out); }
    HRESULT get_ADsPath(std::u16string* out) override { return text(join_path(m_components), out); }
    HRESULT get_Class(std::u16string* out) override { return text(m_cls, out); }
    // This path can go back to ADsGetObject, which recognises LocalHost, Schema and a class name
    // as its three components.
    HRESULT get_Schema(std::u16string* out) override {
        return text("IIS://LocalHost/Schema/" + m_cls, out);
    }

    HRESULT Get(const gtw_syswchar_t* name, VARIANT* out) override {
        if (name == nullptr || out == nullptr)
            return E_POINTER;
        // The first access loads the properties from the store. Later reads come from that copy,
        // so changes made through another object stay unseen until GetInfo runs again. A new
        // object has nothing to load and knows just what was put.
        if (m_committed && !m_cached) {
            const HRESULT hr = GetInfo();
            if (FAILED(hr))
                return hr;
        }
        const std::string n = narrow(name);
        for (const auto& p : m_cache)
            if (metabase_names_equal(p.name, n)) {
                *out = value_to_variant(p.value);
                return S_OK;
            }
        return MD_ERROR_DATA_NOT_FOUND;
    }

    HRESULT Put(const gtw_syswchar_t* name, const VARIANT& value) override {
        if (name == nullptr)
            return E_POINTER;
        MetabaseValue v;
        const HRESULT hr = variant_to_value(value, &v);
        if (FAILED(hr))
            return hr;
        // The load has to come before the new value is cached: GetInfo replaces m_cache and
        // empties m_dirty, so a later one would wipe out this Put.
        if (m_committed && !m_cached) {
            const HRESULT info = GetInfo();
            if (FAILED(info))
                return info;
        }
        const std::string n = narrow(name);
        bool found = false;
        for (auto& p : m_cache)
            if (metabase_names_equal(p.name, n)) {
                p.value = v;
                found = true;
            }
        if (!found)
            m_cache.push_back({n, v});
        // A name is listed once however often it is put; SetInfo takes the latest value from
        // m_cache.
        for (const auto& d : m_dirty)
            if (metabase_names_equal(d, n))
                return S_OK;
        m_dirty.push_back(n);
        return S_OK;
    }

    HRESULT GetInfo() override {
        if (!m_committed)
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        Metabase& m = Metabase::instance();
        auto held = m.lock();
        MetabaseNode* node = nullptr;
        const HRESULT hr = locate(m, m_components, &node);
        if (FAILED(hr))
            return hr;
        // Replaces the cached values and forgets unsaved ones, so calling GetInfo between Put and
        // SetInfo discards the changes.
        m_cache = node->properties;
        m_dirty.clear();
        m_cached = true;
        return S_OK;
    }

    // Two cases: a new object adds its node beneath the parent, an existing one writes its changed
    // properties. Both stay under one lock from lookup to save, so no other lock holder can alter
    // the tree in between.
    HRESULT SetInfo() override {
        Metabase& m = Metabase::instance();
        auto held = m.lock();
        if (!m_committed) {
            MetabaseNode* parent = nullptr;
            std::vector<std::string> up(m_components.begin(), m_components.end() - 1);
            HRESULT hr = locate(m, up, &parent);
            if (FAILED(hr))
                return hr;
            if (!is_container(parent->cls))
                return E_ADS_PROPERTY_NOT_SUPPORTED;
            if (parent->child(m_components.back()) != nullptr)
                return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
            auto node = std::make_unique<MetabaseNode>();
            node->cls = m_cls;
            node->name = m_components.back();
            node->properties = m_cache;
            parent->children.push_back(std::move(node));
            // m_committed changes after a successful save only. After a failure the object is
            // still new and SetInfo can be tried again, with the added node gone once the store is
            // reloaded.
            hr = save(m);
            if (FAILED(hr))
                return hr;
            m_committed = true;
            m_cached = true;
            m_dirty.clear();
            return S_OK;
        }
        MetabaseNode* node = nullptr;
        HRESULT hr = locate(m, m_components, &node);
        if (FAILED(hr))
            return hr;
        // The lookup above still ran, so even an unchanged object reports that its node has been
        // deleted.
        if (m_dirty.empty())
            return S_OK;
        // Writes the changed names alone, so values that other objects saved to different
        // properties since our load are kept.
        for (const auto& d : m_dirty)
            for (const auto& p : m_cache)
                if (metabase_names_equal(p.name, d))
                    node->setProperty(p.name, p.value);
        hr = save(m);
        // A failed save keeps the list, so the same changes go out with the next attempt.
        if (SUCCEEDED(hr))
            m_dirty.clear();
        return hr;
    }

    // ---- container ----
    HRESULT Create(const gtw_syswchar_t* cls, const gtw_syswchar_t* name, IDispatch** out) override {
        if (cls == nullptr || name == nullptr || out == nullptr)
            return E_POINTER;
        const std::string n = narrow(name), c = narrow(cls);
        // A slash in the name would turn one component into two when the path is split again.
        if (n.empty() || c.empty() || n.find('/') != std::string::npos)
            return E_ADS_BAD_PATHNAME;
        // Nothing reaches the store yet: the caller puts properties and then calls SetInfo, which
        // checks the parent and the name. The new object's initial reference goes straight to the
        // caller.
        auto path = m_components;
        path.push_back(n);
        *out = static_cast<IADs*>(new MetabaseObject(path, c, false));
        return S_OK;
    }

    HRESULT Delete(const gtw_syswchar_t* cls, const gtw_syswchar_t* name) override {
        if (cls == nullptr || name == nullptr)
            return E_POINTER;
        Metabase& m = Metabase::instance();
        auto held = m.lock();
        MetabaseNode* node = nullptr;
        const HRESULT hr = locate(m, m_components, &node);
        if (FAILED(hr))
            return hr;
        const std::string n = narrow(name), c = narrow(cls);
        // Name and class must both match. Erasing the node frees its whole subtree, and the loop
        // has to end there because the iterator is no longer valid.
        for (auto it = node->children.begin(); it != node->children.end(); ++it)
            if (metabase_names_equal((*it)->name, n) && metabase_names_equal((*it)->cls, c)) {
                node->children.erase(it);
                return save(m);
            }
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }

    HRESULT get__NewEnum(IUnknown** out) override {
        if (out == nullptr)
            return E_POINTER;
        Metabase& m = Metabase::instance();
        auto held = m.lock();
        MetabaseNode* node = nullptr;
        const HRESULT hr = locate(m, m_components, &node);
        if (FAILED(hr))
            return hr;
        // Names are copied because node pointers would not outlive the lock.
        std::vector<std::string> names;
        for (const auto& c : node->children)
            names.push_back(c->name);
        *out = new Enumerator(m_components, std::move(names));
        return S_OK;
    }

    // ---- web service: WebSvcExtRestrictionList rows "allowed,path,deletable,group,description"
    // and ApplicationDependencies rows "application;group,group" ----
    HRESULT ListApplications(VARIANT* out) override {
        return listed(out, [](const Rows& r) { return r.applicationNames(); });
    }
    HRESULT ListWebServiceExtensions(VARIANT* out) override {
        return listed(out, [](const Rows& r) { return r.groups(); });
    }
    HRESULT ListExtensionFiles(VARIANT* out) override {
        return listed(out, [](const Rows& r) {
            std::vector<std::string> paths;
            for (const auto& f : r.files)
                paths.push_back(f.path);
            return paths;
        });
    }
    HRESULT EnableApplication(const gtw_syswchar_t* app) override {
        return edit([&](Rows& r) {
            if (r.application(narrow(app)) == nullptr)
                r.apps.push_back({narrow(app), {}});
            return S_OK;
        });
    }
    HRESULT RemoveApplication(const gtw_syswchar_t* app) override {
        return edit([&](Rows& r) {
            for (auto it = r.apps.begin(); it != r.apps.end(); ++it)
                if (metabase_names_equal(it->name, narrow(app))) {
                    r.apps.erase(it);
                    return S_OK;
                }
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        });
    }
    // Lists the application first if it is missing, so EnableApplication need not come before.
    // Adding a group twice succeeds without a second entry.
    HRESULT AddDependency(const gtw_syswchar_t* app, const gtw_syswchar_t* group) override {
        return edit([&](Rows& r) {
            Rows::App* a = r.application(narrow(app));
            if (a == nullptr) {
                r.apps.push_back({narrow(app), {}});
                a = &r.apps.back();
            }
            // Groups are compared exactly, unlike application names, which go through
            // metabase_names_equal.
            for (const auto& g : a->groups)
                if (g == narrow(group))
                    return S_OK;
            a->groups.push_back(narrow(group));
            return S_OK;
        });
    }
    // The application keeps its row when the last group goes; it is then written as the name and a
    // semicolon.
    HRESULT RemoveDependency(const gtw_syswchar_t* app, const gtw_syswchar_t* group) override {
        return edit([&](Rows& r) {
            Rows::App* a = r.application(narrow(app));
            if (a == nullptr)
                return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
            for (auto it = a->groups.begin(); it != a->groups.end(); ++it)
                if (*it == narrow(group)) {
                    a->groups.erase(it);
                    return S_OK;
                }
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        });
    }
    HRESULT EnableWebServiceExtension(const gtw_syswchar_t* group) override { return allowGroup(group, true); }
    HRESULT DisableWebServiceExtension(const gtw_syswchar_t* group) override { return allowGroup(group, false); }
    HRESULT EnableExtensionFile(const gtw_syswchar_t* path) override { return allowFile(path, true); }
    HRESULT DisableExtensionFile(const gtw_syswchar_t* path) override { return allowFile(path, false); }
    HRESULT AddExtensionFile(const gtw_syswchar_t* path, const VARIANT& allowed, const gtw_syswchar_t* group,
                             const VARIANT& deletable, const gtw_syswchar_t* description) override {
        if ((allowed.vt & ~VT_BYREF) != VT_BOOL || (deletable.vt & ~VT_BYREF) != VT_BOOL)
            return DISP_E_TYPEMISMATCH;
        const auto flag = [](const VARIANT& v) {
            return ((v.vt & VT_BYREF) != 0 && v.pvarVal != nullptr ? v.pvarVal->boolVal : v.boolVal) ==
                   VARIANT_TRUE;
        };
        return edit([&](Rows& r) {
            // The path identifies a file record, so a second record for it is refused even if the
            // group differs.
            if (r.file(narrow(path)) != nullptr)
                return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
            r.files.push_back({flag(allowed), narrow(path), flag(deletable), narrow(group), narrow(description)});
            return S_OK;
        });
    }
    HRESULT DeleteExtensionFileRecord(const gtw_syswchar_t* path) override {
        return edit([&](Rows& r) {
            for (auto it = r.files.begin(); it != r.files.end(); ++it)
                if (metabase_names_equal(it->path, narrow(path))) {
                    r.files.erase(it);
                    return S_OK;
                }
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        });
    }
    HRESULT QueryGroupIDStatus(const gtw_syswchar_t* group, VARIANT* out) override {
        const std::string g = narrow(group);
        // Gives the names of the applications that depend on the group, not a status flag; the
        // break keeps an application from appearing twice.
        return listed(out, [&](const Rows& r) {
            std::vector<std::string> apps;
            for (const auto& a : r.apps)
                for (const auto& d : a.groups)
                    if (d == g) {
                        apps.push_back(a.name);
                        break;
                    }
            return apps;
        });
    }

  private:
    // The two list properties in parsed form. listed and edit read the rows from the node, and
    // edit turns them back into text with write, so read and write must agree on the format.
    struct Rows {
        struct File {
            bool allowed;
            std::string path;
            bool deletable;
            std::string group, description;
        };
        struct App {
            std::string name;
            std::vector<std::string> groups;
        };
        std::vector<File> files;
        std::vector<App> apps;

        // Cuts s into at most max pieces; the last keeps any further separators. With max 5,
        // "1,p,0,g,x,y" gives 1, p, 0, g and "x,y", which lets a description contain commas. An
        // empty s gives one empty piece.
        static std::vector<std::string> split(const std::string& s, char sep, size_t max) {
            std::vector<std::string> out;
            size_t at = 0;
            while (out.size() + 1 < max) {
                const size_t p = s.find(sep, at);
                if (p == std::string::npos)
                    break;
                out.push_back(s.substr(at, p - at));
                at = p + 1;
            }
            out.push_back(s.substr(at));
            return out;
        }
        void read(const MetabaseNode& node) {
            if (const MetabaseProperty* p = node.property("WebSvcExtRestrictionList"))
                for (const auto& row : p->value.list) {
                    const auto f = split(row, ',', 5);
                    // Rows with fewer than five fields are left out, and a flag is true for
                    // exactly "1".
                    if (f.size() == 5)
                        files.push_back({f[0] == "1", f[1], f[2] == "1", f[3], f[4]});
                }
            if (const MetabaseProperty* p = node.property("ApplicationDependencies"))
                for (const auto& row : p->value.list) {
                    const auto f = split(row, ';', 2);
                    App a{f[0], {}};
                    // The empty test matters because split would give one empty group: "app;"
                    // means an application without groups.
                    if (f.size() == 2 && !f[1].empty())
                        a.groups = split(f[1], ',', SIZE_MAX);
                    apps.push_back(a);
                }
        }
        // Rebuilds both properties whole, also the one the edit did not touch. An application with
        // groups g1 and g2 becomes "app;g1,g2".
        void write(MetabaseNode* node) const {
            MetabaseValue files_, apps_;
            files_.type = apps_.type = VT_ARRAY | VT_VARIANT;
            for (const auto& f : files)
                files_.list.push_back(std::string(f.allowed ? "1" : "0") + "," + f.path + "," +
                                      (f.deletable ? "1" : "0") + "," + f.group + "," + f.description);
            for (const auto& a : apps) {
                std::string row = a.name + ";";
                for (size_t i = 0; i < a.groups.size(); ++i)
                    row += (i > 0 ? "," : "") + a.groups[i];
                apps_.list.push_back(row);
            }
            node->setProperty("WebSvcExtRestrictionList", files_);
            node->setProperty("ApplicationDependencies", apps_);
        }
        App* application(const std::string& name) {
            for (auto& a : apps)
                if (metabase_names_equal(a.name, name))
                    return &a;
            return nullptr;
        }
        File* file(const std::string& path) {
            for (auto& f : files)
                if (metabase_names_equal(f.path, path))
                    return &f;
            return nullptr;
        }
        std::vector<std::string> applicationNames() const {
            std::vector<std::string> out;
            for (const auto& a : apps)
                out.push_back(a.name);
            return out;
        }
        // Several files may share a group, so the result holds a group once, in the order of first
        // appearance.
        std::vector<std::string> groups() const {
            std::vector<std::string> out;
            for (const auto& f : files) {
                bool seen = false;
                for (const auto& g : out)
                    seen = seen || g == f.group;
                if (!seen)
                    out.push_back(f.group);
            }
            return out;
        }
    };

    // Reads the rows under the lock and lets pick choose the texts, so a listing reflects the
    // store at that moment and not the object's property cache.
    template <class F>
    HRESULT listed(VARIANT* out, F pick) {
        if (out == nullptr)
            return E_POINTER;
        Metabase& m = Metabase::instance();
        auto held = m.lock();
        MetabaseNode* node = nullptr;
        const HRESULT hr = locate(m, m_components, &node);
        if (FAILED(hr))
            return hr;
        Rows rows;
        rows.read(*node);
        *out = text_list(pick(rows));
        return S_OK;
    }

    // Runs change on parsed copies. If it fails the node has not been touched; if it succeeds both
    // lists are written back and saved under the same lock. The object's m_cache is not updated,
    // so Get may show older lists until GetInfo.
    template <class F>
    HRESULT edit(F change) {
        Metabase& m = Metabase::instance();
        auto held = m.lock();
        MetabaseNode* node = nullptr;
        HRESULT hr = locate(m, m_components, &node);
        if (FAILED(hr))
            return hr;
        Rows rows;
        rows.read(*node);
        hr = change(rows);
        if (FAILED(hr))
            return hr;
        rows.write(node);
        return save(m);
    }

    HRESULT allowGroup(const gtw_syswchar_t* group, bool allowed) {
        return edit([&](Rows& r) {
            // Switches every file of the group; a group without files is reported as not found,
            // and then nothing is saved.
            bool any = false;
            for (auto& f : r.files)
                if (f.group == narrow(group)) {
                    f.allowed = allowed;
                    any = true;
                }
            return any ? S_OK : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        });
    }

    HRESULT allowFile(const gtw_syswchar_t* path, bool allowed) {
        return edit([&](Rows& r) {
            Rows::File* f = r.file(narrow(path));
            if (f == nullptr)
                return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
            f->allowed = allowed;
            return S_OK;
        });
    }

    // Writes the store; after a failed write the tree in memory is read again from the file.
    static HRESULT save(Metabase& m) {
        const HRESULT hr = m.save();
        // The tree in memory already holds the rejected change, so it must not serve further
        // reads.
        if (FAILED(hr))
            m.forget();
        return hr;
    }

    static HRESULT text(const std::string& value, std::u16string* out) {
        if (out == nullptr)
            return E_POINTER;
        *out = ks_utf8_to_utf16(value);
        return S_OK;
    }

    std::atomic<ULONG> m_refs{1};
    std::vector<std::string> m_components;
    std::string m_cls;
    bool m_committed;
    bool m_cached = false;
    std::vector<MetabaseProperty> m_cache;
    // Names put since the last load or save; their values are in m_cache.
    std::vector<std::string> m_dirty;
};

HRESULT bind_node(const std::vector<std::string>& components, const GUID& iid, void** out) {
    std::string cls;
    std::vector<std::string> path;
    {
        Metabase& m = Metabase::instance();
        auto held = m.lock();
        MetabaseNode* node = nullptr;
        const HRESULT hr = locate(m, components, &node);
        if (FAILED(hr))
            return hr;
        cls = node->cls;
        // The object names its path as the store spells it.
        MetabaseNode* at = &m.root();
        for (const auto& c : components) {
            at = at->child(c);
            path.push_back(at->name);
        }
    }
    // Answers a container request on a leaf class with a property error, before QueryInterface
    // would say E_NOINTERFACE.
    if (iid == IID_IADsContainer && !is_container(cls))
        return E_ADS_PROPERTY_NOT_SUPPORTED;
    auto* object = new MetabaseObject(path, cls, true);
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// The admin base over the same store: "LM" is "LocalHost".
class AdminBase final : public RefCounted<IMSAdminBase> {
  public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        return offer(static_cast<IMSAdminBase*>(this), iid, out, {&IID_IUnknown, &IID_IMSAdminBase_W});
    }
    HRESULT GetDataPaths(METADATA_HANDLE handle, const gtw_syswchar_t* path, DWORD id, DWORD type,
                         DWORD size, gtw_syswchar_t* buffer, DWORD* required) override {
        // A null buffer is allowed with size 0, the way to ask for the needed size first.
        if (path == nullptr || required == nullptr || (buffer == nullptr && size > 0))
            return E_INVALIDARG;
        if (handle != METADATA_MASTER_ROOT_HANDLE || id != MD_SCRIPT_MAPS || type != MULTISZ_METADATA)
            return MD_ERROR_DATA_NOT_FOUND;
        std::string p = narrow(path);
        while (!p.empty() && p.front() == '/')
            p.erase(0, 1);
        while (!p.empty() && p.back() == '/')
            p.pop_back();
        std::vector<std::string> components;
        if (!metabase_split_path("IIS://" + p, &components) || !metabase_names_equal(components[0], "LM"))
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        components[0] = "LocalHost";
        std::u16string out;
        {
            Metabase& m = Metabase::instance();
            auto held = m.lock();
            MetabaseNode* node = nullptr;
            const HRESULT hr = locate(m, components, &node);
            if (FAILED(hr))
                return hr;
            std::string prefix = "/LM";
            for (size_t i = 1; i < components.size(); ++i)
                prefix += "/" + components[i];
            collect(*node, prefix, &out);
        }
        // The closing NUL ends the list of NUL-terminated paths. A single hit /LM/W3SVC/ needs 10
        // characters, its NUL and this one, 12 in total; no hit still needs 1.
        out += u'\0';
        // Counted in 16-bit units, not bytes, and reported even if the buffer turns out too small,
        // so the caller can retry with the right size.
        const auto need = static_cast<DWORD>(out.size());
        *required = need;
        if (size < need)
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::copy(out.begin(), out.end(), buffer);
        return S_OK;
    }

  private:
    // Depth first, a node before its children. Only script maps set on the node itself count, and
    // each path gets a closing slash.
    static void collect(const MetabaseNode& node, const std::string& path, std::u16string* out) {
        if (node.property("ScriptMaps") != nullptr) {
            *out += ks_utf8_to_utf16(path + "/");
            *out += u'\0';
        }
        for (const auto& c : node.children)
            collect(*c, path + "/" + c->name, out);
    }
};

class AdminBaseFactory final : public RefCounted<IClassFactory> {
  public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        return offer(static_cast<IClassFactory*>(this), iid, out, {&IID_IUnknown, &IID_IClassFactory});
    }
    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
        if (out == nullptr)
            return E_POINTER;
        if (outer != nullptr)
            return E_NOINTERFACE;
        auto* base = new AdminBase;
        const HRESULT hr = base->QueryInterface(iid, out);
        base->Release();
        return hr;
    }
};

// ---- COM apartments, per thread ----
thread_local int t_comStarts = 0;
thread_local DWORD t_comMode = 0;

std::mutex g_versionMutex;
bool g_versionSet = false;
DWORD g_major = 6, g_minor = 1;

}  // namespace

// Drops just the loaded mark; the tree itself stays until the next load, which locate triggers.
// save calls this with the store's lock held.
void Metabase::forget() {
    m_loaded = false;
}

// Counts nested starts on a thread. The first fixes the mode; a repeat in the same mode gives
// S_FALSE and needs its own CoUninitialize, while another mode fails and adds nothing to the
// count.
HRESULT CoInitializeEx(void*, DWORD mode) {
    if (t_comStarts > 0) {
        if (mode != t_comMode)
            return RPC_E_CHANGED_MODE;
        ++t_comStarts;
        return S_FALSE;
    }
    t_comMode = mode;
    t_comStarts = 1;
    return S_OK;
}

// Surplus calls are ignored, so the count cannot go below zero. At zero the next start may choose
// a new mode.
void CoUninitialize() {
    if (t_comStarts > 0)
        --t_comStarts;
}

// Knows one class, the admin base, and returns a factory for it; the two unnamed arguments are
// ignored.
HRESULT CoGetClassObject(const GUID& clsid, DWORD, void*, const GUID& iid, void** out) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!(clsid == CLSID_MSAdminBase_W))
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new AdminBaseFactory;
    const HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

HRESULT ADsGetObject(const gtw_syswchar_t* path, const GUID& iid, void** out) {
    if (path == nullptr || out == nullptr)
        return E_POINTER;
    *out = nullptr;
    std::vector<std::string> components;
    if (!metabase_split_path(narrow(path), &components))
        return E_ADS_BAD_PATHNAME;
    // Schema paths are answered from the fixed table without touching the store, so they work even
    // when the metabase cannot be read. A path with more or fewer than three components goes to
    // the store.
    if (components.size() == 3 && metabase_names_equal(components[0], "LocalHost") &&
        metabase_names_equal(components[1], "Schema")) {
        const SchemaRow* row = schema_row(components[2]);
        if (row == nullptr)
            return E_ADS_PROPERTY_NOT_SUPPORTED;
        auto* cls = new SchemaClass(row);
        const HRESULT hr = cls->QueryInterface(iid, out);
        cls->Release();
        return hr;
    }
    return bind_node(components, iid, out);
}

HRESULT ADsBuildEnumerator(IADsContainer* container, IEnumVARIANT** out) {
    if (container == nullptr || out == nullptr)
        return E_POINTER;
    IUnknown* e = nullptr;
    HRESULT hr = container->get__NewEnum(&e);
    if (FAILED(hr))
        return hr;
    // On success out holds a reference of its own, so the one from get__NewEnum is given back
    // whatever the result.
    hr = e->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(out));
    e->Release();
    return hr;
}

HRESULT ADsEnumerateNext(IEnumVARIANT* e, ULONG count, VARIANT* out, ULONG* fetched) {
    if (e == nullptr)
        return E_POINTER;
    return e->Next(count, out, fetched);
}

HRESULT ADsFreeEnumerator(IEnumVARIANT* e) {
    if (e == nullptr)
        return E_POINTER;
    e->Release();
    return S_OK;
}

// Returns an empty text for a code without a row, so the caller needs its own wording for that.
std::string adsi_error_text(HRESULT hr) {
    struct Row {
        HRESULT hr;
        const char* text;
    };
    static const Row rows[] = {
        {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The path was not found."},
        {E_ACCESSDENIED, "Access is denied."},
        {E_OUTOFMEMORY, "There is not enough memory."},
        {E_INVALIDARG, "An argument is not valid."},
        {E_NOTIMPL, "The operation is not implemented."},
        {E_NOINTERFACE, "The object does not offer the interface asked for."},
        {E_POINTER, "A pointer argument is missing."},
        {E_FAIL, "The operation failed."},
        {HRESULT_FROM_WIN32(ERROR_DUP_NAME), "The name is already in use."},
        {HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), "The object already exists."},
        {HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "The buffer is too small."},
        {E_ADS_BAD_PATHNAME, "The directory path is not valid."},
        {E_ADS_PROPERTY_NOT_SUPPORTED, "The property is not supported."},
        {MD_ERROR_DATA_NOT_FOUND, "The metabase holds no such data."},
        {RPC_E_CHANGED_MODE, "The thread's apartment mode cannot change once set."},
        {DISP_E_TYPEMISMATCH, "The value is of another type."},
        {DISP_E_BADINDEX, "The index is out of bounds."},
        {CLASS_E_CLASSNOTAVAILABLE, "The class is not available."},
    };
    // The detail belongs to the thread that met the failure, so ask on that thread. It is not
    // cleared by later successes and describes the latest failed load there.
    if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA))
        return t_lastDetail.empty() ? "The data is not valid." : t_lastDetail;
    for (const auto& r : rows)
        if (r.hr == hr)
            return r.text;
    return std::string();
}

void adsi_windows_version(DWORD* major, DWORD* minor) {
    std::lock_guard<std::mutex> held(g_versionMutex);
    // A version from the setter wins, then a readable KS_WINDOWS_VERSION, then the default 6.1.
    DWORD a = g_major, b = g_minor;
    if (!g_versionSet) {
        const char* v = getenv("KS_WINDOWS_VERSION");
        unsigned x = 0, y = 0;
        // Both numbers are needed: 10.0 gives 10 and 0, while a bare 10 leaves the default in
        // place.
        if (v != nullptr && sscanf(v, "%u.%u", &x, &y) == 2) {
            a = x;
            b = y;
        }
    }
    if (major != nullptr)
        *major = a;
    if (minor != nullptr)
        *minor = b;
}

// Holds for the whole process; from then on the environment is no longer consulted.
void adsi_set_windows_version(DWORD major, DWORD minor) {
    std::lock_guard<std::mutex> held(g_versionMutex);
    g_versionSet = true;
    g_major = major;
    g_minor = minor;
}
