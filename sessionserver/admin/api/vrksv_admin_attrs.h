// The attribute lists of the administration operations: VRKSVAdminInAttrList builds a request's
// AttributeList from texts and integers; VRKSVAdminOutAttrLists searches an answer's lists by
// attribute name, walks repeated attributes and converts values, logging missing or malformed
// data through the client component. Both belong to one operation object, used by one thread.
#pragma once

#include <cstdint>

#include "sessionserver/admin/api/dsess_admin_stub.h"

namespace vrksv_admin_status {
inline constexpr uint32_t noMemory = 0x38C52097u;
inline constexpr uint32_t noMoreEntries = 0x38C52098u;
inline constexpr uint32_t badFormatLogged = 0x38C52130u;  // logged with operation and attribute
inline constexpr uint32_t unexpectedData = 0x38C52131u;
inline constexpr uint32_t missingLogged = 0x38C52132u;  // logged with operation and attribute
inline constexpr uint32_t incompleteData = 0x38C52133u;
}  // namespace vrksv_admin_status

// The request's list: attributes in the order of their first addition, each holding every
// value added under its name. Names and values are copies the list owns.
class VRKSVAdminInAttrList : public AttributeList {
  public:
    VRKSVAdminInAttrList() = default;
    VRKSVAdminInAttrList(const VRKSVAdminInAttrList&) = delete;
    VRKSVAdminInAttrList& operator=(const VRKSVAdminInAttrList&) = delete;
    ~VRKSVAdminInAttrList() { clear(); }

    // Room for n more attributes; 0.
    uint32_t reserve(int n);
    // Empties the list (when it had room) and makes room for n attributes; 0.
    uint32_t reset(int n);
    void clear();
    // 0, or 0x38C52097 when the list is full or memory runs out (nothing of the call stays).
    uint32_t addValues(const char* name, const char* const* values, int n);
    uint32_t add(const char* name, const char* value) { return addValues(name, &value, 1); }
    // "0x%x", or "-0x%x" of the magnitude for a negative number.
    uint32_t addInt(const char* name, int32_t value);

    int capacity() const { return capacity_; }

  private:
    int capacity_ = 0;
};

// Where a search through an answer stands. Names are not copied.
struct VRKSVAdminSearchPos {
    const char* attrName = nullptr;
    const char* opName = nullptr;
    int listIndex = -1;
    int attrIndex = 0;
    bool allLists = false;
    Attribute* current = nullptr;
};

class VRKSVAdminOutAttrLists {
  public:
    VRKSVAdminOutAttrLists() = default;
    VRKSVAdminOutAttrLists(const VRKSVAdminOutAttrLists&) = delete;
    VRKSVAdminOutAttrLists& operator=(const VRKSVAdminOutAttrLists&) = delete;
    ~VRKSVAdminOutAttrLists() { release(); }

    // Takes the answer (freeing an earlier one) and starts the built-in position afresh.
    void setResponse(DSessExecuteResponse* response);
    const DSessExecuteResponse* response() const { return response_; }

    // Finds the first attribute of the name from the position's list on (every following list
    // too when all is true). Not found: 0x38C52098 when quiet, else 0x38C52132 is logged and
    // 0x38C52133 returned. A null position is the built-in one.
    uint32_t find(const char* op, const char* name, bool quiet, bool all,
                  VRKSVAdminSearchPos* pos = nullptr);
    // The next attribute of the position's name; 0x38C52098 when there is none.
    uint32_t findNext(VRKSVAdminSearchPos* pos = nullptr);
    // The current attribute's values (the answer's own texts).
    uint32_t getValues(char*** values, int* count, VRKSVAdminSearchPos* pos = nullptr);
    int getValueCount(VRKSVAdminSearchPos* pos = nullptr);
    int getListCount() const;
    // The first value as a whole decimal number.
    uint32_t getInt(int32_t* out, VRKSVAdminSearchPos* pos = nullptr);
    // The first value as a whole number of C notation (0x hexadecimal, leading 0 octal).
    uint32_t getUInt(uint32_t* out, VRKSVAdminSearchPos* pos = nullptr);
    void release();

  private:
    VRKSVAdminSearchPos* at(VRKSVAdminSearchPos* pos) { return pos != nullptr ? pos : &pos_; }
    // Step 2 of a search: from the position's list and attribute index on.
    bool scan(VRKSVAdminSearchPos* p);
    uint32_t badFormat(const VRKSVAdminSearchPos* p);

    DSessExecuteResponse* response_ = nullptr;
    VRKSVAdminSearchPos pos_;
};
