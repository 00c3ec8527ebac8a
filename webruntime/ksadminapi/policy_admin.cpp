// The policy store's objects through the administration API: ACLs, action groups and their
// actions, object spaces and protected objects, kept in the policy file. A change loads the
// file under an exclusive lock, makes the change, reads the result back with the policy
// reader (nothing is stored that the servers could not load) and replaces the file at once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ksauthzn/policy_store.h"
#include "platform/ksutil/stanza_line.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "webruntime/ksadminapi/admin_objects.h"
#include "webruntime/ksadminapi/ksadminapi.h"

namespace {

// The stanza that maps each action group's name to a string of action letters. The entry "primary"
// stands in it too, but group_letters keeps it out of reach of the calls on named groups.
constexpr char kGroups[] = "action-groups";
// The two objects on which a caller needs the right to manage. Changes to ACLs and action groups,
// and attaching an ACL to an object, go by the first; creating and deleting objects goes by the
// second.
constexpr char kManageAcls[] = "/Management/ACL";
constexpr char kManageObjects[] = "/Management/Object";

// Gives a failure answer and passes its result on, so that callers can return it directly. The
// reason is set after the answer, on the response that the answer has filled; a caller that passed
// no response gets only the return value.
int fail(kqadmin_response* resp, uint32_t code, const std::string& text, int reason = 0) {
    int r = kqadmin_answer(resp, KQADMIN_FAILURE, code, text.c_str());
    if (reason != 0 && resp != nullptr) {
        kqadmin_set_reason(*resp, reason);
    }
    return r;
}

// A name that can stand as a stanza name or entry key of the policy file.
bool plain_name(const char* name) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        // Without the cast, bytes above 0x7f would be negative where char is signed and would be
        // taken for control characters; as it is, names in UTF-8 pass.
        auto c = static_cast<unsigned char>(*p);
        // These characters have a meaning in the stanza file, and a line break would begin a new
        // line of it. A name such as "x]" followed by a line break and "[acl:y" could otherwise
        // write a stanza of its own.
        if (c < 0x20 || c == 0x7f || strchr("=[]#;", c) != nullptr) {
            return false;
        }
    }
    // Blanks at either end are refused, blanks inside are not: "/KSWebGTW/www one" is a usable
    // name.
    return ks_trim_blanks(name).size() == strlen(name);
}

// A value that stays one value of one entry: no control character, no comment.
bool plain_value(const char* value) {
    if (value == nullptr) {
        return false;
    }
    for (const char* p = value; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // Brackets and "=" are allowed here, unlike in a name, because permissions such as
        // "T[KSWebGTW]r" need them. An empty value passes as well, so callers may give an empty
        // description.
        if (c < 0x20 || c == 0x7f || c == '#') {
            return false;
        }
    }
    return ks_trim_blanks(value).size() == strlen(value);
}

// An object name as the file keeps it: absolute, no empty segment, no trailing "/".
bool object_name(const char* name) {
    if (!plain_name(name) || name[0] != '/') {
        return false;
    }
    std::string_view n(name);
    // The root is the one name that may end in "/". back() is defined here because plain_name has
    // already refused the empty name.
    return n == "/" || (n.find("//") == std::string_view::npos && n.back() != '/');
}

// What a change reports to edit_policy. With kFailed the change must already have given the
// failure answer, since edit_policy then returns without adding one.
enum class Edit { kStore, kUnchanged, kFailed };

