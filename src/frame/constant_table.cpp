#include <utility>

#include "frame.h"
#include "frame_messages.h"
#include "lzss_pieces.h"
#include "module.h"  // this artefact's own table: how it is decoded, its sizes, its ASCII texts

namespace tarninfra::frame {
namespace {

int damaged() {
  PyErr_Format(PyExc_RuntimeError, "%s", messages::decompression_failed);
  return -1;
}

// Cuts the constants out of the decoded image.
int cut(const ConstantTable& t, const std::uint8_t* image, PyObject** slots) {
  std::size_t at = 0;
  const std::size_t end = t.output_size;
  for (std::uint32_t k = 0; k < t.text_count; ++k) {
    const std::size_t length = read_field(t.text_lengths, t.text_width, k);
    if (length > end - at) return damaged();
    PyObject* text =
        PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(image + at), static_cast<Py_ssize_t>(length), "strict");
    if (text && k >= t.plain_count) PyUnicode_InternInPlace(&text);
    if (!text) return -1;
    Py_XSETREF(slots[k], text);
    at += length;
  }
  for (std::uint32_t k = 0; k < t.bytes_count; ++k) {
    const std::size_t length = read_field(t.bytes_lengths, t.bytes_width, k);
    if (length > end - at) return damaged();
    PyObject* bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image + at), static_cast<Py_ssize_t>(length));
    if (!bytes) return -1;
    Py_XSETREF(slots[t.text_count + k], bytes);
    at += length;
  }
  return at == end ? 0 : damaged();
}

int through_image(const ConstantTable& t, PyObject** slots) {
  // The image in a bytes object's buffer: its allocation raises MemoryError
  // itself, and releasing it is a reference dropped, with calls the module
  // binds anyway.
  PyObject* buffer = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(t.output_size));
  if (!buffer) return -1;
  auto* image = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(buffer));
  const int status = lzss::decode(t.block, t.input_size, image, t.output_size) ? cut(t, image, slots) : damaged();
  Py_DECREF(buffer);
  return status;
}

// ---- in place ----------------------------------------------------------------

constexpr std::size_t own_constants = generated::constant_count;
constexpr std::size_t own_index = lzss::piece_index_size(generated::table.output_size);

// Whether the constant at k is made where it is decoded: a text that the
// build step knows to be ASCII, as a text of that kind, or a bytes constant,
// as its bytes; either of two bytes or more, as a single character or byte
// (or none) is an object that the interpreter shares, and only its own
// constructors hand that out. Every other constant is decoded into a bytes
// object of its length and made from that as cut makes it.
bool made_in_place(const ConstantTable& t, std::uint32_t k, std::size_t length) {
  return length >= 2 && (k >= t.text_count || generated::is_ascii(static_cast<Constant>(k)));
}

// The constant at k of the decoded `piece` (a new reference, consumed), or
// null with an exception set: exactly the object that cut makes from the
// same bytes.
PyObject* finished(const ConstantTable& t, std::uint32_t k, PyObject* piece, const lzss::Piece& bytes,
                   std::size_t length) {
  const char* data = reinterpret_cast<const char*>(bytes.data);
  const auto size = static_cast<Py_ssize_t>(length);
  PyObject* made = piece;
  if (k < t.text_count) {
    // A damaged block may well put other bytes where the build step saw ASCII.
    if (!made_in_place(t, k, length) || !all_ascii(bytes.data, length)) {
      made = PyUnicode_DecodeUTF8(data, size, "strict");
      Py_DECREF(piece);
    }
    if (made && k >= t.plain_count) PyUnicode_InternInPlace(&made);
  } else if (!made_in_place(t, k, length)) {
    made = PyBytes_FromStringAndSize(data, size);
    Py_DECREF(piece);
  }
  return made;
}

// The image's pieces, one for each constant, from the table's lengths: false,
// and the table decoded through its image (which reports it), where the table
// has more constants than this artefact's own or where its lengths do not
// add up to its image. Decided before anything is decoded.
[[maybe_unused]] bool laid_out(const ConstantTable& t, lzss::Piece* pieces) {
  const std::uint32_t count = t.text_count + t.bytes_count;
  if (count > own_constants || t.output_size > generated::table.output_size) return false;
  std::size_t at = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    pieces[k].start = at;
    at += k < t.text_count ? read_field(t.text_lengths, t.text_width, k)
                           : read_field(t.bytes_lengths, t.bytes_width, k - t.text_count);
  }
  pieces[count] = {nullptr, at};
  return at == t.output_size;
}

// Every constant made first, at its length, and the block decoded across
// their buffers; then, in slot order, each finished and stored.
// (The doctrine's artefact decodes through its image and leaves this out.)
[[maybe_unused]] int in_place(const ConstantTable& t, lzss::Piece* pieces, PyObject** slots) {
  const std::uint32_t count = t.text_count + t.bytes_count;
  PyObject* made[own_constants] = {};
  int status = 0;
  for (std::uint32_t k = 0; status == 0 && k < count; ++k) {
    const std::size_t length = pieces[k + 1].start - pieces[k].start;
    const auto size = static_cast<Py_ssize_t>(length);
    if (k < t.text_count && made_in_place(t, k, length)) {
      made[k] = PyUnicode_New(size, 127);
      if (made[k]) pieces[k].data = PyUnicode_1BYTE_DATA(made[k]);
    } else {
      made[k] = PyBytes_FromStringAndSize(nullptr, size);
      if (made[k]) pieces[k].data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(made[k]));
    }
    if (!made[k]) status = -1;
  }
  std::uint16_t index[own_index];
  if (status == 0 && !lzss::decode_into_pieces(t.block, t.input_size, pieces, count, index)) status = damaged();
  for (std::uint32_t k = 0; status == 0 && k < count; ++k) {
    PyObject* constant =
        finished(t, k, std::exchange(made[k], nullptr), pieces[k], pieces[k + 1].start - pieces[k].start);
    if (constant)
      Py_XSETREF(slots[k], constant);
    else
      status = -1;
  }
  for (PyObject* left : made) Py_XDECREF(left);
  return status;
}

}  // namespace

// One path, chosen before decoding: in place where the artefact is built so
// and the table's lengths lay its image out, else through one image.
int decode_constants(const ConstantTable& t, PyObject** slots) noexcept {
  int status;
  if constexpr (module_values.decoding == ConstantDecoding::in_place) {
    lzss::Piece pieces[own_constants + 1];
    status = laid_out(t, pieces) ? in_place(t, pieces, slots) : through_image(t, slots);
  } else {
    status = through_image(t, slots);
  }
  for (std::uint32_t k = 0; status == 0 && k < t.text_count + t.bytes_count; ++k)
    if (PyObject_Hash(slots[k]) == -1) status = -1;
  return status;
}

}  // namespace tarninfra::frame
