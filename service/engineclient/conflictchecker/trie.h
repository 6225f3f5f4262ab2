// A trie of failed operations keyed by path components, with the engine
// error code of each failed operation kind recorded at a path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "conflictchecker/operation.h"

namespace lumarc::conflictchecker {

struct TrieNode {
  std::unordered_map<std::string, std::unique_ptr<TrieNode>> children;
  bool isPath = false;                                  // a failure was recorded for exactly this path
  std::map<ConflictCheckOperation, uint64_t> data;      // kind -> engine error code
};

class Trie {
 public:
  Trie() : root_(std::make_unique<TrieNode>()) {}
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Records `code` for `kind` at `path`, replacing an earlier code of that kind.
  void Insert(std::string_view path, uint64_t code, ConflictCheckOperation kind);
  // The kinds and codes recorded at exactly `path`; nothing when none are.
  std::optional<std::map<ConflictCheckOperation, uint64_t>> Search(std::string_view path) const;
  // True when `path` or a path below it was recorded; for "." (no
  // components) true when anything at all was recorded.
  bool StartsWith(std::string_view path) const;

 private:
  const TrieNode* find(std::string_view path) const;
  std::unique_ptr<TrieNode> root_;
};

}  // namespace lumarc::conflictchecker
