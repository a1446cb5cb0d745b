#include "base/loaded_library.hpp"

#include <dlfcn.h>

#include <string>

namespace tessavon {

Result<void*> load_library(const char* soname) {
  // Every function is bound at once, so a missing one is found here rather
  // than where it is first called; the names stay private to the table.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return internal(std::string(soname) +
                    " could not be loaded: " + (reason != nullptr ? reason : "no reason given"));
  }
  return library;
}

Result<void*> library_function(void* library, const char* soname, const char* name) {
  dlerror();
  void* function = dlsym(library, name);
  if (function == nullptr) return internal(std::string(soname) + " has no " + name);
  return function;
}

}  // namespace tessavon
