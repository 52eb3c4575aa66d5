// brief(stream) as a function object of the module's own type: vectorcall,
// the argument binding and body of a one-parameter Python function, and the
// attributes that callers introspect, pickle and document.
#include "brief.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <opcode.h>

#include "module.h"

namespace tarninfra::doctrine {
namespace {

using frame::slot;

// Texts handed to the interpreter as plain strings: the traceback name, the
// name in argument errors, the documentation.
constexpr char call_name[] = "brief";
constexpr auto traceback_name_text = frame::join(generated::identity::dotted_name, ".", call_name);
constexpr const char* traceback_name = traceback_name_text.data();
constexpr auto function_type_name = frame::join(generated::identity::dotted_name, ".function");
constexpr char doc[] = "Return a self-contained brief for one parallel research stream.";

struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;  // null after `del brief.__module__`: reads give None
  PyObject* doc;
  PyObject* annotations;  // null: a fresh empty dictionary on the next read
  PyObject* globals;
  PyObject* code;
  // Fields of its own, as a Python function has: the type declares where they
  // are, and the collector and the weak references need no other call.
  PyObject* dict;  // null until first read or written
  PyObject* weak_references;
};

PyTypeObject* function_type;
PyObject* brief_code;

// ---- the call --------------------------------------------------------------

PyObject* failed(Line line) {
  frame::add_traceback(traceback_name, line, source_path);
  return nullptr;
}

TARNINFRA_COLD PyObject* positional_count_error(Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", call_name, "exactly",
               static_cast<Py_ssize_t>(1), "", given);
  return failed(Line::brief_def);
}

TARNINFRA_COLD PyObject* keyword_error(const char* format, PyObject* keyword) {
  if (keyword)
    PyErr_Format(PyExc_TypeError, format, call_name, keyword);
  else
    PyErr_Format(PyExc_TypeError, format, call_name);
  return failed(Line::brief_def);
}

// NameError for a global that neither the module nor the builtins have,
// carrying the name, as the interpreter's own does, for its suggestions.
TARNINFRA_COLD void name_error(PyObject* name) {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  PyObject* exc = PyErr_GetRaisedException();
  // NameError's attributes are plain members: the generic setter is the type's own.
  if (PyObject_GenericSetAttr(exc, slot(Constant::name_attribute), name) < 0) PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

// The global `name`: the module dictionary first, then the builtins module.
// The name's hash was computed at import, so the lookups only compare.
PyObject* global(PyObject* globals, PyObject* name) {
  PyObject* value;
  if (PyDict_GetItemRef(globals, name, &value)) return value;  // found, or an error
  if (PyObject_GetOptionalAttr(frame::shared.builtins, name, &value) == 0) name_error(name);
  return value;
}

// Research ONLY the '<text>' topic for the target company. The stream's text
// alone decides the result's width, and the fixed pieces are copied into it
// byte for byte: they are ASCII, as the build step records and this checks, so
// their lengths are those of the table's length fields.
static_assert(generated::is_ascii(Constant::instruction_1_head) && generated::is_ascii(Constant::instruction_1_tail),
              "the first instruction's fixed pieces must be ASCII");
constexpr Py_ssize_t text_length(Constant position) {
  return read_field(generated::table.text_lengths, generated::table.text_width, static_cast<std::size_t>(position));
}
constexpr Py_ssize_t head_length = text_length(Constant::instruction_1_head);
constexpr Py_ssize_t tail_length = text_length(Constant::instruction_1_tail);

// Instruction 1 for a text of two or four bytes a character (`Char`), whose
// kind the result takes: the fixed pieces widened, the text copied as it is.
template <class Char>
TARNINFRA_COLD PyObject* wide_instruction(PyObject* text, Py_ssize_t length, Py_UCS4 max_char) {
  PyObject* out = PyUnicode_New(head_length + length + tail_length, max_char);
  if (!out) return nullptr;
  auto* data = static_cast<Char*>(PyUnicode_DATA(out));
  std::copy_n(PyUnicode_1BYTE_DATA(slot(Constant::instruction_1_head)), head_length, data);
  std::memcpy(data + head_length, PyUnicode_DATA(text), static_cast<std::size_t>(length) * sizeof(Char));
  std::copy_n(PyUnicode_1BYTE_DATA(slot(Constant::instruction_1_tail)), tail_length, data + head_length + length);
  return out;
}

PyObject* first_instruction(PyObject* text) {
  PyObject* head = slot(Constant::instruction_1_head);
  PyObject* tail = slot(Constant::instruction_1_tail);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length > PY_SSIZE_T_MAX - head_length - tail_length) {
    PyErr_Format(PyExc_OverflowError, "%s", "join() result is too long for a Python string");
    return nullptr;
  }
  // Of the text's kind, which is the result's: the fixed pieces are ASCII.
  const Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(text);
  if (max_char > 0xFF) [[unlikely]]
    return max_char > 0xFFFF ? wide_instruction<Py_UCS4>(text, length, max_char)
                             : wide_instruction<Py_UCS2>(text, length, max_char);
  PyObject* out = PyUnicode_New(head_length + length + tail_length, max_char);
  if (!out) return nullptr;
  // The fixed pieces first, as moves of known length; then the one copy whose
  // length is the stream's, with nothing left to do after it.
  Py_UCS1* data = PyUnicode_1BYTE_DATA(out);
  std::memcpy(data, PyUnicode_DATA(head), head_length);
  std::memcpy(data + head_length + length, PyUnicode_DATA(tail), tail_length);
  std::memcpy(data + head_length, PyUnicode_DATA(text), static_cast<std::size_t>(length));
  return out;
}

