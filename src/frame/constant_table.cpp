#include "frame.h"
#include "lzss_decode.h"

namespace tarninfra::frame {
namespace {

int damaged() {
  PyErr_Format(PyExc_RuntimeError, "%s", "LZSS string data decompression failed");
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

}  // namespace

int decode_constants(const ConstantTable& t, PyObject** slots) noexcept {
  // The image in a bytes object's buffer: its allocation raises MemoryError
  // itself, and releasing it is a reference dropped, with calls the module
  // binds anyway.
  PyObject* buffer = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(t.output_size));
  if (!buffer) return -1;
  auto* image = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(buffer));
  int status = lzss::decode(t.block, t.input_size, image, t.output_size) ? cut(t, image, slots) : damaged();
  Py_DECREF(buffer);
  for (std::uint32_t k = 0; status == 0 && k < t.text_count + t.bytes_count; ++k)
    if (PyObject_Hash(slots[k]) == -1) status = -1;
  return status;
}

}  // namespace tarninfra::frame
