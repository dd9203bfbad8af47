// The intrusive list under every order of the peer table and the rate
// table: unlinking the first, a middle, the last and the only element, and
// moving a linked element to the back, each leave the order and both ends
// right, and an unlink says whether the element was linked.
#include "admission/intrusive_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace krv {
namespace {

struct Item {
  int id = 0;
  ListHook<Item> hook;
};

ListHook<Item>& HookOf(Item& item) { return item.hook; }

using List = IntrusiveList<Item, HookOf>;

// The ids front to back, checking each link's way back as it goes.
std::vector<int> Ids(const List& list) {
  std::vector<int> ids;
  const Item* previous = nullptr;
  for (const Item* item = list.front(); item != nullptr && ids.size() <= 8;
       item = item->hook.next) {
    EXPECT_EQ(item->hook.prev, previous == nullptr ? item : previous) << item->id;
    ids.push_back(item->id);
    previous = item;
  }
  EXPECT_EQ(list.empty(), ids.empty());
  return ids;
}

TEST(IntrusiveList, UnlinkAndMoveKeepOrderAndEnds) {
  struct Case {
    const char* what;
    std::vector<int> unlinked;  // then, in this order
    std::vector<int> pushed;    // pushed back again
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {"the first", {1}, {}, {2, 3, 4}},
      {"a middle one", {3}, {}, {1, 2, 4}},
      {"the last", {4}, {}, {1, 2, 3}},
      {"all, from the back", {4, 3, 2, 1}, {}, {}},
      {"all, then one again", {1, 2, 3, 4}, {3}, {3}},
      {"the last then a push", {4}, {4}, {1, 2, 3, 4}},
      {"moving the first to the back", {}, {1}, {2, 3, 4, 1}},
      {"moving a middle one to the back", {}, {2}, {1, 3, 4, 2}},
      {"moving the last stays", {}, {4}, {1, 2, 3, 4}},
      {"unlinking twice", {2, 2}, {}, {1, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Item> items(5);
    List list;
    for (int id = 1; id <= 4; ++id) {
      items[id].id = id;
      list.PushBack(items[id]);
    }
    std::vector<bool> linked(5, true);
    for (int id : c.unlinked) {
      EXPECT_EQ(list.Unlink(items[id]), linked[id]) << id;
      linked[id] = false;
    }
    for (int id : c.pushed) list.PushBack(items[id]);
    EXPECT_EQ(Ids(list), c.order);
    for (int id : c.unlinked) {
      bool listed = false;
      for (int kept : c.order) listed = listed || kept == id;
      EXPECT_EQ(items[id].hook.linked(), listed) << id;
    }
    // The back is where the next element goes.
    list.PushBack(items[0]);
    ASSERT_FALSE(Ids(list).empty());
    EXPECT_EQ(Ids(list).back(), 0);
  }
}

}  // namespace
}  // namespace krv
