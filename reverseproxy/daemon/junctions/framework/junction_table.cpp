/*
 * Lends out junctions by their point, with a count of uses, while other threads add, replace,
 * remove or load them. A look-up holds the list for reading, counts a use on its processor's own
 * line, then checks the entry's state word; releaseJunction or releaseAnywhere gives the use back.
 * A changer holds the table mutex, closes the entry, waits until its uses sum to zero, changes it
 * and opens it again. Look-ups that meet such a change sleep until the change sequence moves.
 * Locks are taken in the order listener mutex, table mutex, list lock. loadFromDatabase makes the
 * table active and removeAll ends that.
 */
#include "reverseproxy/daemon/junctions/framework/junction_table.h"

#include <sched.h>
#include <strings.h>
#include <sys/rseq.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/host_map.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "webruntime/webmsg/webmsg.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kNeedsReplicaSet = JCT_S_REPLICA_SET;

// A junction that offers HTTP beside another protocol counts as HTTP here, so two partners must
// differ in whether they have this bit at all.
bool serves_http(const Junction* j) { return (j->getProtocols() & JCT_PROTO_HTTP) != 0; }

}  // namespace

// Gives 0 for open and idle, 1 for open and in use, 2 while changing and 3 once deleted. The state
// word and the counts are read one after the other, so the answer is a snapshot that may be out of
// date at once.
int32_t JunctionTableEntry::state() const {
    uint64_t w = m_state.load();
    switch (w & kStateMask) {
        case kChanging:
            return 2;
        case kDeleted:
            return 3;
        default:
            return users() != 0 ? 1 : 0;
    }
}

int32_t JunctionTableEntry::users() const {
    // removeAll clears the per-processor counts of a doomed entry and frees their place for
    // another entry, so only the single count is right from then on. It includes the reference
    // that removeAll itself holds until it has stopped the junctions.
    if ((m_state.load() & kDoomed) != 0) {
        return static_cast<int32_t>(m_doomedUsers.load());
    }
    return static_cast<int32_t>(sumUsers());
}

namespace {

// The processor this thread runs on: the kernel keeps it in the thread's restartable-sequence
// area (one load); without that area, the system call's library form.
inline unsigned current_cpu() {
    // The area can be missing or too short for the field, so its size is checked before the load.
    // A negative cpu_id means that the thread has no valid number there, and the library call
    // answers instead.
    if (__rseq_size >= offsetof(struct rseq, cpu_id) + sizeof(uint32_t)) {
        const auto* area = reinterpret_cast<const volatile struct rseq*>(
            static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
        int32_t cpu = static_cast<int32_t>(area->cpu_id);
        if (cpu >= 0) {
            return static_cast<unsigned>(cpu);
        }
    }
    // A failure returns -1, which becomes a huge unsigned number; myUseLine takes the remainder by
    // kUseLines, so the index stays in range even then.
    return static_cast<unsigned>(sched_getcpu());
}

}  // namespace

inline std::atomic<int64_t>& JunctionTableEntry::myUseLine() {
    // The processor's own count; a thread moved meanwhile only shares a line for a moment.
    return m_use[(current_cpu() % kUseLines) * kUseBlock];
}

int64_t JunctionTableEntry::sumUsers() const {
    int64_t sum = 0;
    // Read on every request (the worker limits): the lines' loads one after the other.
#pragma GCC unroll 16
    for (unsigned line = 0; line < kUseLines; ++line) {
        sum += m_use[line * kUseBlock].load(std::memory_order_seq_cst);
    }
    return sum;
}

// The counts of kUseBlock entries, each line's side by side.
struct alignas(64) JunctionTable::UseBlock {
    // The first index is the line chosen by processor, the second is the entry's place within the
    // block. makeEntry, myUseLine and freeUsePlace all rely on this layout.
    std::atomic<int64_t> users[JunctionTableEntry::kUseLines][JunctionTableEntry::kUseBlock];
};

namespace {

// Use blocks of tables gone, for the next tables. They are never freed: a holder of a junction
// whose table went may still read its stale counts (users() races the clean-up) without harm.
std::mutex g_spareBlocksMutex;

// Callers hold g_spareBlocksMutex for as long as they use the returned vector.
std::vector<void*>& spare_blocks() {
    static auto* blocks = new std::vector<void*>();  // outlives every table, never destroyed
    return *blocks;
}

}  // namespace

JunctionTableEntry* JunctionTable::makeEntry(Junction* junction) {
    // Under the table mutex (or while loading, before the table serves).
    if (m_freeUses.empty()) {
        UseBlock* block = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_spareBlocksMutex);
            if (!spare_blocks().empty()) {
                // A block taken over is not cleared here: freeUsePlace has set the counts of each
                // used place back to zero, and new entries rely on that.
                block = static_cast<UseBlock*>(spare_blocks().back());
                spare_blocks().pop_back();
            }
        }
        if (block == nullptr) {
            block = new UseBlock();
        }
        uint32_t first = static_cast<uint32_t>(m_useBlocks.size()) * Entry::kUseBlock;
        m_useBlocks.push_back(block);
        // Places are pushed from high to low, so they are handed out in rising order. If kUseBlock
        // were 8, the second block would start at 8 and give out 8 first, then 9.
        for (uint32_t i = Entry::kUseBlock; i-- > 0;) {
            m_freeUses.push_back(first + i);
        }
    }
    uint32_t place = m_freeUses.back();
    m_freeUses.pop_back();
    std::atomic<int64_t>* use = &m_useBlocks[place / Entry::kUseBlock]->users[0][place % Entry::kUseBlock];
    return new Entry(junction, this, use, place);
}

