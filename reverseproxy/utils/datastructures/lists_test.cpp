// The anchored list and the queue.
#include <gtest/gtest.h>

#include <vector>

#include "reverseproxy/utils/datastructures/dll_list.h"
#include "reverseproxy/utils/datastructures/vx_queue.h"

namespace {

// Follows the next links, while walk_back follows the prev links; comparing both orders shows that
// an insertion set both directions.
std::vector<int> walk(dll_list* l) {
    std::vector<int> out;
    for (dll_elem* e = dll_list_first(l); e != nullptr; e = dll_list_next(l, e)) {
        out.push_back(*static_cast<int*>(dll_elem_get_data(e)));
    }
    return out;
}

std::vector<int> walk_back(dll_list* l) {
    std::vector<int> out;
    for (dll_elem* e = dll_list_last(l); e != nullptr; e = dll_list_prev(l, e)) {
        out.push_back(*static_cast<int*>(dll_elem_get_data(e)));
    }
    return out;
}

}  // namespace

TEST(DllList, InsertWalkRemove) {
    int v[4] = {0, 1, 2, 3};
    dll_list list;
    dll_elem* anchor = dll_list_init(&list);
    EXPECT_EQ(dll_list_isempty(&list), 1);
    EXPECT_EQ(dll_list_first(&list), nullptr);
    EXPECT_EQ(dll_list_at_end(&list, anchor), 1);

    // dll_elem_new allocates an element and links it at the tail at once. dll_elem_init just
    // prepares the caller's own storage, which stays unlisted until it is inserted.
    dll_elem* e1 = dll_elem_new(&list, &v[1]);
    dll_elem e0;
    dll_elem_init(&e0, &v[0]);
    EXPECT_EQ(dll_elem_unlisted(&e0), 1);
    dll_elem_insert_head(&list, &e0);
    dll_elem* e3 = dll_elem_new(&list, &v[3]);
    dll_elem e2;
    dll_elem_init(&e2, &v[2]);
    // Plain insert appends, so 2 lands behind 3 and the order becomes 0, 1, 3, 2.
    dll_elem_insert(&list, &e2);
    EXPECT_EQ(walk(&list), (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(walk_back(&list), (std::vector<int>{2, 3, 1, 0}));
    EXPECT_EQ(dll_list_count(&list), 4);
    // The list is a ring closed by the anchor: the first element's prev and the last one's next
    // both lead to it.
    EXPECT_EQ(e0.prev, anchor);
    EXPECT_EQ(e2.next, anchor);
    EXPECT_EQ(dll_list_at_end(&list, &e2), 1);
    EXPECT_EQ(dll_list_at_end(&list, e1), 0);
    EXPECT_EQ(dll_list_at_end(&list, nullptr), 1);
    EXPECT_EQ(dll_list_next(&list, anchor), &e0);  // the anchor leads to the first

    EXPECT_EQ(dll_elem_free(e3), -1);  // still linked: left alone
    EXPECT_EQ(walk(&list), (std::vector<int>{0, 1, 3, 2}));
    // The anchor is not an element, so removing it is refused with null.
    EXPECT_EQ(dll_elem_remove(&list, anchor), nullptr);
    EXPECT_EQ(dll_elem_remove(&list, e3), e3);
    EXPECT_EQ(dll_elem_free(e3), 0);
    EXPECT_EQ(dll_elem_remove(&list, &e0), &e0);
    EXPECT_EQ(dll_elem_remove(&list, &e2), &e2);
    EXPECT_EQ(walk(&list), (std::vector<int>{1}));
    EXPECT_EQ(e1->prev, anchor);
    EXPECT_EQ(e1->next, anchor);
    // Removal has to come before the free, which refuses an element that is still linked.
    dll_elem_remove(&list, e1);
    dll_elem_free(e1);
    EXPECT_EQ(dll_list_isempty(&list), 1);
    // An empty list has its anchor point at itself in both directions.
    EXPECT_EQ(list.first, anchor);
    EXPECT_EQ(list.last, anchor);
    EXPECT_EQ(dll_elem_get_data(nullptr), nullptr);

    dll_list* heap = dll_list_new();
    EXPECT_EQ(dll_list_count(heap), 0);
    free(heap);
}

namespace {

int g_deleted = 0;

// Counts destructions, including those the queue makes through an Entry pointer, as the destructor
// is virtual.
struct Item : VXQueue::Entry {
    explicit Item(int v) : value(v) {}
    ~Item() override { ++g_deleted; }
    int value;
};

}  // namespace

TEST(VXQueue, FifoOrderAndOwnership) {
    g_deleted = 0;
    {
        VXQueue q;
        EXPECT_EQ(q.dequeue(), nullptr);
        EXPECT_EQ(q.entries(), 0);
        for (int i = 0; i < 4; ++i) {
            q.queue(new Item(i));
        }
        EXPECT_EQ(q.entries(), 4);
        auto* first = static_cast<Item*>(q.dequeue());
        EXPECT_EQ(first->value, 0);
        delete first;
        auto* second = static_cast<Item*>(q.dequeue());
        EXPECT_EQ(second->value, 1);
        // A dequeued entry belongs to the caller and may be queued again, giving 2, 3, 1.
        q.queue(second);  // back in at the end
        EXPECT_EQ(q.entries(), 3);
        std::vector<int> order;
        while (VXQueue::Entry* e = q.dequeue()) {
            order.push_back(static_cast<Item*>(e)->value);
            q.queue(e);
            // Each entry goes straight back in, so the queue never runs empty and the loop must
            // stop after one round of three.
            if (order.size() == 3) {
                break;
            }
        }
        EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
        // Just the explicit delete of the first item has counted so far; dequeuing and requeuing
        // destroy nothing.
        EXPECT_EQ(g_deleted, 1);
    }
    EXPECT_EQ(g_deleted, 4);  // the queue deleted the three it held
}
