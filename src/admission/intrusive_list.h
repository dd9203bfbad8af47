// A doubly linked list threaded through hooks that live inside its
// elements, for the tables whose entries must be found oldest first by
// several orders at once: linking at the back, unlinking, finding the
// front and stepping to the next cost O(1) and never allocate.
//
// A hook is two pointers to neighbouring elements, found through the
// list's `HookOf`, and no pointer to its owner or to the list: every entry
// of a full table carries several hooks, so each word counts. The first
// element's `prev` names the element itself, so that a linked hook always
// has one. The list is its two ends and keeps no count: whoever needs one
// (a group of lists) keeps it.
//
// Guarantees: a hook is in at most one list; a copied hook is unlinked (an
// element's copy is in no list). The caller must unlink an element from
// the list it is in (and from no other) before it goes, and must not move
// an element while its hook is linked.
#pragma once

namespace krv {

template <typename T>
struct ListHook {
  ListHook() = default;
  ListHook(const ListHook&) {}
  ListHook& operator=(const ListHook&) { return *this; }

  bool linked() const { return prev != nullptr; }

  T* prev = nullptr;
  T* next = nullptr;
};

template <typename T, ListHook<T>& (*HookOf)(T&)>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return first_ == nullptr; }
  // The element linked longest ago, or null.
  T* front() const { return first_; }
  // The element linked after this one, or null.
  T* Next(T& element) const { return HookOf(element).next; }

  // Links the element at the back; an element of this list already linked
  // moves there.
  void PushBack(T& element) {
    ListHook<T>& hook = HookOf(element);
    if (hook.linked()) Unlink(element);
    hook.next = nullptr;
    if (last_ == nullptr) {
      hook.prev = &element;
      first_ = &element;
    } else {
      hook.prev = last_;
      HookOf(*last_).next = &element;
    }
    last_ = &element;
  }

  // The element must be linked in this list, or not at all. Returns whether
  // it was.
  bool Unlink(T& element) {
    ListHook<T>& hook = HookOf(element);
    if (!hook.linked()) return false;
    const bool first = hook.prev == &element;
    if (first) {
      first_ = hook.next;
    } else {
      HookOf(*hook.prev).next = hook.next;
    }
    if (hook.next != nullptr) {
      HookOf(*hook.next).prev = first ? hook.next : hook.prev;
    } else {
      last_ = first ? nullptr : hook.prev;
    }
    hook.prev = hook.next = nullptr;
    return true;
  }

 private:
  T* first_ = nullptr;
  T* last_ = nullptr;
};

}  // namespace krv
