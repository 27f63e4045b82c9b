// Filling a table of entry points from a GPU library found at run time, as both backends do for
// their driver (runtime) library: the symbol lookup slot by slot, the search for the first
// library that fills every slot, and the process-wide table loaded at first use.
#pragma once

#include <atomic>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "common/os/dynamic_library.h"

namespace wispen {

// Fills the function-pointer slots of a table from one library, counting the slots it leaves null.
class SymbolBinder {
 public:
  explicit SymbolBinder(os::LibraryHandle library) : library_(library) {}

  // Stores the address of `symbol`, else of `fallback` when there is one, in `slot`; null when
  // the library exports neither.
  template <typename Slot>
  void bind(Slot& slot, const char* symbol, const char* fallback = nullptr) {
    void* address = os::library_symbol(library_, symbol);
    if (address == nullptr && fallback != nullptr) address = os::library_symbol(library_, fallback);
    slot = reinterpret_cast<Slot>(address);
    if (address == nullptr) ++missing_;
  }

  // Whether every slot bound so far found its symbol.
  bool complete() const { return missing_ == 0; }

 private:
  os::LibraryHandle library_;
  int missing_ = 0;
};

// Where a backend looks for its library, the first that resolves wins: a copy already loaded in
// the process under one of `names`, the file named by the environment variable `path_variable`,
// then `names` through the system search. Libraries that did not resolve stay loaded.
struct LibrarySearch {
  std::span<const char* const> names;
  const char* path_variable;
};

// Resolves `table` with `resolve` from the first library of `search` for which it succeeds.
template <typename Table>
bool load_first_library(Table& table, const LibrarySearch& search,
                        bool (*resolve)(Table&, os::LibraryHandle)) {
  auto resolves = [&](os::LibraryHandle library) {
    return library != nullptr && resolve(table, library);
  };
  for (const char* name : search.names) {
    if (resolves(os::find_loaded_library(name))) return true;
  }
  // A path names the file; its own run path decides where its dependencies come from.
  if (const char* path = std::getenv(search.path_variable); path != nullptr && *path != '\0') {
    if (resolves(os::load_library(path))) return true;
  }
  for (const char* name : search.names) {
    if (resolves(os::load_library(name))) return true;
  }
  return false;
}

// The process-wide table that `load` fills, loaded at first use.
template <typename Table, bool (*load)(Table&)>
class ProcessTable {
 public:
  // The table; throws std::runtime_error(missing) while `load` finds no library, searching again
  // at every call until one is found.
  static Table& get(const char* missing) {
    // A throwing initialiser leaves the static uninitialised: the next call searches again.
    static Table& table = load_or_throw(missing);
    return table;
  }

  // The table when it has been loaded, else null; never searches.
  static const Table* loaded() { return published_.load(std::memory_order_acquire); }

  // Whether some library loads, asked once per process with a scratch table; never throws and
  // never fills the process-wide table.
  static bool probe() {
    static const bool usable = [] {
      Table scratch;
      return load(scratch);
    }();
    return usable;
  }

 private:
  static Table& load_or_throw(const char* missing) {
    Table fresh;
    if (!load(fresh)) throw std::runtime_error(missing);
    table_ = fresh;
    published_.store(&table_, std::memory_order_release);
    return table_;
  }

  static inline Table table_;  // written once, before published_ is set
  static inline std::atomic<const Table*> published_{nullptr};
};

}  // namespace wispen
