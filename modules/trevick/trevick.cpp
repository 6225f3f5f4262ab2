// `trevick`: weak and rolling checksums and a 32-byte rolling hash for
// content-defined cut points. Widths and wrap-around are part of the interface.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

constexpr int kWindowSize = 32;

[[noreturn]] void RaiseOverflow(const char* text) {
  PyErr_SetString(PyExc_OverflowError, text);
  throw py::error_already_set();
}

// An integer argument of a fixed width, refused like the interpreter's own
// conversions: TypeError for non-integers, OverflowError outside the width.
template <typename T>
T IntArg(py::handle obj) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  if constexpr (std::is_signed_v<T>) {
    long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      RaiseOverflow("signed integer is out of range");
    }
    return static_cast<T>(v);
  } else {
    int negative = PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) RaiseOverflow("can't convert negative int to unsigned");
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    if (v > std::numeric_limits<T>::max()) RaiseOverflow("unsigned integer is out of range");
    return static_cast<T>(v);
  }
}

std::string_view View(const py::bytes& b) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &len) != 0) throw py::error_already_set();
  return {data, static_cast<std::size_t>(len)};
}

std::int64_t SignedByte(char c) { return static_cast<std::int8_t>(c); }
std::uint32_t UnsignedByte(char c) { return static_cast<unsigned char>(c); }

py::tuple WeakChecksum(const py::bytes& p, const py::object& spos_arg, const py::object& len_arg) {
  auto spos = IntArg<std::uint32_t>(spos_arg);
  auto len = IntArg<std::uint32_t>(len_arg);
  std::string_view data = View(p);
  if (std::uint64_t{spos} + len > data.size()) {
    throw py::value_error("weakcksum: spos + len exceeds the length of p");
  }
  std::uint64_t s1 = 0;
  std::uint64_t s2 = 0;
  for (std::uint32_t i = 0; i < len; ++i) {
    s1 += static_cast<std::uint64_t>(SignedByte(data[spos + i]));
    s2 += s1;
  }
  return py::make_tuple((s2 << 32) | s1, s1, s2);
}

py::tuple RollingChecksum(const py::bytes& removed, const py::bytes& new_, const py::object& a_arg,
                          const py::object& b_arg, const py::object& blocksize_arg) {
  auto a = IntArg<std::uint64_t>(a_arg);
  auto b = IntArg<std::uint64_t>(b_arg);
  auto blocksize = IntArg<std::uint32_t>(blocksize_arg);
  std::string_view out_byte = View(removed);
  std::string_view in_byte = View(new_);
  if (out_byte.empty() || in_byte.empty()) {
    throw py::value_error("rollingcksum: removed and new must hold at least one byte");
  }
  auto r = static_cast<std::int8_t>(out_byte[0]);
  auto n = static_cast<std::int8_t>(in_byte[0]);
  auto diff = static_cast<std::int32_t>(r - n);
  std::uint64_t a2 = a - static_cast<std::uint64_t>(static_cast<std::int64_t>(diff));
  std::uint64_t m = static_cast<std::uint32_t>(static_cast<std::uint32_t>(r) * blocksize);
  std::uint64_t b2 = b - (m - a2);
  return py::make_tuple((b2 << 32) | a2, a2, b2);
}

// 32-byte rolling hash: hash = sum of window[k] * 7^(31-k), k from the oldest byte.
class Trevick {
 public:
  Trevick(std::int32_t version, std::int32_t chksize, bool prime, std::string_view ibuf)
      : version_(version), chksize_(chksize) {
    for (int i = 0; i < kWindowSize; ++i) power_ *= 7;
    if (prime) {
      if (ibuf.size() < kWindowSize) {
        throw py::value_error("Trevick: ibuf must hold 32 bytes when bf is true");
      }
      for (int i = 0; i < kWindowSize; ++i) {
        hash_ = hash_ * 7 + UnsignedByte(ibuf[i]);
        window_[i] = static_cast<std::uint8_t>(ibuf[i]);
      }
    }
  }

  // Index of the largest hash (as signed 32-bit) over the first count bytes; later wins ties.
  std::int32_t NextChunk(std::string_view b, std::int32_t count) {
    if (count > 0 && static_cast<std::size_t>(count) > b.size()) {
      throw py::value_error("next_chunk: count exceeds the length of b");
    }
    std::int32_t best = std::numeric_limits<std::int32_t>::min();
    if (version_ == 1) {
      hash_ = 0;
      best = 0;
    }
    std::int32_t result = 0;
    for (std::int32_t i = 0; i < count; ++i) {
      std::uint32_t in = UnsignedByte(b[i]);
      hash_ = hash_ * 7 - std::uint32_t{window_[position_]} * power_ + in;
      auto h = static_cast<std::int32_t>(hash_);
      if (h >= best) {
        best = h;
        result = i;
      }
      window_[position_] = static_cast<std::uint8_t>(in);
      position_ = (position_ + 1) % kWindowSize;
    }
    return result;
  }

 private:
  std::int32_t version_;
  [[maybe_unused]] std::int32_t chksize_;  // kept for callers; no operation reads it
  std::uint32_t hash_ = 0;
  std::uint32_t power_ = 1;
  std::array<std::uint8_t, kWindowSize> window_{};
  int position_ = 0;  // oldest window byte, the one the next input replaces
};

[[noreturn]] void RefusePickling() { throw py::type_error("cannot pickle 'Trevick' object"); }

}  // namespace

PYBIND11_MODULE(trevick, m) {
  m.doc() =
      "Weak and rolling checksums, and a 32-byte rolling hash for content-defined cut points.\n\n"
      "All arithmetic wraps at fixed widths; offsets and counts are checked against the\n"
      "byte strings given and refused with ValueError.";
  m.attr("WINDOW_SIZE") = kWindowSize;
  m.def("weakcksum", &WeakChecksum, py::arg("p"), py::arg("spos"), py::arg("len"),
        "Returns (checksum, s1, s2) over len bytes of p from offset spos.");
  m.def("rollingcksum", &RollingChecksum, py::arg("removed"), py::arg("new"), py::arg("a"),
        py::arg("b"), py::arg("blocksize"),
        "Rolls (a, b) by one byte: returns (checksum, a', b').");
  py::class_<Trevick>(m, "Trevick")
      .def(py::init([](const py::object& version, const py::object& chksize, const py::object& bf,
                       const py::bytes& ibuf) {
             auto v = IntArg<std::int32_t>(version);
             auto c = IntArg<std::int32_t>(chksize);
             int prime = PyObject_IsTrue(bf.ptr());
             if (prime < 0) throw py::error_already_set();
             return Trevick(v, c, prime != 0, View(ibuf));
           }),
           py::arg("version"), py::arg("chksize"), py::arg("bf"), py::arg("ibuf"))
      .def(
          "next_chunk",
          [](Trevick& self, const py::bytes& b, const py::object& count) {
            return self.NextChunk(View(b), IntArg<std::int32_t>(count));
          },
          py::arg("b"), py::arg("count"),
          "Returns the index of the largest rolling hash over the first count bytes of b.")
      .def("__reduce__", [](const py::object&) { RefusePickling(); })
      .def("__reduce_ex__", [](const py::object&, const py::object&) { RefusePickling(); })
      .def("__getstate__", [](const py::object&) { RefusePickling(); });
}
