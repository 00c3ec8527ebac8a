// GTWObjectspaceEntry: one object name of the protected object space as the object-space
// handlers report it, one record per reporting handler (the registrant). Two records conflict
// unless one has no type or both are containers; a conflicting entry is shown as a warning,
// any other as the protected-object description of one record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"

class GTWObjectspaceEntry {
  public:
    enum objectTypes {
        GTW_OBJ_NONE = 0,
        GTW_OBJ_FILE = 1,
        GTW_OBJ_DIRECTORY = 2,
        GTW_OBJ_CONTAINER = 3,
        GTW_OBJ_PROGRAM = 4,
        GTW_OBJ_FILE_DIRECTORY = 5,
        GTW_OBJ_OTHER = 6
    };
    static constexpr uint32_t kNoMemory = 0x35F0200C;
    static constexpr uint32_t kNotInitialized = 0x35F02010;
    static constexpr uint32_t kInvalid = 0x35F02035;
    static constexpr uint32_t kConflictWarning = 0x35F02456;

    GTWObjectspaceEntry() = default;
    GTWObjectspaceEntry(const GTWStringRef& name, const GTWStringRef& description,
                        objectTypes type, bool attachable, const GTWString& registrant);
    // The other entry's record of the registrant (an empty one of no type when it has none).
    GTWObjectspaceEntry(const GTWObjectspaceEntry& other, const GTWString& registrant);
    GTWObjectspaceEntry(const GTWObjectspaceEntry&) = delete;
    GTWObjectspaceEntry& operator=(const GTWObjectspaceEntry&) = delete;

    // Files or replaces the registrant's record. The first record fixes the name; a record
    // for another name is refused (kInvalid).
    uint32_t set(const GTWStringRef& name, const GTWStringRef& description, objectTypes type,
                 bool attachable, const GTWString& registrant);
    // Copies the other entry's record of the registrant; kInvalid when it has none.
    uint32_t set(const GTWObjectspaceEntry& other, const GTWString& registrant);

    // kNotInitialized while the entry has no record.
    uint32_t getName(GTWStringRef& out) const;
    uint32_t getName(GTWString& out) const;
    uint32_t getDescription(GTWString& out, const GTWString& registrant) const;
    bool getPolicyAttachable(const GTWString& registrant) const;
    objectTypes getType(const GTWString& registrant) const;
    uint32_t changeType(objectTypes type, const GTWString& registrant);
    // Whether a record holds a type.
    bool hasData() const;
    // Whether two neighbouring records conflict.
    bool conflictingUsage() const;
    // Appends the localised warning of the first record and the first one conflicting with it;
    // kInvalid (nothing appended) when there is none.
    uint32_t getConflictMessage(std::string& out, const char* locale) const;
    // The description of the first record holding a type (the first record when none does);
    // null for a conflicting entry or one without records. Valid while the entry is unchanged.
    azn_pobj_t getAznObject();

    // A site-list object line's type: 2 file, 3 program, 4 directory, any other "other".
    static objectTypes convertToNewType(int type);
    // The type number of a description and of a warning.
    static int descriptionType(objectTypes type);
    static int warningType(objectTypes type);

  private:
    struct Record {
        std::string registrant;
        std::string description;
        objectTypes type = GTW_OBJ_NONE;
        bool attachable = true;
    };
    const Record* find(const GTWString& registrant) const;
    Record* find(const GTWString& registrant);
    uint32_t fileRecord(const GTWStringRef& name, Record record);
    static bool conflictingTypes(objectTypes a, objectTypes b);

    std::string m_name;
    std::vector<Record> m_records;  // in the order the registrants first reported
    azn_pobj_desc m_aznObject{};
};