// Holds the administration lock of the policy file while it lives.
class PolicyLock {
  public:
    explicit PolicyLock(const std::string& file) {
        // The lock is on a file beside the policy, not on the policy itself: a store replaces the
        // policy file, and a lock on the replaced one would not hold back a process that opens the
        // new one. O_CLOEXEC keeps a program started meanwhile from inheriting the lock.
        m_fd = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Waits until any other holder is done. The lock belongs to this one open() call, so a
        // second PolicyLock on the same file in the same thread would wait for itself; a change
        // run by edit_policy must not take it again.
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    // Closing the descriptor gives up the lock. The lock file itself stays for the next holder.
    ~PolicyLock() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // A copy would close the same descriptor a second time and release the lock too early.
    PolicyLock(const PolicyLock&) = delete;
    PolicyLock& operator=(const PolicyLock&) = delete;
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// Turns the two exceptions of the stanza reader into failure answers, so that callers need to test
// only the result. Invalid content is reported as path, line number and text.
bool load_policy(const std::string& path, ZStanzaFileProperties* p, kqadmin_response* resp) {
    try {
        p->load(path.c_str());
        return true;
    } catch (const ZIOException& e) {
        fail(resp, KQADMIN_E_POLICY,
             "The policy file " + path + " cannot be read: " + strerror(e.getErrorNumber()));
    } catch (const ZInvalidDataException& e) {
        fail(resp, KQADMIN_E_POLICY,
             path + ":" + std::to_string(e.getLineNumber()) + ": " + e.getText());
    }
    return false;
}

// Runs one change of the policy file for a context that may manage `guard`.
template <class Change>
int edit_policy(kqadmin_context ctx, const char* guard, kqadmin_response* resp, Change change) {
    // The right is checked before the lock is taken, so a caller without it neither waits for
    // others nor creates the lock file.
    if (!kqadmin_may_manage(ctx, guard, resp)) {
        return KQADMIN_FAILURE;
    }
    std::string path = ksazn::default_policy_file();
    // Held until the function returns, over load, change and store. If the file were loaded before
    // the lock was held, a change stored by somebody else in between would be overwritten.
    PolicyLock lock(path);
    if (!lock.held()) {
        return fail(resp, KQADMIN_E_POLICY, "The policy file " + path + " cannot be locked");
    }
    ZStanzaFileProperties p;
    if (!load_policy(path, &p, resp)) {
        return KQADMIN_FAILURE;
    }
    // The change works on the loaded copy only, so returning on failure drops whatever it has done
    // and leaves the file as it was.
    Edit e = change(p);
    if (e == Edit::kFailed) {
        return KQADMIN_FAILURE;
    }
    if (e == Edit::kStore) {
        std::string error;
        // This is where references between stanzas are checked, for all changes alike. An ACL
        // entry with an undeclared action letter, for example, is refused here with
        // KQADMIN_E_POLICY and not by the call that sets the entry.
        if (!ksazn::read_policy_text(p.toText(), path, &error)) {
            return fail(resp, KQADMIN_E_POLICY, "The change would leave the policy unreadable: " +
                                                    error);
        }
        try {
            p.store(path.c_str());
        } catch (const ZIOException& ex) {
            return fail(resp, KQADMIN_E_POLICY, "The policy file " + path +
                                                    " cannot be written: " +
                                                    strerror(ex.getErrorNumber()));
        }
    }
    return kqadmin_answer(resp, KQADMIN_SUCCESS);
}

// Reads the policy file for a login context (lists need no right to change anything).
bool read_policy(kqadmin_context ctx, ZStanzaFileProperties* p, kqadmin_response* resp) {
    // An open context without a user is refused as well, since reading the policy takes a login.
    if (ctx == nullptr || !ctx->open || ctx->user == nullptr) {
        fail(resp, KQADMIN_E_NO_CONTEXT, "A login context is needed");
        return false;
    }
    if (kqadmin_unreachable(resp)) {
        return false;
    }
    std::string path = ksazn::default_policy_file();
    PolicyLock lock(path);
    return load_policy(path, p, resp);
}

// The prefixes keep the two kinds apart in one file: the ACL web is the stanza "acl:web", the
// object /web is "object:/web".
std::string acl_stanza(const char* acl) { return std::string("acl:") + acl; }
std::string object_stanza(const char* name) { return std::string("object:") + name; }

// Answers and returns kFailed in one step, so that a change can return the call itself.
Edit no_acl(kqadmin_response* resp, const char* acl) {
    fail(resp, KQADMIN_E_NO_ACL, std::string("The ACL '") + acl + "' does not exist");
    return Edit::kFailed;
}

// Sets one entry of an ACL, replacing an entry of the same subject in any case.
int set_acl_entry(kqadmin_context ctx, const char* acl, const std::string& key,
                  const char* permissions, kqadmin_response* resp) {
    // The key arrives with its prefix, so an empty group would pass here as "group:". That is why
    // the group and user setters check the bare name before they build the key.
    if (!plain_name(acl) || !plain_name(key.c_str()) || !plain_value(permissions)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable argument");
    }
    return edit_policy(ctx, kManageAcls, resp, [&](ZStanzaFileProperties& p) {
        std::string s = acl_stanza(acl);
        if (!p.hasStanza(s.c_str())) {
            return no_acl(resp, acl);
        }
        // Entries of the subject are removed in whatever case they were written before the new one
        // is set in lower case. Setting "KQ-Admin" and then "kq-admin" leaves one group:kq-admin
        // entry, with the second permissions.
        std::string lower = ks_lower_ascii(key);
        for (const std::string& k : p.entryNames(s.c_str())) {
            if (ks_lower_ascii(k) == lower) {
                p.removeEntry(s.c_str(), k.c_str());
            }
        }
        p.setProperty(s.c_str(), lower.c_str(), permissions);
        return Edit::kStore;
    });
}

// The letters of a named action group, or false when there is none of that name.
bool group_letters(const ZStanzaFileProperties& p, const char* group, std::string* letters) {
    // "primary" holds the letters that are used without a group name. Reporting it as absent keeps
    // the calls for named groups from listing, extending or deleting it.
    if (strcmp(group, "primary") == 0) {
        return false;
    }
    const char* v = p.getProperty(kGroups, group);
    // Only a missing entry means that there is no such group; a group just created exists with no
    // letters, so callers go by the result and not by the letters.
    if (v == nullptr) {
        return false;
    }
    *letters = v;
    return true;
}

Edit no_action_group(kqadmin_response* resp, const char* group) {
    fail(resp, KQADMIN_E_NO_ACTION_GROUP,
         std::string("The action group '") + group + "' does not exist");
    return Edit::kFailed;
}

// Object spaces are the declared objects that the file marks so.
bool is_object_space(const ZStanzaFileProperties& p, const std::string& stanza) {
    // An object without this entry is a plain protected object.
    const char* v = p.getProperty(stanza.c_str(), "object-space");
    return v != nullptr && ks_lower_ascii(v) == "yes";
}

int create_object(kqadmin_context ctx, const char* name, int type, const char* description,
                  bool space, kqadmin_response* resp) {
    if (!object_name(name) || type < 0 || !plain_value(description)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable argument");
    }
    return edit_policy(ctx, kManageObjects, resp, [&](ZStanzaFileProperties& p) {
        std::string s = object_stanza(name);
        // Object spaces and plain objects share the "object:" stanzas, so one kind blocks the
        // other from taking its name. Only the code of the answer depends on which kind was asked
        // for.
        if (p.hasStanza(s.c_str())) {
            fail(resp, space ? KQADMIN_E_OBJSPACE_EXISTS : KQADMIN_E_EXISTS,
                 std::string("The object '") + name + "' exists already", 1);
            return Edit::kFailed;
        }
        p.addStanza(s.c_str());
        p.setProperty(s.c_str(), "type", std::to_string(type).c_str());
        // An empty description writes no entry at all.
        if (*description != '\0') {
            p.setProperty(s.c_str(), "description", description);
        }
        if (space) {
            p.setProperty(s.c_str(), "object-space", "yes");
        }
        return Edit::kStore;
    });
}

}  // namespace

extern "C" int kqadmin_acl_create(kqadmin_context ctx, const char* acl, kqadmin_response* resp) {
    if (!plain_name(acl)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable ACL name");
    }
    return edit_policy(ctx, kManageAcls, resp, [&](ZStanzaFileProperties& p) {
        std::string s = acl_stanza(acl);
        if (p.hasStanza(s.c_str())) {
            fail(resp, KQADMIN_E_EXISTS, std::string("The ACL '") + acl + "' exists already", 1);
            return Edit::kFailed;
        }
        p.addStanza(s.c_str());
        return Edit::kStore;
    });
}

extern "C" int kqadmin_acl_delete(kqadmin_context ctx, const char* acl, kqadmin_response* resp) {
    if (!plain_name(acl)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable ACL name");
    }
    return edit_policy(ctx, kManageAcls, resp, [&](ZStanzaFileProperties& p) {
        std::string s = acl_stanza(acl);
        if (!p.hasStanza(s.c_str())) {
            return no_acl(resp, acl);
        }
        // Does not look for objects that still name the ACL; the read-back in edit_policy refuses
        // the deletion while there are any.
        p.deleteStanza(s.c_str());
        return Edit::kStore;
    });
}

extern "C" int kqadmin_acl_setdescription(kqadmin_context ctx, const char* acl,
                                          const char* description, kqadmin_response* resp) {
    return set_acl_entry(ctx, acl, "description", description, resp);
}

extern "C" int kqadmin_acl_setgroup(kqadmin_context ctx, const char* acl, const char* group,
                                    const char* permissions, kqadmin_response* resp) {
    if (!plain_name(group)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable group name");
    }
    return set_acl_entry(ctx, acl, std::string("group:") + group, permissions, resp);
}

extern "C" int kqadmin_acl_setuser(kqadmin_context ctx, const char* acl, const char* user,
                                   const char* permissions, kqadmin_response* resp) {
    if (!plain_name(user)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable user name");
    }
    return set_acl_entry(ctx, acl, std::string("user:") + user, permissions, resp);
}

extern "C" int kqadmin_acl_setanyother(kqadmin_context ctx, const char* acl,
                                       const char* permissions, kqadmin_response* resp) {
    return set_acl_entry(ctx, acl, "any-other", permissions, resp);
}

extern "C" int kqadmin_acl_setunauth(kqadmin_context ctx, const char* acl,
                                     const char* permissions, kqadmin_response* resp) {
    return set_acl_entry(ctx, acl, "unauthenticated", permissions, resp);
}

extern "C" int kqadmin_action_group_create(kqadmin_context ctx, const char* group,
                                           kqadmin_response* resp) {
    // "primary" must be refused by name here: group_letters reports it as absent, so the check for
    // an existing group would let it through and an empty value would be added to it.
    if (!plain_name(group) || strcmp(group, "primary") == 0 || strchr(group, ':') != nullptr) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable action group name");
    }
    return edit_policy(ctx, kManageAcls, resp, [&](ZStanzaFileProperties& p) {
        std::string letters;
        if (group_letters(p, group, &letters)) {
            fail(resp, KQADMIN_E_EXISTS,
                 std::string("The action group '") + group + "' exists already", 1);
            return Edit::kFailed;
        }
        // The empty value is what makes the group exist, so that actions can be added to it
        // afterwards.
        p.addValue(kGroups, group, "");
        return Edit::kStore;
    });
}

