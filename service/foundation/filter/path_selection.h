// The path-selection tree: "+path" selects, "-path" deselects, deeper entries win.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

class refPathFilter {
 public:
  refPathFilter(const refPathFilter&) = delete;
  refPathFilter& operator=(const refPathFilter&) = delete;
  refPathFilter(refPathFilter&&) noexcept = default;
  refPathFilter& operator=(refPathFilter&&) noexcept = default;

  // Builds the tree from a selection list; an empty list selects everything.
  // On failure returns nullptr and sets *error.
  static std::unique_ptr<refPathFilter> Build(const std::vector<std::string>& entries,
                                              std::string* error);

  // True when p (relative, "/"-separated) is selected, or leads to a selected entry.
  bool IsSelected(std::string_view p) const;

 private:
  struct Node {
    bool selected = false;
    bool cSelected = false;  // a selected entry was added through or below this node
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  };

  refPathFilter() = default;

  std::unique_ptr<Node> root_ = std::make_unique<Node>();  // comparisons are case-sensitive
};

}  // namespace halvo
