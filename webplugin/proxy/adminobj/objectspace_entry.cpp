/*
 * Merges what several registrants report about one object name and turns it into either a conflict
 * warning or one protected-object description. All changes of records but changeType go through
 * fileRecord or the copying constructor, and an empty record list marks an entry that is not
 * initialized, whatever m_name holds. The order of the records matters, since it decides which one
 * is described and which ones a warning names.
 */
#include "webplugin/proxy/adminobj/objectspace_entry.h"

#include "webplugin/proxy/admin/task_handler.h"

namespace {

// Null data gives an empty string whatever the length says, because std::string must not be built
// from a null pointer with a length.
std::string text(const GTWStringRef& ref) {
    return std::string(ref.getData() != nullptr ? ref.getData() : "",
                       ref.getData() != nullptr ? static_cast<size_t>(ref.getLen()) : 0);
}

std::string text(const GTWString& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "",
                       s.getData() != nullptr ? static_cast<size_t>(s.getLen()) : 0);
}

bool container(GTWObjectspaceEntry::objectTypes t) {
    return t == GTWObjectspaceEntry::GTW_OBJ_DIRECTORY ||
           t == GTWObjectspaceEntry::GTW_OBJ_CONTAINER;
}

}  // namespace

GTWObjectspaceEntry::GTWObjectspaceEntry(const GTWStringRef& name,
                                         const GTWStringRef& description, objectTypes type,
                                         bool attachable, const GTWString& registrant) {
    set(name, description, type, attachable, registrant);
}

GTWObjectspaceEntry::GTWObjectspaceEntry(const GTWObjectspaceEntry& other,
                                         const GTWString& registrant) {
    // Copying from an entry without records leaves this one without records too, so getName
    // answers kNotInitialized.
    if (other.m_records.empty()) {
        return;
    }
    const Record* r = other.find(registrant);
    Record copy = r != nullptr ? *r : Record{text(registrant), "", GTW_OBJ_NONE, true};
    try {
        m_name = other.m_name;
        m_records.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        // A constructor has no status to return, so running out of memory shows as an entry
        // without records.
        m_records.clear();
    }
}

// The result points into the vector and is valid only until a record is added. Null means that the
// registrant has not reported.
const GTWObjectspaceEntry::Record* GTWObjectspaceEntry::find(const GTWString& registrant) const {
    const std::string key = text(registrant);
    for (const Record& r : m_records) {
        if (r.registrant == key) {
            return &r;
        }
    }
    return nullptr;
}

GTWObjectspaceEntry::Record* GTWObjectspaceEntry::find(const GTWString& registrant) {
    return const_cast<Record*>(static_cast<const GTWObjectspaceEntry*>(this)->find(registrant));
}

