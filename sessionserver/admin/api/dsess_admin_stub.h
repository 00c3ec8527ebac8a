// The client stub of the session management server's administration service and its wire
// types. The service has one general operation, "execute": an operation name and a list of
// named, multi-valued attributes, answered by a result code and lists of attributes; and
// "getVersion", a list answered by a list. Texts are malloc'ed C strings, arrays are {pointer
// to item pointers, count}; the constructors clear every field and free nothing, and
// dsess_admin_free_* free a value with everything in it. A SOAP fault is thrown as
// VRWSOAPFaultException.
#pragma once

#include <memory>

#include "webruntime/soap/vrwsoap_stub.h"

inline constexpr const char* DSESS_ADMIN_NAMESPACE = "urn:kelvani:vr:dsess:admin";
inline constexpr const char* DSESS_ADMIN_DEFAULT_ENDPOINT =
    "http://localhost:9080/DSess/services/DSessAdmin";

// An XML Schema string array.
struct xsd__string_Array {
    char** m_Array = nullptr;
    int m_Size = 0;
};

class Attribute {
  public:
    char* getname() const { return name; }
    void setname(char* value) { name = value; }
    xsd__string_Array getvalues() const { return values; }
    void setvalues(xsd__string_Array value) { values = value; }

    char* name = nullptr;
    xsd__string_Array values;
};

struct Attribute_Array {
    Attribute** m_Array = nullptr;
    int m_Size = 0;
};

class AttributeList {
  public:
    Attribute_Array getattributes() const { return attributes; }
    void setattributes(Attribute_Array value) { attributes = value; }

    Attribute_Array attributes;
};

struct AttributeList_Array {
    AttributeList** m_Array = nullptr;
    int m_Size = 0;
};

class DSessExecuteResponse {
  public:
    AttributeList_Array getoutAttrs() const { return outAttrs; }
    void setoutAttrs(AttributeList_Array value) { outAttrs = value; }
    int getresult() const { return result; }
    void setresult(int value) { result = value; }

    AttributeList_Array outAttrs;
    int result = 0;
};

// Free a value read from the wire (or built alike) with its texts, arrays and items.
void dsess_admin_free_attribute(Attribute* a);
void dsess_admin_free_list(AttributeList* l);
void dsess_admin_free_response(DSessExecuteResponse* r);

class DSessAdmin : public VRWSOAPStub {
  public:
    DSessAdmin();
    // The protocol is kept for the interface: the endpoint's scheme chooses HTTP or HTTPS.
    DSessAdmin(const char* endpoint, int protocol);
    ~DSessAdmin() override;

    // Up to 8 texts ended by a null pointer (see VRWSOAPStub::setSecureSettings).
    void SetSecure(const char* first, ...);

    // A new answer owned by the caller, or null when no answer could be read.
    DSessExecuteResponse* execute(const char* request, const AttributeList* inAttrs);
    AttributeList* getVersion(const AttributeList* inAttrs);

    // The writers and readers of the wire form (also used by the fuzz target and the tests).
    // A null list is written as the element with xsi:nil="true".
    static void writeList(VRWSOAPWriter& w, const char* element, const AttributeList* list);
    static void writeExecute(VRWSOAPWriter& w, const char* request, const AttributeList* inAttrs);
    // From the return element ("executeReturn", "getVersionReturn"); null for a null or nil one.
    static DSessExecuteResponse* readResponse(const VRWSOAPNode* ret);
    static AttributeList* readList(const VRWSOAPNode* node);
};
