// Run-time loading of shared libraries. The GPU modules never link against a GPU driver or
// compiler: they find the library when it is first needed, by a path from the environment, as a
// copy the process has already loaded, or through the system's normal library search. A library
// loaded here is never unloaded, so symbols taken from it stay valid for the process.
#pragma once

#include <string>

namespace wispen::os {

// Opaque handle of a loaded shared library; null means none.
using LibraryHandle = void*;

// Loads a library. A name without '/' goes through the system search; a path names the file,
// whose own run path decides where its dependencies come from. Null when it cannot be loaded.
LibraryHandle load_library(const std::string& path_or_name);

// The library already loaded in this process under `name` (its file name or its soname),
// without loading anything; null when the process has no such library.
LibraryHandle find_loaded_library(const std::string& name);

// Address of the exported symbol `name` of `library`, or null when it does not export it.
void* library_symbol(LibraryHandle library, const char* name);

}  // namespace wispen::os
