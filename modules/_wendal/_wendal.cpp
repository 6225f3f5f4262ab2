// `_wendal`: the native half of the `Wendal` class, the traditional PKWARE
// stream cipher of the zip format.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

constexpr char kDoc[] =
    "Traditional PKWARE zip stream cipher (native half of the Wendal class).\n\n"
    "This cipher is weak by design: it is broken by a few known plaintext bytes and\n"
    "must not be used to protect secrets. It exists only to read and write the\n"
    "encrypted entries of the zip file format.\n\n"
    "Text arguments are encoded as UTF-8; results are decoded from UTF-8 with the\n"
    "'surrogateescape' handler, and Wendal_decrypt encodes its input with the same\n"
    "handler, so text returned by Wendal_encrypt always decrypts.";

// Standard reflected CRC-32 table (polynomial 0xEDB88320), built on first use;
// a function-local static is initialised exactly once even under races.
const std::array<std::uint32_t, 256>& CrcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

class Cipher {
 public:
  explicit Cipher(std::string_view password) : crc_(CrcTable()) {
    for (char c : password) {
      if (c == '\0') break;
      UpdateKeys(static_cast<std::uint8_t>(c));
    }
  }

  std::string Encrypt(std::string_view in) {
    std::string out(in.size(), '\0');
    for (std::size_t i = 0; i < in.size(); ++i) {
      auto p = static_cast<std::uint8_t>(in[i]);
      out[i] = static_cast<char>(p ^ StreamByte());
      UpdateKeys(p);
    }
    return out;
  }

  std::string Decrypt(std::string_view in) {
    std::string out(in.size(), '\0');
    for (std::size_t i = 0; i < in.size(); ++i) {
      auto p = static_cast<std::uint8_t>(static_cast<std::uint8_t>(in[i]) ^ StreamByte());
      out[i] = static_cast<char>(p);
      UpdateKeys(p);
    }
    return out;
  }

 private:
  std::uint32_t Crc(std::uint32_t crc, std::uint8_t b) const {
    return crc_[(crc ^ b) & 0xff] ^ (crc >> 8);
  }
  void UpdateKeys(std::uint8_t c) {
    keys_[0] = Crc(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    keys_[2] = Crc(keys_[2], static_cast<std::uint8_t>(keys_[1] >> 24));
  }
  std::uint8_t StreamByte() const {
    std::uint32_t temp = (keys_[2] & 0xffff) | 2;
    return static_cast<std::uint8_t>((temp * (temp ^ 1)) >> 8);
  }

  const std::array<std::uint32_t, 256>& crc_;
  std::array<std::uint32_t, 3> keys_{0x12345678u, 0x23456789u, 0x34567890u};
};

// What new_Wendal hands out; delete_Wendal frees the cipher, the handle stays.
struct WendalHandle {
  std::unique_ptr<Cipher> cipher;
};

[[noreturn]] void ArgError(const char* fn, int position, const char* type) {
  throw py::type_error(std::string("in method '") + fn + "', argument " +
                       std::to_string(position) + " of type '" + type + "'");
}

void CheckCount(const char* fn, const py::args& args, std::size_t want) {
  if (args.size() != want) {
    throw py::type_error(std::string(fn) + " expected " + std::to_string(want) +
                         " argument" + (want == 1 ? "" : "s") + ", got " +
                         std::to_string(args.size()));
  }
}

// The handle itself, or a proxy instance that carries it as `this`.
WendalHandle& HandleArg(const char* fn, py::handle obj) {
  py::object h = py::reinterpret_borrow<py::object>(obj);
  if (!py::isinstance<WendalHandle>(h) && py::hasattr(h, "this")) h = h.attr("this");
  if (!py::isinstance<WendalHandle>(h)) ArgError(fn, 1, "Wendal *");
  return h.cast<WendalHandle&>();
}

Cipher& LiveCipher(const char* fn, py::handle obj) {
  WendalHandle& handle = HandleArg(fn, obj);
  if (!handle.cipher) throw py::value_error(std::string(fn) + ": the Wendal object was deleted");
  return *handle.cipher;
}

// Strict UTF-8: text with lone surrogates is refused like a non-text argument.
std::string StrictText(const char* fn, int position, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) ArgError(fn, position, "char *");
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
  if (data == nullptr) {
    PyErr_Clear();
    ArgError(fn, position, "char *");
  }
  return {data, static_cast<std::size_t>(len)};
}

// The inverse of how results are decoded, so every returned text comes back as its bytes.
std::string EscapedText(const char* fn, int position, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) ArgError(fn, position, "char *");
  py::object bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogateescape"));
  if (!bytes) {
    PyErr_Clear();
    ArgError(fn, position, "char *");
  }
  return std::string(py::reinterpret_borrow<py::bytes>(bytes));
}

py::str ResultText(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace

PYBIND11_MODULE(_wendal, m) {
  m.doc() = kDoc;
  py::class_<WendalHandle>(m, "WendalHandle", "Handle of one native Wendal cipher state.");

  m.def("new_Wendal", [](const py::args& args) {
    CheckCount("new_Wendal", args, 1);
    std::string password = StrictText("new_Wendal", 1, args[0]);
    return WendalHandle{std::make_unique<Cipher>(password)};
  });
  m.def("Wendal_encrypt", [](const py::args& args) {
    CheckCount("Wendal_encrypt", args, 2);
    Cipher& cipher = LiveCipher("Wendal_encrypt", args[0]);
    return ResultText(cipher.Encrypt(StrictText("Wendal_encrypt", 2, args[1])));
  });
  m.def("Wendal_decrypt", [](const py::args& args) {
    CheckCount("Wendal_decrypt", args, 2);
    Cipher& cipher = LiveCipher("Wendal_decrypt", args[0]);
    return ResultText(cipher.Decrypt(EscapedText("Wendal_decrypt", 2, args[1])));
  });
  m.def("delete_Wendal", [](const py::args& args) {
    CheckCount("delete_Wendal", args, 1);
    HandleArg("delete_Wendal", args[0]).cipher.reset();
  });
  m.def("Wendal_swigregister", [](const py::args& args) {
    CheckCount("Wendal_swigregister", args, 1);
    if (!PyType_Check(args[0].ptr())) ArgError("Wendal_swigregister", 1, "type");
    py::setattr(py::type::of<WendalHandle>(), "proxy_class", args[0]);
  });
  m.def("Wendal_swiginit", [](const py::args& args) {
    CheckCount("Wendal_swiginit", args, 2);
    if (!py::isinstance<WendalHandle>(args[1])) ArgError("Wendal_swiginit", 2, "Wendal *");
    py::setattr(args[0], "this", args[1]);
  });
}
