// Tags and the front-cover picture of audio files and in-memory file images, through TagLib's
// generic property interface (keys such as TITLE, values as string lists) and its "PICTURE"
// complex property. Which formats carry tags and pictures, and how each stores them, is TagLib's.
// Reading lower-cases the keys and joins multiple values with "; "; writing merges: a non-empty
// value replaces the property with that one value, an empty one erases it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wispen::audio {

// Key to value, ordered by byte-wise key comparison.
using TagMap = std::map<std::string, std::string>;

// A picture: empty data means none.
struct CoverArt {
  std::vector<std::uint8_t> data;
  std::string mime;
  std::string description;
};

// An opened source: a file on disk, or a private copy of a byte image.
class TagFile {
 public:
  // Throws "wispen/tags: cannot open <path>" when TagLib does not recognise the file.
  static TagFile open_path(const std::string& path);
  // Copies the bytes; throws "wispen/tags: cannot read tags from buffer (unrecognised format)".
  static TagFile open_buffer(const unsigned char* bytes, std::size_t size);
  TagFile(TagFile&&) noexcept;
  TagFile& operator=(TagFile&&) noexcept;
  ~TagFile();

  TagMap read_properties() const;
  // Merges `updates` into the file's properties and saves ("cannot save tags").
  void write_properties(const TagMap& updates);
  // The front cover, else the first picture, else empty.
  CoverArt read_front_cover() const;
  // Replaces every picture with one front cover (none when size is 0) and saves.
  void write_front_cover(const unsigned char* image, std::size_t size, const std::string& mime,
                         const std::string& description);
  // The whole image of a buffer source (after a save, the modified one).
  std::vector<std::uint8_t> image() const;

 private:
  // Saves, then reads the result again: a save that does not keep the stream as it was
  // (a malformed tag can claim the audio) throws `error`, and a path source's caller should
  // discard what was written (the bindings edit a copy of the file).
  void save(const std::string& error);

  struct State;
  explicit TagFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wispen::audio
