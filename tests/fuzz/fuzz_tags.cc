// Fuzz target of the tag layer over byte images, as tags_bytes, cover_bytes, write_tags_bytes
// and write_cover_bytes use it: each opens its own copy of the image, reads or merges the
// properties, reads or replaces the pictures, and takes the saved image. A malformed image may
// be refused with std::runtime_error and nothing else; the first byte is not part of the image.
#include <cstddef>
#include <cstdint>

#include "audio/tag_access.h"
#include "fuzz_checks.h"

namespace {

using wispen::audio::TagFile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const unsigned char* image = data + 1;
  const std::size_t bytes = size - 1;
  wispen::fuzz::decode_or_refuse([&] { TagFile::open_buffer(image, bytes).read_properties(); });
  wispen::fuzz::decode_or_refuse([&] { TagFile::open_buffer(image, bytes).read_front_cover(); });
  wispen::fuzz::decode_or_refuse([&] {
    TagFile file = TagFile::open_buffer(image, bytes);
    file.write_properties({{"title", "fuzz"}, {"artist", ""}, {"album", "x; y"}});
    wispen::fuzz::require(!file.image().empty(), "saved image is empty");
  });
  wispen::fuzz::decode_or_refuse([&] {
    TagFile file = TagFile::open_buffer(image, bytes);
    const unsigned char picture[] = {0xff, 0xd8, 0xff, 0xe0, 'j', 'p', 'e', 'g'};
    file.write_front_cover(picture, (data[0] & 1) ? sizeof picture : 0, "image/jpeg", "d");
    wispen::fuzz::require(!file.image().empty(), "saved image is empty");
  });
  return 0;
}