extern "C" int kqadmin_action_group_delete(kqadmin_context ctx, const char* group,
                                           kqadmin_response* resp) {
    if (!plain_name(group)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable action group name");
    }
    return edit_policy(ctx, kManageAcls, resp, [&](ZStanzaFileProperties& p) {
        std::string letters;
        if (!group_letters(p, group, &letters)) {
            return no_action_group(resp, group);
        }
        p.removeEntry(kGroups, group);
        // The descriptions of the actions go with the group; a later group of the same name would
        // otherwise start with them.
        p.deleteStanza((std::string("action-info:") + group).c_str());
        return Edit::kStore;
    });
}

extern "C" int kqadmin_action_list_in_group(kqadmin_context ctx, const char* group,
                                            uint32_t* count, char*** actions,
                                            kqadmin_response* resp) {
    if (count == nullptr || actions == nullptr || group == nullptr) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    *count = 0;
    *actions = nullptr;
    // The outputs are cleared by now, so a failure from here on leaves the caller with count 0 and
    // a null list.
    ZStanzaFileProperties p;
    if (!read_policy(ctx, &p, resp)) {
        return KQADMIN_FAILURE;
    }
    std::string letters;
    if (!group_letters(p, group, &letters)) {
        no_action_group(resp, group);
        return KQADMIN_FAILURE;
    }
    std::vector<std::string> list;
    // Each letter becomes a string of its own, in stored order: "rmp" is handed out as "r", "m",
    // "p".
    for (char c : ks_trim_blanks(letters)) {
        list.emplace_back(1, c);
    }
    if (!kqadmin_hand_out(list, count, actions)) {
        return fail(resp, KQADMIN_E_POLICY, "No memory");
    }
    return kqadmin_answer(resp, KQADMIN_SUCCESS);
}

