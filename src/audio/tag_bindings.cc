// Tag writes never edit a file in place: the file is copied beside itself, TagLib saves the
// copy, and the copy replaces the original by a rename (with the original's mode bits), so a
// failed or interrupted save leaves the original whole. The _bytes forms work on a private
// copy of the caller's buffer and never write to it.
#include "audio/tag_bindings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_types.h"
#include "audio/replacing_file.h"
#include "audio/tag_access.h"

namespace wispen::audio {

namespace py = pybind11;
using namespace py::literals;

namespace {

// The bytes of any buffer-protocol object, from its start, as one contiguous block (copied
// into C order when the buffer is strided). Fewer than 4 bytes: "wispen: empty buffer".
class BufferBytes {
 public:
  explicit BufferBytes(py::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
      throw py::error_already_set();
    }
    held_ = true;
    if (view_.buf == nullptr || view_.len < 4) throw std::runtime_error("wispen: empty buffer");
    if (!PyBuffer_IsContiguous(&view_, 'C')) {
      copy_.resize(static_cast<std::size_t>(view_.len));
      if (PyBuffer_ToContiguous(copy_.data(), &view_, view_.len, 'C') != 0) {
        throw py::error_already_set();
      }
    }
  }
  ~BufferBytes() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferBytes(const BufferBytes&) = delete;
  BufferBytes& operator=(const BufferBytes&) = delete;

  const unsigned char* data() const {
    return copy_.empty() ? static_cast<const unsigned char*>(view_.buf) : copy_.data();
  }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::vector<unsigned char> copy_;
};

// The updates of a tags dict: str() of each key and value (None meaning erase), later equal
// keys replacing earlier ones.
TagMap tag_updates(const py::dict& tags) {
  TagMap updates;
  for (const auto& [key, value] : tags) {
    updates[py::str(key).cast<std::string>()] =
        value.is_none() ? std::string() : py::str(value).cast<std::string>();
  }
  return updates;
}

// The picture bytes of write_cover: None or bytes only.
std::string cover_image(const py::object& data) {
  if (data.is_none()) return {};
  if (!py::isinstance<py::bytes>(data)) throw py::type_error("wispen: image must be bytes or None");
  return data.cast<std::string>();
}

py::dict tags_dict(const TagMap& map) {
  py::dict out;
  for (const auto& [key, value] : map) out[py::str(key)] = py::str(value);
  return out;
}

py::object cover_tuple(const CoverArt& art) {
  if (art.data.empty()) return py::none();
  return py::make_tuple(py::bytes(reinterpret_cast<const char*>(art.data.data()), art.data.size()),
                        art.mime, art.description);
}

// Copies the file at `from` (open as `in`) into `to`, byte for byte.
void copy_contents(int in, const std::string& to, const std::string& save_error) {
  const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) throw_audio_error("tags", save_error);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // File systems without copy_file_range: plain reads and writes.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
      ok = false;
      break;
    }
    char buffer[65536];
    for (;;) {
      const ssize_t r = ::read(in, buffer, sizeof buffer);
      if (r == 0) break;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || ::write(out, buffer, static_cast<std::size_t>(r)) != r) {
        ok = false;
        break;
      }
    }
    break;
  }
  if (::close(out) != 0) ok = false;
  if (!ok) throw_audio_error("tags", save_error);
}

// Runs `edit` on a copy of the file at `path` and puts the copy in its place.
template <class Edit>
void edit_file_copy(const std::string& path, const std::string& save_error, Edit&& edit) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (in < 0 || ::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (in >= 0) ::close(in);
    throw_audio_error("tags", "cannot open " + path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  // A file the caller may not write is left alone, as an in-place save would fail on it.
  if (::access(path.c_str(), W_OK) != 0) throw_audio_error("tags", save_error);
  ReplacingFile copy(path, "tags", save_error);
  copy_contents(in, copy.temporary_path(), save_error);
  if (::chmod(copy.temporary_path().c_str(), info.st_mode & 07777) != 0) {
    throw_audio_error("tags", save_error);
  }
  {
    TagFile file = TagFile::open_path(copy.temporary_path());
    edit(file);
  }
  copy.commit();
}

py::dict tags(const std::string& path) {
  check_path_argument(path);
  TagMap map;
  {
    py::gil_scoped_release release;
    map = TagFile::open_path(path).read_properties();
  }
  return tags_dict(map);
}

void write_tags(const std::string& path, const py::dict& tags) {
  check_path_argument(path);
  const TagMap updates = tag_updates(tags);
  py::gil_scoped_release release;
  edit_file_copy(path, "cannot save tags", [&](TagFile& file) { file.write_properties(updates); });
}

py::dict tags_bytes(const py::object& data) {
  const BufferBytes bytes(data);
  TagMap map;
  {
    py::gil_scoped_release release;
    map = TagFile::open_buffer(bytes.data(), bytes.size()).read_properties();
  }
  return tags_dict(map);
}

py::bytes write_tags_bytes(const py::object& data, const py::dict& tags) {
  const BufferBytes bytes(data);
  const TagMap updates = tag_updates(tags);
  std::vector<std::uint8_t> image;
  {
    py::gil_scoped_release release;
    TagFile file = TagFile::open_buffer(bytes.data(), bytes.size());
    file.write_properties(updates);
    image = file.image();
  }
  return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

py::object cover(const std::string& path) {
  check_path_argument(path);
  CoverArt art;
  {
    py::gil_scoped_release release;
    art = TagFile::open_path(path).read_front_cover();
  }
  return cover_tuple(art);
}

void write_cover(const std::string& path, const py::object& data, const std::string& mime,
                 const std::string& description) {
  check_path_argument(path);
  const std::string image = cover_image(data);
  py::gil_scoped_release release;
  edit_file_copy(path, "cannot save cover", [&](TagFile& file) {
    file.write_front_cover(reinterpret_cast<const unsigned char*>(image.data()), image.size(), mime,
                           description);
  });
}

py::object cover_bytes(const py::object& data) {
  const BufferBytes bytes(data);
  CoverArt art;
  {
    py::gil_scoped_release release;
    art = TagFile::open_buffer(bytes.data(), bytes.size()).read_front_cover();
  }
  return cover_tuple(art);
}

py::bytes write_cover_bytes(const py::object& data, const py::object& image_object,
                            const std::string& mime, const std::string& description) {
  const BufferBytes bytes(data);
  const std::string image = cover_image(image_object);
  std::vector<std::uint8_t> result;
  {
    py::gil_scoped_release release;
    TagFile file = TagFile::open_buffer(bytes.data(), bytes.size());
    file.write_front_cover(reinterpret_cast<const unsigned char*>(image.data()), image.size(), mime,
                           description);
    result = file.image();
  }
  return py::bytes(reinterpret_cast<const char*>(result.data()), result.size());
}

}  // namespace

void add_tag_functions(py::module_& m) {
  m.def("tags", &tags, "path"_a);
  m.def("write_tags", &write_tags, "path"_a, "tags"_a);
  m.def("tags_bytes", &tags_bytes, "data"_a);
  m.def("write_tags_bytes", &write_tags_bytes, "data"_a, "tags"_a);
  m.def("cover", &cover, "path"_a);
  m.def("write_cover", &write_cover, "path"_a, "data"_a, "mime"_a = "image/jpeg",
        "description"_a = "");
  m.def("cover_bytes", &cover_bytes, "data"_a);
  m.def("write_cover_bytes", &write_cover_bytes, "data"_a, "image"_a, "mime"_a = "image/jpeg",
        "description"_a = "");
}

}  // namespace wispen::audio