PyObject* run(Function* self, PyObject* stream) {
  PyObject* result = PyDict_New();
  if (!result) return failed(Line::brief_result);
  PyObject *bar = nullptr, *tiers = nullptr, *formatted = nullptr, *first = nullptr, *instructions = nullptr;
  PyObject* text = stream;  // an exact text is its own
  Line line = Line::brief_result;
  if (PyDict_SetItem(result, slot(Constant::stream), stream) < 0) goto fail;
  line = Line::brief_quality_bar;
  if (!(bar = global(self->globals, slot(Constant::quality_bar)))) goto fail;
  line = Line::brief_result;
  if (PyDict_SetItem(result, slot(Constant::key_doctrine), bar) < 0) goto fail;
  line = Line::brief_source_tiers;
  if (!(tiers = global(self->globals, slot(Constant::source_tiers)))) goto fail;
  line = Line::brief_result;
  if (PyDict_SetItem(result, slot(Constant::key_tiers), tiers) < 0) goto fail;
  line = Line::brief_instruction_1;
  if (!PyUnicode_CheckExact(stream) && !(text = formatted = PyObject_Format(stream, frame::shared.empty_text)))
    goto fail;
  if (!(first = first_instruction(text))) goto fail;
  Py_CLEAR(formatted);
  line = Line::brief_instructions;
  if (!(instructions = PyList_New(4))) goto fail;
  PyList_SET_ITEM(instructions, 0, first);
  first = nullptr;
  PyList_SET_ITEM(instructions, 1, Py_NewRef(slot(Constant::instruction_2)));
  PyList_SET_ITEM(instructions, 2, Py_NewRef(slot(Constant::instruction_3)));
  PyList_SET_ITEM(instructions, 3, Py_NewRef(slot(Constant::instruction_4)));
  line = Line::brief_result;
  if (PyDict_SetItem(result, slot(Constant::key_instructions), instructions) < 0) goto fail;
  Py_DECREF(instructions);
  Py_DECREF(tiers);
  Py_DECREF(bar);
  return result;

fail:
  Py_XDECREF(instructions);
  Py_XDECREF(first);
  Py_XDECREF(formatted);
  Py_XDECREF(tiers);
  Py_XDECREF(bar);
  Py_DECREF(result);
  return failed(line);
}

