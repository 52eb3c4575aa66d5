#include "frame.h"
#include "lzss_decode.h"

namespace tarninfra::frame {
namespace {

int damaged() {
  PyErr_SetString(PyExc_RuntimeError, "LZSS string data decompression failed");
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
  auto* image = static_cast<std::uint8_t*>(PyMem_Malloc(t.output_size ? t.output_size : 1));
  if (!image) {
    PyErr_NoMemory();
    return -1;
  }
  int status = lzss::decode(t.block, t.input_size, image, t.output_size) ? cut(t, image, slots) : damaged();
  PyMem_Free(image);
  for (std::uint32_t k = 0; status == 0 && k < t.text_count + t.bytes_count; ++k)
    if (PyObject_Hash(slots[k]) == -1) status = -1;
  return status;
}

}  // namespace tarninfra::frame
