#include "conflictchecker/trie.h"

#include "conflictchecker/paths.h"

namespace lumarc::conflictchecker {

void Trie::Insert(std::string_view path, uint64_t code, ConflictCheckOperation kind) {
  TrieNode* node = root_.get();
  for (auto& part : splitPath(path)) {
    auto& child = node->children[part];
    if (!child) child = std::make_unique<TrieNode>();
    node = child.get();
  }
  node->isPath = true;
  node->data[kind] = code;
}

const TrieNode* Trie::find(std::string_view path) const {
  const TrieNode* node = root_.get();
  for (const auto& part : splitPath(path)) {
    auto it = node->children.find(part);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

std::optional<std::map<ConflictCheckOperation, uint64_t>> Trie::Search(std::string_view path) const {
  const TrieNode* node = find(path);
  if (!node || !node->isPath) return std::nullopt;
  return node->data;
}

bool Trie::StartsWith(std::string_view path) const {
  const TrieNode* node = find(path);
  if (!node) return false;
  if (node == root_.get()) return node->isPath || !node->children.empty();
  return true;
}

}  // namespace lumarc::conflictchecker
