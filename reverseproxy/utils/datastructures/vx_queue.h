// An intrusive first-in first-out queue. Queued objects derive from VXQueue::Entry; the queue
// owns the entries it holds and deletes them (through their virtual destructor) when it is
// cleared or destroyed. An entry belongs to at most one queue.
#pragma once

#include <cstdint>

class VXQueue {
  public:
    class Entry {
      public:
        Entry() = default;
        Entry(const Entry&) = default;
        Entry& operator=(const Entry&) = default;
        virtual ~Entry() = default;

      private:
        friend class VXQueue;
        Entry* m_prev = nullptr;
        Entry* m_next = nullptr;  // towards the back
    };

    VXQueue() = default;
    VXQueue(const VXQueue&) = delete;
    VXQueue& operator=(const VXQueue&) = delete;
    ~VXQueue();

    void queue(Entry* entry);  // at the back
    Entry* dequeue();          // the front entry, or null
    Entry* front() const { return m_front; }  // the front entry, left queued, or null
    void clear();              // deletes every entry, front to back
    int32_t entries() const { return m_count; }

  private:
    int32_t m_count = 0;
    Entry* m_front = nullptr;
    Entry* m_back = nullptr;
};
