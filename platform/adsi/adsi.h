// The directory service interfaces of the IIS metabase, over the metabase file of the IIS
// stand-in host (platform/adsi/metabase.h). An object is a node of the tree, bound by its path
// "IIS://LocalHost/W3SVC/1/Root"; it carries a property cache (Get and Put work on the cache,
// GetInfo reloads it from the store, SetInfo writes it back), a container interface when its
// class holds children, and a schema class. Objects made by Create exist in the store only
// after their SetInfo. Every change that reaches the store rewrites the file by rename.
//
// Interfaces are reference counted: a call that hands out an interface adds a reference the
// caller releases. Texts are UTF-16; the file holds UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/adsi/com_base.h"
#include "platform/ksutil/utf16.h"

// ---- results of the directory service layer ----
inline constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000u);
inline constexpr HRESULT E_ADS_PROPERTY_NOT_SUPPORTED = static_cast<HRESULT>(0x80005006u);
inline constexpr HRESULT MD_ERROR_DATA_NOT_FOUND = static_cast<HRESULT>(0x800CC801u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

// ---- VARIANT ----
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// Safe-array features: the kind of element the array holds.
inline constexpr USHORT FADF_BSTR = 0x100;
inline constexpr USHORT FADF_UNKNOWN = 0x200;
inline constexpr USHORT FADF_DISPATCH = 0x400;
inline constexpr USHORT FADF_VARIANT = 0x800;

class IUnknown;
class IDispatch;
struct VARIANT;

// An array of texts (FADF_BSTR) or of variants (FADF_VARIANT); interface arrays hold only a
// count here. One bound pair per dimension.
struct SAFEARRAY {
    USHORT cDims = 1;
    USHORT fFeatures = FADF_BSTR;
    std::vector<int32_t> lowerBounds{0};
    std::vector<int32_t> counts{0};
    std::vector<std::u16string> texts;
    std::vector<VARIANT> variants;
};

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    int64_t llVal = 0;                  // every integer kind, as given
    VARIANT_BOOL boolVal = VARIANT_FALSE;
    std::u16string bstrVal;
    std::shared_ptr<SAFEARRAY> parray;  // VT_ARRAY
    IDispatch* pdispVal = nullptr;      // VT_DISPATCH: a reference the variant holds
    VARIANT* pvarVal = nullptr;         // VT_BYREF: the value referred to (not owned)

    VARIANT() = default;
    VARIANT(const VARIANT& o);
    VARIANT& operator=(const VARIANT& o);
    ~VARIANT();
};

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
// Changes v in place to the type asked for; only VT_DISPATCH from VT_UNKNOWN and the same type
// are possible.
HRESULT VariantChangeType(VARIANT* out, const VARIANT* in, USHORT flags, VARTYPE type);

// Safe-array access: the number of dimensions, the bounds of dimension dim (1-based), and the
// element at index (a std::u16string* for a text array, a VARIANT* for a variant array).
ULONG SafeArrayGetDim(const SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, ULONG dim, int32_t* bound);
HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, ULONG dim, int32_t* bound);
HRESULT SafeArrayGetElement(const SAFEARRAY* psa, const int32_t* index, void* out);

// ---- interfaces ----
struct GUID {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
    bool operator==(const GUID&) const = default;
};

extern const GUID IID_IUnknown;
extern const GUID IID_IDispatch;
extern const GUID IID_IADs;
extern const GUID IID_IADsContainer;
extern const GUID IID_IADsClass;
extern const GUID IID_IISWebService;
extern const GUID IID_IEnumVARIANT;
extern const GUID IID_IClassFactory;
extern const GUID IID_IMSAdminBase_W;
extern const GUID CLSID_MSAdminBase_W;

class IUnknown {
  public:
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    virtual ~IUnknown() = default;
};

class IDispatch : public IUnknown {};

class IADs : public IDispatch {
  public:
    virtual HRESULT get_Name(std::u16string* out) = 0;
    virtual HRESULT get_ADsPath(std::u16string* out) = 0;
    virtual HRESULT get_Class(std::u16string* out) = 0;
    virtual HRESULT get_Schema(std::u16string* out) = 0;
    virtual HRESULT Get(const gtw_syswchar_t* name, VARIANT* out) = 0;
    virtual HRESULT Put(const gtw_syswchar_t* name, const VARIANT& value) = 0;
    virtual HRESULT GetInfo() = 0;
    virtual HRESULT SetInfo() = 0;
};

class IADsContainer : public IDispatch {
  public:
    virtual HRESULT Create(const gtw_syswchar_t* cls, const gtw_syswchar_t* name, IDispatch** out) = 0;
    virtual HRESULT Delete(const gtw_syswchar_t* cls, const gtw_syswchar_t* name) = 0;
    virtual HRESULT get__NewEnum(IUnknown** out) = 0;
};

