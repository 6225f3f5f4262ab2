// libFuzzer target: any rule from a request gives a filter or a clear error,
// and any path gets an answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/halvo.h"

namespace {

class NullLog : public logger::Logger {
 public:
  void Close() override {}
  void Rotate() override {}
  void SetLogLevel(int) override {}
  void DebugAt(const logger::Site&, std::span<const logger::Value>) override {}
  void InfoAt(const logger::Site&, std::span<const logger::Value>) override {}
  void WarnAt(const logger::Site&, std::span<const logger::Value>) override {}
  void ErrorAt(const logger::Site&, std::span<const logger::Value>) override {}
  kit::Error LogAt(const logger::Site&, std::span<const logger::Value>) override { return nullptr; }
};

}  // namespace

// Each input line is one rule entry: its first byte picks the list, the rest is the text.
// The last line is the path asked about.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t nl = in.find('\n', start);
    lines.push_back(in.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const std::string path = lines.back();
  lines.pop_back();

  types::ContentRule rule;
  std::vector<std::string> network;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    std::string text = line.substr(1);
    switch (static_cast<unsigned char>(line[0]) % 12) {
      case 0: rule.IncludeTypes.push_back(text); break;
      case 1: rule.ExcludeTypes.push_back(text); break;
      case 2: rule.IncludeFolders.push_back(text); break;
      case 3: rule.ExcludeFolders.push_back(text); break;
      case 4: rule.GlobalExcludeTypes.push_back(text); break;
      case 5: rule.GlobalExcludeFolders.push_back(text); break;
      case 6: rule.GlobalRegex.push_back(text); break;
      case 7: rule.OnlineMailExcludes.push_back(text); break;
      case 8: rule.PathSelection.push_back(text); break;
      case 9: rule.MimeTypes.push_back(text); break;
      case 10: network.push_back(text); rule.NetworkPathExclusion = true; break;
      default: rule.RelativePathExclusion = !rule.RelativePathExclusion; break;
    }
  }

  auto f = halvo::NewFilter(std::make_shared<NullLog>(), "/src", network, rule);
  if (!f.ok()) {
    if (f.error().Text().empty()) __builtin_trap();
    return 0;
  }
  types::ActiveAttr attrs;
  attrs.MIMEType = path;
  for (auto t : {types::ObjType::RegularFile, types::ObjType::Folder, types::ObjType::Unknown}) {
    (void)(*f)->IsPathAllowed(path, t, attrs);
  }
  (void)(*f)->IsPathStringAllowed(path);
  (void)(*f)->CheckIncludeFolder(path);
  return 0;
}
