// NoDestructor<T>: an object made in place whose destructor never runs, for process-wide objects that
// need no teardown (tables, caches of memory, the do-nothing stand-ins). Made as a function-local
// static it is built on first use, thread-safely, and stays usable until the process ends: no global
// constructor runs before main and no exit-time destructor runs after it, so no other object's exit
// can find it destroyed. Objects whose teardown matters keep their destructor and are torn down where
// the program orders it.
//
//   const Table& Names() {
//     static const NoDestructor<Table> names(MakeNames());
//     return *names;
//   }
#pragma once

#include <initializer_list>
#include <new>
#include <utility>

namespace Kestrune {

template <typename T>
class NoDestructor {
 public:
  // T made from the arguments, in place (T need be neither copyable nor movable).
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // T made from a braced list of its value_type, in place, as a container or a lookup table takes one:
  // NoDestructor<Table> table({{"name", 1}, ...}) (T need be neither copyable nor movable).
  template <typename U = T, typename Value = typename U::value_type>
  explicit NoDestructor(std::initializer_list<Value> values) {
    new (storage_) T(values);
  }
  // Copies or moves of a value: NoDestructor<std::vector<int>> v(MakeList()).
  explicit NoDestructor(const T& value) { new (storage_) T(value); }
  explicit NoDestructor(T&& value) { new (storage_) T(std::move(value)); }

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace Kestrune