void JunctionTable::freeUsePlace(Entry* e) {
    // Under the table mutex, once no use of the entry is taken or given back any more: the
    // place is reused with its counts at zero (each may be off zero while their sum is not).
    for (unsigned line = 0; line < Entry::kUseLines; ++line) {
        e->m_use[line * Entry::kUseBlock].store(0, std::memory_order_relaxed);
    }
    m_freeUses.push_back(e->m_usePlace);
}

// Needs the table mutex for the list of free places. The place is given back first because its
// number is read from the entry. The junction is not deleted here; callers have done that before.
void JunctionTable::dropEntry(Entry* e) {
    freeUsePlace(e);
    delete e;
}

// The length table starts with one unset slot, because lookupPrefix subtracts one from its size
// and an empty vector would make that wrap around.
JunctionTable::JunctionTable(const char* databaseDirectory, bool isVirtualHostTable)
    : m_pointLengths(1, false), m_database(databaseDirectory),
      m_isVirtualHostTable(isVirtualHostTable) {}

// removeAll gives back each listed entry's place with zeroed counts, so the blocks can pass to the
// next table as they are. An entry that a request still holds outlives the table; its table
// pointer is null by then and releaseAnywhere finishes it.
JunctionTable::~JunctionTable() {
    removeAll();
    std::lock_guard<std::mutex> lock(g_spareBlocksMutex);
    spare_blocks().insert(spare_blocks().end(), m_useBlocks.begin(), m_useBlocks.end());
}

size_t JunctionTable::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

// --- look-up ---

JunctionTableEntry* JunctionTable::lookupExact(std::string_view point) const {
    // Callers need the list's read hold or the table mutex. The index changes only under both the
    // mutex and the write hold, so either one keeps it still.
    auto it = m_index.find(point);
    return it != m_index.end() ? it->second : nullptr;
}

// Tries lengths from long to short and searches the index only for lengths that some point has.
// With the points "/" and "/app", the text "/app/x" starts at length 4, where the next character
// is '/', and gives "/app". For "/apple" the next character is 'l', so length 4 is passed over and
// length 1 gives "/".
JunctionTableEntry* JunctionTable::lookupPrefix(std::string_view text) const {
    // The candidates are the prefixes that end where the text ends or before a '/', and "/";
    // the longest one in the table wins.
    for (size_t k = std::min(text.size(), m_pointLengths.size() - 1) + 1; k-- > 0;) {
        if (!m_pointLengths[k]) {
            continue;
        }
        std::string_view prefix = text.substr(0, k);
        if (k == text.size() || text[k] == '/' || prefix == "/") {
            if (Entry* e = lookupExact(prefix)) {
                return e;
            }
        }
    }
    return nullptr;
}

// Runs under the table mutex and the write hold. Slot n of m_pointLengths tells whether some point
// has length n, so it must be renewed together with the index or lookupPrefix would pass over a
// point.
void JunctionTable::rebuildIndex() {
    m_index.clear();
    m_pointLengths.assign(1, false);
    for (Entry* e : m_entries) {
        const std::string& point = e->m_junction->getPoint();
        m_index.emplace(point, e);  // the earlier entry of a point wins
        if (m_pointLengths.size() <= point.size()) {
            m_pointLengths.resize(point.size() + 1, false);
        }
        m_pointLengths[point.size()] = true;
    }
}

// Compares addresses and never reads the entry, so a changer can ask about an entry that may have
// left the table while it slept.
bool JunctionTable::isListed(const Entry* e) const {
    return std::find(m_entries.begin(), m_entries.end(), e) != m_entries.end();
}

// Returns 0 with a use counted, which the caller must give back, or JCT_S_NOT_FOUND with a null
// junction when the table is inactive or nothing matches. It starts over until the entry is open
// or gone, so it can block for as long as a change lasts.
uint32_t JunctionTable::lookupUse(const char* text, bool exact, Junction** junction) {
    *junction = nullptr;
    std::string_view key = text != nullptr ? text : "";
    for (;;) {
        // Read before the entry is examined: if a change ends between here and the wait, the
        // number has moved and waitForChange returns at once instead of sleeping through the
        // wake-up.
        uint64_t seen = m_changeSeq.load();
        bool notify = false;
        bool closing = false;
        {
            ReadHoldGuard hold(m_listLock);
            // The flag is written only under the write hold, so the read hold already orders this
            // load and relaxed is enough.
            if (!m_active.load(std::memory_order_relaxed)) {
                return JCT_S_NOT_FOUND;
            }
            Entry* e = exact ? lookupExact(key) : lookupPrefix(key);
            if (e == nullptr) {
                return JCT_S_NOT_FOUND;
            }
            // Count first, then look at the state: a changer closes first, then sums, so either
            // it sees this use or this look-up sees the closing.
            std::atomic<int64_t>& line = e->myUseLine();
            line.fetch_add(1, std::memory_order_seq_cst);
            uint64_t w = e->m_state.load(std::memory_order_seq_cst);
            if ((w & (Entry::kStateMask | Entry::kClosing | Entry::kDoomed)) == Entry::kOpen) {
                *junction = e->m_junction;
                return 0;
            }
            closing = (w & Entry::kClosing) != 0;
            line.fetch_sub(1, std::memory_order_seq_cst);
            leaveEntry(e, &notify);
        }
        if (notify) {
            std::lock_guard<std::mutex> lock(m_mutex);
            bumpChange();
        }
        if (closing) {
            // The changer decides within a few loads: look again soon.
            sched_yield();
        } else {
            // Being changed or deleted: wait, without any hold, for the change to end.
            waitForChange(seen);
        }
    }
}

// The text must equal the point in full: "/app/" does not find the point "/app".
uint32_t JunctionTable::getJunction(const char* point, Junction** junction) {
    return lookupUse(point, true, junction);
}

