// Names for threads, as ps, top and debuggers show them. A thread keeps
// the name of the thread that started it unless it is named: work started
// from a local API connection would otherwise carry that connection's.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kavri::base {

// Names the calling thread (cut to the 15 bytes the kernel keeps).
void SetThreadName(std::string_view name);

// fn, run on a thread named `name`: for a task started on a thread of its
// own, e.g. TaskGroup::Go(Named("link-fsm", [..](const Context& c) {..})).
template <typename F>
auto Named(std::string name, F fn) {
  return [name = std::move(name), fn = std::move(fn)](auto&&... args) mutable {
    SetThreadName(name);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// A thread named `name` that runs fn().
template <typename F>
std::jthread NamedThread(std::string name, F fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)]() mutable {
    SetThreadName(name);
    fn();
  });
}

}  // namespace kavri::base
