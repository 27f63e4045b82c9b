#include "audio/tag_access.h"

#include <taglib/fileref.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>
#include <taglib/tvariant.h>

#include <cctype>
#include <climits>
#include <utility>

#include "audio/audio_types.h"

namespace wispen::audio {

namespace {

[[noreturn]] void throw_tags_error(const std::string& message) {
  throw_audio_error("tags", message);
}

std::string utf8(const TagLib::String& text) {
  return text.to8Bit(true);
}
TagLib::String tag_string(const std::string& text) {
  return TagLib::String(text, TagLib::String::UTF8);
}

std::string ascii_case(std::string text, bool upper) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
  }
  return text;
}

const TagLib::String kPicture("PICTURE");

// Whether an MPEG file's ID3v2 tag claims more bytes than the file holds past the tag's start:
// TagLib's save then moves the rest of the file by a negative count, out of its buffer.
bool id3v2_overruns_file(TagLib::File* file) {
  auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file);
  if (mpeg == nullptr || !mpeg->hasID3v2Tag()) return false;
  const TagLib::offset_t start = mpeg->find("ID3");
  const TagLib::offset_t size = mpeg->ID3v2Tag()->header()->completeTagSize();
  return start < 0 || start + size > mpeg->length();
}

}  // namespace

// The stream of a buffer source, a member type of TagFile::State and so outside the anonymous
// namespace. TagLib replaces a range of it by new bytes (a rewritten tag,
// Ogg page or atom) with a range it computes from the sizes that the file's own headers claim;
// where that range runs past the end of the data, its byte-vector stream moves the rest by a
// negative count, out of its buffer (an Ogg page that claims more bytes than the image holds).
// Such a replacement is refused here and reported to the save, which then fails.
class BoundedByteVectorStream : public TagLib::ByteVectorStream {
 public:
  explicit BoundedByteVectorStream(const TagLib::ByteVector& data) : ByteVectorStream(data) {}

  void insert(const TagLib::ByteVector& data, TagLib::offset_t start, size_t replace) override {
    const TagLib::offset_t size = length();
    if (start < 0 || start > size || replace > static_cast<size_t>(size - start)) {
      refused_ = true;
      return;
    }
    ByteVectorStream::insert(data, start, replace);
  }

  // Whether a replacement was refused since the last call.
  bool take_refusal() { return std::exchange(refused_, false); }

 private:
  bool refused_ = false;
};

namespace {

// The stream as TagLib measures it, which rewriting tags must leave as it was.
struct AudioShape {
  bool known = false;
  int sample_rate = 0;
  int channels = 0;
  int length_ms = 0;
  bool operator==(const AudioShape&) const = default;
};

AudioShape audio_shape(const TagLib::FileRef& file) {
  const TagLib::AudioProperties* properties = file.audioProperties();
  if (properties == nullptr) return {};
  return {true, properties->sampleRate(), properties->channels(),
          properties->lengthInMilliseconds()};
}

std::string variant_text(const TagLib::VariantMap& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end()) return {};
  bool ok = false;
  const TagLib::String text = it->second.toString(&ok);
  return ok ? utf8(text) : std::string();
}

}  // namespace

// The file reference is declared after the stream it may read, so it is destroyed first.
struct TagFile::State {
  std::string path;  // empty for a buffer source
  std::unique_ptr<BoundedByteVectorStream> stream;
  std::unique_ptr<TagLib::FileRef> file;

  std::unique_ptr<TagLib::FileRef> open() const {
    if (stream == nullptr) {
      return std::make_unique<TagLib::FileRef>(path.c_str(), true,
                                               TagLib::AudioProperties::Average);
    }
    stream->seek(0);
    return std::make_unique<TagLib::FileRef>(stream.get(), true, TagLib::AudioProperties::Average);
  }
};

TagFile::TagFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
TagFile::TagFile(TagFile&&) noexcept = default;
TagFile& TagFile::operator=(TagFile&&) noexcept = default;
TagFile::~TagFile() = default;

TagFile TagFile::open_path(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->file = state->open();
  if (state->file->isNull()) throw_tags_error("cannot open " + path);
  return TagFile(std::move(state));
}