uint32_t JunctionTable::findJunction(const char* url, Junction** junction) {
    return lookupUse(url, false, junction);
}

// Callers hold the table mutex. waitForChange tests the sequence under the same mutex, so a bump
// cannot fall between its test and its sleep.
void JunctionTable::bumpChange() {
    m_changeSeq.fetch_add(1);
    m_changed.notify_all();
}

// The caller looks the entry up again in any case, so a return after 100 ms without a change costs
// only one more look.
void JunctionTable::waitForChange(uint64_t seen) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(100),
                       [&] { return m_changeSeq.load() != seen; });
}

// --- release ---

void JunctionTable::leaveEntry(Entry* e, bool* notify) {
    // Under the list's read hold, just after a use was taken back (the entry cannot go before
    // the hold ends). A changer that waits for the users of an open entry needs a wake-up when
    // they are gone; the decrement came first, so either the changer's sum saw it or this sees
    // its mark. While the entry changes nobody waits for its users (those waiting for the
    // change are woken when it ends), so look-ups stepping back then wake nobody.
    uint64_t w = e->m_state.load(std::memory_order_seq_cst);
    if ((w & Entry::kWaiting) != 0 && (w & Entry::kStateMask) == Entry::kOpen) {
        *notify = e->sumUsers() == 0;
    }
    // The drain hint is read first and stays set in a table that is no previous generation,
    // so that releases write no line they share.
    if (!m_drainedHint.load(std::memory_order_relaxed) && e->sumUsers() == 0) {
        m_drainedHint.store(true);
    }
}

// Gives back one reference of an entry that has left its table. With two users at the time of
// removeAll the count starts at 3; removeAll takes it to 2, the first release to 1, and the
// release that sees 1 destroys the junction and the entry. A count already at zero is refused and
// never goes negative.
uint32_t JunctionTable::releaseDoomed(Entry* e) {
    int64_t n = e->m_doomedUsers.load();
    do {
        if (n <= 0) {
            return JCT_S_NOT_FOUND;
        }
    } while (!e->m_doomedUsers.compare_exchange_weak(n, n - 1));
    if (n == 1) {
        delete e->m_junction;
        delete e;
    }
    return 0;
}

uint32_t JunctionTable::releaseJunction(Junction* junction) {
    Entry* e = junction != nullptr ? junction->getTableEntry() : nullptr;
    if (e == nullptr) {
        return JCT_S_NOT_FOUND;
    }
    bool notify = false;
    bool handBack = false;
    {
        ReadHoldGuard hold(m_listLock);
        // removeAll clears m_table under the write hold, so what is seen here stays true until the
        // use has been taken back. The second test refuses a junction that the entry no longer
        // carries.
        if (e->m_table.load() != this || e->m_junction != junction) {
            return JCT_S_NOT_FOUND;
        }
        // An entry gets into the changing state only at a sum of zero, so a release that finds it
        // so comes from the changer, which has no use counted. Taking one back would make the sum
        // -1; the release ends the change instead.
        if ((e->m_state.load() & Entry::kStateMask) == Entry::kChanging && e->sumUsers() == 0) {
            handBack = true;
        } else {
            e->myUseLine().fetch_sub(1, std::memory_order_seq_cst);
            leaveEntry(e, &notify);
        }
    }
    // The mutex only outside the hold: a changer holds it while it waits for the list.
    if (handBack) {
        // The changer hands the entry back: its definition is written and it is idle again.
        std::unique_lock<std::mutex> lock(m_mutex);
        // Everything is checked anew, because between the end of the hold and the mutex the table
        // may have been emptied or the change ended by another thread.
        if (isListed(e) && (e->m_state.load() & Entry::kStateMask) == Entry::kChanging &&
            e->m_junction == junction) {
            writeDefinitionOf(junction, JCT_S_DB_WRITE_MSG);
            finishChange(e);
            notifyListeners(lock);
        }
        return 0;
    }
    if (notify) {
        std::lock_guard<std::mutex> lock(m_mutex);
        bumpChange();
    }
    return 0;
}

// Handles only entries that removeAll has detached, and returns false for one that still belongs
// to a table or now carries another junction.
bool JunctionTable::releaseOrphan(Junction* junction) {
    Entry* e = junction != nullptr ? junction->getTableEntry() : nullptr;
    if (e == nullptr || e->m_table.load() != nullptr || e->m_junction != junction) {
        return false;
    }
    releaseDoomed(e);
    return true;
}

// Chooses the release by the entry's table: an attached entry goes through the table's own counts,
// a detached one through the doomed count.
uint32_t JunctionTable::releaseAnywhere(Junction* junction) {
    Entry* e = junction != nullptr ? junction->getTableEntry() : nullptr;
    if (e == nullptr || e->m_junction != junction) {
        return JCT_S_NOT_FOUND;
    }
    JunctionTable* table = e->m_table.load();
    if (table != nullptr) {
        uint32_t status = table->releaseJunction(junction);
        // The table may have emptied itself meanwhile.
        return status == JCT_S_NOT_FOUND && releaseOrphan(junction) ? 0 : status;
    }
    return releaseDoomed(e);
}

// --- changes ---

void JunctionTable::addWaiter(Entry* e) {
    // m_waiters is guarded by the table mutex. kWaiting repeats "more than zero" in the state
    // word, where releases can see it without the mutex: of two waiters, the first sets the bit
    // and the last to leave clears it.
    if (e->m_waiters++ == 0) {
        e->m_state.fetch_or(Entry::kWaiting);
    }
}

void JunctionTable::dropWaiter(Entry* e) {
    if (--e->m_waiters == 0) {
        e->m_state.fetch_and(~Entry::kWaiting);
    }
}

