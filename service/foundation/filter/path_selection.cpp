#include "path_selection.h"

namespace halvo {
namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Splits at every "/"; an empty text gives one empty component.
std::vector<std::string_view> Components(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find('/');
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

bool IsSign(char c) { return c == '+' || c == '-'; }

std::string InvalidCharacter(char c) {
  return "Invalid input path selection list, invalid character " +
         std::to_string(static_cast<unsigned char>(c));
}

}  // namespace

std::unique_ptr<refPathFilter> refPathFilter::Build(const std::vector<std::string>& entries,
                                                    std::string* error) {
  std::vector<std::string> list = entries;
  if (list.empty()) list.push_back("+/");

  auto fail = [&](std::string text) -> std::unique_ptr<refPathFilter> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };

  std::unique_ptr<refPathFilter> tree(new refPathFilter());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    if (entry.empty()) {
      return fail("Invalid input path selection list, empty entry at position " +
                  std::to_string(i));
    }
    if (!IsSign(entry[0])) return fail(InvalidCharacter(entry[0]));
    const bool select = entry[0] == '+';
    if (i == 0) {
      if (entry.size() != 2 || entry[1] != '/') {
        return fail("Invalid input path selection list, invalid root, " + entry);
      }
      tree->root_->selected = select;
      continue;
    }

    const auto parts = Components(TrimSlashes(std::string_view(entry).substr(1)));
    Node* node = tree->root_.get();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const bool last = k + 1 == parts.size();
      if (select) node->cSelected = true;
      auto it = node->children.find(parts[k]);
      if (it != node->children.end()) {
        // A path is listed once, and a folder before anything below it.
        if (last) return fail("Inconsistent path filter definition");
        node = it->second.get();
        continue;
      }
      auto child = std::make_unique<Node>();
      child->selected = last ? select : node->selected;
      Node* next = child.get();
      node->children.emplace(std::string(parts[k]), std::move(child));
      node = next;
    }
  }
  return tree;
}

bool refPathFilter::IsSelected(std::string_view p) const {
  const Node* node = root_.get();
  std::string_view rest = TrimSlashes(p);
  for (bool more = true; more;) {
    const auto pos = rest.find('/');
    const std::string_view part = rest.substr(0, pos);
    more = pos != std::string_view::npos;
    if (more) rest.remove_prefix(pos + 1);
    auto it = node->children.find(part);
    if (it == node->children.end()) return node->selected;
    node = it->second.get();
  }
  // A deselected folder on the way to a selected entry is still entered.
  return node->selected || node->cSelected;
}

}  // namespace halvo