TagFile TagFile::open_buffer(const unsigned char* bytes, std::size_t size) {
  // TagLib sizes byte vectors in unsigned int.
  if (size > UINT_MAX) throw_tags_error("cannot read tags from buffer (unrecognised format)");
  auto state = std::make_unique<State>();
  const TagLib::ByteVector copy(reinterpret_cast<const char*>(bytes),
                                static_cast<unsigned int>(size));
  state->stream = std::make_unique<BoundedByteVectorStream>(copy);
  state->file = state->open();
  if (state->file->isNull()) throw_tags_error("cannot read tags from buffer (unrecognised format)");
  return TagFile(std::move(state));
}

TagMap TagFile::read_properties() const {
  TagMap out;
  const TagLib::PropertyMap properties = state_->file->properties();
  for (const auto& [key, values] : properties) {
    std::string joined;
    for (const TagLib::String& value : values) {
      if (!joined.empty()) joined += "; ";
      joined += utf8(value);
    }
    if (!joined.empty()) out[ascii_case(utf8(key), false)] = std::move(joined);
  }
  return out;
}

void TagFile::write_properties(const TagMap& updates) {
  TagLib::PropertyMap properties = state_->file->properties();
  for (const auto& [key, value] : updates) {
    const TagLib::String name = tag_string(ascii_case(key, true));
    if (value.empty()) {
      properties.erase(name);
    } else {
      properties.replace(name, TagLib::StringList(tag_string(value)));
    }
  }
  state_->file->setProperties(properties);
  save("cannot save tags");
}

CoverArt TagFile::read_front_cover() const {
  const TagLib::List<TagLib::VariantMap> pictures = state_->file->complexProperties(kPicture);
  if (pictures.isEmpty()) return {};
  const TagLib::VariantMap* chosen = &pictures.front();
  for (const TagLib::VariantMap& picture : pictures) {
    if (variant_text(picture, "pictureType") == "Front Cover") {
      chosen = &picture;
      break;
    }
  }
  CoverArt art;
  const auto data = chosen->find("data");
  if (data != chosen->end()) {
    bool ok = false;
    const TagLib::ByteVector bytes = data->second.toByteVector(&ok);
    if (ok) art.data.assign(bytes.begin(), bytes.end());
  }
  art.mime = variant_text(*chosen, "mimeType");
  art.description = variant_text(*chosen, "description");
  return art;
}

void TagFile::write_front_cover(const unsigned char* image, std::size_t size,
                                const std::string& mime, const std::string& description) {
  TagLib::List<TagLib::VariantMap> pictures;
  if (size > 0) {
    TagLib::VariantMap picture;
    picture.insert("data", TagLib::ByteVector(reinterpret_cast<const char*>(image),
                                              static_cast<unsigned int>(size)));
    picture.insert("mimeType", tag_string(mime));
    picture.insert("pictureType", TagLib::String("Front Cover"));
    if (!description.empty()) picture.insert("description", tag_string(description));
    pictures.append(picture);
  }
  if (!state_->file->setComplexProperties(kPicture, pictures)) {
    throw_tags_error("this format cannot store pictures");
  }
  save("cannot save cover");
}

void TagFile::save(const std::string& error) {
  const AudioShape before = audio_shape(*state_->file);
  if (id3v2_overruns_file(state_->file->file())) throw_tags_error(error);
  if (state_->stream != nullptr) state_->stream->take_refusal();
  const bool saved = state_->file->save();
  if (!saved || (state_->stream != nullptr && state_->stream->take_refusal())) {
    throw_tags_error(error);
  }
  // TagLib trusts the sizes that tags claim: a malformed tag that claims the audio after it
  // as its own takes that audio along when it is rewritten or removed, and the save still
  // succeeds. The result is read again, and a save that lost the stream is a failure.
  state_->file.reset();
  state_->file = state_->open();
  if (state_->file->isNull() || !(audio_shape(*state_->file) == before)) throw_tags_error(error);
}

std::vector<std::uint8_t> TagFile::image() const {
  if (state_->stream == nullptr) return {};
  const TagLib::ByteVector* data = state_->stream->data();
  return std::vector<std::uint8_t>(data->begin(), data->end());
}

}  // namespace wispen::audio
