// brief(stream) as a function object of the module's own type: vectorcall,
// the argument binding and body of a one-parameter Python function, and the
// attributes that callers introspect, pickle and document.
#include "brief.h"

#include <cstddef>
#include <cstring>

#include <opcode.h>

#include "module.h"

namespace tarninfra::doctrine {
namespace {

namespace k = constant;
using frame::constant;

// Texts handed to the interpreter as plain strings: the traceback name, the
// name in argument errors, the documentation.
constexpr char traceback_name[] = "tarninfra.doctrine.brief";
constexpr char call_name[] = "brief";
constexpr char doc[] = "Return a self-contained brief for one parallel research stream.";
constexpr int code_first_line = 67;

struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;  // null: a fresh empty dictionary on the next read
  PyObject* globals;
  PyObject* code;
};

PyTypeObject* function_type;
PyObject* brief_code;

// ---- the call --------------------------------------------------------------

PyObject* failed(int line) {
  frame::add_traceback(traceback_name, line, source_path);
  return nullptr;
}

[[gnu::cold]] PyObject* positional_count_error(Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", call_name, "exactly",
               static_cast<Py_ssize_t>(1), "", given);
  return failed(67);
}

[[gnu::cold]] PyObject* keyword_error(const char* format, PyObject* keyword) {
  if (keyword)
    PyErr_Format(PyExc_TypeError, format, call_name, keyword);
  else
    PyErr_Format(PyExc_TypeError, format, call_name);
  return failed(67);
}

// brief's two globals as its globals dictionary held them at an earlier call,
// kept until that dictionary changes in any way: a dictionary watcher forgets
// them before the change takes place. Borrowed, as the dictionary holds them
// until then.
struct KeptGlobals {
  PyObject* dict;  // the watched dictionary, or null
  PyObject* quality_bar;
  PyObject* source_tiers;
};
KeptGlobals kept;
int watcher = -1;

int forget_globals(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
  if (dict == kept.dict) kept = {event == PyDict_EVENT_DEALLOCATED ? nullptr : dict, nullptr, nullptr};
  return 0;
}

// True when every key is an exact string: a lookup then runs no code of the
// caller's and finds the same value until the dictionary changes.
bool only_text_keys(PyObject* dict) {
  Py_ssize_t at = 0;
  PyObject* key;
  while (PyDict_Next(dict, &at, &key, nullptr))
    if (!PyUnicode_CheckExact(key)) return false;
  return true;
}

// The global `name`: the module dictionary first, then the builtins module.
PyObject* global(PyObject* globals, PyObject* name, PyObject*& kept_value) {
  if (kept_value && globals == kept.dict) return Py_NewRef(kept_value);
  PyObject* value;
  if (const int found = PyDict_GetItemRef(globals, name, &value)) {
    if (found > 0 && globals == kept.dict && only_text_keys(globals)) kept_value = value;
    return value;  // found, or an error
  }
  if (PyObject_GetOptionalAttr(frame::shared.builtins, name, &value) == 0)
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return value;
}

// Research ONLY the '<text>' topic for the target company.
PyObject* first_instruction(PyObject* text) {
  PyObject* head = constant(k::instruction_1_head);
  PyObject* tail = constant(k::instruction_1_tail);
  const Py_ssize_t head_length = PyUnicode_GET_LENGTH(head), tail_length = PyUnicode_GET_LENGTH(tail);
  const Py_ssize_t text_length = PyUnicode_GET_LENGTH(text);
  if (text_length > PY_SSIZE_T_MAX - head_length - tail_length) {
    PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
    return nullptr;
  }
  Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(text);
  if (max_char < 127) max_char = 127;
  PyObject* out = PyUnicode_New(head_length + text_length + tail_length, max_char);
  if (!out) return nullptr;
  if (PyUnicode_KIND(out) == PyUnicode_1BYTE_KIND) {
    auto* data = static_cast<Py_UCS1*>(PyUnicode_DATA(out));
    std::memcpy(data, PyUnicode_DATA(head), static_cast<std::size_t>(head_length));
    std::memcpy(data + head_length, PyUnicode_DATA(text), static_cast<std::size_t>(text_length));
    std::memcpy(data + head_length + text_length, PyUnicode_DATA(tail), static_cast<std::size_t>(tail_length));
  } else {
    PyUnicode_CopyCharacters(out, 0, head, 0, head_length);
    PyUnicode_CopyCharacters(out, head_length, text, 0, text_length);
    PyUnicode_CopyCharacters(out, head_length + text_length, tail, 0, tail_length);
  }
  return out;
}

