// `ambrel`: generic-password items of a keychain file for the desktop
// client's scripts, over the native keychain functions.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "keychain/native.h"

namespace py = pybind11;

namespace {

// Service of every item; deliberately not visible to scripts.
constexpr char kServiceName[] = "com.zorvik.Halvo";

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<char, FreeDeleter>;

// Path, user and key reach the native layer as zero-terminated texts; an
// embedded zero would silently address another file or item, so refuse it.
std::string TextArg(const char* name, const py::bytes& value) {
  std::string s = value;
  if (s.find('\0') != std::string::npos) {
    throw py::value_error(std::string(name) + ": embedded null byte");
  }
  return s;
}

std::string AccountName(const std::string& user, const std::string& key) {
  return key + " (" + user + ")";
}

py::bytes ErrorMessageBytes(keychain::Status status) {
  char* text = nullptr;
  std::uint32_t len = 0;
  if (keychain::cGetErrorMessageString(status, &text, &len) != keychain::kSuccess) {
    throw std::bad_alloc();
  }
  MallocBuffer owned(text);
  return py::bytes(text, len);
}

// Raises Exception("<fn> failed with <status>: b'<message>'") with errno = status.
[[noreturn]] void RaiseStatus(const char* function, keychain::Status status) {
  std::string text = std::string(function) + " failed with " + std::to_string(status) + ": " +
                     std::string(py::repr(ErrorMessageBytes(status)));
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_Exception)(text);
  exc.attr("errno") = status;
  PyErr_SetObject(PyExc_Exception, exc.ptr());
  throw py::error_already_set();
}

// A signed 32-bit integer argument, refused like the interpreter's own conversions.
std::int32_t Int32Arg(py::handle obj) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "signed integer does not fit in 32 bits");
    throw py::error_already_set();
  }
  return static_cast<std::int32_t>(v);
}

void StoreKeychainItem(const py::bytes& keychainPath, const py::bytes& user, const py::bytes& key,
                       const py::bytes& password) {
  std::string path = TextArg("keychainPath", keychainPath);
  std::string account = AccountName(TextArg("user", user), TextArg("key", key));
  std::string value = password;  // every byte, zero bytes included
  keychain::Status status;
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    status = keychain::kParamError;
  } else {
    py::gil_scoped_release unlocked;
    auto len = static_cast<std::uint32_t>(value.size());
    status = keychain::cUpdateKeychainItem(path.c_str(), kServiceName, account.c_str(),
                                           value.data(), len);
    if (status == keychain::kItemNotFound) {
      status = keychain::cStoreKeychainItem(path.c_str(), kServiceName, account.c_str(),
                                            value.data(), len);
    }
  }
  if (status != keychain::kSuccess) RaiseStatus("StoreKeychainItem", status);
}

py::bytes GetKeychainItem(const py::bytes& keychainPath, const py::bytes& user,
                          const py::bytes& key) {
  std::string path = TextArg("keychainPath", keychainPath);
  std::string account = AccountName(TextArg("user", user), TextArg("key", key));
  char* data = nullptr;
  std::uint32_t len = 0;
  keychain::Status status;
  {
    py::gil_scoped_release unlocked;
    status = keychain::cGetKeychainItem(path.c_str(), kServiceName, account.c_str(), &data, &len);
  }
  if (status != keychain::kSuccess) RaiseStatus("GetKeychainItem", status);
  MallocBuffer owned(data);
  return py::bytes(data, len);
}

void RemoveKeychainItem(const py::bytes& keychainPath, const py::bytes& user,
                        const py::bytes& key) {
  std::string path = TextArg("keychainPath", keychainPath);
  std::string u = TextArg("user", user);
  std::string k = TextArg("key", key);
  // With neither user nor key the account is empty, not " ()".
  std::string account = (u.empty() && k.empty()) ? std::string() : AccountName(u, k);
  keychain::Status status;
  {
    py::gil_scoped_release unlocked;
    status = keychain::cRemoveKeychainItem(path.c_str(), kServiceName, account.c_str());
  }
  if (status != keychain::kSuccess) RaiseStatus("RemoveKeychainItem", status);
}

py::bytes GetErrorMessage(const py::object& statuscode) {
  return ErrorMessageBytes(Int32Arg(statuscode));
}

}  // namespace

PYBIND11_MODULE(ambrel, m) {
  m.doc() =
      "Generic-password items of a keychain file.\n\n"
      "Items live under one fixed service; the account is key + b' (' + user + b')'.\n"
      "Failures raise Exception('<function> failed with <status>: <message>') whose\n"
      "errno attribute holds the keychain status (-25300: item not found).";
  m.def("StoreKeychainItem", &StoreKeychainItem, py::arg("keychainPath"), py::arg("user"),
        py::arg("key"), py::arg("password"),
        "Stores password as the item's value, replacing an existing value.");
  m.def("GetKeychainItem", &GetKeychainItem, py::arg("keychainPath"), py::arg("user"),
        py::arg("key"), "Returns the item's value as bytes.");
  m.def("RemoveKeychainItem", &RemoveKeychainItem, py::arg("keychainPath"), py::arg("user"),
        py::arg("key"), "Deletes the item.");
  m.def("GetErrorMessage", &GetErrorMessage, py::arg("statuscode"),
        "Returns the message of a keychain status code as bytes.");
}