bool JunctionTable::tryClose(Entry* e, uint64_t closedState) {
    // Under the table mutex, on an open entry that this changer waits on. Closing first makes
    // the sum final: a look-up counts before it looks at the state, so it either is in the sum
    // or sees the closing and steps back (its count may still be in the sum for a moment: look
    // a few times before giving up).
    uint64_t w = e->m_state.load() | Entry::kWaiting;
    // Plain stores lose no other bits here, because the state word is changed only under the table
    // mutex, which this changer holds throughout.
    e->m_state.store(w | Entry::kClosing, std::memory_order_seq_cst);
    for (int look = 0;; ++look) {
        if (e->sumUsers() == 0) {
            // w was read before kClosing was set, so this store also ends the closing. kWaiting
            // stays in the word until dropWaiter clears it.
            e->m_state.store((w & ~Entry::kStateMask) | closedState, std::memory_order_seq_cst);
            return true;
        }
        // That makes nine sums at most, with eight yields between them.
        if (look == 8) {
            break;
        }
        sched_yield();
    }
    // In use: open again. The last user to leave sees kWaiting and wakes the changer.
    e->m_state.store(w, std::memory_order_seq_cst);
    return false;
}

// On true the entry is in the changing state, no use is counted, and the caller must end the
// change with finishChange. The wait lets go of the mutex, so whatever the caller read from the
// table before may have changed. False means that the entry is deleted or no longer listed.
bool JunctionTable::acquireChange(Entry* e, std::unique_lock<std::mutex>& lock) {
    addWaiter(e);
    bool got = false;
    for (;;) {
        if (!isListed(e)) {
            // Only removeAll unlists an entry that has waiters, and it may be destroyed already,
            // so its waiter count is not touched here.
            return false;  // emptied from the table meanwhile
        }
        uint64_t state = e->m_state.load() & Entry::kStateMask;
        if (state == Entry::kDeleted) {
            break;
        }
        if (state == Entry::kOpen && tryClose(e, Entry::kChanging)) {
            got = true;
            break;
        }
        m_changed.wait(lock);
    }
    dropWaiter(e);
    // A remover may be waiting for m_waiters to reach zero, and without this wake-up it would
    // sleep on.
    bumpChange();
    return got;
}

// Open is the state with none of the mask's bits, so clearing them is enough. kWaiting survives,
// and the bump wakes both the next changer and the look-ups that stepped back.
void JunctionTable::finishChange(Entry* e) {
    e->m_state.fetch_and(~Entry::kStateMask);  // changing -> open
    bumpChange();
}

// A failure is logged but not returned: the change in memory stands even when the database did not
// take it.
void JunctionTable::writeDefinitionOf(Junction* junction, uint32_t logCode) {
    JunctionDefinition d;
    int32_t status = static_cast<int32_t>(junction->getDefinition(&d));
    if (status == 0) {
        m_database.writeJunction(&d, junction->getPoint().c_str(), &status);
    }
    if (status != 0) {
        JCT_LOG(VRW_SVC_ERROR, logCode, "%s%lx", junction->getPoint().c_str(),
                static_cast<unsigned long>(status));
    }
}

// A caller that finds a notification running only leaves a mark and returns, and the running
// thread reports its change, perhaps later. Otherwise the table mutex is let go in between, so
// callers must not rely on entries staying as they were across this call.
void JunctionTable::notifyListeners(std::unique_lock<std::mutex>& lock) {
    if (m_notifying) {
        m_renotify = true;
        return;
    }
    m_notifying = true;
    // The listener mutex is always taken before the table mutex: changes made meanwhile find
    // the notification running and make it start over.
    lock.unlock();
    std::unique_lock<std::mutex> listeners(m_listenerMutex);
    lock.lock();
    do {
        m_renotify = false;
        std::vector<JunctionTableListener*> list = m_listeners;
        for (JunctionTableListener* l : list) {
            if (m_renotify) {
                break;
            }
            // The listener runs without the table mutex and so can call the table. The listener
            // mutex is still held, so it must not add or remove listeners from inside the call:
            // that would lock the same mutex twice.
            lock.unlock();
            l->junctionTableChanged(this);
            lock.lock();
        }
    } while (m_renotify);
    listeners.unlock();
    m_notifying = false;
}

void JunctionTable::addListener(JunctionTableListener* listener) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listeners.push_back(listener);
}

// Waits for a running notification to end, so the listener can be destroyed after the return. If
// it was added twice, only the first registration goes.
void JunctionTable::removeListener(JunctionTableListener* listener) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end()) {
        m_listeners.erase(it);
    }
}

// Returns 0 if the pair rules hold. The junction with JCT_ISPARTNER names its main junction, which
// must exist, have the same virtual host and be on the other side of the HTTP test. The main
// junction lacks the flag but has a partner name once it is paired.
uint32_t JunctionTable::checkVirtualHostAdd(Junction* j, Entry* old) {
    const std::string& p = j->getPoint();
    Junction* oj = old != nullptr ? old->m_junction : nullptr;
    bool old_partnered = oj != nullptr && (oj->getFlags() & JCT_ISPARTNER) == 0 &&
                         !oj->getPartner().empty();
    if ((j->getFlags() & JCT_ISPARTNER) != 0) {
        Entry* pe = lookupExact(j->getPartner());
        if (pe == nullptr || (pe->m_state.load() & Entry::kStateMask) == Entry::kDeleted) {
            return JCT_S_VH_NO_PARTNER;
        }
        Junction* pj = pe->m_junction;
        if (j->getVirtualHost().empty() || pj->getVirtualHost().empty() ||
            strcasecmp(j->getVirtualHost().c_str(), pj->getVirtualHost().c_str()) != 0) {
            return JCT_S_VH_PARTNER_OTHER_HOST;
        }
        if (j->getPartner() == p) {
            return JCT_S_VH_PARTNER_SELF;
        }
        if (serves_http(j) == serves_http(pj)) {
            return JCT_S_VH_SAME_PROTOCOL;
        }
        // A partner name equal to this point passes, so a partner can be replaced by a new
        // junction under the same point.
        if (!pj->getPartner().empty() && pj->getPartner() != p) {
            return JCT_S_VH_IN_PARTNERSHIP;
        }
        if (old_partnered) {
            return JCT_S_VH_PARTNERED;
        }
    } else if (old_partnered) {
        // The partner of the old junction stays in place, so the replacement must keep the side
        // and the host on which the pair was accepted.
        if (serves_http(j) != serves_http(oj)) {
            return JCT_S_VH_REPLACE_PROTOCOL;
        }
        if (j->getVirtualHost().empty() || oj->getVirtualHost().empty() ||
            strcasecmp(j->getVirtualHost().c_str(), oj->getVirtualHost().c_str()) != 0) {
            return JCT_S_VH_REPLACE_HOST;
        }
    }
    return 0;
}