extern "C" int kqadmin_action_create_in_group(kqadmin_context ctx, const char* action,
                                              const char* description, const char* type,
                                              const char* group, kqadmin_response* resp) {
    // The length is tested before the letter is looked up. The type may hold no blank because the
    // first blank in the stored text separates it from the description.
    if (action == nullptr || strlen(action) != 1 || ksazn::action_bit(action[0]) < 0 ||
        !plain_name(type) || strchr(type, ' ') != nullptr || !plain_name(group) ||
        !plain_value(description)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable argument");
    }
    return edit_policy(ctx, kManageAcls, resp, [&](ZStanzaFileProperties& p) {
        std::string letters;
        if (!group_letters(p, group, &letters)) {
            return no_action_group(resp, group);
        }
        // The search minds case, so "m" and "M" are two actions.
        if (letters.find(action[0]) != std::string::npos) {
            fail(resp, KQADMIN_E_EXISTS,
                 std::string("The action group '") + group + "' has the action '" + action + "'",
                 1);
            return Edit::kFailed;
        }
        p.setProperty(kGroups, group, (std::string(ks_trim_blanks(letters)) + action).c_str());
        // Type "HTTP" with description "Read it" is stored as "HTTP Read it" under the action's
        // letter; without a description it is just "HTTP", with no blank at the end.
        std::string info = std::string(type) + (*description != '\0' ? " " : "") + description;
        p.setProperty((std::string("action-info:") + group).c_str(), action, info.c_str());
        return Edit::kStore;
    });
}

