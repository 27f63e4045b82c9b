// Fuzz target of the container sniffing and of load_bytes' dispatch: the kind read from the
// first bytes, then load_buffer in strict mode or with the FFmpeg fallback, and the info probe
// of that kind. A file is sniffed from its first 16 bytes, so the bytes after them must never
// change the kind.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "audio/container_sniff.h"
#include "audio/load_dispatch.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wispen::fuzz::FuzzInput in = wispen::fuzz::split_input(data, size);
  if (in.image == nullptr) return 0;
  const wispen::audio::ContainerKind kind = wispen::audio::sniff_container_bytes(in.image, in.size);
  wispen::fuzz::require(
      kind >= wispen::audio::ContainerKind::Wav && kind <= wispen::audio::ContainerKind::Other,
      "kind outside the enumeration");
  const std::int64_t head = std::min<std::int64_t>(in.size, 16);
  wispen::fuzz::require(wispen::audio::sniff_container_bytes(in.image, head) == kind,
                        "kind depends on bytes past the first 16");
  const bool strict = (data[0] & 0x40) != 0;
  wispen::fuzz::decode_or_refuse([&] {
    wispen::fuzz::check_decoded(
        wispen::audio::load_buffer(in.image, in.size, in.options(), strict));
  });
  wispen::fuzz::decode_or_refuse(
      [&] { wispen::audio::buffer_stream_info(in.image, in.size, kind, 0); });
  return 0;
}