PyObject* bind_and_run(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* stream;
  if (keywords == 0) {
    if (given != 1) return positional_count_error(given);
    stream = args[0];
  } else {
    if (given > 1) return positional_count_error(given);
    stream = given ? args[0] : nullptr;
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
      if (!PyUnicode_Check(keyword)) return keyword_error("%.200s() keywords must be strings", nullptr);
      const int is_stream = PyUnicode_CheckExact(keyword)
                                ? PyUnicode_Equal(keyword, slot(Constant::stream))
                                : PyObject_RichCompareBool(keyword, slot(Constant::stream), Py_EQ);
      if (is_stream < 0) return failed(Line::brief_def);
      if (!is_stream) return keyword_error("%s() got an unexpected keyword argument '%U'", keyword);
      if (given) return keyword_error("%s() got multiple values for keyword argument '%U'", keyword);
      // Only the vectorcall protocol can pass one keyword twice.
      if (stream) return keyword_error("%s() got multiple values for argument '%U'", slot(Constant::stream));
      stream = args[given + i];
    }
    if (!stream) return positional_count_error(0);
  }
  return run(reinterpret_cast<Function*>(callable), stream);
}

PyObject* call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
  // The stream's format operation may call brief again without passing through
  // Python code (a __format__ that is a property of brief, say), where nothing
  // else would stop the C stack from running out.
  if (Py_EnterRecursiveCall(" while calling a Python object")) return failed(Line::brief_def);
  // Held for the whole call, as a Python function's frame holds its function:
  // the caller's code that runs inside (a keyword's equality, a key compared in
  // the globals, the stream's format operation) may drop every other reference.
  Py_INCREF(callable);
  PyObject* result = bind_and_run(callable, args, nargsf, kwnames);
  Py_DECREF(callable);
  Py_LeaveRecursiveCall();
  return result;
}

// ---- the object ------------------------------------------------------------

int traverse(PyObject* op, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<Function*>(op);
  Py_VISIT(Py_TYPE(op));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->dict);
  return 0;
}

int clear(PyObject* op) {
  auto* f = reinterpret_cast<Function*>(op);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->dict);
  return 0;
}

void dealloc(PyObject* op) {
  PyTypeObject* type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  if (reinterpret_cast<Function*>(op)->weak_references) PyObject_ClearWeakRefs(op);
  clear(op);
  type->tp_free(op);
  Py_DECREF(type);
}

PyObject* repr(PyObject* op) {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(op)->qualname, op);
}

// Bound to an instance when looked up through a class, as functions are.
PyObject* descr_get(PyObject* op, PyObject* instance, PyObject*) {
  if (!instance || instance == Py_None) return Py_NewRef(op);
  return PyMethod_New(op, instance);
}

PyObject* reduce(PyObject* op, PyObject*) { return Py_NewRef(reinterpret_cast<Function*>(op)->qualname); }

int set_text(PyObject*& slot, PyObject* value, const char* message) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s", message);
    return -1;
  }
  Py_SETREF(slot, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<Function*>(op)->name); }