extern "C" int kqadmin_objectspace_create(kqadmin_context ctx, const char* name, int type,
                                          const char* description, kqadmin_response* resp) {
    return create_object(ctx, name, type, description, true, resp);
}

extern "C" int kqadmin_objectspace_delete(kqadmin_context ctx, const char* name,
                                          kqadmin_response* resp) {
    if (!object_name(name)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable object space name");
    }
    return edit_policy(ctx, kManageObjects, resp, [&](ZStanzaFileProperties& p) {
        std::string s = object_stanza(name);
        // An object that exists but is not marked as a space gets the same answer as one that does
        // not exist.
        if (!p.hasStanza(s.c_str()) || !is_object_space(p, s)) {
            fail(resp, KQADMIN_E_NO_OBJECT,
                 std::string("The object space '") + name + "' does not exist");
            return Edit::kFailed;
        }
        // The slash ends the comparison at a whole segment: deleting /KSWebGTW takes /KSWebGTW/a,
        // be it a space or a plain object, but leaves /KSWebGTWx.
        std::string below = s + "/";
        for (const std::string& k : p.keyNames()) {
            if (k == s || k.rfind(below, 0) == 0) {
                p.deleteStanza(k.c_str());
            }
        }
        return Edit::kStore;
    });
}

extern "C" int kqadmin_objectspace_list(kqadmin_context ctx, uint32_t* count, char*** names,
                                        kqadmin_response* resp) {
    if (count == nullptr || names == nullptr) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    *count = 0;
    *names = nullptr;
    ZStanzaFileProperties p;
    if (!read_policy(ctx, &p, resp)) {
        return KQADMIN_FAILURE;
    }
    std::vector<std::string> list;
    for (const std::string& k : p.keyNames()) {
        if (k.rfind("object:", 0) == 0 && is_object_space(p, k)) {
            // Cuts off "object:", which is 7 characters long, and leaves the object's name.
            list.push_back(k.substr(7));
        }
    }
    // Sorted, so the answer does not depend on the order of the stanzas in the file.
    std::sort(list.begin(), list.end());
    if (!kqadmin_hand_out(list, count, names)) {
        return fail(resp, KQADMIN_E_POLICY, "No memory");
    }
    return kqadmin_answer(resp, KQADMIN_SUCCESS);
}

extern "C" int kqadmin_protobj_create(kqadmin_context ctx, const char* name, int type,
                                      const char* description, kqadmin_response* resp) {
    return create_object(ctx, name, type, description, false, resp);
}

extern "C" int kqadmin_protobj_delete(kqadmin_context ctx, const char* name,
                                      kqadmin_response* resp) {
    if (!object_name(name)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable object name");
    }
    return edit_policy(ctx, kManageObjects, resp, [&](ZStanzaFileProperties& p) {
        std::string s = object_stanza(name);
        if (!p.hasStanza(s.c_str())) {
            fail(resp, KQADMIN_E_NO_OBJECT,
                 std::string("The object '") + name + "' does not exist");
            return Edit::kFailed;
        }
        // Only this stanza goes; objects below it stay, unlike in kqadmin_objectspace_delete. The
        // mark of an object space is not looked at, so a space can be deleted here too.
        p.deleteStanza(s.c_str());
        return Edit::kStore;
    });
}

extern "C" int kqadmin_protobj_attachacl(kqadmin_context ctx, const char* object,
                                         const char* acl, kqadmin_response* resp) {
    if (!object_name(object) || !plain_name(acl)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable argument");
    }
    // Attaching needs the right on ACLs, not the one on objects.
    return edit_policy(ctx, kManageAcls, resp, [&](ZStanzaFileProperties& p) {
        if (!p.hasStanza(acl_stanza(acl).c_str())) {
            return no_acl(resp, acl);
        }
        // Replaces the ACL that the object had, so an object names one at most. The object itself
        // is not looked up first.
        p.setProperty(object_stanza(object).c_str(), "acl", acl);
        return Edit::kStore;
    });
}