uint32_t GTWObjectspaceEntry::fileRecord(const GTWStringRef& name, Record record) {
    try {
        const std::string given = text(name);
        // The name is set before the record is stored. Should storing fail for lack of memory, the
        // list is still empty and the next first record sets the name again.
        if (m_records.empty()) {
            m_name = given;
        } else if (given != m_name) {
            return kInvalid;
        }
        for (Record& r : m_records) {
            if (r.registrant == record.registrant) {
                // Replaced in place, so a registrant that reports again keeps its position in the
                // order.
                r = std::move(record);
                return 0;
            }
        }
        m_records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    return 0;
}

uint32_t GTWObjectspaceEntry::set(const GTWStringRef& name, const GTWStringRef& description,
                                  objectTypes type, bool attachable,
                                  const GTWString& registrant) {
    // The strings of the Record are built before fileRecord is entered, so its own handler would
    // not catch their bad_alloc.
    try {
        return fileRecord(name, Record{text(registrant), text(description), type, attachable});
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

uint32_t GTWObjectspaceEntry::set(const GTWObjectspaceEntry& other, const GTWString& registrant) {
    const Record* r = other.find(registrant);
    if (r == nullptr) {
        return kInvalid;
    }
    // The record is passed by value, and that copy can throw here, outside the handler in
    // fileRecord.
    try {
        return fileRecord(
            GTWStringRef(other.m_name.data(), static_cast<int32_t>(other.m_name.size()), false),
            *r);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

uint32_t GTWObjectspaceEntry::getName(GTWStringRef& out) const {
    if (m_records.empty()) {
        return kNotInitialized;
    }
    out.set(m_name.data(), static_cast<int32_t>(m_name.size()), false);
    return 0;
}

uint32_t GTWObjectspaceEntry::getName(GTWString& out) const {
    if (m_records.empty()) {
        return kNotInitialized;
    }
    return out.assign(m_name.data(), static_cast<int32_t>(m_name.size())) ? 0 : kNoMemory;
}

uint32_t GTWObjectspaceEntry::getDescription(GTWString& out, const GTWString& registrant) const {
    const Record* r = find(registrant);
    if (r == nullptr) {
        return kInvalid;
    }
    return out.assign(r->description.data(), static_cast<int32_t>(r->description.size()))
               ? 0
               : kNoMemory;
}

bool GTWObjectspaceEntry::getPolicyAttachable(const GTWString& registrant) const {
    const Record* r = find(registrant);
    // A registrant without a record counts as attachable, the same as the default in Record.
    return r == nullptr || r->attachable;
}

GTWObjectspaceEntry::objectTypes GTWObjectspaceEntry::getType(const GTWString& registrant) const {
    const Record* r = find(registrant);
    return r != nullptr ? r->type : GTW_OBJ_NONE;
}

// Changes an existing record only. The new type can create or remove a conflict, so results taken
// earlier from getAznObject or conflictingUsage no longer hold.
uint32_t GTWObjectspaceEntry::changeType(objectTypes type, const GTWString& registrant) {
    Record* r = find(registrant);
    if (r == nullptr) {
        return kInvalid;
    }
    r->type = type;
    return 0;
}

bool GTWObjectspaceEntry::hasData() const {
    for (const Record& r : m_records) {
        if (r.type != GTW_OBJ_NONE) {
            return true;
        }
    }
    return false;
}

// Equal types conflict as well: two files under one name clash, while a directory and a container
// do not. GTW_OBJ_FILE_DIRECTORY is not among the containers here, so it conflicts with a
// directory.
bool GTWObjectspaceEntry::conflictingTypes(objectTypes a, objectTypes b) {
    if (a == GTW_OBJ_NONE || b == GTW_OBJ_NONE) {
        return false;
    }
    return !(container(a) && container(b));
}

bool GTWObjectspaceEntry::conflictingUsage() const {
    // Starting without a type lets the first record pass, as that conflicts with nothing.
    objectTypes previous = GTW_OBJ_NONE;
    for (const Record& r : m_records) {
        if (conflictingTypes(previous, r.type)) {
            return true;
        }
        previous = r.type;
    }
    return false;
}

uint32_t GTWObjectspaceEntry::getConflictMessage(std::string& out, const char* locale) const {
    if (!conflictingUsage()) {
        return kInvalid;
    }
    const Record& first = m_records.front();
    for (size_t i = 1; i < m_records.size(); ++i) {
        const Record& other = m_records[i];
        // With a directory, a container and a file in this order, the container is passed over and
        // the warning names the first and third registrants, with types 4 and 2.
        if (conflictingTypes(first.type, other.type)) {
            return GTWAdminTaskHandler::appendFormattedLocaleCatMsg(
                out, kConflictWarning, locale, m_name.c_str(), first.registrant.c_str(),
                warningType(first.type), other.registrant.c_str(), warningType(other.type));
        }
    }
    return kInvalid;
}

azn_pobj_t GTWObjectspaceEntry::getAznObject() {
    if (m_records.empty() || conflictingUsage()) {
        return nullptr;
    }
    // The first record is the fallback for an entry in which no record has a type. With an untyped
    // record followed by a program, the program is described, as type 3.
    const Record* chosen = &m_records.front();
    for (const Record& r : m_records) {
        if (r.type != GTW_OBJ_NONE) {
            chosen = &r;
            break;
        }
    }
    // The description borrows its strings from this entry and lives in a member that the next call
    // overwrites. The casts only satisfy the C structure; the caller must neither free nor change
    // the strings.
    m_aznObject.name = const_cast<char*>(m_name.c_str());
    m_aznObject.type = descriptionType(chosen->type);
    m_aznObject.description = const_cast<char*>(chosen->description.c_str());
    m_aznObject.attachable = chosen->attachable ? 1 : 0;
    return &m_aznObject;
}

// These numbers are not the enumerators' values: 2 means a file here but is GTW_OBJ_DIRECTORY in
// the enum, so a plain cast would give the wrong type.
GTWObjectspaceEntry::objectTypes GTWObjectspaceEntry::convertToNewType(int type) {
    switch (type) {
        case 2:
            return GTW_OBJ_FILE;
        case 3:
            return GTW_OBJ_PROGRAM;
        case 4:
            return GTW_OBJ_DIRECTORY;
        default:
            return GTW_OBJ_OTHER;
    }
}

// Not reversible through convertToNewType: a container becomes 4, which converts back to a
// directory, and no type becomes 0, which converts to GTW_OBJ_OTHER.
int GTWObjectspaceEntry::descriptionType(objectTypes type) {
    switch (type) {
        case GTW_OBJ_FILE:
            return 2;
        case GTW_OBJ_DIRECTORY:
        case GTW_OBJ_CONTAINER:
        case GTW_OBJ_FILE_DIRECTORY:
            return 4;
        case GTW_OBJ_PROGRAM:
            return 3;
        case GTW_OBJ_OTHER:
            return 16;
        default:
            return 0;
    }
}

// Differs from the description number for one type only: GTW_OBJ_FILE_DIRECTORY is 2 in a warning
// but 4 in a description.
int GTWObjectspaceEntry::warningType(objectTypes type) {
    return type == GTW_OBJ_FILE_DIRECTORY ? 2 : descriptionType(type);
}
