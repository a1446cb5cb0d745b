#pragma once
// Libraries loaded when a part of the program first needs them, not when the
// program starts: every library loaded at the start (with all it brings) is
// paid by every start, a start in the tray included. The part keeps a table
// of the functions it calls, filled once from the loaded library.

#include "base/result.hpp"

namespace tessavon {

// The library `soname` loaded (the system keeps one copy for the process).
// The error says which library and why.
Result<void*> load_library(const char* soname);

// The function `name` of a library that `load_library` gave.
Result<void*> library_function(void* library, const char* soname, const char* name);

// Finds a library's functions by name, one after another; the first that is
// missing is the error of them all.
class LibraryFunctions {
 public:
  LibraryFunctions(void* library, const char* soname) : library_(library), soname_(soname) {}

  // Fills `slot`, a pointer of the function's own type, with the function `name`.
  template <class Function>
  void find(const char* name, Function*& slot) {
    if (!status_) return;
    auto found = library_function(library_, soname_, name);
    if (!found) {
      status_ = Error{found.error()};
      return;
    }
    slot = reinterpret_cast<Function*>(*found);
  }

  const Status& status() const { return status_; }

 private:
  void* library_;
  const char* soname_;
  Status status_;
};

// A table of `soname`'s functions: `fill(functions, table)` names each one
// (with TESSAVON_LIBRARY_FIND over the table's list).
template <class Table, class Fill>
Result<Table> load_library_table(const char* soname, Fill fill) {
  auto library = load_library(soname);
  if (!library) return Error{library.error()};
  LibraryFunctions functions(*library, soname);
  Table table;
  fill(functions, table);
  if (!functions.status()) return Error{functions.status().error()};
  return table;
}

}  // namespace tessavon

// A table's member for the function `name`, typed by its header's declaration.
#define TESSAVON_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
// Inside a `fill` of `load_library_table`: the function `name` into `table`.
#define TESSAVON_LIBRARY_FIND(name) functions.find(#name, table.name);