// Unties the main junction that the replaced partner named, then ties the new pair. Each change is
// finished before the next entry is acquired; holding two at once could leave two threads waiting
// for each other.
void JunctionTable::updatePartnersAfterAdd(Junction* j, Junction* replaced,
                                           std::unique_lock<std::mutex>& lk) {
    const std::string& p = j->getPoint();
    if (replaced != nullptr && (replaced->getFlags() & JCT_ISPARTNER) != 0 &&
        !replaced->getPartner().empty() && replaced->getPartner() != j->getPartner()) {
        Entry* pe = lookupExact(replaced->getPartner());
        if (pe != nullptr && acquireChange(pe, lk)) {
            pe->m_junction->setPartner("");
            pe->m_junction->setPartnerPort(0);
            writeDefinitionOf(pe->m_junction, JCT_S_VH_WRITE_MSG);
            finishChange(pe);
        }
    }
    if ((j->getFlags() & JCT_ISPARTNER) != 0 && !j->getPartner().empty()) {
        Entry* pe = lookupExact(j->getPartner());
        if (pe != nullptr && acquireChange(pe, lk)) {
            pe->m_junction->setPartner(p.c_str());
            pe->m_junction->setPartnerPort(j->getVirtualHostPort());
            // Read while the entry is still held for change, since another thread may alter or
            // remove it once the change is finished.
            uint16_t port = pe->m_junction->getVirtualHostPort();
            writeDefinitionOf(pe->m_junction, JCT_S_VH_WRITE_MSG);
            finishChange(pe);
            Entry* own = lookupExact(p);
            if (own != nullptr && acquireChange(own, lk)) {
                // No definition is written for this step; checkPartnerships sets both ports again
                // at each load.
                j->setPartnerPort(port);
                finishChange(own);
            }
        }
    }
}

// Adds the junction or replaces the one at the same point. On success the table owns it; on an
// error return it is not deleted here and stays with the caller. The definition goes to the
// database before the list changes, so a failed write leaves the list as it was.
uint32_t JunctionTable::addJunction(Junction* j) {
    if (j == nullptr) {
        return JCT_S_NOT_FOUND;
    }
    const std::string p = j->getPoint();
    // The duplicate host check asks the host map, whose rebuild takes the table mutex: it
    // runs before the mutex is taken.
    if (m_isVirtualHostTable) {
        if (HostMap* map = jct_daemon_host_map()) {
            std::string label;
            const char* name = j->getVirtualHostName(0);
            // A host that is already mapped is refused unless it belongs to this same point, as it
            // does when a junction is replaced.
            if (map->mapHost(serves_http(j) ? 1 : 2, name != nullptr ? name : "", &label) &&
                strcasecmp(label.c_str(), p.c_str()) != 0) {
                return JCT_S_VH_DUPLICATE_HOST;
            }
        }
    }
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_active.load()) {
        return JCT_S_NOT_FOUND;
    }
    Entry* old = lookupExact(p);
    if (m_isVirtualHostTable) {
        uint32_t status = checkVirtualHostAdd(j, old);
        if (status != 0) {
            return status;
        }
    } else if (p.empty() || p[0] != '/') {
        return JCT_S_ILLEGAL_POINT;
    }
    JunctionDefinition d;
    uint32_t status = j->getDefinition(&d);
    if (status != 0) {
        return status;
    }
    if (old != nullptr && !acquireChange(old, lk)) {
        old = nullptr;
    }
    int32_t written = JDB_OK;
    m_database.writeJunction(&d, p.c_str(), &written);
    if (written != JDB_OK) {
        JCT_LOG(VRW_SVC_ERROR, JCT_S_VH_WRITE_MSG, "%s%lx", p.c_str(),
                static_cast<unsigned long>(written));
        if (old != nullptr) {
            // The old junction goes back into service unchanged; without this, look-ups of its
            // point would wait for ever.
            finishChange(old);
        }
        return JCT_S_VH_WRITE;
    }
    Junction* replaced = nullptr;
    if (old != nullptr) {
        {
            WriteHoldGuard hold(m_listLock);
            replaced = old->m_junction;
            old->m_junction = j;
            rebuildIndex();
        }
        // The entry is still in the changing state, so no look-up can lend the new junction out
        // before it has started.
        j->start(old);
        finishChange(old);
    } else {
        Entry* e = makeEntry(j);
        // Started before it is listed, because an open entry can be lent out as soon as the write
        // hold ends.
        j->start(e);
        WriteHoldGuard hold(m_listLock);
        m_entries.push_back(e);
        rebuildIndex();
    }
    bumpChange();
    notifyListeners(lk);
    if (m_isVirtualHostTable) {
        updatePartnersAfterAdd(j, replaced, lk);
    }
    lk.unlock();
    // The replaced junction stops outside the table mutex: its servers may take long.
    if (replaced != nullptr) {
        replaced->stop();
        delete replaced;
    }
    return 0;
}

