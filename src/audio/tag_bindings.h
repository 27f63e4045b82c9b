// Python functions for tags and cover art: tags, write_tags, tags_bytes, write_tags_bytes,
// cover, write_cover, cover_bytes and write_cover_bytes.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen::audio {

// Registers the tag functions, in the module's registration order.
void add_tag_functions(pybind11::module_& m);

}  // namespace wispen::audio
