// A doubly linked list threaded through hooks that live inside its
// elements, for the tables whose entries must be found oldest first by
// several orders at once: linking at the back, unlinking and finding the
// front cost O(1) and never allocate.
//
// Guarantees: a hook is in at most one list; a copied hook is unlinked (an
// element's copy is in no list). The caller must unlink a hook from the list
// it is in (and from no other) before its element goes, and must not move
// an element while its hook is linked.
#pragma once

#include <cstddef>

namespace krv {

template <typename T>
struct ListHook {
  ListHook() = default;
  ListHook(const ListHook&) {}
  ListHook& operator=(const ListHook&) { return *this; }

  bool linked() const { return prev != nullptr; }

  ListHook* prev = nullptr;
  ListHook* next = nullptr;
  T* owner = nullptr;
};

template <typename T>
class IntrusiveList {
 public:
  IntrusiveList() { head_.prev = head_.next = &head_; }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The element linked longest ago, or null.
  T* front() const { return empty() ? nullptr : head_.next->owner; }

  // Links the hook at the back; a hook of this list already linked moves
  // there.
  void PushBack(ListHook<T>& hook, T* owner) {
    if (hook.linked()) Unlink(hook);
    hook.owner = owner;
    hook.prev = head_.prev;
    hook.next = &head_;
    head_.prev->next = &hook;
    head_.prev = &hook;
    ++size_;
  }

  // The hook must be linked in this list, or not at all.
  void Unlink(ListHook<T>& hook) {
    if (!hook.linked()) return;
    hook.prev->next = hook.next;
    hook.next->prev = hook.prev;
    hook.prev = hook.next = nullptr;
    --size_;
  }

 private:
  ListHook<T> head_;
  std::size_t size_ = 0;
};

}  // namespace krv