// Marks the entry deleted once it has no uses, lets the other changers leave it, then takes it off
// the list and destroys it. Returns 0 as well when another thread has deleted the junction or the
// table was emptied meanwhile.
uint32_t JunctionTable::removeJunction(const char* point, bool deleteFile) {
    std::unique_lock<std::mutex> lk(m_mutex);
    Entry* e = m_active.load() && point != nullptr ? lookupExact(point) : nullptr;
    if (e == nullptr) {
        return JCT_S_NOT_FOUND;
    }
    const std::string p = point;
    int32_t timeout = vx_cfg.junction_delete_timeout;
    auto wait_once = [&] {
        // The limit is for one wait, not for the whole removal: with 30 seconds, a wake-up after
        // 20 that brings no progress starts another 30. Zero or a negative value waits without
        // limit.
        if (timeout > 0) {
            return m_changed.wait_for(lk, std::chrono::seconds(timeout)) == std::cv_status::no_timeout;
        }
        m_changed.wait(lk);
        return true;
    };
    auto timed_out = [&] {
        JCT_LOG(VRW_SVC_ERROR, JCT_S_DB_DELETE_MSG, "%s%lx", p.c_str(), 12ul);
        return JCT_S_DELETE_TIMEOUT;
    };
    addWaiter(e);
    for (;;) {
        if (!isListed(e)) {
            return 0;  // the table was emptied meanwhile
        }
        uint64_t state = e->m_state.load() & Entry::kStateMask;
        if (state == Entry::kDeleted) {
            dropWaiter(e);
            bumpChange();
            return 0;
        }
        if (state == Entry::kOpen) {
            // A main junction cannot go while a partner is tied to it. This is tested on each
            // round, because a pair may form during the wait.
            if (m_isVirtualHostTable && (e->m_junction->getFlags() & JCT_ISPARTNER) == 0 &&
                !e->m_junction->getPartner().empty()) {
                dropWaiter(e);
                return JCT_S_VH_DELETE_PARTNERED;
            }
            if (tryClose(e, Entry::kDeleted)) {
                break;
            }
        }
        if (!wait_once()) {
            dropWaiter(e);
            bumpChange();
            return timed_out();
        }
    }
    dropWaiter(e);
    bumpChange();
    // Other changers still hold the entry's address. They must wake, see the deleted state and
    // leave before the entry can be destroyed; if that takes too long, the entry is opened again
    // and stays.
    while (e->m_waiters > 0) {
        if (!wait_once()) {
            e->m_state.fetch_and(~Entry::kStateMask);  // deleted -> open: it stays
            bumpChange();
            return timed_out();
        }
    }
    if (deleteFile) {
        int32_t status = JDB_OK;
        m_database.deleteJunction(p.c_str(), &status);
        // A failed delete is logged and the removal goes on, so the junction leaves the table even
        // if its definition remains.
        if (status != JDB_OK) {
            JCT_LOG(VRW_SVC_ERROR, JCT_S_DB_DELETE_MSG, "%s%lx", p.c_str(),
                    static_cast<unsigned long>(status));
        }
    }
    Junction* j = e->m_junction;
    {
        WriteHoldGuard hold(m_listLock);
        m_entries.erase(std::find(m_entries.begin(), m_entries.end(), e));
        rebuildIndex();
    }
    if (m_isVirtualHostTable && (j->getFlags() & JCT_ISPARTNER) != 0) {
        Entry* pe = lookupExact(j->getPartner());
        if (pe != nullptr && acquireChange(pe, lk)) {
            pe->m_junction->setPartner("");
            pe->m_junction->setPartnerPort(0);
            // When the definition on disk is kept, the partner's is left alone too, so that the
            // pair can be found again at the next load.
            if (deleteFile) {
                writeDefinitionOf(pe->m_junction, JCT_S_VH_WRITE_MSG);
            }
            finishChange(pe);
        }
    }
    bumpChange();
    notifyListeners(lk);
    lk.unlock();
    // Stopping may take long, so it runs without the mutex. No look-up can reach the junction any
    // more and its uses were zero when it was closed.
    j->stop();
    delete j;
    // dropEntry puts the place back on the free list, which the table mutex guards.
    lk.lock();
    dropEntry(e);
    return 0;
}

// Only writes the definition to the database; no entry is made or changed. The result is the
// database's status, or JCT_S_NOT_FOUND in an inactive table.
uint32_t JunctionTable::storeJunction(const JunctionDefinition& d) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_active.load()) {
        return JCT_S_NOT_FOUND;
    }
    int32_t status = JDB_OK;
    m_database.writeJunction(&d, d.point, &status);
    if (status != JDB_OK) {
        JCT_LOG(VRW_SVC_ERROR, JCT_S_VH_WRITE_MSG, "%s%lx", d.point != nullptr ? d.point : "",
                static_cast<unsigned long>(status));
    }
    return static_cast<uint32_t>(status);
}

// Appends to what the list already holds. An inactive table adds nothing and still returns 0.
uint32_t JunctionTable::listJunctionPoints(std::vector<std::string>* list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_active.load()) {
        for (Entry* e : m_entries) {
            list->push_back(e->m_junction->getPoint());
        }
    }
    return 0;
}