class IADsClass : public IDispatch {
  public:
    virtual HRESULT get_MandatoryProperties(VARIANT* out) = 0;
    virtual HRESULT get_OptionalProperties(VARIANT* out) = 0;
    virtual HRESULT get_PrimaryInterface(std::u16string* out) = 0;
};

class IEnumVARIANT : public IUnknown {
  public:
    virtual HRESULT Next(ULONG count, VARIANT* out, ULONG* fetched) = 0;
};

// The IIS web service node (W3SVC): web service extensions, their files, and the applications
// that depend on them. Each call changes the store at once.
class IISWebService : public IADs {
  public:
    virtual HRESULT ListApplications(VARIANT* out) = 0;
    virtual HRESULT ListWebServiceExtensions(VARIANT* out) = 0;
    virtual HRESULT ListExtensionFiles(VARIANT* out) = 0;
    virtual HRESULT EnableApplication(const gtw_syswchar_t* app) = 0;
    virtual HRESULT RemoveApplication(const gtw_syswchar_t* app) = 0;
    virtual HRESULT AddDependency(const gtw_syswchar_t* app, const gtw_syswchar_t* group) = 0;
    virtual HRESULT RemoveDependency(const gtw_syswchar_t* app, const gtw_syswchar_t* group) = 0;
    virtual HRESULT EnableWebServiceExtension(const gtw_syswchar_t* group) = 0;
    virtual HRESULT DisableWebServiceExtension(const gtw_syswchar_t* group) = 0;
    virtual HRESULT EnableExtensionFile(const gtw_syswchar_t* path) = 0;
    virtual HRESULT DisableExtensionFile(const gtw_syswchar_t* path) = 0;
    virtual HRESULT AddExtensionFile(const gtw_syswchar_t* path, const VARIANT& allowed,
                                     const gtw_syswchar_t* group, const VARIANT& deletable,
                                     const gtw_syswchar_t* description) = 0;
    virtual HRESULT DeleteExtensionFileRecord(const gtw_syswchar_t* path) = 0;
    virtual HRESULT QueryGroupIDStatus(const gtw_syswchar_t* group, VARIANT* out) = 0;
};

class IClassFactory : public IUnknown {
  public:
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
};

using METADATA_HANDLE = DWORD;
inline constexpr METADATA_HANDLE METADATA_MASTER_ROOT_HANDLE = 0;
inline constexpr DWORD MD_SCRIPT_MAPS = 6014;
inline constexpr DWORD MULTISZ_METADATA = 5;

// The admin base: the keys below a path that carry a property of their own.
class IMSAdminBase : public IUnknown {
  public:
    // Writes the keys ("/LM/W3SVC/1/ROOT/" form), each ended by a zero, the list ended by
    // another; a buffer of fewer than *required characters gives 0x8007007A with *required set.
    virtual HRESULT GetDataPaths(METADATA_HANDLE handle, const gtw_syswchar_t* path, DWORD id,
                                 DWORD type, DWORD size, gtw_syswchar_t* buffer, DWORD* required) = 0;
};

// ---- process ----
inline constexpr DWORD COINIT_MULTITHREADED = 0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 2;
inline constexpr DWORD CLSCTX_SERVER = 0x15;

// COM per thread: the first start answers S_OK, later ones in the same mode S_FALSE, one in
// the other mode RPC_E_CHANGED_MODE. Each successful start is ended by one CoUninitialize.
HRESULT CoInitializeEx(void* reserved, DWORD mode);
void CoUninitialize();
HRESULT CoGetClassObject(const GUID& clsid, DWORD context, void* server, const GUID& iid, void** out);

HRESULT ADsGetObject(const gtw_syswchar_t* path, const GUID& iid, void** out);
HRESULT ADsBuildEnumerator(IADsContainer* container, IEnumVARIANT** out);
HRESULT ADsEnumerateNext(IEnumVARIANT* e, ULONG count, VARIANT* out, ULONG* fetched);
HRESULT ADsFreeEnumerator(IEnumVARIANT* e);
HRESULT ADsBuildVarArrayStr(const gtw_syswchar_t* const* texts, DWORD count, VARIANT* out);

// The system text of a result, without line end; empty when there is none. A metabase that
// could not be read names its file and line.
std::string adsi_error_text(HRESULT hr);

// The Windows version the layer reports: the setting KS_WINDOWS_VERSION ("major.minor",
// default "6.1") unless a test set one.
void adsi_windows_version(DWORD* major, DWORD* minor);
void adsi_set_windows_version(DWORD major, DWORD minor);
// Whether the process runs under 32-bit emulation: never here.
inline bool adsi_is_wow64_process() { return false; }

