/*
 * Wraps dlopen and dlsym so that empty names and null arguments give null, and a failed load can
 * go straight into the symbol lookup.
 */
#include "common/os/dynamic_library.h"

#include <dlfcn.h>

namespace wispen::os {

LibraryHandle load_library(const std::string& path_or_name) {
  if (path_or_name.empty()) return nullptr;  // dlopen("") would hand back the main program
  return dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

LibraryHandle find_loaded_library(const std::string& name) {
  if (name.empty()) return nullptr;
  return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

void* library_symbol(LibraryHandle library, const char* name) {
  // glibc's RTLD_DEFAULT is a null handle, so dlsym would search the whole process.
  if (library == nullptr || name == nullptr) return nullptr;
  return dlsym(library, name);
}

}  // namespace wispen::os