// Removes the open entries that nobody uses or waits for, without waiting and without touching the
// database. Returns true if no entry stayed, which is also the case for an empty table.
bool JunctionTable::purgeUnused() {
    std::unique_lock<std::mutex> lk(m_mutex);
    std::vector<Entry*> gone;
    bool stayed = false;
    {
        WriteHoldGuard hold(m_listLock);
        for (Entry* e : m_entries) {
            // No use is taken or given back under the write hold: the sum is exact.
            uint64_t w = e->m_state.load();
            // An entry with waiters is kept even at zero uses, because the waiting changers still
            // hold its address.
            if ((w & (Entry::kStateMask | Entry::kClosing)) == Entry::kOpen &&
                e->m_waiters == 0 && e->sumUsers() == 0) {
                e->m_state.store((w & ~Entry::kStateMask) | Entry::kDeleted);
                gone.push_back(e);
            } else {
                stayed = true;
            }
        }
        if (!gone.empty()) {
            m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                           [&](Entry* e) {
                                               return std::find(gone.begin(), gone.end(), e) !=
                                                      gone.end();
                                           }),
                            m_entries.end());
            rebuildIndex();
        }
    }
    if (!gone.empty()) {
        bumpChange();
        notifyListeners(lk);
    }
    lk.unlock();
    for (Entry* e : gone) {
        e->m_junction->stop();
        delete e->m_junction;
    }
    lk.lock();
    for (Entry* e : gone) {
        dropEntry(e);
    }
    return !stayed;
}

// Empties the table without waiting for its users. A second call finds it inactive and does
// nothing; loadFromDatabase can fill it again.
uint32_t JunctionTable::removeAll() {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_active.load()) {
        return 0;
    }
    std::vector<Entry*> gone;
    {
        WriteHoldGuard hold(m_listLock);
        gone.swap(m_entries);
        m_index.clear();
        m_active.store(false);
        // Each entry leaves the table with its users counted in one place and one reference of
        // this call; whoever drops the last one destroys the junction, so a junction that a
        // request still holds lives until its release. The hold keeps every release out while
        // the counts move.
        for (Entry* e : gone) {
            // The sum must be taken before freeUsePlace clears the counts. With two users it
            // stores 3, and the extra one keeps the entry alive until its junction has been
            // stopped below.
            e->m_doomedUsers.store(e->sumUsers() + 1);
            e->m_state.fetch_or(Entry::kDoomed);
            e->m_table.store(nullptr);
            freeUsePlace(e);
        }
    }
    bumpChange();
    notifyListeners(lk);
    lk.unlock();
    for (Entry* e : gone) {
        // Requests may still hold these junctions while they stop; only the release that drops the
        // last reference deletes them.
        e->m_junction->stop();
    }
    for (Entry* e : gone) {
        releaseDoomed(e);
    }
    return 0;
}

// --- loading ---

uint32_t JunctionTable::loadEntries(Junction* root, std::vector<Entry*>* loaded) {
    // Fills the list with entries that are not started yet, and takes ownership of root in every
    // case: root ends up in an entry or is deleted. It needs the table mutex, as makeEntry does.
    int32_t db = JDB_OK;
    m_database.checkRootJunction(&db);
    if (root != nullptr) {
        // Without a root in the database, the given one is written there and becomes the only
        // entry, and the list is not read. Otherwise the stored definitions count and the given
        // root is dropped.
        if (db == JDB_NO_ROOT) {
            JunctionDefinition d;
            int32_t written = static_cast<int32_t>(root->getDefinition(&d));
            if (written == 0) {
                m_database.writeJunction(&d, root->getPoint().c_str(), &written);
            }
            if (written != 0) {
                JCT_LOG(VRW_SVC_ERROR, JCT_S_DB_WRITE_MSG, "%s%lx", root->getPoint().c_str(),
                        static_cast<unsigned long>(written));
                delete root;
                return JCT_S_ROOT_WRITE;
            }
            loaded->push_back(makeEntry(root));
            return 0;
        }
        delete root;
    }
    int32_t status = JDB_OK;
    m_database.openList(&status);
    while (status == JDB_OK || status == JDB_UNREADABLE) {
        char* raw = nullptr;
        m_database.readNext(&raw, &status);
        if (status != JDB_OK) {
            break;
        }
        std::string point = raw;
        free(raw);
        bool standard = !point.empty() && point[0] == '/';
        // Points that start with '/' belong to the standard table, all others to the virtual host
        // table. For "/app", standard is true, so the virtual host table skips it before reading
        // its definition.
        if (standard == m_isVirtualHostTable) {
            continue;
        }
        JunctionDefinition d;
        m_database.readJunction(&d, point.c_str(), &status);
        // One unreadable definition costs only that junction: the loop condition accepts this
        // status and goes on to the next name.
        if (status == JDB_UNREADABLE) {
            JCT_LOG(VRW_SVC_WARNING, JCT_S_DB_FETCH_MSG, "%s%lx", point.c_str(), 8ul);
            continue;
        }
        if (status != JDB_OK) {
            break;
        }
        uint32_t flags;
        if (jct_is_remote_type(d.type)) {
            flags = d.remote.flags;
        } else if (d.type == JCT_TYPE_LOCAL) {
            flags = d.local.flags;
            if (vx_cfg.junction_disable_local_junctions != 0) {
                JCT_LOG(VRW_SVC_ERROR, JCT_S_LOCAL_DISABLED_MSG, "%s", point.c_str());
                continue;
            }
        } else {
            JCT_LOG(VRW_SVC_WARNING, JCT_S_DB_FETCH_MSG, "%s%lx", point.c_str(), 0ul);
            continue;
        }
        if (((flags & JCT_VIRTUALHOSTJCT) != 0) != m_isVirtualHostTable) {
            continue;
        }
        Junction* j = nullptr;
        uint32_t built = d.createJunction(&j);
        // A virtual host junction that lacks a replica set is built again with its virtual host
        // name in that place; a remote one takes the name from its first server. The completed
        // definition is written back, so the next load finds it whole.
        if (built == kNeedsReplicaSet && (flags & JCT_VIRTUALHOSTJCT) != 0 && d.replicaSet == nullptr) {
            const char* host = d.type == JCT_TYPE_LOCAL ? d.local.virtualHostName
                               : d.remote.serverCount > 0 ? d.remote.servers[0].virtualHostName
                                                          : nullptr;
            d.replicaSet = xstrdup(host != nullptr ? host : "");
            built = d.createJunction(&j);
            if (built == 0) {
                int32_t written = JDB_OK;
                m_database.writeJunction(&d, point.c_str(), &written);
                // Unlike a junction that cannot be built, a failed write ends the whole load.
                if (written != JDB_OK) {
                    delete j;
                    j = nullptr;
                    status = written;
                    break;
                }
            }
        }
        if (built == JCT_S_UNKNOWN_HOST) {
            JCT_LOG(VRW_SVC_ERROR, JCT_S_NO_SERVER_HOST_MSG, "%s", point.c_str());
            // Without "/" the load fails as a whole, while another junction with an unknown host
            // is only logged and skipped.
            if (point == "/") {
                status = static_cast<int32_t>(built);
                break;
            }
            continue;
        }
        if (built != 0) {
            if (point == "/") {
                status = static_cast<int32_t>(built);
                break;
            }
            char* path = nullptr;
            int32_t named = JDB_OK;
            m_database.getFileName(point.c_str(), &path, &named);
            JCT_LOG(VRW_SVC_ERROR, JCT_S_BUILD_MSG, "%s%s%s", point.c_str(),
                    path != nullptr ? path : "", ksw_i18n_msg(built));
            free(path);
            continue;
        }
        loaded->push_back(makeEntry(j));
    }
    int32_t closed = JDB_OK;
    m_database.closeList(&closed);
    // The end of the list is the normal way out of the loop, so it becomes success here.
    if (status == JDB_END_OF_LIST || status == JDB_UNREADABLE) {
        status = JDB_OK;
    }
    if (status != JDB_OK) {
        JCT_LOG(VRW_SVC_ERROR, JCT_S_DB_LOAD_MSG, "%s%lx", m_database.getDirectory().c_str(),
                static_cast<unsigned long>(status));
        // A failed load keeps nothing. The junctions have not been started, so they are deleted
        // without a stop.
        for (Entry* e : *loaded) {
            delete e->m_junction;
            dropEntry(e);
        }
        loaded->clear();
        return static_cast<uint32_t>(status);
    }
    if (m_isVirtualHostTable) {
        checkPartnerships(loaded);
    }
    return 0;
}