int set_name(PyObject* op, PyObject* value, void*) {
  return set_text(reinterpret_cast<Function*>(op)->name, value, "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<Function*>(op)->qualname); }
int set_qualname(PyObject* op, PyObject* value, void*) {
  return set_text(reinterpret_cast<Function*>(op)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject* get_annotations(PyObject* op, void*) {
  auto* f = reinterpret_cast<Function*>(op);
  if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
  return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* op, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s", "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(reinterpret_cast<Function*>(op)->annotations, Py_XNewRef(value));
  return 0;
}

PyObject* get_doc(PyObject* op, void*) {
  PyObject* doc = reinterpret_cast<Function*>(op)->doc;
  return Py_NewRef(doc ? doc : Py_None);
}
int set_doc(PyObject* op, PyObject* value, void*) {
  Py_XSETREF(reinterpret_cast<Function*>(op)->doc, Py_XNewRef(value));
  return 0;
}

// __module__ is handled here rather than by a member, which would stand in
// the type's dictionary in place of the type's own module text (what
// type(brief).__module__ reads). As on a function, it may be rebound or
// deleted, after which it reads None.
bool is_module_attribute(PyObject* name) {
  PyObject* module_attribute = slot(Constant::module_attribute);
  return name == module_attribute || (PyUnicode_Check(name) && PyUnicode_Equal(name, module_attribute) == 1);
}

PyObject* getattro(PyObject* op, PyObject* name) {
  if (!is_module_attribute(name)) return PyObject_GenericGetAttr(op, name);
  PyObject* module = reinterpret_cast<Function*>(op)->module;
  return Py_NewRef(module ? module : Py_None);
}

int setattro(PyObject* op, PyObject* name, PyObject* value) {
  if (!is_module_attribute(name)) return PyObject_GenericSetAttr(op, name, value);
  Py_XSETREF(reinterpret_cast<Function*>(op)->module, Py_XNewRef(value));
  return 0;
}

PyObject* get_globals(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<Function*>(op)->globals); }
PyObject* get_code(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<Function*>(op)->code); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weak_references), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(setattro)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec type_spec = {
    function_type_name.data(),
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    type_slots,
};

// brief's code: the signature (stream), the file and first line, and the
// location table of the module's constants, with one code unit for each unit
// that the table describes. Its instructions only raise AssertionError, as an
// empty code object's do, should anyone execute them.
PyObject* make_code() {
  PyObject* locations = slot(Constant::brief_locations);
  // Each entry of the table opens with a byte whose top bit is set and whose
  // low three bits are its code units less one; no other byte has the top bit.
  Py_ssize_t units = 0;
  for (const char byte : std::string_view(PyBytes_AS_STRING(locations), PyBytes_GET_SIZE(locations)))
    if (byte & 0x80) units += (byte & 7) + 1;
  PyObject* bytecode = PyBytes_FromStringAndSize(nullptr, 2 * units);
  if (!bytecode) return nullptr;
  auto* instructions = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytecode));
  std::memset(instructions, 0, static_cast<std::size_t>(2 * units));
  instructions[0] = RESUME;
  for (Py_ssize_t i = 1; i < units - 2; ++i) instructions[2 * i] = NOP;
  instructions[2 * (units - 2)] = LOAD_COMMON_CONSTANT;  // argument 0: AssertionError
  instructions[2 * (units - 1)] = RAISE_VARARGS;
  instructions[2 * (units - 1) + 1] = 1;
  PyObject* varnames = PyTuple_Pack(1, slot(Constant::stream));
  PyCodeObject* code = nullptr;
  if (varnames) {
    PyObject* empty = frame::shared.empty_tuple;
    code = PyUnstable_Code_NewWithPosOnlyArgs(1, 0, 0, 1, 1, CO_OPTIMIZED | CO_NEWLOCALS, bytecode, empty, empty,
                                              varnames, empty, empty, slot(Constant::source_path),
                                              slot(Constant::brief), slot(Constant::brief),
                                              static_cast<int>(Line::brief_def), locations, frame::shared.empty_bytes);
  }
  Py_XDECREF(varnames);
  Py_DECREF(bytecode);
  return reinterpret_cast<PyObject*>(code);
}

}  // namespace

int prepare_brief() noexcept {
  if (!function_type) {
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!function_type) return -1;
  }
  Py_XSETREF(brief_code, make_code());
  return brief_code ? 0 : -1;
}

PyObject* new_brief(PyObject* annotations) noexcept {
  PyObject* doc_text = PyUnicode_DecodeUTF8(doc, sizeof doc - 1, nullptr);
  if (!doc_text) return nullptr;
  auto* f = reinterpret_cast<Function*>(function_type->tp_alloc(function_type, 0));
  if (!f) {
    Py_DECREF(doc_text);
    return nullptr;
  }
  f->vectorcall = call;
  f->name = Py_NewRef(slot(Constant::brief));
  f->qualname = Py_NewRef(slot(Constant::brief));
  f->module = Py_NewRef(slot(Constant::module_name));
  f->doc = doc_text;
  f->annotations = Py_NewRef(annotations);
  f->globals = Py_NewRef(frame::shared.module_dict);
  f->code = Py_NewRef(brief_code);
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace tarninfra::doctrine