PyObject* run(Function* self, PyObject* stream) {
  PyObject* result = PyDict_New();
  if (!result) return failed(70);
  PyObject *bar = nullptr, *tiers = nullptr, *text = nullptr, *first = nullptr, *instructions = nullptr;
  int line = 70;
  if (PyDict_SetItem(result, constant(k::stream), stream) < 0) goto fail;
  line = 71;
  if (!(bar = global(self->globals, constant(k::quality_bar), kept.quality_bar))) goto fail;
  line = 70;
  if (PyDict_SetItem(result, constant(k::key_doctrine), bar) < 0) goto fail;
  line = 72;
  if (!(tiers = global(self->globals, constant(k::source_tiers), kept.source_tiers))) goto fail;
  line = 70;
  if (PyDict_SetItem(result, constant(k::key_tiers), tiers) < 0) goto fail;
  line = 74;
  text = PyUnicode_CheckExact(stream) ? Py_NewRef(stream) : PyObject_Format(stream, frame::shared.empty_text);
  if (!text || !(first = first_instruction(text))) goto fail;
  line = 73;
  if (!(instructions = PyList_New(4))) goto fail;
  PyList_SET_ITEM(instructions, 0, first);
  first = nullptr;
  PyList_SET_ITEM(instructions, 1, Py_NewRef(constant(k::instruction_2)));
  PyList_SET_ITEM(instructions, 2, Py_NewRef(constant(k::instruction_3)));
  PyList_SET_ITEM(instructions, 3, Py_NewRef(constant(k::instruction_4)));
  line = 70;
  if (PyDict_SetItem(result, constant(k::key_instructions), instructions) < 0) goto fail;
  Py_DECREF(instructions);
  Py_DECREF(text);
  Py_DECREF(tiers);
  Py_DECREF(bar);
  return result;

fail:
  Py_XDECREF(instructions);
  Py_XDECREF(first);
  Py_XDECREF(text);
  Py_XDECREF(tiers);
  Py_XDECREF(bar);
  Py_DECREF(result);
  return failed(line);
}

PyObject* call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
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
                                ? PyUnicode_Equal(keyword, constant(k::stream))
                                : PyObject_RichCompareBool(keyword, constant(k::stream), Py_EQ);
      if (is_stream < 0) return failed(67);
      if (!is_stream) return keyword_error("%s() got an unexpected keyword argument '%U'", keyword);
      if (given) return keyword_error("%s() got multiple values for keyword argument '%U'", keyword);
      stream = args[given + i];
    }
    if (!stream) return positional_count_error(0);
  }
  return run(reinterpret_cast<Function*>(callable), stream);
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
  return PyObject_VisitManagedDict(op, visit, arg);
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
  PyObject_ClearManagedDict(op);
  return 0;
}

void dealloc(PyObject* op) {
  PyTypeObject* type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  PyObject_ClearWeakRefs(op);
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
    PyErr_SetString(PyExc_TypeError, message);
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
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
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
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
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
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "tarninfra.doctrine.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_MANAGED_DICT |
        Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    type_slots,
};

// brief's code: the signature (stream), the file and first line, and the
// location table of the module's constants. Its instructions only raise
// AssertionError, as an empty code object's do, should anyone execute them.
PyObject* make_code() {
  constexpr int units = 18;  // one per entry of the location table
  std::uint8_t instructions[2 * units] = {};
  instructions[0] = RESUME;
  for (int i = 1; i < units - 2; ++i) instructions[2 * i] = NOP;
  instructions[2 * (units - 2)] = LOAD_COMMON_CONSTANT;  // argument 0: AssertionError
  instructions[2 * (units - 1)] = RAISE_VARARGS;
  instructions[2 * (units - 1) + 1] = 1;
  PyObject* bytecode = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(instructions), sizeof instructions);
  PyObject* varnames = bytecode ? PyTuple_Pack(1, constant(k::stream)) : nullptr;
  PyCodeObject* code = nullptr;
  if (varnames) {
    PyObject* empty = frame::shared.empty_tuple;
    code = PyUnstable_Code_NewWithPosOnlyArgs(1, 0, 0, 1, 1, CO_OPTIMIZED | CO_NEWLOCALS, bytecode, empty, empty,
                                              varnames, empty, empty, constant(k::source_path), constant(k::brief),
                                              constant(k::brief), code_first_line, constant(k::brief_locations),
                                              frame::shared.empty_bytes);
  }
  Py_XDECREF(varnames);
  Py_XDECREF(bytecode);
  return reinterpret_cast<PyObject*>(code);
}

}  // namespace

int prepare_brief() noexcept {
  if (!function_type) {
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!function_type) return -1;
  }
  Py_XSETREF(brief_code, make_code());
  if (!brief_code) return -1;
  // Without a watcher every call looks its globals up.
  if (watcher < 0 && (watcher = PyDict_AddWatcher(forget_globals)) < 0) PyErr_Clear();
  return 0;
}

PyObject* new_brief(PyObject* annotations) noexcept {
  PyObject* doc_text = PyUnicode_FromString(doc);
  if (!doc_text) return nullptr;
  auto* f = reinterpret_cast<Function*>(function_type->tp_alloc(function_type, 0));
  if (!f) {
    Py_DECREF(doc_text);
    return nullptr;
  }
  f->vectorcall = call;
  f->name = Py_NewRef(constant(k::brief));
  f->qualname = Py_NewRef(constant(k::brief));
  f->module = Py_NewRef(constant(k::module_name));
  f->doc = doc_text;
  f->annotations = Py_NewRef(annotations);
  f->globals = Py_NewRef(frame::shared.module_dict);
  kept = {};
  if (watcher >= 0) {
    if (PyDict_Watch(watcher, f->globals) == 0)
      kept.dict = f->globals;
    else
      PyErr_Clear();
  }
  f->code = Py_NewRef(brief_code);
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace tarninfra::doctrine