// Checks the stored pairs with the main junction's view deciding: if "b" names "a" but "a" names
// "c", then "b" is dropped while "a" and "c" stay. A partner whose main junction was not loaded is
// kept without any check.
void JunctionTable::checkPartnerships(std::vector<Entry*>* loaded) {
    auto find = [&](const std::string& point) -> Entry* {
        for (Entry* e : *loaded) {
            if (e->m_junction->getPoint() == point) {
                return e;
            }
        }
        return nullptr;
    };
    for (size_t i = 0; i < loaded->size();) {
        Junction* j = (*loaded)[i]->m_junction;
        Entry* pe = (j->getFlags() & JCT_ISPARTNER) != 0 ? find(j->getPartner()) : nullptr;
        if (pe == nullptr) {
            ++i;
            continue;
        }
        Junction* pj = pe->m_junction;
        uint32_t refused = 0;
        if ((pj->getFlags() & JCT_ISPARTNER) != 0) {
            refused = JCT_S_VH_PARTNERS_PARTNER;
            JCT_LOG(VRW_SVC_ERROR, refused, "%s%s", j->getPoint().c_str(), pj->getPoint().c_str());
        } else if (pj->getPartner() != j->getPoint()) {
            refused = JCT_S_VH_PARTNER_TAKEN;
            JCT_LOG(VRW_SVC_ERROR, refused, "%s%s%s", j->getPoint().c_str(), pj->getPoint().c_str(),
                    pj->getPartner().c_str());
        } else if (j->getVirtualHost().empty() || pj->getVirtualHost().empty() ||
                   strcasecmp(j->getVirtualHost().c_str(), pj->getVirtualHost().c_str()) != 0) {
            refused = JCT_S_VH_PARTNER_HOST;
            JCT_LOG(VRW_SVC_ERROR, refused, "%s%s", j->getPoint().c_str(), pj->getPoint().c_str());
        }
        if (refused != 0) {
            delete j;
            dropEntry((*loaded)[i]);
            // The next entry moves to index i, so i is not advanced.
            loaded->erase(loaded->begin() + static_cast<long>(i));
            continue;
        }
        // Each side gets the port of the other, in memory only.
        j->setPartnerPort(pj->getVirtualHostPort());
        pj->setPartnerPort(j->getVirtualHostPort());
        ++i;
    }
}

// Takes ownership of root even if the table is already active, in which case it does nothing else.
// After a failure the table stays inactive and look-ups find nothing.
uint32_t JunctionTable::loadFromDatabase(Junction* root) {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (m_active.load()) {
        delete root;
        return 0;
    }
    std::vector<Entry*> loaded;
    uint32_t status = loadEntries(root, &loaded);
    if (status != 0) {
        return status;
    }
    // All junctions are started before the list is published, so the first look-up already meets
    // running ones.
    for (Entry* e : loaded) {
        e->m_junction->start(e);
    }
    {
        WriteHoldGuard hold(m_listLock);
        // Entries, index and the active flag change under one write hold, so no look-up sees an
        // active table with a half-filled index.
        m_entries = std::move(loaded);
        rebuildIndex();
        m_active.store(true);
    }
    bumpChange();
    notifyListeners(lk);
    return 0;
}
